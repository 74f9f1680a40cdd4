#include "korva/net/ko_http_server_engine.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_http.h"
#include "korva/net/ko_http_connect.h"
#include "korva/net/ko_http_context.h"
#include "korva/net/ko_http_context_internal.h"
#include "korva/net/ko_http_cookie.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_header.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_http_server.h"
#include "korva/net/ko_http_server_engine_internal.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "korva/net/ko_socket_internal.h"
#include "korva/os/os_completion_queue.h"
#include "korva/os/os_process.h"
#include "korva/os/os_served_file.h"
#include "korva/os/os_socket.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_file_directory.h"
#include "korva/services/ko_report.h"
#include "korva/services/ko_task_scheduler.h"
#include "korva/services/ko_thread.h"
#include "korva/services/ko_thread_internal.h"
#include "korva/services/ko_thread_pool.h"

namespace os = korva::os;
using korva::Arg;
using korva::StringHold;

const KoInt64 KoHttpServerEngine::Type = 0x8310025;
const KoInt64 KoHttpServerProcessTask::Type = 0x8310024;
const KoInt64 KoHttpServerTaskPool::Type = 0x8310023;

namespace {

constexpr KoInt32 WorkerWaitMs = 3000;
constexpr KoInt32 ListenBacklog = 511;
constexpr int AcceptBurst = 64;
// Out of descriptors, the listening socket stays readable while nothing can be taken: the
// accept thread pauses this long instead of spinning; the connections wait in the backlog.
constexpr KoInt32 AcceptBackoffMs = 50;

KoInt64 Now() { return KoEnvironment::GetTickCount(); }

KoInt64 TickToTimestamp(KoInt64 tick) {
    if (tick == 0) return 0;
    return KoEnvironment::GetCurrentTimestamp() - (Now() - tick);
}

// The completion key: a generation beside the descriptor, so an event queued for an
// older connection on a reused descriptor is told apart.
KoUInt64 MakeKey(KoInt64 socket, KoUInt32 generation) {
    return (static_cast<KoUInt64>(generation) << 32) | static_cast<KoUInt32>(socket);
}

// The refusal of an engine that is not (or, in a forked child, not here) to be started; its
// code is whatever errno the calling thread had.
KoException* NotInitialized() {
    return KoExceptionFactory::CreateException("not initialized", static_cast<KoUInt64>(errno));
}

bool IsLoopback(KoUInt32 address) { return (address & 0xFF) == 127; }

// HTTP/1.0 closes after the response unless the client asks to keep the connection. The
// request keeps no version of its own: the connection read it from the request line.
bool AsksKeepAlive(KoHttpRequest* request) {
    KoString* v = request->GetHeaderValue(u"Connection");
    return v && v->Equals(u"keep-alive", true);
}

// The records listed now; the list may change while the caller walks the copy.
std::vector<KoHttpConnect*> Snapshot(KoHttpConnectCollection* list) {
    std::vector<KoHttpConnect*> out;
    for (KoInt64 i = 0, n = list->Count(); i < n; i++) {
        try {
            out.push_back(list->GetElement(i));
        } catch (KoException* e) {  // the list became shorter meanwhile
            KoExceptionFactory::Recycle(&e);
            break;
        }
    }
    return out;
}

// Ends one use of a record when the scope ends, also on a throw.
class UseHold {
public:
    explicit UseHold(KoHttpConnect* c) : c(c) {}
    ~UseHold() {
        if (c) c->UseComplete();
    }
    UseHold(const UseHold&) = delete;
    UseHold& operator=(const UseHold&) = delete;

private:
    KoHttpConnect* c;
};

// Gives a handed-out request back to its record (which releases the record's receive
// lock) when the scope ends, also on a throw.
class RequestHold {
public:
    RequestHold(KoHttpConnect* c, KoHttpRequest* r) : c(c), r(r) {}
    ~RequestHold() {
        if (r) c->Recycle(&r);
    }
    RequestHold(const RequestHold&) = delete;
    RequestHold& operator=(const RequestHold&) = delete;

private:
    KoHttpConnect* c;
    KoHttpRequest* r;
};

struct GiveResponse {
    static void Give(KoHttpResponse** r) { KoHttpFactory::Recycle(r); }
};
using ResponseHold = korva::Hold<KoHttpResponse, GiveResponse>;

void RemoveHeader(KoHttpResponse* response, const KoWChar* name) {
    KoHttpHeaderCollection* headers = response->GetHeaders();
    for (KoInt64 i = headers->Count() - 1; i >= 0; i--) {
        KoHttpHeader* h = headers->GetElement(i);
        if (!h || !h->GetName()->Equals(name, true)) continue;
        headers->RemoveElement(i);
        h->SetDisposable(headers->GetObjectID(), true);
        KoHttpFactory::Recycle(&h);
    }
}

// 1xx, 204 and 304 end with their head: a body would be read as the next answer.
bool HasNoBody(KoHttpResponse* response) {
    const KoWChar* s = response->GetStatus()->GetPointer();
    KoInt64 n = response->GetStatus()->GetLength(), code = 0, i = 0;
    for (; i < n && i < 3 && s[i] >= u'0' && s[i] <= u'9'; i++) code = code * 10 + (s[i] - u'0');
    if (i != 3 || (i < n && s[i] != u' ')) return false;
    return (code >= 100 && code < 200) || code == 204 || code == 304;
}

}  // namespace

// Lock order: listLock, then a list's own lock, then a record's locks; stateMutex and
// passMutex are leaves.
struct KoHttpServerEngine::Shared {
    // guards: which list each record is on, strays and aside
    KoCriticalSection listLock;
    std::vector<KoHttpConnect*> strays;  // off the lists, freed once their use ends
    // Closing records the freeing pass holds off the closing list: still counted as closing,
    // so that the count never dips while one is looked at.
    KoInt64 aside = 0;
    // guards: the idle check and CloseAll against each other
    KoCriticalSection counterLock;
    // guards: trustedProxies, loopbackTrusted
    KoCriticalSection proxyLock;
    std::vector<KoUInt32> trustedProxies;
    // Thread states and requests in flight; waits on them are woken, never polled.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    // A stop does not wait for the scheduler's pass under way: this does.
    std::mutex passMutex;
};

// Arms the next receive of a connection when the scope ends, with the key its chunk came
// with (0: none).
class KoHttpServerEngine::ReceiveAfter {
public:
    ReceiveAfter(KoHttpServerEngine* e, KoHttpConnect* c, KoUInt64 key) : e(e), c(c), key(key) {}
    ~ReceiveAfter() {
        if (!key) return;
        try {
            e->ReceiveNext(c, key);
        } catch (KoException* x) {
            e->Report(korva::Frame(x, "KoHttpServerEngine", "ProcessASync"));
        } catch (...) {
        }
    }
    ReceiveAfter(const ReceiveAfter&) = delete;
    ReceiveAfter& operator=(const ReceiveAfter&) = delete;

private:
    KoHttpServerEngine* e;
    KoHttpConnect* c;
    KoUInt64 key;
};

// ---- tasks

KoHttpServerProcessTask::KoHttpServerProcessTask(KoHttpServerTaskPool* pool,
                                                 KoHttpServerEngine* engine)
    : pool(pool), engine(engine), data(new KoData()) {}

KoHttpServerProcessTask::~KoHttpServerProcessTask() { delete data; }

KoInt64 KoHttpServerProcessTask::GetType() const { return Type; }

void KoHttpServerProcessTask::SetProcessData(KoHttpConnect* c, const void* bytes, KoInt64 at,
                                             KoInt64 size, KoUInt64 next) {
    data->Set(bytes, size);
    connect = c;
    offset = at;
    nextKey = next;
}

void KoHttpServerProcessTask::Execute() {
    KoHttpServerEngine* e = engine;
    KoHttpConnect* c = connect;
    KoUInt64 next = nextKey;
    connect = nullptr;
    nextKey = 0;
    try {
        UseHold use(c);
        // The connection is read again only once this chunk is handled (also when that
        // failed): a peer is read no faster than its requests are answered.
        KoHttpServerEngine::ReceiveAfter again(e, c, next);
        // At the abort a request not yet begun is not begun: the stop is waiting for the
        // ones under way, and the process is ending.
        if (KoThread::IsThreadsAbort())
            e->ConnectClose(c);
        else
            e->ProcessChunk(c, data->GetPointer(), offset, data->GetSize());
    } catch (KoException* x) {
        e->Report(korva::Frame(x, "KoHttpServerEngine", "ProcessASync"));
    } catch (...) {
    }
    {
        KoHttpServerProcessTask* self = this;
        pool->Recycle(&self);
    }
    e->EndInFlight();
}

KoHttpServerTaskPool::KoHttpServerTaskPool(KoHttpServerEngine* engine) : engine(engine) {}

KoHttpServerTaskPool::~KoHttpServerTaskPool() { Collect(); }

KoInt64 KoHttpServerTaskPool::GetType() const { return Type; }

KoHttpServerProcessTask* KoHttpServerTaskPool::GetTask() {
    KoHttpServerProcessTask* t;
    {
        KoLockGuard g(lock);
        // A task goes back to the pool from within its own run, and the pool's worker
        // still holds it for a moment after: handing it over again at once would make the
        // thread pool wait for that worker. The oldest idle task is taken, and only once
        // a few are idle, so it is long free.
        if (idle.size() <= ReuseMargin) {
            t = new KoHttpServerProcessTask(this, engine);
        } else {
            t = idle.front();
            idle.pop_front();
        }
    }
    t->SetStatus(KoTask::StatusNotExecuted);
    return t;
}

void KoHttpServerTaskPool::Recycle(KoHttpServerProcessTask** task) {
    if (!task || !*task) return KorvaAssert(false);
    (*task)->SetStatus(KoTask::StatusNotExecuted);
    KoLockGuard g(lock);
    idle.push_back(*task);
    *task = nullptr;
}

void KoHttpServerTaskPool::Collect() {
    std::deque<KoHttpServerProcessTask*> drop;
    {
        KoLockGuard g(lock);
        drop.swap(idle);
    }
    for (KoHttpServerProcessTask* t : drop) delete t;
}

void KoTaskConnectClose::Execute() { engine->RunPass(&KoHttpServerEngine::ConnectCloseFree); }
void KoTaskConnectCheck::Execute() { engine->RunPass(&KoHttpServerEngine::ConnectCheck); }
void KoTaskCacheCollect::Execute() { engine->RunPass(&KoHttpServerEngine::Collect); }

void KoHttpServerEngine::RunPass(void (KoHttpServerEngine::*pass)()) {
    std::lock_guard<std::mutex> g(shared->passMutex);
    if (passesEnded) return;
    (this->*pass)();
}

// ---- construction and stop

KoHttpServerEngine::KoHttpServerEngine(KoErrorReport* report, KoUInt16 port)
    : KoHttpServerEngine(KoHttpServerEfficiencyOptions::KoHttpServerEfficiencyNormal, report,
                         port) {}

KoHttpServerEngine::KoHttpServerEngine(KoInt64 efficiency, KoErrorReport* report, KoUInt16 port)
    : process(os::CurrentProcessId()),
      shared(new Shared),
      bodySizeLimit(KoHttpConnect::HttpBodySizeLimitDefault),
      report(report) {
    serverName = new KoString();
    serverName->SetDisposable(GetObjectID(), false);
    try {
        Init(efficiency, port);
    } catch (...) {
        ServerAbort();
        FreeAll();
        throw;
    }
}

KoInt64 KoHttpServerEngine::GetType() const { return Type; }

void KoHttpServerEngine::Init(KoInt64 efficiency, KoUInt16 listenPort) {
    port = listenPort;
    startTime = KoEnvironment::GetCurrentTimestamp();
    active = new KoHttpConnectCollection();
    closeWait = new KoHttpConnectCollection();
    threadPool = new KoThreadPool();
    taskPool = new KoHttpServerTaskPool(this);

    queue = new os::CompletionQueue();
    stopEvent = new os::StopEvent();
    int e = queue->Open();
    if (e == 0) e = stopEvent->Open();
    if (e != 0)
        throw KoExceptionFactory::CreateException("CreateIoCompletionPort failed",
                                                  static_cast<KoUInt64>(e));

    KoInt64 processors = os::ProcessorCount();
    switch (efficiency) {
        case KoHttpServerEfficiencyOptions::KoHttpServerEfficiencyNormal:
            workerCount = 2;
            break;
        case KoHttpServerEfficiencyOptions::KoHttpServerEfficiencyHigh:
            workerCount = processors > 3 ? processors : 3;
            break;
        default:
            workerCount = 1;
    }
    for (KoInt64 i = 0; i < workerCount; i++) {
        if (KoThread::Create(&KoHttpServerEngine::WorkThread, queue, this) == 0) {
            workerCount = i;
            throw KoExceptionFactory::CreateException(KoExceptionCode::InitFailed, KoLastError);
        }
    }

    e = os::SocketOpen(false, &listenSocket);
    if (e != 0) {
        listenSocket = 0;
        throw KoExceptionFactory::CreateException("Create of listen socket failed",
                                                  static_cast<KoUInt64>(e));
    }
    e = os::SocketKeepAlive(listenSocket, 180, 10000);
    if (e != 0)
        throw KoExceptionFactory::CreateException("WSAIoctl failed", static_cast<KoUInt64>(e));

    scheduler = new KoTaskScheduler(report);
    closeTask = new KoTaskConnectClose(this);
    checkTask = new KoTaskConnectCheck(this);
    collectTask = new KoTaskCacheCollect(this);
    closeTask->SetInterval(TaskConnectCloseInterval);
    checkTask->SetInterval(TaskConnectCheckInterval);
    collectTask->SetInterval(TaskCacheCollectInterval);
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    closeTask->SetExecTime(now + TaskConnectCloseInterval);
    checkTask->SetExecTime(now + TaskConnectCheckInterval);
    collectTask->SetExecTime(now + TaskCacheCollectInterval);
    scheduler->AddTask(closeTask);
    scheduler->AddTask(checkTask);
    scheduler->AddTask(collectTask);
    status = KoHttpServerEngineStatus::HttpServerInitialized;
}

KoHttpServerEngine::~KoHttpServerEngine() {
    // In a forked child the rest is left as it is: a parent thread may have been using it.
    if (Inherited()) {
        CloseInherited();
        return;
    }
    ServerAbort();
    FreeAll();
}

bool KoHttpServerEngine::Inherited() const { return process != os::CurrentProcessId(); }

// The engine's threads run in the parent only and may have held any of its locks at the
// fork: nothing is waited for, and the child's copies of the descriptors are closed, never
// shut down (which would end the parent's listening and connections too). The connections
// are known from the lists only when no parent thread was changing them at the fork; else
// their copies stay with the child (they close on its exec).
void KoHttpServerEngine::CloseInherited() {
    status = KoHttpServerEngineStatus::HttpServerAbort;
    if (listenSocket) os::SocketClose(listenSocket);
    listenSocket = 0;
    if (queue) queue->Close();
    if (stopEvent) stopEvent->Close();
    if (!active || !closeWait || !shared->listLock.TryLock()) return;
    for (KoHttpConnectCollection* list : {active, closeWait})
        for (KoHttpConnect* c : list->ListedAtFork())
            if (!c->socketClosed.exchange(true)) os::SocketClose(c->GetClientID());
    shared->listLock.Unlock();
}

void KoHttpServerEngine::FreeAll() {
    delete scheduler;  // takes the tasks off its list
    scheduler = nullptr;
    delete closeTask;
    delete checkTask;
    delete collectTask;
    closeTask = nullptr;
    checkTask = nullptr;
    collectTask = nullptr;
    // The pool's workers may still be leaving a task's run: they go before the tasks.
    delete threadPool;
    threadPool = nullptr;
    delete taskPool;
    taskPool = nullptr;
    delete active;
    delete closeWait;
    active = closeWait = nullptr;
    delete queue;
    delete stopEvent;
    queue = nullptr;
    stopEvent = nullptr;
    if (serverName) {
        serverName->SetDisposable(GetObjectID(), true);
        delete serverName;
        serverName = nullptr;
    }
    delete shared;
}

void KoHttpServerEngine::Stop() {
    if (Inherited()) return CloseInherited();
    ServerAbort();
}

void KoHttpServerEngine::WaitState(const std::function<bool()>& done) {
    korva::AbortListener abort(shared->stateMutex, shared->stateChanged);
    std::unique_lock<std::mutex> l(shared->stateMutex);
    shared->stateChanged.wait(l, done);
}

void KoHttpServerEngine::SetThreadState(std::atomic<KoInt64>& state, KoInt64 value) {
    {
        std::lock_guard<std::mutex> g(shared->stateMutex);
        state = value;
        shared->stateChanged.notify_all();
    }
}

void KoHttpServerEngine::ServerAbort() {
    {
        std::lock_guard<std::mutex> g(shared->stateMutex);
        if (stopped) return;
        stopped = true;
    }
    WaitState([&] {
        return workerState != KoHttpServerEngineThreadStatus::Init || runningWorkers >= workerCount;
    });
    if (scheduler && scheduler->GetStatus() == TaskSchedulerRunning) {
        try {
            scheduler->Stop();
        } catch (KoException* e) {
            KoExceptionFactory::Recycle(&e);
        }
    }
    {
        // The scheduler's stop leaves a pass under way running: it ends before the
        // connections and the queue go.
        std::lock_guard<std::mutex> g(shared->passMutex);
        passesEnded = true;
    }
    SetThreadState(status, KoHttpServerEngineStatus::HttpServerAbort);
    if (stopEvent) stopEvent->Set();
    if (queue && queue->IsOpen()) queue->Post();
    // Every worker and the accept thread end, then the requests in flight.
    WaitState([&] {
        return runningWorkers == 0 &&
               (!acceptStarted || acceptState == KoHttpServerEngineThreadStatus::Abort);
    });
    if (listenSocket) os::SocketClose(listenSocket);
    listenSocket = 0;
    // A page being built finishes, but no answer waits for a peer to read it.
    CutSends();
    WaitState([&] { return inFlight == 0; });
    if (active && closeWait) CloseAll();
    if (queue) queue->Close();
}

void KoHttpServerEngine::Start() {
    korva::Traced("KoHttpServerEngine", "Start", [&] {
        KoInt64 expected = KoHttpServerEngineStatus::HttpServerInitialized;
        if (status != expected || acceptStarted || Inherited()) throw NotInitialized();
        int e = os::SocketBind(listenSocket, port);
        if (e != 0)
            throw KoExceptionFactory::CreateIOException(
                u"bind failed with error", KoIOExceptionCode::DeviceOperationFailed, e);
        e = os::SocketListen(listenSocket, ListenBacklog);
        if (e != 0)
            throw KoExceptionFactory::CreateIOException(
                u"listen failed with error", KoIOExceptionCode::DeviceOperationFailed, e);
        // Accepts never block: the thread waits for the socket, then takes what is there.
        os::SocketSetBlocking(listenSocket, false);
        port = os::SocketLocalPort(listenSocket);
        if (KoThread::Create(&KoHttpServerEngine::AcceptThread, this) == 0)
            throw KoExceptionFactory::CreateException(KoExceptionCode::InitFailed, KoLastError);
        acceptStarted = true;
        WaitState([&] { return runningWorkers >= workerCount || KoThread::IsThreadsAbort(); });
        SetThreadState(status, KoHttpServerEngineStatus::HttpServerWorking);
        scheduler->Start();
    });
}

// ---- threads

void KoHttpServerEngine::AcceptThread(void* self) {
    auto* e = static_cast<KoHttpServerEngine*>(self);
    e->SetThreadState(e->acceptState, KoHttpServerEngineThreadStatus::Working);
    e->WaitState([&] { return e->status != KoHttpServerEngineStatus::HttpServerInitialized; });
    while (!KoThread::IsThreadsAbort() &&
           e->status == KoHttpServerEngineStatus::HttpServerWorking) {
        try {
            e->AcceptOne();
        } catch (KoException* x) {
            e->Report(korva::Frame(x, "KoHttpServerEngine", "Accept",
                                   Arg("KoPVoid", reinterpret_cast<KoInt64>(self))));
        }
    }
    e->SetThreadState(e->acceptState, KoHttpServerEngineThreadStatus::Abort);
}

bool KoHttpServerEngine::AtClientLimit() {
    KoInt32 limit = maxClients;
    if (limit == -1) return false;
    return active->Count() >= limit;
}

void KoHttpServerEngine::AcceptOne() {
    while (AtClientLimit() && !KoThread::IsThreadsAbort() &&
           status == KoHttpServerEngineStatus::HttpServerWorking)
        KoThread::Sleep(10);
    if (stopEvent->WaitReadable(listenSocket, -1) != 1) return;  // stopping
    // Every connection waiting is taken on one wake-up: a burst of short connections
    // costs one wait, not one each. The bound lets the caller look at the state.
    for (int taken = 0; taken < AcceptBurst; taken++) {
        if (AtClientLimit()) return;
        KoInt64 socket = 0;
        KoUInt32 peer = 0;
        KoUInt16 peerPort = 0;
        int err = os::SocketAccept(listenSocket, &socket, &peer, &peerPort);
        if (err != 0) {
            if (status != KoHttpServerEngineStatus::HttpServerWorking) return;
            os::SocketFailure f = os::ClassifySocketError(err);
            if (f == os::SocketFailure::WouldBlock) return;
            if (f == os::SocketFailure::Aborted || f == os::SocketFailure::Reset)
                continue;  // the connection went away before it was taken
            if (f == os::SocketFailure::NoDescriptors || f == os::SocketFailure::NoBuffers)
                stopEvent->WaitFor(AcceptBackoffMs);
            throw KoExceptionFactory::CreateException("KoHttpServerEngine accept failed",
                                                      static_cast<KoUInt64>(err));
        }
        if (status != KoHttpServerEngineStatus::HttpServerWorking) {
            os::SocketClose(socket);
            return;
        }
        // An answer goes out in one send (a served file's head is held for its body): the
        // tail of a large one must not wait for the client's delayed acknowledgement, which
        // cost a kept-alive connection some 40 ms an answer.
        os::SocketSetNoDelay(socket);
        AddConnect(socket, peer, peerPort);
    }
}

void KoHttpServerEngine::AddConnect(KoInt64 socket, KoUInt32 peer, KoUInt16 peerPort) {
    // A descriptor is closed only once no list holds its record, so a new socket never
    // meets an old record. One left over anyway is taken off the lists; one still in use
    // is cut from the descriptor (now the new connection's) and freed once its use ends.
    for (KoHttpConnectCollection* list : {active, closeWait}) {
        KoHttpConnect* stale;
        {
            KoLockGuard g(shared->listLock);
            stale = list->RemoveByClientID(socket);
        }
        if (!stale) continue;
        if (stale->IsUseComplete()) {
            KoHttpFactory::Recycle(&stale);
            continue;
        }
        {
            KoLockGuard g(stale->socketLock);
            stale->socketClosed = true;
            stale->SetSendShutdown(true);
        }
        KoLockGuard g(shared->listLock);
        shared->strays.push_back(stale);
    }
    KoHttpConnect* c = KoHttpFactory::CreateConnect();
    c->SetHeadSizeLimit(headSizeLimit);
    c->SetBodySizeLimit(bodySizeLimit);
    c->SetClientID(socket);
    c->SetIP(peer, peerPort);
    c->SetProxyTrusted(IsTrustedProxy(peer));
    KoUInt32 generation = ++generations;
    if (generation == 0xFFFFFFFFu) generation = ++generations;  // all ones is the wake key's
    c->generation = generation;
    os::SocketSetSendTimeout(socket, sendTimeout);
    bool listed;
    {
        KoLockGuard g(shared->listLock);
        listed = active->EnQueue(c);
    }
    if (!listed) {
        os::SocketClose(socket);
        KoHttpFactory::Recycle(&c);
        return;
    }
    int err = queue->Add(socket, MakeKey(socket, generation));
    if (err != 0) {
        {
            KoLockGuard g(shared->listLock);
            active->Remove(c);
        }
        KoHttpFactory::Recycle(&c);
        os::SocketClose(socket);
        throw KoExceptionFactory::CreateException("CreateIoCompletionPort associate failed",
                                                  static_cast<KoUInt64>(err));
    }
}

void KoHttpServerEngine::WorkThread(void* q, void* self) {
    auto* e = static_cast<KoHttpServerEngine*>(self);
    auto* cq = static_cast<os::CompletionQueue*>(q);
    {
        std::lock_guard<std::mutex> g(e->shared->stateMutex);
        if (++e->runningWorkers == e->workerCount)
            e->workerState = KoHttpServerEngineThreadStatus::Working;
        e->shared->stateChanged.notify_all();
    }
    e->WaitState([&] { return e->status != KoHttpServerEngineStatus::HttpServerInitialized; });
    // Each worker receives into its own buffer and hands a copy on: the connections keep
    // none, so a short connection costs no buffer of its own.
    std::vector<KoByte> buffer(static_cast<std::size_t>(KoHttpConnect::ReceiveBufferSize));
    while (!KoThread::IsThreadsAbort() &&
           e->status == KoHttpServerEngineStatus::HttpServerWorking) {
        KoUInt64 key = 0;
        int error = 0;
        int rc = cq->Wait(WorkerWaitMs, &key, &error);
        if (rc <= 0 || key == 0) continue;
        try {
            e->ReceiveReady(key, buffer.data());
        } catch (KoException* x) {
            e->Report(korva::Frame(x, "KoHttpServerEngine", "WorkThread"));
        }
    }
    {
        std::lock_guard<std::mutex> g(e->shared->stateMutex);
        if (--e->runningWorkers == 0) e->workerState = KoHttpServerEngineThreadStatus::Abort;
        e->shared->stateChanged.notify_all();
    }
}

void KoHttpServerEngine::ReceiveReady(KoUInt64 key, KoByte* buffer) {
    KoInt64 socket = static_cast<KoInt64>(key & 0xFFFFFFFFu);
    KoUInt32 generation = static_cast<KoUInt32>(key >> 32);
    KoHttpConnect* c = FindConnect(socket);
    if (!c) return;
    UseHold use(c);
    if (c->generation != generation) return;  // an event of an older connection
    KoInt64 got = 0;
    int error = 0;
    os::ReceiveOutcome r;
    {
        // One receive per arming, after the previous receiver re-armed under this lock
        // (which also shows that order to race checkers: they do not see it through the
        // completion queue).
        KoLockGuard g(c->socketLock);
        if (c->socketClosed || c->socketShut) return;
        r = os::SocketReceiveNow(socket, buffer, KoHttpConnect::ReceiveBufferSize, &got, &error);
    }
    if (c->engineClosed)
        return Linger(c, key, r == os::ReceiveOutcome::Data || r == os::ReceiveOutcome::Again);
    if (r == os::ReceiveOutcome::Data) {
        // The task that handles the chunk arms the next receive.
        KoInt64 offset = c->receiveOffset.fetch_add(got);
        Dispatch(c, buffer, offset, got, key);
        return;
    }
    if (r == os::ReceiveOutcome::Again) return ReceiveNext(c, key);
    EndReceive(c);
}

void KoHttpServerEngine::ReceiveNext(KoHttpConnect* c, KoUInt64 key) {
    bool failed;
    {
        KoLockGuard g(c->socketLock);
        if (c->socketClosed || c->socketShut) return;
        failed = queue->Rearm(c->GetClientID(), key) != 0;
    }
    if (failed) EndReceive(c);
}

// What arrives on a connection the engine closed is dropped, never handed to a request, until
// the peer ends it; a peer that goes on sending past the free time is cut off.
void KoHttpServerEngine::Linger(KoHttpConnect* c, KoUInt64 key, bool going) {
    if (going && Now() - c->engineClosedAt < closeWait->GetFreeTime()) {
        ShutSocket(c, false);  // a connection the freeing pass marked has not been shut yet
        return ReceiveNext(c, key);
    }
    if (going) ShutSocket(c, true);
    EndReceive(c);
}

void KoHttpServerEngine::EndReceive(KoHttpConnect* c) {
    c->SetRecvEnded(true);
    MoveToCloseWait(c);
}

bool KoHttpServerEngine::MoveToCloseWait(KoHttpConnect* c) {
    KoLockGuard g(shared->listLock);
    if (!active->Remove(c)) return false;
    closeWait->EnQueue(c);
    return true;
}

void KoHttpServerEngine::Dispatch(KoHttpConnect* c, const void* data, KoInt64 offset, KoInt64 size,
                                  KoUInt64 next) {
    KoHttpServerProcessTask* task = taskPool->GetTask();
    c->InUse();  // the task's own use, ended after it ran
    task->SetProcessData(c, data, offset, size, next);
    inFlight.fetch_add(1);
    try {
        threadPool->ExecOnceASync(task);
    } catch (KoException* e) {
        // Nothing will run the task: what was set aside for it is given back, and the
        // connection, whose bytes are lost, is closed; the freeing pass or the stop frees it.
        taskPool->Recycle(&task);
        ConnectClose(c);
        c->UseComplete();
        EndInFlight();
        // At the abort a refusal is the expected end, not a failure to report.
        if (KoThread::IsThreadsAbort()) return KoExceptionFactory::Recycle(&e);
        throw;
    }
}

void KoHttpServerEngine::EndInFlight() {
    // Only the last one out takes the lock: a stop waits for zero, and may destroy the
    // engine as soon as it sees it, so that step and its signal happen under the lock.
    KoInt64 n = inFlight.load();
    while (n > 1)
        if (inFlight.compare_exchange_weak(n, n - 1)) return;
    std::lock_guard<std::mutex> g(shared->stateMutex);
    inFlight--;
    shared->stateChanged.notify_all();
}

void KoHttpServerEngine::Process(KoInt64 clientId, const void* data, KoInt64 offset, KoInt64 size) {
    if (Inherited()) return;  // no connection is this process's
    KoHttpConnect* c = FindConnect(clientId);
    if (!c) return;
    UseHold use(c);
    Dispatch(c, data, offset, size);
}

void KoHttpServerEngine::ProcessASync(KoInt64 clientId, const void* data, KoInt64 offset,
                                      KoInt64 size) {
    if (!Inherited()) {  // in a forked child no connection is found
        if (KoHttpConnect* c = FindConnect(clientId)) {
            UseHold use(c);
            return ProcessChunk(c, data, offset, size);
        }
    }
    StringHold text(
        KoStringFactory::CreateString(u"KoHttpServerEngine::ProcessASync Can not find connect "));
    text->Append(std::to_string(clientId).c_str());
    ReportText(text.get());
}

// ---- requests

void KoHttpServerEngine::ProcessChunk(KoHttpConnect* c, const void* data, KoInt64 offset,
                                      KoInt64 size) {
    // What arrives on a connection the engine closed goes into no request; one the freeing
    // pass only marked is shut down now, so the next pass frees it.
    if (c->engineClosed) return ConnectClose(c);
    if (recording) RecordChunk(c, data, offset, size);
    KoHttpRequest* request = nullptr;
    KoInt64 rc = 0;
    // Bytes that cannot be read as a request leave nothing to go on with, also when they
    // came behind a request already answered: false once they are refused.
    auto append = [&](const void* bytes, KoInt64 n) {
        try {
            rc = c->AppendRequestData(bytes, offset, n, &request);
            return true;
        } catch (KoException* e) {
            StringHold message(KoStringFactory::CreateString(e->GetMsg()));
            Report(korva::Frame(e, "KoHttpServerEngine", "ProcessASync",
                                Arg("KoIntPtr", c->GetClientID()), Arg("KoInt64", offset),
                                Arg("KoInt64", size)));
            c->SetKeepAlive(false);
            AnswerRefusal(c, KoHttpServer::Page500(serverName->GetPointer(), message.get()));
            return false;
        }
    };
    if (!append(data, size)) return;
    for (;;) {
        if (rc == KoHttpConnect::ResultNotLetter) {
            c->SetKeepAlive(false);
            ConnectClose(c);
            ShutSocket(c, true);
            ProcessRecord(c, nullptr, nullptr);
            return;
        }
        if (rc != 0) {
            c->SetKeepAlive(false);
            const KoWChar* name = serverName->GetPointer();
            KoHttpResponse* page =
                rc == KoHttpConnect::ResultHeadTooLarge   ? KoHttpServer::Page431(name)
                : rc == KoHttpConnect::ResultBodyTooLarge ? KoHttpServer::Page413(name)
                                                          : KoHttpServer::Page400(name);
            AnswerRefusal(c, page);
            return;
        }
        if (!request) return;  // incomplete: the next chunk goes on
        // A request that can get no answer is not run: its connection was closed meanwhile
        // (by the freeing pass, the idle check), or the stop has begun.
        if (c->engineClosed || c->IsSendShutdown() || sendsCut) {
            c->Recycle(&request);
            ConnectClose(c);
            return;
        }
        if (!Answer(c, request)) {
            ConnectClose(c);
            return;
        }
        // A request that came with the previous one is answered now.
        if (!append(nullptr, 0)) return;
    }
}

void KoHttpServerEngine::AnswerRefusal(KoHttpConnect* c, KoHttpResponse* page) {
    ResponseHold response;
    response.reset(page);
    page->SetHeader(u"Connection", u"close");
    bool failed = false;
    if (!c->IsSendShutdown()) Transmit(c, page, false, failed);
    ProcessRecord(c, nullptr, page);
    ConnectClose(c);
}

bool KoHttpServerEngine::Answer(KoHttpConnect* c, KoHttpRequest* request) {
    RequestHold give(c, request);
    ResponseHold response;
    // Decided before the page runs: a failed page's answer keeps the request's rule too.
    bool keep = IsKeepAlive(request) && (!c->requestHttp10 || AsksKeepAlive(request));
    c->SetKeepAlive(keep);
    KoInt64 t0 = 0;
    try {
        t0 = KoEnvironment::GetCurrentTimestamp();
        response.reset(CreatePage(request));
        if (!response.get())
            throw KoExceptionFactory::CreateException("CreatePage gave no response",
                                                      KoExceptionCode::NullPointer);
        KoHttpCookieCollection* cookies = response.get()->GetCookies();
        for (KoInt64 i = 0; i < cookies->Count(); i++) cookies->GetElement(i)->GetDomain()->Clear();
        if (recording) ForgetRecord(c);
    } catch (KoException* e) {
        response.reset(Failed(c, e));
    } catch (const std::exception& x) {
        // A page's own failure is reported like the library's, under its own text.
        response.reset(Failed(c, KoExceptionFactory::CreateException(x.what())));
    } catch (...) {
        response.reset(Failed(c, KoExceptionFactory::CreateException("unknown exception")));
    }
    KoHttpResponse* r = response.get();
    r->SetHeader(u"Connection", keep ? u"keep-alive" : u"close");
    r->SetTime(1, t0);
    r->SetTime(2, KoEnvironment::GetCurrentTimestamp());
    r->SetTime(3, r->GetTime(2));
    bool failed = false;
    bool headOnly = request->GetMethod()->Equals(u"HEAD", true) || HasNoBody(r);
    if (!c->IsSendShutdown()) Transmit(c, r, headOnly, failed);
    r->SetTime(4, KoEnvironment::GetCurrentTimestamp());
    ProcessRecord(c, request, r);
    // Part of a response may have gone out: the connection cannot carry another.
    if (failed) c->SetKeepAlive(false);
    return c->IsKeepAlive();
}

KoHttpResponse* KoHttpServerEngine::Failed(KoHttpConnect* c, KoException* e) {
    StringHold message(KoStringFactory::CreateString(e->GetMsg()));
    Report(
        korva::Frame(e, "KoHttpServerEngine", "ProcessASync", Arg("KoIntPtr", c->GetClientID())));
    return KoHttpServer::Page500(serverName->GetPointer(), message.get());
}

// Marks the connection sending for the stop, which cuts a send under way (CutSends).
class KoHttpServerEngine::Sending {
public:
    Sending(KoHttpServerEngine* e, KoHttpConnect* c) : c(c) {
        KoLockGuard g(c->socketLock);
        // From the stop on, a send takes what the socket holds and never waits for the peer.
        if (e->sendsCut && !c->socketClosed) os::SocketSetBlocking(c->GetClientID(), false);
        c->sending = true;
    }
    ~Sending() {
        KoLockGuard g(c->socketLock);
        c->sending = false;
    }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

private:
    KoHttpConnect* c;
};

void KoHttpServerEngine::Transmit(KoHttpConnect* c, KoHttpResponse* response, bool headOnly,
                                  bool& failed) {
    KoInt64 clientId = c->GetClientID();
    Sending sending(this, c);
    try {
        if (!headOnly) {
            SendResponse(clientId, response);
            return;
        }
        RemoveHeader(response, u"Transfer-Encoding");
        if (HasNoBody(response)) {
            // No length either: the peer reads none after this head.
            RemoveHeader(response, u"Content-Length");
            SendHead(clientId, response);
            return;
        }
        if (korva::HttpFileBody::File(response) >= 0) {
            // The head of a file answer: its Content-Length is already the file's size.
            SendHead(clientId, response);
            return;
        }
        KoData* bytes = response->ToData();
        korva::DataHold hold(bytes);
        KoInt64 end = korva::FindHeadEnd(bytes->GetPointer(), bytes->GetSize());
        KoHttp::Send(clientId, bytes->GetPointer(), end < 0 ? bytes->GetSize() : end + 4);
    } catch (KoException* e) {
        failed = true;
        KoExceptionFactory::Recycle(&e);
    }
}

void KoHttpServerEngine::SendHead(KoInt64 clientId, KoHttpResponse* response) {
    StringHold head(response->GetHead());
    korva::DataHold bytes(KoEncoding::GetData(KoEncodingType::UTF8, head.get()));
    KoHttp::Send(clientId, bytes->GetPointer(), bytes->GetSize());
}

void KoHttpServerEngine::SendResponse(KoInt64 clientId, KoHttpResponse* response) {
    // A forked child's send would go on its parent's connection.
    if (Inherited())
        throw korva::Frame(NotInitialized(), "KoHttpServerEngine", "SendResponse",
                           Arg("KoIntPtr", clientId));
    RemoveHeader(response, u"Transfer-Encoding");
    KoInt64 file = korva::HttpFileBody::File(response);
    if (file >= 0) {
        // A served file goes from the page cache to the socket: no copy of it here.
        KoInt64 size = korva::HttpFileBody::Size(response);
        response->SetHeader(u"Content-Length", size);
        StringHold head(response->GetHead());
        korva::DataHold bytes(KoEncoding::GetData(KoEncodingType::UTF8, head.get()));
        KoInt64 sent = 0;
        int e =
            os::SendServedFile(clientId, bytes->GetPointer(), bytes->GetSize(), file, size, &sent);
        if (e != 0)
            throw korva::Frame(korva::TransferError(clientId, e), "KoHttpServerEngine",
                               "SendResponse", Arg("KoIntPtr", clientId));
        return;
    }
    KoData* bytes = response->ToData();
    try {
        KoHttp::Send(clientId, bytes->GetPointer(), bytes->GetSize());
    } catch (KoException*) {
        response->Recycle(&bytes);
        throw;
    }
    response->Recycle(&bytes);
}

KoHttpResponse* KoHttpServerEngine::CreatePage(KoHttpRequest*) {
    KoHttpResponse* r = KoHttpFactory::CreateResponse();
    KoString page(u"<!DOCTYPE html><html><head><title></title></head><body></body></html>");
    r->SetContent(&page);
    return r;
}

void KoHttpServerEngine::ProcessRecord(KoHttpConnect*, KoHttpRequest*, KoHttpResponse*) {}

bool KoHttpServerEngine::IsKeepAlive(KoHttpRequest* request) {
    KoString* v = request->GetHeaderValue(u"Connection");
    return !(v && v->Equals(u"close", true));
}

// ---- the recording under "LastRecord"

namespace {

// One file per connection, holding what has arrived of its request in progress.
std::string RecordPath(KoInt64 startTime, KoHttpConnect* c) {
    return "LastRecord/" + std::to_string(startTime) + "-" + std::to_string(c->GetObjectID());
}

// Runs a file step; a failure of the file layer becomes the recording's own.
template <class F>
void RecordStep(const KoWChar* failure, F&& step) {
    try {
        step();
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        throw KoExceptionFactory::CreateIOException(failure, KoIOExceptionCode::OperationFailed);
    }
}

void WriteRecord(const std::string& path, KoInt64 at, const void* data, KoInt64 size) {
    RecordStep(u"Can not create last record file.", [&] {
        if (!KoFile::Exists(u"LastRecord")) KoFileDirectory::Create(u"LastRecord");
        if (!KoFile::Exists(path.c_str())) KoFile::Create(path.c_str());
    });
    RecordStep(u"Can not write last record file.", [&] {
        KoFile* f = KoFile::Open(path.c_str());
        try {
            f->Write(at, data, size);
        } catch (KoException*) {
            KoFile::Close(&f);
            throw;
        }
        KoFile::Close(&f);
    });
}

}  // namespace

void KoHttpServerEngine::RecordChunk(KoHttpConnect* c, const void* data, KoInt64 offset,
                                     KoInt64 size) {
    try {
        // At its place in the request in progress, so the file holds that request alone.
        // The record's receive lock keeps the request's start still meanwhile.
        KoLockGuard guard(c->recvLock);
        KoInt64 at = offset - c->requestStart;
        if (at >= 0) WriteRecord(RecordPath(startTime, c), at, data, size);
    } catch (KoException* e) {
        Report(korva::Frame(e, "KoHttpServerEngine", "ProcessASync",
                            Arg("KoIntPtr", c->GetClientID()), Arg("KoInt64", offset),
                            Arg("KoInt64", size)));
    }
}

void KoHttpServerEngine::ForgetRecord(KoHttpConnect* c) {
    // The request is answered: its record goes. Bytes that came with it for the next
    // request start the next record. The caller holds the receive lock (the request is
    // handed out).
    std::string path = RecordPath(startTime, c);
    RecordStep(u"Can not remove record file.", [&] {
        if (KoFile::Exists(path.c_str())) KoFile::Delete(path.c_str());
    });
    if (c->received == 0) return;
    try {
        WriteRecord(path, 0, c->cache->GetPointer() + c->consumed, c->received);
    } catch (KoException* e) {
        Report(korva::Frame(e, "KoHttpServerEngine", "ProcessASync",
                            Arg("KoIntPtr", c->GetClientID())));
    }
}

// ---- connections

KoHttpConnect* KoHttpServerEngine::GetConnectByID(KoInt64 clientId) {
    if (Inherited()) return nullptr;
    return FindConnect(clientId);
}

KoHttpConnect* KoHttpServerEngine::FindConnect(KoInt64 clientId) {
    // Finding a record on the active list changes no membership: the list's own lock is
    // enough. A record moved by another thread meanwhile is on the closing list after the
    // move, which is looked at under the membership lock.
    KoHttpConnect* c = active->GetByClientID(clientId);
    if (c) return c;
    KoLockGuard g(shared->listLock);
    c = active->GetByClientID(clientId);
    if (c) return c;
    c = closeWait->RemoveByClientID(clientId);
    if (!c) return nullptr;
    // One that the engine closed stays closed: it is read only to drop what arrives.
    if (c->engineClosed) {
        c->InUse();
        closeWait->EnQueue(c);
        return c;
    }
    // Only a connection that the freeing pass took for being idle comes back.
    if (c->GetLastUse() + closeWait->GetFreeTime() / 2 > Now()) {
        c->InUse();
        if (active->EnQueue(c)) {
            c->SetSendShutdown(false);  // the pass only marked it: nothing was shut down
            return c;
        }
        c->UseComplete();
    }
    closeWait->EnQueue(c);
    return nullptr;
}

void KoHttpServerEngine::Recycle(KoHttpConnect** connect) {
    if (Inherited() && connect) {
        *connect = nullptr;  // a record used before the fork: its use is the parent's
        return;
    }
    active->Recycle(connect);
}

void KoHttpServerEngine::ShutSocket(KoHttpConnect* c, bool all) {
    KoLockGuard g(c->socketLock);
    MarkClosed(c);
    if (c->socketClosed || c->socketShut) return;
    if (all) {
        os::SocketShutdown(c->GetClientID(), true);
        c->socketShut = true;
        c->SetRecvEnded(true);  // nothing more is read: the next pass frees the record
    } else if (!c->socketSendShut) {
        os::SocketShutdown(c->GetClientID(), false);
        c->socketSendShut = true;
    }
}

void KoHttpServerEngine::MarkClosed(KoHttpConnect* c) {
    if (!c->engineClosed.exchange(true)) c->engineClosedAt = Now();
    c->SetSendShutdown(true);
}

// Closes the socket once, then gives the record back; the record is on no list and in use
// by nobody.
void KoHttpServerEngine::DeleteConnect(KoHttpConnect* c) {
    {
        KoLockGuard g(c->socketLock);
        if (!c->socketClosed) {
            queue->Remove(c->GetClientID());
            os::SocketClose(c->GetClientID());
            c->socketClosed = true;
        }
    }
    KoHttpFactory::Recycle(&c);
}

void KoHttpServerEngine::ConnectClose(KoHttpConnect* c) {
    if (Inherited()) return;
    try {
        ShutSocket(c, false);
        MoveToCloseWait(c);
    } catch (KoException* e) {
        Report(korva::Frame(e, "KoHttpServerEngine", "ConnectClose",
                            Arg("KoHttpConnect", reinterpret_cast<KoInt64>(c))));
    }
}

void KoHttpServerEngine::ConnectClose(KoInt64 clientId) {
    if (Inherited()) return;
    try {
        if (clientId == -1) {
            // Shut down before listing for freeing: once listed, the freeing pass may
            // close the socket and hand the record to a new connection.
            for (;;) {
                KoLockGuard g(shared->listLock);
                KoHttpConnect* c = active->DeQueue();
                if (!c) return;
                ShutSocket(c, false);
                closeWait->EnQueue(c);
            }
        }
        KoLockGuard g(shared->listLock);
        KoHttpConnect* c = active->RemoveByClientID(clientId);
        if (!c) return;
        ShutSocket(c, false);
        closeWait->EnQueue(c);
    } catch (KoException* e) {
        Report(korva::Frame(e, "KoHttpServerEngine", "ConnectClose", Arg("KoIntPtr", clientId)));
    }
}

void KoHttpServerEngine::ConnectCloseFree() {
    if (Inherited()) return;
    try {
        // A record still in use is not freed: its socket is shut down in both directions,
        // so whoever uses it finishes soon, and a later pass frees it.
        std::vector<KoHttpConnect*> busy;
        for (;;) {
            KoHttpConnect* c;
            bool inUse;
            {
                KoLockGuard g(shared->listLock);
                c = closeWait->PopFreeConnect(true);
                if (!c) break;
                // Off every list, a record gains no new user: the count read here holds.
                inUse = !c->IsUseComplete();
                if (inUse) shared->aside++;
            }
            if (inUse) {
                ShutSocket(c, true);
                busy.push_back(c);
                continue;
            }
            DeleteConnect(c);
        }
        {
            KoLockGuard g(shared->listLock);
            for (KoHttpConnect* c : busy) closeWait->EnQueue(c);
            shared->aside -= static_cast<KoInt64>(busy.size());
        }
        for (;;) {
            KoLockGuard g(shared->listLock);
            KoHttpConnect* c = active->PopFreeConnect(true);
            if (!c) break;
            // Only an idle connection may come back when it sends again. One in use, ended,
            // or with a request begun (it did not come whole in time) is closed for good:
            // what it sends later runs no request, which could get no answer.
            bool idle = c->IsUseComplete() && !c->IsRecvEnded() && c->requestBegin == 0;
            if (idle)
                c->SetSendShutdown(true);
            else
                MarkClosed(c);
            closeWait->EnQueue(c);
        }
        FreeStrays();
    } catch (KoException* e) {
        Report(korva::Frame(e, "KoHttpServerEngine", "ConnectCloseFree"));
    }
}

void KoHttpServerEngine::FreeStrays() {
    std::vector<KoHttpConnect*> done;
    {
        KoLockGuard g(shared->listLock);
        std::vector<KoHttpConnect*>& strays = shared->strays;
        for (std::size_t i = 0; i < strays.size();) {
            if (strays[i]->IsUseComplete()) {
                done.push_back(strays[i]);
                strays[i] = strays.back();
                strays.pop_back();
            } else {
                i++;
            }
        }
    }
    for (KoHttpConnect* c : done) KoHttpFactory::Recycle(&c);
}

void KoHttpServerEngine::ConnectCheck() {
    if (Inherited()) return;
    KoLockGuard g(shared->counterLock);
    try {
        std::vector<KoInt64> idle;
        KoInt64 now = Now();
        for (KoHttpConnect* c : Snapshot(active))
            if (c->GetLastUse() + FreeConnectKeepAliveTime < now) idle.push_back(c->GetClientID());
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) ConnectClose(*it);
    } catch (KoException* e) {
        Report(korva::Frame(e, "KoHttpServerEngine", "ConnectCheck"));
    }
}

void KoHttpServerEngine::CloseAll() {
    if (Inherited()) return;
    KoLockGuard g(shared->counterLock);
    for (KoHttpConnectCollection* list : {active, closeWait}) {
        for (;;) {
            KoHttpConnect* c;
            {
                KoLockGuard g(shared->listLock);
                c = list->DeQueue();
            }
            if (!c) break;
            ShutSocket(c, true);
            if (c->IsUseComplete()) DeleteConnect(c);
        }
    }
    FreeStrays();
}

void KoHttpServerEngine::CutSends() {
    std::vector<KoHttpConnect*> all;
    {
        // Nothing frees a record any more (the accept thread and the passes have ended),
        // and a record moves between the lists only under this lock.
        KoLockGuard g(shared->listLock);
        sendsCut = true;
        for (KoHttpConnectCollection* list : {active, closeWait}) {
            std::vector<KoHttpConnect*> some = Snapshot(list);
            all.insert(all.end(), some.begin(), some.end());
        }
    }
    for (KoHttpConnect* c : all) {
        KoLockGuard g(c->socketLock);
        if (c->sending) ShutSocket(c, true);  // wakes the send's wait, which then fails
    }
}

void KoHttpServerEngine::TaskReset() {
    if (Inherited()) return;  // its passes would close the parent's connections
    scheduler->Reset();
    scheduler->Start();
}

// ---- reports and figures

void KoHttpServerEngine::Report(KoException* e) {
    if (report) {
        try {
            report->Report(e);
        } catch (...) {
        }
    }
    KoExceptionFactory::Recycle(&e);
}

void KoHttpServerEngine::ReportText(KoString* text) {
    if (report) report->Report(text);
}

void KoHttpServerEngine::Collect() {
    if (!Inherited()) {
        taskPool->Collect();
        threadPool->Collect();
    }
    KorvaCollect(true);
}

KoString* KoHttpServerEngine::GetServerName() { return serverName; }
KoInt64 KoHttpServerEngine::GetStatus() { return status; }
KoInt64 KoHttpServerEngine::GetHandle() {
    // A forked child's copy reaches the parent's queue: it is not the child's to wait on.
    return queue && !Inherited() ? queue->Handle() : -1;
}
KoUInt16 KoHttpServerEngine::GetPort() { return port; }
KoInt64 KoHttpServerEngine::ThreadPoolCount() {
    if (Inherited()) return 0;
    return threadPool->Count();
}

KoInt64 KoHttpServerEngine::ThreadPoolWorkingCount() {
    if (Inherited()) return 0;
    return threadPool->WorkingCount();
}

KoInt64 KoHttpServerEngine::ConnectCount() {
    if (Inherited()) return 0;
    return active->Count();
}

KoInt64 KoHttpServerEngine::ConnectCloseWaitCount() {
    if (Inherited()) return 0;
    KoLockGuard g(shared->listLock);
    return closeWait->Count() + shared->aside;
}

bool KoHttpServerEngine::IsConnectAlive(KoInt64 clientId) {
    if (Inherited()) return false;
    return active->IsExists(clientId);
}

void KoHttpServerEngine::SetMaxClients(KoInt32 count) { maxClients = count; }
KoInt32 KoHttpServerEngine::GetMaxClients() { return maxClients; }
void KoHttpServerEngine::SetHeadSizeLimit(KoInt64 bytes) { headSizeLimit = bytes; }
KoInt64 KoHttpServerEngine::GetHeadSizeLimit() { return headSizeLimit; }
void KoHttpServerEngine::SetBodySizeLimit(KoInt64 bytes) { bodySizeLimit = bytes; }
KoInt64 KoHttpServerEngine::GetBodySizeLimit() { return bodySizeLimit; }
void KoHttpServerEngine::SetSendTimeout(KoInt32 ms) { sendTimeout = ms; }
KoInt32 KoHttpServerEngine::GetSendTimeout() { return sendTimeout; }
void KoHttpServerEngine::SetRecording(bool on) { recording = on; }

void KoHttpServerEngine::AddTrustedProxy(KoUInt32 address) {
    if (Inherited()) return;
    KoLockGuard g(shared->proxyLock);
    shared->trustedProxies.push_back(address);
}

void KoHttpServerEngine::ClearTrustedProxies() {
    if (Inherited()) return;
    KoLockGuard g(shared->proxyLock);
    shared->trustedProxies.clear();
    loopbackTrusted = false;
}

bool KoHttpServerEngine::IsTrustedProxy(KoUInt32 address) {
    if (Inherited()) return false;
    KoLockGuard g(shared->proxyLock);
    if (loopbackTrusted && IsLoopback(address)) return true;
    for (KoUInt32 a : shared->trustedProxies)
        if (a == address) return true;
    return false;
}

KoJsonValueCollection* KoHttpServerEngine::GetConnectInfo() {
    KoJsonValueCollection* list = KoJsonFactory::CreateValueCollection();
    if (Inherited()) return list;
    std::vector<KoHttpConnect*> listed = Snapshot(active);
    try {
        for (KoHttpConnect* c : listed) {
            KoJsonObject* o = KoJsonFactory::CreateObject();
            list->Push(o);
            StringHold ip(c->GetIP()->ToString());
            o->SetAttr(u"IP", ip.get());
            const std::pair<const KoWChar*, KoInt64> times[] = {
                {u"TimeStart", c->GetTimeStart()},
                {u"LastUse", c->GetLastUse()},
                {u"RecvBegin", c->GetRecvBegin()},
                {u"RecvEmptyLine", c->GetRecvEmptyLine()}};
            for (const auto& t : times) {
                KoDateTime d(TickToTimestamp(t.second));
                KoString* text = d.ToString();
                o->SetAttr(t.first, text);
                KoDateTime::Recycle(&text);
            }
            o->SetAttr(u"KeepAlive", c->IsKeepAlive() ? u"True" : u"False");
            o->SetAttr(u"CacheSize", c->GetCacheSize());
        }
    } catch (KoException*) {
        KoJsonFactory::Recycle(&list);
        throw;
    }
    return list;
}

void KoHttpServerEngine::Recycle(KoJsonValueCollection** info) { KoJsonFactory::Recycle(info); }
