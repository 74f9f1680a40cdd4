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
//
// SetTimeout may be called from any thread, also while a request runs: a busy client takes
// the new time-out for its next wait at the latest.
//
// A connection belongs to the process that made it. In a child made by fork, a client it
// inherited connected holds the parent's connection: the child's first request closes the
// child's copy of it (never a shutdown, which would end it for the parent too) and connects
// anew, which is no attempt, and a time-out set in the child reaches only its own.

#include <atomic>
#include <memory>

#include "korva/core/ko_object.h"

class KoException;
class KoIPAddress;
class KoSocketClient;
class KoCriticalSection;
class KoHttpRequest;
class KoHttpResponse;
class KoHttpStop;

// How a request is tried beyond its time-out (KoHttpClient::SetTries, KoHttp::Request).
struct KoHttpTries {
    // true: every failed attempt is tried again, up to four. false: a request written whole
    // on a connection made for it is never sent again, since the peer may have it, and a
    // failure after that (a time-out, a close, a bad answer) is final at once; failures
    // before it (a lost kept connection, a failed send or reconnection) keep the four
    // attempts. Either way a first connection is no attempt: its failure passes on at once.
    bool resendWritten = true;
    // Ends the request within a moment of its Stop (null: none).
    KoHttpStop* stop = nullptr;
};

// The end of requests under way, told from another thread. A request whose tries name it
// ends within a moment of Stop, whatever it waits for (a connection, room to send, the
// answer, the pause between attempts), makes no further attempt and throws KoException
// OperationFailed (6144) "Request stopped"; one that begins after Stop fails so at once.
// Stop is for good. Destroy it only when no request names it any more.
class KORVA_API KoHttpStop {
public:
    KoHttpStop();
    ~KoHttpStop();
    KoHttpStop(const KoHttpStop&) = delete;
    KoHttpStop& operator=(const KoHttpStop&) = delete;

    void Stop();
    bool IsStopped() const;

private:
    friend class KoHttpClient;
    const int wake;  // the platform's stop descriptor, -1 when it gave none
    std::atomic<bool> stopped{false};
};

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
    // How later requests are tried (as KoHttpTries says; the four attempts of every failure
    // at first). Set it between requests; a stop it names must outlive them.
    void SetTries(const KoHttpTries& tries);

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
    // The connection is put in place and taken away under socketLock, so that SetTimeout
    // never reaches one being closed; it is closed and freed outside.
    void TakeSocket(KoSocketClient* made);
    void DropSocket();
    bool IsStopped() const;
    // The failure to pass on: at the stop, the stop's own.
    KoException* AsStopped(KoException* e) const;

    std::atomic<KoInt64> errorCount{0};
    // Read by a pool's search while the client's own user changes it.
    std::atomic<KoInt64> status{KoHttpClientStatus::InitializationCompleted};
    std::atomic<KoInt32> timeout{60000};
    KoIPAddress* remoteAddress = nullptr;
    KoUInt16 port = 0;
    KoCriticalSection* lock;
    // guards (with lock held for the whole of Connect and Request): tries, the uses of the
    // connection, the read buffer
    KoHttpTries tries;
    KoInt64 socketUses = 0;  // requests written whole on the connection in place
    bool sentOnNew = false;  // this attempt's request went out whole on a new connection
    std::unique_ptr<char[]> readBuffer;  // made at the first request
    // guards: socket, which only a holder of lock replaces; taken after lock
    KoCriticalSection* socketLock;
    KoSocketClient* socket = nullptr;
    KoInt64 socketProcess = 0;  // the one that made the connection
};
