#pragma once
// A persistent HTTP/1.1 connection to one IPv4 address and port. Request sends a request
// and reads its response (by Content-Length, chunked, or up to the peer's close when it
// has neither; none for HEAD, 101, 204 and 304), passing over interim answers (1xx other
// than 101) that come before it, and retries a failed exchange on a new connection: four
// attempts in all, with pauses of 1, 3 and 5 seconds. One request at a time: Connect and
// Request hold the client's lock for their whole length.
//
// Failures: KoHttpException Unconnected (546) without an address, UrlError (544) for an
// https URL, ChunkBadSize (256) for a chunk-size line that is no size, BadResponseData
// (784) for a bad head or Content-Length, for heads (interim answers included) that take
// more than 16 KiB before the empty line of the answer's own, and for a trailer of more than
// 16 KiB; socket failures (KoSocketException) of the last attempt. A failed Request leaves
// the client closed; the next one connects again.

#include <atomic>
#include <memory>

#include "korva/core/ko_object.h"

class KoIPAddress;
class KoSocketClient;
class KoCriticalSection;
class KoHttpRequest;
class KoHttpResponse;

struct KoHttpClientStatus {
    static constexpr KoInt64 InitializationCompleted = 1;
    static constexpr KoInt64 Connected = 2;
    static constexpr KoInt64 Working = 4;
    static constexpr KoInt64 Disposing = 8;
};

class KORVA_API KoHttpClient : public KoObject {
public:
    static const KoInt64 Type;  // 0x831001c

    KoHttpClient();
    ~KoHttpClient() override;
    KoHttpClient(const KoHttpClient&) = delete;
    KoHttpClient& operator=(const KoHttpClient&) = delete;

    // A new connection; the client keeps a copy of the address and the port for every
    // reconnection. A failure leaves it without connection and passes on.
    void Connect(KoIPAddress* address, KoUInt16 port);
    // The response belongs to the caller (Recycle).
    virtual KoHttpResponse* Request(KoHttpRequest* request);
    // Send and receive time-out of the connection and of later ones (60000 ms at first).
    void SetTimeout(KoInt32 milliseconds);

    KoInt64 GetRemoteAddress();  // the address's value, 0 without one
    KoUInt16 GetPort();
    bool IsWorking();
    // Reserves the client (for a pool) until the next Request ends.
    void WorkNow();
    // Failed attempts counted so far.
    KoInt64 GetErrorCount();
    void Recycle(KoHttpResponse** response);

    KoInt64 GetType() const override;

protected:
    virtual KoSocketClient* CreateSocket(KoIPAddress* address, KoUInt16 port);
    virtual void SocketRecycle(KoSocketClient** socket);

private:
    virtual KoHttpResponse* SendRequest(KoHttpRequest* request);
    void Reconnect();
    void Close();

    std::atomic<KoInt64> errorCount{0};
    // Read by a pool's search while the client's own user changes it.
    std::atomic<KoInt64> status{KoHttpClientStatus::InitializationCompleted};
    KoInt32 timeout = 60000;
    KoIPAddress* remoteAddress = nullptr;
    KoUInt16 port = 0;
    KoSocketClient* socket = nullptr;
    std::unique_ptr<char[]> readBuffer;  // under lock, made at the first request
    KoCriticalSection* lock;
};
