#pragma once
// The server engine's record of one accepted connection: it assembles the received chunks
// of a request at their offsets, decides when the request is complete, holds the request
// object reused for every request of the connection, the receive buffer, the connection's
// times and flags, and a use count that keeps it alive while threads work on it.
// Records come only from KoHttpFactory::CreateConnect and go back with
// KoHttpFactory::Recycle. KoHttpConnectCollection is the locked list the engine keeps
// them in, with the rule that picks records to free.
//
// Times are ticks of the monotonic clock (KoEnvironment::GetTickCount); 0 means "not yet".

#include <atomic>
#include <unordered_map>
#include <vector>

#include "korva/core/ko_container.h"
#include "korva/services/ko_critical_section.h"

class KoData;
class KoHttpRequest;
class KoIPAddress;
class KoHttpServerEngine;
namespace korva {
struct HttpConnectProbe;
}

class KORVA_API KoHttpConnect : public KoObject {
public:
    static const KoInt64 Type;  // 0x831001a
    static constexpr KoInt64 HttpHeadSizeLimitDefault = 4096;
    // A request body may not be longer than this.
    static constexpr KoInt64 HttpBodySizeLimitDefault = 16 * 1024 * 1024;
    static constexpr KoInt64 ReceiveBufferSize = 0x20000;

    // Results of AppendRequestData besides 0 (go on).
    static constexpr KoInt64 ResultNotLetter = 512;     // the request does not begin with a letter
    static constexpr KoInt64 ResultHeadTooLarge = 547;  // RequestHeaderFieldsTooLarge
    static constexpr KoInt64 ResultBadRequest = 400;    // a head that cannot be framed safely
    static constexpr KoInt64 ResultBodyTooLarge = 413;  // the body is over the limit

    // Adds one chunk that starts at the connection's byte offset (numbered from the
    // connection's first byte). On 0 *request is a complete request or null; a complete
    // request is handed out with the receive lock held until Recycle (KoHttpRequest**).
    // Bytes after the end of a request stay as the start of the next one, which a call
    // with size 0 hands out once it is complete. A head is refused (ResultBadRequest) for a
    // malformed request line, a Content-Length that is not a number or that appears twice
    // with different values, any Transfer-Encoding, or a PROXY line the connection may not
    // send. Exceptions of the request parser pass on, the lock released.
    KoInt64 AppendRequestData(const void* data, KoInt64 offset, KoInt64 size,
                              KoHttpRequest** request);

    // Fresh state for a record handed out by the factory.
    void Reset();
    // Empties buffers and request, for the pool.
    void Clear();

    KoInt64 GetClientID();
    // Also the request's socket handle.
    void SetClientID(KoInt64 id);
    // The address of the receive buffer (ReceiveBufferSize bytes), made at the first call;
    // throws OutOfMemory when it cannot be had.
    KoInt64 GetHandle();
    void SetIP(KoUInt32 address, KoUInt16 port);
    KoIPAddress* GetIP();  // owned by the record

    // The use count: a record in use is never freed.
    void InUse();
    void UseComplete();
    bool IsUseComplete();

    // The bytes of the current request received so far.
    KoInt64 GetCacheSize();
    KoData* GetCache();  // owned by the record
    KoInt64 FindFromRequest(const void* bytes, KoInt64 size);

    // Give back what the record handed out. Only the record's own objects are taken;
    // null asserts false.
    void Recycle(KoHttpRequest** request);
    void Recycle(KoIPAddress** address);
    void Recycle(KoData** data);

    KoInt64 GetTimeStart();
    KoInt64 GetLastUse();
    KoInt64 GetRecvBegin();
    KoInt64 GetRecvEmptyLine();
    bool IsKeepAlive();
    void SetKeepAlive(bool on);
    bool IsRecvEnded();
    void SetRecvEnded(bool on);
    bool IsSendShutdown();
    void SetSendShutdown(bool on);
    KoInt64 GetHeadSizeLimit();
    void SetHeadSizeLimit(KoInt64 bytes);
    KoInt64 GetBodySizeLimit();
    void SetBodySizeLimit(KoInt64 bytes);
    // Whether a leading PROXY line is believed from this peer (off until set).
    bool IsProxyTrusted();
    void SetProxyTrusted(bool on);

    KoInt64 GetType() const override;

protected:
    KoHttpConnect();
    ~KoHttpConnect() override;
    KoHttpConnect(const KoHttpConnect&) = delete;
    KoHttpConnect& operator=(const KoHttpConnect&) = delete;
    static KoHttpConnect* NewObject();
    static void DeleteObject(KoHttpConnect* connect);
    template <class T>
    friend class KoHttpPool;

private:
    friend class KoHttpServerEngine;
    friend class KoHttpConnectCollection;
    friend struct korva::HttpConnectProbe;

    void BufferReset();
    // Drops the bytes handed out from the cache's front; under the lock.
    void Compact();
    void Release();
    // Hands out the next request when the cache holds a complete one; under the lock.
    KoInt64 TryComplete(KoHttpRequest** request);

    std::atomic<KoInt64> headSizeLimit{HttpHeadSizeLimitDefault};
    std::atomic<KoInt64> bodySizeLimit{HttpBodySizeLimitDefault};
    std::atomic<bool> keepAlive{true};
    std::atomic<bool> requestHttp10{false};  // the request handed out came as HTTP/1.0
    std::atomic<KoInt64> timeStart{0};
    std::atomic<KoInt64> recvBegin{0};
    std::atomic<KoInt64> recvEmptyLine{0};
    // When the request in progress began: its first byte, or for bytes that came behind a
    // request, the give-back of that request. 0 between requests and while one is handed
    // out. A request, head and body, must be whole within the free time of this.
    std::atomic<KoInt64> requestBegin{0};
    std::atomic<KoInt64> lastUse{0};
    std::atomic<bool> recvEnded{false};
    std::atomic<bool> sendShutdown{false};
    std::atomic<bool> proxyTrusted{false};
    // The cache holds, after `consumed` bytes already handed out, the current request's
    // bytes (`received` of them so far) and whatever came behind it; the handed-out ones
    // are dropped once per read, so each byte is moved at most once.
    KoData* cache;
    KoInt64 consumed = 0;
    KoInt64 received = 0;
    KoInt64 requestStart = 0;  // connection offset of the current request's first byte
    KoInt64 bytesMoved = 0;    // what Compact moved, for the tests
    std::atomic<KoInt64> clientId{0};
    std::atomic<KoByte*> receiveBuffer{nullptr};
    KoHttpRequest* request;
    bool handedOut = false;
    KoCriticalSection useLock;
    KoCriticalSection recvLock;
    KoInt64 useCount = 0;
    KoIPAddress* address;

    // The engine's part, under socketLock: the socket is shut down and closed at most once,
    // and closed only when no list holds the record, so a reused descriptor never meets an
    // old record. A connection the engine closed (a refusal, "Connection: close", a failed
    // send, the freeing pass, the idle check, the stop) is marked for good: it is never
    // brought back and no request of it runs. Its sending side is shut after the answer, and
    // what the peer still sends is read and dropped until the peer ends or the free time
    // has passed (a close with unread bytes would reset the connection and could lose the
    // answer on its way). The generation tells events of this connection from those of an
    // older connection on the same descriptor; the offset numbers the bytes received.
    KoCriticalSection socketLock;
    std::atomic<bool> socketClosed{false};  // also read, without the lock, by a forked child
    bool socketShut = false;                // both ways
    bool socketSendShut = false;            // the sending side
    std::atomic<bool> engineClosed{false};
    std::atomic<KoInt64> engineClosedAt{0};
    bool sending = false;  // an answer is being sent, which a stop cuts
    KoUInt32 generation = 0;
    std::atomic<KoInt64> receiveOffset{0};
};

class KORVA_API KoHttpConnectCollection : public KoObject {
public:
    static const KoInt64 Type;  // 0x831001b
    static constexpr KoInt64 DefaultFreeConnectKeepAliveTime = 60000;

    KoHttpConnectCollection();
    // The records still listed are let go, not freed.
    ~KoHttpConnectCollection() override;
    KoHttpConnectCollection(const KoHttpConnectCollection&) = delete;
    KoHttpConnectCollection& operator=(const KoHttpConnectCollection&) = delete;

    // False (nothing added) when a record with the same client id is listed.
    virtual bool EnQueue(KoHttpConnect* connect);
    virtual KoHttpConnect* GetElement(KoInt64 index);
    virtual KoHttpConnect* DeQueue();  // null when empty
    // The first record with that id, marked in use before the list is released; or null.
    KoHttpConnect* GetByClientID(KoInt64 id);
    KoHttpConnect* RemoveByClientID(KoInt64 id);
    bool Remove(KoHttpConnect* connect);
    // Ends one use of the record and nulls the pointer; null asserts false.
    void Recycle(KoHttpConnect** connect);
    KoInt64 Count();
    bool IsExists(KoInt64 id);
    KoInt64 GetFreeTime() const { return freeTime; }

    // Removes and returns the newest record that may be freed, or null: both directions
    // ended; not in use and receive ended; not in use and idle for the free time (or
    // checkTime false); a request (any of the connection's, head and body) begun and not
    // whole within the free time; nothing received within the free time. A record returned
    // while still in use must not be freed by the caller before its use ends.
    virtual KoHttpConnect* PopFreeConnect(bool checkTime);

    KoInt64 GetType() const override;

private:
    friend class KoHttpServerEngine;
    bool IsConnectExists(KoInt64 id);
    void Forget(KoHttpConnect* connect);
    // The records listed, read without the list's lock, which a parent thread may have held
    // to read at the fork: for a forked child holding its copy of the engine's membership
    // lock, so that no change of the list was under way then.
    std::vector<KoHttpConnect*> ListedAtFork() const { return order; }

    KoInt64 freeTime = DefaultFreeConnectKeepAliveTime;
    // The list owns the records' ownership flags; beside it, the same records in the same
    // order and by client id, so that a look-up costs the same with thousands listed.
    KoList<KoHttpConnect> list;
    std::vector<KoHttpConnect*> order;
    std::unordered_map<KoInt64, KoHttpConnect*> byId;
    KoCriticalSection lock;
};
