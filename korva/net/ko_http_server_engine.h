#pragma once
// The library's HTTP/1.1 server: one listening IPv4 TCP socket on all interfaces, served
// through a completion queue. An accept thread registers every new connection; worker
// threads take the received bytes and hand a copy of each chunk to a thread pool; a pool
// thread adds the chunk to the connection's record, and when a request is complete asks
// the virtual CreatePage for a response, sets "Connection", sends it, and keeps the
// connection or closes it. A scheduler frees closed connections (every second), closes
// idle ones (every 30 s) and trims the pools (hourly).
//
// A connection is read one chunk at a time: its next chunk is read once the one before is
// handled (every request in it answered), so a client that sends faster than it reads its
// answers holds no more than a chunk and one pool thread, and a stop ends whatever it sent.
// A connection the engine closes (a refusal, "Connection: close", a failed send, the idle
// check, the stop, and the freeing pass unless it took the connection for being idle) is
// shut down for sending once its answer is out, and no request of it runs, since it could
// get no answer. What the client still sends is read only to be dropped, until the client
// ends the connection or the free time has passed, when it is cut off: a close with unread
// bytes would reset the connection and could lose the answer on its way.
//
// A subclass overrides CreatePage (and may override Start, SendResponse, ProcessRecord,
// Collect). A subclass calls Stop in its own destructor, so that no request reaches its
// CreatePage once it is being destroyed.
//
// The engine belongs to the process that made it. Its threads run there only, and may have
// held any of its locks at a fork, so in a child made by fork an engine it inherited is
// inert: Start and SendResponse throw "not initialized", the operations on connections do
// nothing, the counts are 0, no proxy is trusted and the handle is -1. Its Stop and its deletion
// wait for nothing and close the child's copies of the engine's descriptors, never shutting a
// socket down (that would end it for the parent too); the deletion frees nothing a parent thread
// may have been using.
//
// Answers the engine gives by itself: 400 (a head that cannot be read safely: a malformed
// request line, a Content-Length that is not a number or given twice differently, any
// Transfer-Encoding, a PROXY line from a peer not trusted), 413 (a body over the limit),
// 431 (a head over the limit), all with "Connection: close" and the connection closed;
// 500 for a page that throws or gives no response. A request whose first byte is not a
// letter gets no answer and its connection is closed. HEAD requests get the head only.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "korva/core/ko_object.h"
#include "korva/services/ko_critical_section.h"

class KoString;
class KoErrorReport;
class KoException;
class KoHttpConnect;
class KoHttpConnectCollection;
class KoHttpRequest;
class KoHttpResponse;
class KoJsonValueCollection;
class KoTaskScheduler;
class KoThreadPool;
class KoTaskConnectClose;
class KoTaskConnectCheck;
class KoTaskCacheCollect;
class KoHttpServerTaskPool;

namespace korva::os {
class CompletionQueue;
class StopEvent;
}  // namespace korva::os

struct KORVA_API KoHttpServerEfficiencyOptions {
    static constexpr KoInt64 KoHttpServerEfficiencyLow = 1;     // one worker thread
    static constexpr KoInt64 KoHttpServerEfficiencyNormal = 2;  // two
    static constexpr KoInt64 KoHttpServerEfficiencyHigh = 3;    // one per processor, at least 3
};

struct KORVA_API KoHttpServerEngineStatus {
    static constexpr KoInt64 HttpServerInitialized = 0;
    static constexpr KoInt64 HttpServerWorking = 1;
    static constexpr KoInt64 HttpServerAbort = 2;
};

struct KORVA_API KoHttpServerEngineThreadStatus {
    static constexpr KoInt64 Init = 0;
    static constexpr KoInt64 Working = 1;
    static constexpr KoInt64 Abort = 2;
};

class KORVA_API KoHttpServerEngine : public KoObject {
public:
    static const KoInt64 Type;                       // 0x8310025
    static constexpr KoInt32 MaxClientDefault = -1;  // no limit
    static constexpr KoInt64 HttpHeadSizeLimitDefault = 4096;
    static constexpr KoInt64 FreeConnectKeepAliveTime = 180000;
    static constexpr KoInt64 TaskConnectCloseInterval = 1000;
    static constexpr KoInt64 TaskConnectCheckInterval = 30000;
    static constexpr KoInt64 TaskCacheCollectInterval = 3600000;
    // A send that makes no progress for this long fails, so that a peer that stops
    // reading cannot hold a pool thread.
    static constexpr KoInt32 SendTimeoutDefault = 30000;

    // Port 0 takes any free port (GetPort tells which, after Start). Construction starts
    // the worker threads and makes the listening socket; it throws KoException "Create of
    // listen socket failed" with the system error. The report (may be null, not owned)
    // receives the failures of the server's threads.
    KoHttpServerEngine(KoErrorReport* report, KoUInt16 port);  // Normal efficiency
    KoHttpServerEngine(KoInt64 efficiency, KoErrorReport* report, KoUInt16 port);
    ~KoHttpServerEngine() override;
    KoHttpServerEngine(const KoHttpServerEngine&) = delete;
    KoHttpServerEngine& operator=(const KoHttpServerEngine&) = delete;

    // Binds, listens, starts the accept thread and the timers; once. A second call throws a
    // KoException whose message starts with "not initialized"; its code is the calling
    // thread's errno at the time (whatever an earlier call left there, 0 included), and the
    // code's text follows in the message. A refused bind or listen throws KoIOException
    // DeviceOperationFailed (5632) with the system error. In a forked child an engine it
    // inherited throws the same "not initialized" at once: its threads are the parent's.
    virtual void Start();
    // Stops in order: timers, accept thread, workers; cuts the answers being sent (their
    // connections are shut down), so that no stop waits for a peer that does not read;
    // waits for requests in flight, whose pages finish but whose answers go out only as far
    // as the socket takes them without waiting (requests that came behind them are not
    // begun); closes every connection. The destructor runs it; it runs once. In a forked
    // child an engine it inherited only closes the child's copies of its descriptors (above).
    void Stop();

    // Called after every handled request (after sending, before the response is given
    // back), and with null request and response for a connection refused unanswered.
    virtual void ProcessRecord(KoHttpConnect* connect, KoHttpRequest* request,
                               KoHttpResponse* response);
    // Sends the response without any "Transfer-Encoding" and with "Content-Length"; a
    // served file's body goes straight from the file (sendfile).
    virtual void SendResponse(KoInt64 clientId, KoHttpResponse* response);
    // Trims the engine's pools and the library's.
    virtual void Collect();

    KoString* GetServerName();  // owned; owners append their name
    KoInt64 GetStatus();
    // The completion queue's descriptor (an epoll instance) that the worker threads wait
    // on; -1 once the server has stopped, and in a forked child.
    KoInt64 GetHandle();
    KoUInt16 GetPort();
    KoInt64 ThreadPoolCount();
    KoInt64 ThreadPoolWorkingCount();
    KoInt64 ConnectCount();
    KoInt64 ConnectCloseWaitCount();
    bool IsConnectAlive(KoInt64 clientId);

    // Limits, copied into each new connection. Max clients -1 means no limit.
    void SetMaxClients(KoInt32 count);
    KoInt32 GetMaxClients();
    void SetHeadSizeLimit(KoInt64 bytes);
    KoInt64 GetHeadSizeLimit();
    void SetBodySizeLimit(KoInt64 bytes);
    KoInt64 GetBodySizeLimit();
    void SetSendTimeout(KoInt32 milliseconds);
    KoInt32 GetSendTimeout();
    // Peers whose leading PROXY line is believed (IPv4 values as KoIPAddress holds them):
    // the loopback addresses 127.0.0.0/8 and those added; Clear removes all, loopback
    // included. Others get 400 for a PROXY line.
    void AddTrustedProxy(KoUInt32 address);
    void ClearTrustedProxies();
    bool IsTrustedProxy(KoUInt32 address);

    // The active record with that id, marked in use; else a closing one that the freeing
    // pass took for being idle and that was last used less than half the free time ago,
    // moved back to the active list; else null. Each found record is given back with
    // Recycle.
    KoHttpConnect* GetConnectByID(KoInt64 clientId);
    void Recycle(KoHttpConnect** connect);

    // Hands a copy of one received chunk to the thread pool.
    void Process(KoInt64 clientId, const void* data, KoInt64 offset, KoInt64 size);
    // Handles one received chunk on the calling thread.
    void ProcessASync(KoInt64 clientId, const void* data, KoInt64 offset, KoInt64 size);
    // False when the request's "Connection" is "close" (name and value, letter case
    // ignored); true otherwise, also without the header. The engine closes an HTTP/1.0
    // connection besides, unless its request asks for "keep-alive".
    bool IsKeepAlive(KoHttpRequest* request);

    // Shut the sending side of the connection(s) down and move the record(s) to the closing
    // list; what the peer sends later is dropped and no request of it runs. -1 means every
    // active connection.
    void ConnectClose(KoInt64 clientId);
    void ConnectClose(KoHttpConnect* connect);
    // The freeing pass, the idle check, and closing every connection.
    void ConnectCloseFree();
    void ConnectCheck();
    void CloseAll();
    // Resets the scheduler and starts it again.
    void TaskReset();

    KoInt64 GetType() const override;

protected:
    // The response for a request; the engine owns it from then on. The base answers 200
    // with an empty HTML page.
    virtual KoHttpResponse* CreatePage(KoHttpRequest* request);
    // One JSON object per active connection: "IP", "TimeStart", "LastUse", "RecvBegin",
    // "RecvEmptyLine", "KeepAlive" ("True"/"False"), "CacheSize".
    KoJsonValueCollection* GetConnectInfo();
    void Recycle(KoJsonValueCollection** info);
    // When on, every received chunk is also written, at its place in the request in
    // progress, to "LastRecord/<start>-<record id>" (relative to the working directory);
    // the file goes once its request's page has been made, so what stays is what a page
    // failed on or what is still arriving. Failures are reported as KoIOException
    // OperationFailed (5888) "Can not create last record file." or "Can not write last
    // record file." (the request goes on), or "Can not remove record file." (the request
    // is answered with the 500 page).
    void SetRecording(bool on);

private:
    friend class KoHttpServerProcessTask;
    friend class KoTaskConnectClose;
    friend class KoTaskConnectCheck;
    friend class KoTaskCacheCollect;

    void Init(KoInt64 efficiency, KoUInt16 port);
    // Not the process that made the engine: a forked child, where its threads do not run.
    bool Inherited() const;
    // A forked child's stop of the engine it inherited.
    void CloseInherited();
    static void AcceptThread(void* engine);
    static void WorkThread(void* queue, void* engine);
    void AcceptOne();
    bool AtClientLimit();
    void AddConnect(KoInt64 socket, KoUInt32 peer, KoUInt16 peerPort);
    // Frees the left-over records whose use has ended.
    void FreeStrays();
    // GetConnectByID for the engine's own threads.
    KoHttpConnect* FindConnect(KoInt64 clientId);
    void ReceiveReady(KoUInt64 key, KoByte* buffer);
    // Arms the connection's next receive, unless its socket is shut both ways or closed.
    void ReceiveNext(KoHttpConnect* connect, KoUInt64 key);
    // Reads on a connection the engine closed: going is false once the peer has ended it.
    void Linger(KoHttpConnect* connect, KoUInt64 key, bool going);
    class ReceiveAfter;
    void Dispatch(KoHttpConnect* connect, const void* data, KoInt64 offset, KoInt64 size,
                  KoUInt64 next = 0);
    void EndInFlight();
    void ProcessChunk(KoHttpConnect* connect, const void* data, KoInt64 offset, KoInt64 size);
    // Answers one complete request; false when the connection is to close.
    bool Answer(KoHttpConnect* connect, KoHttpRequest* request);
    void AnswerRefusal(KoHttpConnect* connect, KoHttpResponse* response);
    class Sending;
    void Transmit(KoHttpConnect* connect, KoHttpResponse* response, bool headOnly, bool& failed);
    // The stop's cut: sends under way end at once, later ones never wait for the peer.
    void CutSends();
    void SendHead(KoInt64 clientId, KoHttpResponse* response);
    void RecordChunk(KoHttpConnect* connect, const void* data, KoInt64 offset, KoInt64 size);
    void ForgetRecord(KoHttpConnect* connect);
    // Reports a failed page and gives the 500 page that answers it.
    KoHttpResponse* Failed(KoHttpConnect* connect, KoException* e);
    void EndReceive(KoHttpConnect* connect);
    // Active to closing, in one step under listLock; false when it was not active.
    bool MoveToCloseWait(KoHttpConnect* connect);
    // Closes the connection for the engine: marked for good, and its socket shut down for
    // sending (the answer still goes out first) or, when all, both ways.
    void ShutSocket(KoHttpConnect* connect, bool all);
    void MarkClosed(KoHttpConnect* connect);
    void DeleteConnect(KoHttpConnect* connect);
    void ServerAbort();
    // Runs one scheduled pass, unless the engine is stopping; a stop waits for it.
    void RunPass(void (KoHttpServerEngine::*pass)());
    void FreeAll();
    void Report(KoException* e);
    void ReportText(KoString* text);
    void SetThreadState(std::atomic<KoInt64>& state, KoInt64 value);
    void WaitState(const std::function<bool()>& done);

    const KoInt64 process;  // the one that made the engine
    // The locks, waits and lists the engine's threads share, in a block of their own that a
    // forked child's deletion leaves as it is: a parent thread may have been inside at the
    // fork (and a condition variable's destruction waits for the waiters it counts).
    struct Shared;
    Shared* const shared;
    std::atomic<KoInt64> acceptState{KoHttpServerEngineThreadStatus::Init};
    std::atomic<KoInt64> workerState{KoHttpServerEngineThreadStatus::Init};
    std::atomic<KoInt64> runningWorkers{0};
    KoInt64 workerCount = 0;
    std::atomic<KoInt32> maxClients{MaxClientDefault};
    std::atomic<KoInt64> headSizeLimit{HttpHeadSizeLimitDefault};
    std::atomic<KoInt64> bodySizeLimit;
    std::atomic<KoInt32> sendTimeout{SendTimeoutDefault};
    KoInt64 startTime = 0;
    std::atomic<bool> recording{false};
    KoErrorReport* report;
    KoString* serverName = nullptr;
    KoTaskScheduler* scheduler = nullptr;
    KoTaskConnectClose* closeTask = nullptr;
    KoTaskConnectCheck* checkTask = nullptr;
    KoTaskCacheCollect* collectTask = nullptr;
    KoHttpServerTaskPool* taskPool = nullptr;
    KoThreadPool* threadPool = nullptr;
    KoInt64 listenSocket = 0;
    std::atomic<KoUInt16> port{0};
    // A record is on at most one of the two lists. Every change of membership (and so of
    // the record's list ownership flag) happens under shared->listLock, taken before a
    // list's own lock; a move from one list to the other is one step under it, never seen
    // half done.
    KoHttpConnectCollection* active = nullptr;
    KoHttpConnectCollection* closeWait = nullptr;
    korva::os::CompletionQueue* queue = nullptr;
    korva::os::StopEvent* stopEvent = nullptr;
    std::atomic<KoInt64> status{KoHttpServerEngineStatus::HttpServerInitialized};
    bool acceptStarted = false;
    bool stopped = false;
    std::atomic<bool> sendsCut{false};
    std::atomic<KoUInt32> generations{0};
    bool loopbackTrusted = true;  // under shared->proxyLock
    // Requests handed to the pool and not yet handled; a stop waits for none left.
    std::atomic<KoInt64> inFlight{0};
    bool passesEnded = false;  // under shared->passMutex
};
