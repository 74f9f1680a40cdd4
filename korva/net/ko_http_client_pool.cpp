#include "korva/net/ko_http_client_pool.h"

#include <algorithm>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_http.h"
#include "korva/net/ko_http_client.h"
#include "korva/net/ko_http_exception.h"
#include "korva/net/ko_http_header.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_url.h"
#include "korva/services/ko_critical_section.h"

using Guard = KoLockGuard<KoCriticalSection>;

// The pooled clients in the order they were made.
struct KoHttpClientPool::Clients {
    std::vector<KoHttpClient*> list;
};

KoHttpClientPool::KoHttpClientPool() : clients(new Clients()), lock(new KoCriticalSection()) {}

KoHttpClientPool::~KoHttpClientPool() {
    CloseAll();
    delete lock;
    delete clients;
}

KoHttpClient* KoHttpClientPool::CreateClient() { return new KoHttpClient(); }
void KoHttpClientPool::RecycleClient(KoHttpClient* client) { delete client; }

KoHttpResponse* KoHttpClientPool::SendRequest(KoHttpRequest* request) {
    try {
        if (!request) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
        KoIPAddress* address = nullptr;
        KoUInt16 port = 0;
        {
            KoUrl url(request->GetUrl()->GetUrl());
            // No TLS here: an https URL is refused rather than sent in clear to its port.
            if (url.GetProtocol()->Equals(u"https", true))
                throw KoExceptionFactory::CreateHttpException(KoHttpExceptionCode::UrlError);
            port = url.GetPort();
            if (url.GetHost()->GetLength() == 0) {
                if (KoHttpHeader* host = request->GetHeader(u"Host")) {
                    url.Set(host->GetValue());
                    address = KoHttp::GetHostByName(url.GetHost());
                    port = url.GetPort();
                }
            } else {
                address = KoHttp::GetHostByName(url.GetHost());
            }
        }
        if (!address)
            throw KoExceptionFactory::CreateHttpException(KoHttpExceptionCode::NameNotResolved);

        KoHttpClient* client = nullptr;
        {
            Guard g(lock);
            for (KoHttpClient* c : clients->list)
                if (c->GetRemoteAddress() == address->GetValue() && c->GetPort() == port &&
                    !c->IsWorking()) {
                    c->WorkNow();
                    client = c;
                    break;
                }
        }
        if (!client) {
            client = CreateClient();
            try {
                client->SetTimeout(timeout);
                client->Connect(address, port);
            } catch (KoException*) {
                errorCount++;
                KoHttp::Recycle(&address);
                RecycleClient(client);
                throw;
            }
            Guard g(lock);
            clients->list.push_back(client);
        }
        KoHttp::Recycle(&address);

        KoInt64 before = client->GetErrorCount();
        try {
            KoHttpResponse* response = client->Request(request);
            errorCount += client->GetErrorCount() - before;
            return response;
        } catch (KoException*) {
            errorCount += client->GetErrorCount() - before - 1;
            CloseClient(client);
            throw;
        }
    } catch (KoException* e) {
        errorCount++;
        KoData* source = request ? request->GetSource() : nullptr;
        korva::Frame(e, "KoHttpClientPool", "SendRequest",
                     korva::ArgBytes("KoHttpRequest", source ? source->GetPointer() : nullptr,
                                     source ? source->GetSize() : 0));
        throw;
    }
}

void KoHttpClientPool::SetTimeout(KoInt32 ms) {
    timeout = ms;
    Guard g(lock);
    for (KoHttpClient* c : clients->list) c->SetTimeout(ms);
}

KoInt64 KoHttpClientPool::Count() {
    Guard g(lock);
    return static_cast<KoInt64>(clients->list.size());
}

void KoHttpClientPool::CloseAll() {
    Guard g(lock);
    while (!clients->list.empty()) {
        KoHttpClient* c = clients->list.back();
        clients->list.pop_back();
        RecycleClient(c);
    }
}

void KoHttpClientPool::Collect() {
    Guard g(lock);
    std::vector<KoHttpClient*> keep;
    for (KoHttpClient* c : clients->list) {
        if (c->IsWorking())
            keep.push_back(c);
        else
            RecycleClient(c);
    }
    clients->list.swap(keep);
}

KoInt64 KoHttpClientPool::GetErrorCount() { return errorCount; }

void KoHttpClientPool::CloseClient(KoHttpClient*& client) {
    Guard g(lock);
    auto& list = clients->list;
    list.erase(std::remove(list.begin(), list.end(), client), list.end());
    RecycleClient(client);
    client = nullptr;
}
