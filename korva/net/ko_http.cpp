/*
 * Runs a single HTTP exchange on a temporary client: the URL is checked, its host resolved to an
 * IPv4 address, a connection made and the request handed to KoHttpClient, which does the sending,
 * reading and retrying. Name resolution can also be used alone, and the byte loops pass straight
 * to KoSocket. The calls run inside korva::Traced, which is given their names and arguments.
 */
#include "korva/net/ko_http.h"

#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_http_client.h"
#include "korva/net/ko_http_exception.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_socket.h"
#include "korva/net/ko_url.h"
#include "korva/os/os_socket.h"

using korva::Arg;

const KoInt64 KoHttp::Type = 0x8310011;

namespace {

constexpr KoInt64 NameBytesMax = 4096;

// Only creates the exception; the caller throws it. An empty reason selects the form without a
// text of its own.
KoHttpException* Unresolved(const std::string& why = std::string()) {
    if (why.empty())
        return KoExceptionFactory::CreateHttpException(KoHttpExceptionCode::NameNotResolved);
    return KoExceptionFactory::CreateHttpException(why.c_str(),
                                                   KoHttpExceptionCode::NameNotResolved);
}

}  // namespace

KoHttpResponse* KoHttp::Request(KoHttpRequest* request, KoInt32 timeoutMs) {
    return Request(request, timeoutMs, KoHttpTries{});
}

KoHttpResponse* KoHttp::Request(KoHttpRequest* request, KoInt32 timeoutMs,
                                const KoHttpTries& tries) {
    // The trace arguments after the lambda are evaluated before its null check runs, so they test
    // request themselves.
    return korva::Traced(
        "KoHttp", "Request",
        [&] {
            if (!request) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
            KoUrl url(request->GetUrl()->GetUrl());
            // No TLS here: an https URL is refused rather than sent in clear to its port. A
            // URL naming no port is refused too.
            if (url.GetProtocol()->Equals(u"https", true) || url.GetPort() == 0)
                throw KoExceptionFactory::CreateHttpException(KoHttpExceptionCode::UrlError);
            // Owned here, and so given back on both the failing and the normal path.
            KoIPAddress* address = GetHostByName(url.GetHost());
            if (!address) throw Unresolved();
            KoHttpClient client;
            // Must come before Connect, which takes the stop from the tries so that a stop can
            // also end the connecting.
            client.SetTries(tries);
            try {
                // No attempt: a refused or failed first connection fails the call at once.
                client.Connect(address, request->GetUrl()->GetPort());
            } catch (...) {
                Recycle(&address);
                throw;
            }
            // The client keeps its own copy of the address for reconnecting, so this one is no
            // longer needed.
            Recycle(&address);
            // Set only now, so the first connection used the client's own time-out; later
            // reconnects use this one.
            client.SetTimeout(timeoutMs);
            // The client closes its connection when it goes out of scope; the response is a
            // separate object and outlives it.
            return client.Request(request);
        },
        korva::ArgBytes("KoHttpRequest*", request ? request->GetSource()->GetPointer() : nullptr,
                        request ? request->GetSource()->GetSize() : 0),
        Arg("KoInt32", timeoutMs));
}

KoHttpResponse* KoHttp::Request(KoHttpRequest* request) { return Request(request, 60000); }

KoInt64 KoHttp::Send(KoInt64 socket, const void* data, KoInt64 size) {
    return korva::Traced(
        "KoHttp", "Send", [&] { return KoSocket::Send(socket, data, size); },
        Arg("KoIntPtr", socket), korva::ArgBytes("KoPBuf", data, size), Arg("KoInt64", size));
}

// The buffer is traced as 0, not by its bytes as in Send, because nothing has been received when
// the arguments are built.
KoInt64 KoHttp::Recv(KoInt64 socket, void* buffer, KoInt64 size) {
    return korva::Traced(
        "KoHttp", "Recv", [&] { return KoSocket::Recv(socket, buffer, size); },
        Arg("KoIntPtr", socket), Arg("KoPBuf", KoInt64(0)), Arg("KoInt64", size));
}

KoIPAddress* KoHttp::GetHostByName(KoString* host) {
    return korva::Traced(
        "KoHttp", "GetHostByName",
        [&] {
            if (!host) throw Unresolved();
            if (host->Equals(u"localhost", true)) return new KoIPAddress(127, 0, 0, 1);
            // Refuses an oversized name before any conversion is done.
            if (host->GetSize() > NameBytesMax) throw Unresolved();
            char name[NameBytesMax] = {};
            // A name whose UTF-8 form does not fit with its terminator is not resolved.
            KoInt64 n = KoEncoding::GetBytes(KoEncodingType::UTF8, host, nullptr, 0);
            // The call above, with no buffer, only measures. A form of 4095 bytes passes and one
            // of 4096 is refused, so the zero-filled array keeps a terminator after the name.
            if (n < 0 || n > NameBytesMax - 1) throw Unresolved();
            KoEncoding::GetBytes(KoEncodingType::UTF8, host, name, NameBytesMax - 1);
            KoUInt32 value = 0;
            int rc = korva::os::ResolveIPv4(name, &value);
            // The resolver's own error text becomes the exception's message.
            if (rc != 0) throw Unresolved(korva::os::ResolveErrorText(rc));
            return new KoIPAddress(value);
        },
        Arg("KoString*", host));
}

void KoHttp::Recycle(KoIPAddress** address) {
    // A null argument or an address already given back is an assertion failure; if the hook
    // returns, nothing is deleted.
    if (!address || !*address) return KorvaAssert(false);
    delete *address;
    *address = nullptr;
}

KoInt64 KoHttp::GetType() const { return Type; }
