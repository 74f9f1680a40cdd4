#pragma once
// One-shot HTTP requests over a new connection, the raw byte loops the server sends with,
// and host name resolution (IPv4).
//
// Failures: KoHttpException NameNotResolved (545) for a host that does not resolve (or a
// name over 4096 bytes), UrlError (544) for an https URL (no TLS here: it is refused rather
// than sent in clear), and whatever KoHttpClient::Request throws.

#include "korva/core/ko_object.h"

class KoString;
class KoIPAddress;
class KoHttpRequest;
class KoHttpResponse;
struct KoHttpTries;

class KORVA_API KoHttp : public KoObject {
public:
    static const KoInt64 Type;  // 0x8310011

    // The response belongs to the caller (KoHttpFactory::Recycle); the request stays its.
    static KoHttpResponse* Request(KoHttpRequest* request, KoInt32 timeoutMs);
    static KoHttpResponse* Request(KoHttpRequest* request);  // 60000 ms
    // Tried as the tries say. The first connection is made before the attempts, within the
    // client's own time-out (60000 ms), and its failure passes on at once; the given
    // time-out bounds each wait of the exchange.
    static KoHttpResponse* Request(KoHttpRequest* request, KoInt32 timeoutMs,
                                   const KoHttpTries& tries);

    // KoSocket's static byte loops, traced as KoHttp's.
    static KoInt64 Send(KoInt64 socket, const void* data, KoInt64 size);
    static KoInt64 Recv(KoInt64 socket, void* buffer, KoInt64 size);

    // "localhost" (any case) is 127.0.0.1 without a lookup. Give the address back with
    // Recycle.
    static KoIPAddress* GetHostByName(KoString* host);
    static void Recycle(KoIPAddress** address);

    KoInt64 GetType() const override;
};
