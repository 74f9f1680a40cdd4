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

// The pooled clients in the order they were made. A reserved one belongs to a request from
// the moment SendRequest takes or makes it until the pool has dealt with its end; the
// client's own Working flag is no such mark, since Request clears it before that.
struct KoHttpClientPool::Clients {
    struct Entry {
        KoHttpClient* client;
        bool reserved;
    };
    std::vector<Entry> list;

    std::vector<Entry>::iterator Find(KoHttpClient* client) {
        return std::find_if(list.begin(), list.end(),
                            [client](const Entry& e) { return e.client == client; });
    }
};

KoHttpClientPool::KoHttpClientPool()
    : clientsLock(new KoCriticalSection()), clients(new Clients()) {}

KoHttpClientPool::~KoHttpClientPool() {
    CloseAll();
    delete clients;
    delete clientsLock;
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
        // A URL or Host header naming no port.
        if (address && port == 0) {
            KoHttp::Recycle(&address);
            throw KoExceptionFactory::CreateHttpException(KoHttpExceptionCode::UrlError);
        }
        if (!address)
            throw KoExceptionFactory::CreateHttpException(KoHttpExceptionCode::NameNotResolved);

        KoHttpClient* client = nullptr;
        {
            Guard g(clientsLock);
            for (Clients::Entry& e : clients->list)
                if (!e.reserved && !e.client->IsWorking() &&
                    e.client->GetRemoteAddress() == address->GetValue() &&
                    e.client->GetPort() == port) {
                    e.reserved = true;
                    e.client->WorkNow();
                    client = e.client;
                    break;
                }
        }
        if (!client) {
            client = CreateClient();
            KoInt32 given = timeout;
            try {
                client->SetTimeout(given);
                client->Connect(address, port);
            } catch (KoException*) {
                errorCount++;
                KoHttp::Recycle(&address);
                RecycleClient(client);
                throw;
            }
            // Listed already reserved: neither Collect nor another request may have it
            // before its request begins.
            Guard g(clientsLock);
            clients->list.push_back({client, true});
            // A SetTimeout meanwhile passed it over.
            if (timeout != given) client->SetTimeout(timeout);
        }
        KoHttp::Recycle(&address);

        KoInt64 before = client->GetErrorCount();
        KoHttpResponse* response = nullptr;
        try {
            response = client->Request(request);
        } catch (KoException*) {
            // The last failed attempt is counted by the catch below.
            errorCount += client->GetErrorCount() - before - 1;
            CloseClient(client);
            throw;
        } catch (...) {
            CloseClient(client);
            throw;
        }
        errorCount += client->GetErrorCount() - before;
        ReturnClient(client);
        return response;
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
    Guard g(clientsLock);
    for (const Clients::Entry& e : clients->list) e.client->SetTimeout(ms);
}

KoInt64 KoHttpClientPool::Count() {
    Guard g(clientsLock);
    return static_cast<KoInt64>(clients->list.size());
}

void KoHttpClientPool::CloseAll() {
    std::vector<KoHttpClient*> idle;
    {
        Guard g(clientsLock);
        // A reserved client is only delisted: its request still runs on it and frees it.
        for (const Clients::Entry& e : clients->list)
            if (!e.reserved) idle.push_back(e.client);
        clients->list.clear();
    }
    for (KoHttpClient* c : idle) RecycleClient(c);
}

void KoHttpClientPool::Collect() {
    std::vector<KoHttpClient*> idle;
    {
        Guard g(clientsLock);
        std::vector<Clients::Entry> keep;
        for (const Clients::Entry& e : clients->list) {
            if (e.reserved || e.client->IsWorking())
                keep.push_back(e);
            else
                idle.push_back(e.client);
        }
        clients->list.swap(keep);
    }
    for (KoHttpClient* c : idle) RecycleClient(c);
}

KoInt64 KoHttpClientPool::GetErrorCount() { return errorCount; }

void KoHttpClientPool::ReturnClient(KoHttpClient*& client) {
    {
        Guard g(clientsLock);
        auto at = clients->Find(client);
        if (at != clients->list.end()) {
            at->reserved = false;
            client = nullptr;
            return;
        }
    }
    // CloseAll delisted it meanwhile: it is no longer pooled.
    CloseClient(client);
}

void KoHttpClientPool::CloseClient(KoHttpClient*& client) {
    {
        Guard g(clientsLock);
        auto at = clients->Find(client);
        if (at != clients->list.end()) clients->list.erase(at);
    }
    // Off the list and still reserved: no one else can reach it.
    RecycleClient(client);
    client = nullptr;
}
