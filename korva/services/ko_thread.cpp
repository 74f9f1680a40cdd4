#include "korva/services/ko_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/os/os_abort_wake.h"
#include "korva/os/os_fork.h"
#include "korva/os/os_process.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_task.h"
#include "korva/services/ko_thread_internal.h"

const KoInt64 KoThread::Type = 0x81fff30;

namespace korva::threads {

// One counted thread. The registry and the thread itself share it, so it outlives
// whichever lets go first.
struct Entry : std::enable_shared_from_this<Entry> {
    KoInt64 handle = 0;
    // A forked child's copy of a parent's thread: no thread of the child runs it, and a
    // parent thread may have held m at the fork.
    const KoInt64 process = korva::os::CurrentProcessId();
    std::mutex m;  // guards ended, and every wait of the thread and on the thread
    std::condition_variable cv;
    bool ended = false;
    std::atomic<bool> stop{false};
};

int StartSystemThread(void (*entry)(void*), void* argument) {
    try {
        std::thread(entry, argument).detach();
        return 0;
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value()
                                     : static_cast<int>(std::errc::resource_unavailable_try_again);
    } catch (const std::bad_alloc&) {
        return static_cast<int>(std::errc::not_enough_memory);
    }
}

// Never destroyed: a thread left running may touch it while the process ends.
//
// The fork hooks take registryLock, listenLock and countLock. Each is a leaf: held while no
// other lock is taken or waited for (a condition wait gives it up), so the hooks never wait
// on a thread that waits on the forking one. The thread mutex of KoThread::Lock, which a
// caller holds across whatever it does, is a hold recorded under countLock, not a lock the
// hooks would take.
struct Globals {
    std::atomic<bool> initialised{false};
    std::atomic<bool> abort{false};
    // guards: count changes, holder, holds
    std::mutex countLock;
    std::condition_variable countChanged;  // the count or the thread mutex's hold changed
    std::atomic<KoInt64> count{0};
    std::thread::id holder;  // of the thread mutex; none when free
    KoInt64 holds = 0;       // the holder's nested holds
    // guards: registry, live, lastHandle
    std::mutex registryLock;
    std::map<KoInt64, std::shared_ptr<Entry>> registry;  // open handles
    std::set<Entry*> live;  // threads whose function has not returned; for wake-ups
    KoInt64 lastHandle = 0;
    std::atomic<ThreadStarter> starter{&StartSystemThread};
    // AbortListeners, linked through themselves so that making one never allocates. One
    // being woken stays listed until its wake-up has ended, so it is never woken when gone.
    std::mutex listenLock;  // guards: listeners, and each listener's links and waking
    std::condition_variable listenerFree;  // a listener's wake-ups have ended
    AbortListener* listeners = nullptr;

    // Free for the calling thread: no other thread holds the thread mutex. Under countLock.
    bool MutexFreeForMe() const {
        return holder == std::thread::id() || holder == std::this_thread::get_id();
    }
};

thread_local Entry* current = nullptr;

// A child made by fork runs only the thread that forked. The registry, the listeners and the
// count are held across the fork, so that the child's copy is whole, and the child then
// forgets every thread of the parent, the forking one included: its abort wakes only its own
// waits, it counts only the threads it starts itself, and no parent thread holds its thread
// mutex.
struct Fork {
    static void Before();
    static void InParent();
    static void InChild();
};

Globals& G() {
    static constinit Globals* g = nullptr;
    static constinit korva::os::Once made;
    made.Call([] {
        g = new Globals;
        korva::os::OnFork(&Fork::Before, &Fork::InParent, &Fork::InChild);
    });
    return *g;
}

void Fork::Before() {
    Globals& g = G();
    g.registryLock.lock();
    g.listenLock.lock();
    g.countLock.lock();
}

void Fork::InParent() {
    Globals& g = G();
    g.countLock.unlock();
    g.listenLock.unlock();
    g.registryLock.unlock();
}

void Fork::InChild() {
    Globals& g = G();
    // The forking thread too: its function's return in the child is no thread end to count.
    g.live.clear();
    g.count = 0;
    if (g.holder != std::this_thread::get_id()) {
        g.holder = std::thread::id();
        g.holds = 0;
    }
    // No listener is kept: those of the other threads lie on stacks the child does not run,
    // and the forking thread's own wait on locks and variables of its parent's (a scheduler's
    // wake-up, where a task forked), which parent threads may have held or waited on. The
    // forking thread's are let go, so that their ends touch no list.
    for (AbortListener* a = g.listeners; a;) {
        AbortListener* next = a->next;
        if (a->maker == std::this_thread::get_id()) {
            a->prev = a->next = nullptr;
            a->waking = -1;
        }
        a = next;
    }
    g.listeners = nullptr;
    // Their waiters were parent threads, which glibc's condition variable counts: a notify
    // in the child could wait for them to leave.
    new (&g.listenerFree) std::condition_variable();
    new (&g.countChanged) std::condition_variable();
    g.countLock.unlock();
    g.listenLock.unlock();
    g.registryLock.unlock();
}

// Every change a waiter tests is made before this; taking the lock once orders it before
// the waiter's next test, so no wake-up is lost.
void Wake(Entry* e) {
    if (!e) return;
    { std::lock_guard<std::mutex> g(e->m); }
    e->cv.notify_all();
}

// A thread of this process: a forked child's copies of its parent's are not.
std::shared_ptr<Entry> Find(KoInt64 handle) {
    Globals& g = G();
    std::lock_guard<std::mutex> l(g.registryLock);
    auto it = g.registry.find(handle);
    if (it == g.registry.end() || it->second->process != korva::os::CurrentProcessId())
        return nullptr;
    return it->second;
}

void Forget(Entry* e) {
    Globals& g = G();
    std::lock_guard<std::mutex> l(g.registryLock);
    g.registry.erase(e->handle);
    g.live.erase(e);
}

// Waits while another thread holds the thread mutex.
void CountChange(KoInt64 delta) {
    Globals& g = G();
    {
        std::unique_lock<std::mutex> l(g.countLock);
        g.countChanged.wait(l, [&] { return g.MutexFreeForMe(); });
        g.count += delta;
    }
    g.countChanged.notify_all();
}

// True when the thread ended within the time-out, on the monotonic clock.
bool WaitForEnd(Entry* e, KoInt64 timeoutMs) {
    // A time-out too large to add to the clock waits as long as the clock counts; each single
    // wait is at most a day, which the clock sums of the wait can carry.
    constexpr KoInt64 LongestWaitMs = 86400000;
    KoInt64 now = KoEnvironment::GetTickCount();
    KoInt64 wait = timeoutMs > 0 ? timeoutMs : 0;
    KoInt64 deadline = wait > INT64_MAX - now ? INT64_MAX : now + wait;
    std::unique_lock<std::mutex> l(e->m);
    while (!e->ended) {
        KoInt64 left = deadline - KoEnvironment::GetTickCount();
        if (left <= 0) return false;
        e->cv.wait_for(l, std::chrono::milliseconds(std::min(left, LongestWaitMs)));
    }
    return true;
}

struct StartRecord {
    std::shared_ptr<Entry> entry;
    void (*f0)() = nullptr;
    void (*f1)(void*) = nullptr;
    void (*f2)(void*, void*) = nullptr;
    void* first = nullptr;
    void* second = nullptr;
};

void ThreadMain(void* start) {
    // Copy the start record out and free it before the function runs.
    auto* r = static_cast<StartRecord*>(start);
    std::shared_ptr<Entry> entry = std::move(r->entry);
    StartRecord call = *r;
    delete r;

    current = entry.get();
    // Its blocking calls end at the abort, as its loops do.
    korva::os::SetAbortableThread(true);
    if (call.f0)
        call.f0();
    else if (call.f1)
        call.f1(call.first);
    else
        call.f2(call.first, call.second);
    current = nullptr;

    bool counted;
    {
        Globals& g = G();
        std::lock_guard<std::mutex> l(g.registryLock);
        counted = g.live.erase(entry.get()) != 0;
    }
    // Not so in a child made by fork on this thread: the child never counted it.
    if (!counted) return;
    CountChange(-1);
    {
        std::lock_guard<std::mutex> g(entry->m);
        entry->ended = true;
    }
    entry->cv.notify_all();
}

KoInt64 Start(StartRecord* r) {
    Globals& g = G();
    std::shared_ptr<Entry> entry;
    try {
        entry = std::make_shared<Entry>();
        std::lock_guard<std::mutex> l(g.registryLock);
        // Never reused, and never 0 in the low 32 bits: a worker's task key is those bits.
        do ++g.lastHandle;
        while (static_cast<KoUInt32>(g.lastHandle) == 0);
        entry->handle = g.lastHandle;
        g.registry.emplace(entry->handle, entry);
        g.live.insert(entry.get());
    } catch (const std::bad_alloc&) {
        if (entry && entry->handle != 0) Forget(entry.get());
        delete r;
        KoLastError = static_cast<KoInt32>(std::errc::not_enough_memory);
        return 0;
    }
    r->entry = entry;
    // Counted before the thread can run, so WaitForThreadsEnd never misses it.
    CountChange(+1);
    int error = g.starter.load()(&ThreadMain, r);
    if (error != 0) {
        // No thread behind it: nothing of it may stay counted or listed.
        delete r;
        CountChange(-1);
        Forget(entry.get());
        KoLastError = error;
        return 0;
    }
    return entry->handle;
}

KoInt64 Start(void (*f0)(), void (*f1)(void*), void (*f2)(void*, void*), void* first,
              void* second) {
    if (!f0 && !f1 && !f2) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::NullPointer);
        return 0;
    }
    auto* r = new (std::nothrow) StartRecord;
    if (!r) {
        KoLastError = static_cast<KoInt32>(std::errc::not_enough_memory);
        return 0;
    }
    r->f0 = f0;
    r->f1 = f1;
    r->f2 = f2;
    r->first = first;
    r->second = second;
    return Start(r);
}

// Woken without the registry's lock, which stays a leaf for the fork's hook.
void WakeAll() {
    Globals& g = G();
    std::vector<std::shared_ptr<Entry>> threads;
    {
        std::lock_guard<std::mutex> l(g.registryLock);
        threads.reserve(g.live.size());
        for (Entry* e : g.live) threads.push_back(e->shared_from_this());
    }
    for (const auto& e : threads) Wake(e.get());
}

}  // namespace korva::threads

using namespace korva::threads;

KoInt64 KoThread::Create(void (*function)()) {
    return Start(function, nullptr, nullptr, nullptr, nullptr);
}
KoInt64 KoThread::Create(void (*function)(void*), void* argument) {
    return Start(nullptr, function, nullptr, argument, nullptr);
}
KoInt64 KoThread::Create(void (*function)(void*, void*), void* first, void* second) {
    return Start(nullptr, nullptr, function, first, second);
}

// A thread still running keeps its own share of the entry.
void KoThread::Close(KoInt64 handle) {
    Globals& g = G();
    std::lock_guard<std::mutex> l(g.registryLock);
    g.registry.erase(handle);
}

bool KoThread::Terminate(KoInt64 handle) {
    std::shared_ptr<Entry> e = Find(handle);
    if (!e) return false;
    e->stop = true;
    Wake(e.get());
    korva::AbortListener::WakeAll(e.get());
    return true;
}

void KoThread::Sleep(KoInt32 milliseconds) { korva::os::SleepMilliseconds(milliseconds); }
// A plain sleep on this platform, so it waits also before the library's start.
void KoThread::SleepUs(KoInt32 microseconds) { korva::os::SleepMicroseconds(microseconds); }

void KoThread::ThreadsAbort() {
    G().abort = true;
    korva::os::AbortWakeSet();
    WakeAll();
    korva::AbortListener::WakeAll(nullptr);
}

bool KoThread::IsThreadsAbort() { return G().abort.load() || (current && current->stop.load()); }

void KoThread::WaitForThreadsEnd() {
    Globals& g = G();
    std::unique_lock<std::mutex> l(g.countLock);
    g.countChanged.wait(l, [&] { return g.count.load() == 0; });
}

// Recursive: the holder may take it again.
void KoThread::Lock() {
    Globals& g = G();
    std::unique_lock<std::mutex> l(g.countLock);
    g.countChanged.wait(l, [&] { return g.MutexFreeForMe(); });
    g.holder = std::this_thread::get_id();
    g.holds++;
}

void KoThread::Unlock() {
    Globals& g = G();
    {
        std::lock_guard<std::mutex> l(g.countLock);
        if (g.holder != std::this_thread::get_id() || --g.holds > 0) return;
        g.holder = std::thread::id();
    }
    g.countChanged.notify_all();
}

// Worker

// The worker's lock guards its fields only: it is never held while a task runs or while
// the task's own lock is taken, so that a task's code, and the task's lock that a
// submitter may hold when it hands the task over, never wait on a worker that waits on
// them.
struct KoThread::Worker {
    std::mutex lock;
    std::condition_variable runEnded;
    std::atomic<bool> working{false};  // taken by a hand-over, until the run has ended
    bool running = false;              // the task's run is under way
    std::atomic<bool> stop{false};
    std::atomic<KoInt64> state{StatusWaitInit};
    std::atomic<KoInt64> timeout{5000};
    KoTask* task = nullptr;  // handed over and not yet given back, not owned
    KoInt64 handle = 0;
    std::shared_ptr<Entry> entry;
    // The process that made it. A forked child's copy is its parent's: its thread does not
    // run in the child, and a parent thread may have held its lock at the fork.
    const KoInt64 process = korva::os::CurrentProcessId();

    bool Inherited() const { return process != korva::os::CurrentProcessId(); }
};

namespace {

void RecycleQuietly(KoException* e) {
    try {
        KoExceptionFactory::Recycle(&e);
    } catch (KoException* inner) {
        try {
            KoExceptionFactory::Recycle(&inner);
        } catch (KoException*) {
        }
    }
}

}  // namespace

KoThread::KoThread() : worker(std::make_shared<Worker>()) {
    auto* own = new std::shared_ptr<Worker>(worker);
    KoInt64 handle = Create(&KoThread::Proc, own);
    if (handle == 0) {
        delete own;
        // A worker without a thread would take tasks that never run.
        throw korva::Frame(
            KoExceptionFactory::CreateException(KoExceptionCode::InitFailed, KoLastError),
            "KoThread", "KoThread");
    }
    worker->handle = handle;
    worker->entry = Find(handle);
    // Only from "being built": a thread that met the abort has already ended, and a worker
    // shown idle then would take a task that no thread runs.
    KoInt64 building = StatusWaitInit;
    worker->state.compare_exchange_strong(building, StatusStop);
    Wake(worker->entry.get());
}

KoThread::~KoThread() {
    Worker& w = *worker;
    if (w.Inherited()) {
        // Nothing to wait for: the parent's thread ends in the parent. Its state is left, as
        // its waits counted parent threads (destroying one waits for them to leave).
        Close(w.handle);
        static_cast<void>(new std::shared_ptr<Worker>(std::move(worker)));
        return;
    }
    w.stop = true;
    w.state = StatusRun;
    Wake(w.entry.get());
    if (w.entry && !WaitForEnd(w.entry.get(), w.timeout)) {
        Terminate(w.handle);
        std::fprintf(stderr,
                     "KoThread: worker thread %" PRId64 " did not end within %" PRId64
                     " ms; asked to end, left to finish\n",
                     w.handle, w.timeout.load());
    }
    Close(w.handle);
}

KoInt64 KoThread::GetType() const { return Type; }
bool KoThread::IsWorking() const { return worker->working; }
void KoThread::SetTimeout(KoInt64 milliseconds) { worker->timeout = milliseconds; }

bool KoThread::ExecOrNot(KoTask* task) {
    if (!task) return false;
    Worker& w = *worker;
    // A forked child's copy would hold the task for a run that never comes.
    if (w.Inherited()) return false;
    {
        std::unique_lock<std::mutex> l(w.lock);
        // A run in progress ends first; the worker's own task asking it is refused, as
        // the worker is busy with it.
        if (w.running && current == w.entry.get()) return false;
        w.runEnded.wait(l, [&] { return !w.running; });
        // A worker whose thread has ended would hold the task for a run that never comes.
        if (w.working || w.state == StatusEnd) return false;
        w.working = true;  // from here on other hand-overs are refused
    }
    // The task's owner lock is waited for without the worker's lock.
    KoUInt32 key = static_cast<KoUInt32>(w.handle);
    while (!task->Lock(key)) Sleep(1);
    task->SetStatus(KoTask::StatusNotExecuted);
    {
        std::lock_guard<std::mutex> l(w.lock);
        if (w.state == StatusEnd) {
            // The thread ended meanwhile (abort): nothing will run the task.
            w.working = false;
            task->Unlock();
            return false;
        }
        w.task = task;
        w.state = StatusRun;
    }
    Wake(w.entry.get());
    return true;
}

void KoThread::Proc(void* start) {
    auto* own = static_cast<std::shared_ptr<Worker>*>(start);
    std::shared_ptr<Worker> keep = std::move(*own);
    delete own;
    Worker& w = *keep;
    Entry* self = current;
    auto waitFor = [self](auto ready) {
        std::unique_lock<std::mutex> l(self->m);
        self->cv.wait(l, ready);
    };

    waitFor([&] { return w.state != StatusWaitInit || w.stop || IsThreadsAbort(); });
    for (;;) {
        waitFor([&] { return w.stop || IsThreadsAbort() || w.state == StatusRun; });
        KoTask* task = nullptr;
        {
            std::lock_guard<std::mutex> l(w.lock);
            // A hand-over that was accepted runs, also when the stop or the abort came
            // first: its caller was told it would, and counts on its run to give back
            // what it set aside for it. The worker ends only once it holds no task, and a
            // hand-over after the end is refused. A wake-up by the destructor finds no task
            // and does not run one again.
            if (w.task && w.state == StatusRun) {
                task = w.task;
                w.running = true;
            } else if (w.stop || IsThreadsAbort()) {
                w.state = StatusEnd;
                return;
            }
        }
        if (!task) continue;
        if (task->GetStstus() == KoTask::StatusNotExecuted) {
            try {
                task->Execute();
            } catch (KoException* e) {
                RecycleQuietly(e);
            }
            task->SetExecTime(KoEnvironment::GetCurrentTimestamp());
            task->SetStatus(KoTask::StatusHaveExecuted);
        }
        // The task is given back before the worker shows idle: a caller that saw the
        // worker idle may destroy it.
        task->Unlock();
        {
            std::lock_guard<std::mutex> l(w.lock);
            w.task = nullptr;
            w.running = false;
            w.working = false;
            w.state = StatusStop;
        }
        w.runEnded.notify_all();
    }
}

void ThreadApiInit() {
    Globals& g = G();
    if (g.initialised) return;
    g.abort = false;
    korva::os::AbortWakeClear();
    g.initialised = true;
}

void ThreadApiDispose() {
    KoThread::ThreadsAbort();
    KoThread::WaitForThreadsEnd();
    G().initialised = false;
}

namespace korva {

// Linked in front, under the list's lock: a wake-up pass either sees this listener, or
// began before it, after setting the flags its waiter will see in its first test.
AbortListener::AbortListener(std::mutex& m, std::condition_variable& cv)
    : m(m), cv(cv), thread(threads::current), maker(std::this_thread::get_id()) {
    Globals& g = G();
    std::lock_guard<std::mutex> l(g.listenLock);
    next = g.listeners;
    if (next) next->prev = this;
    g.listeners = this;
}

AbortListener::~AbortListener() {
    Globals& g = G();
    std::unique_lock<std::mutex> l(g.listenLock);
    if (waking < 0) return;  // let go by a fork
    // A wake-up under way still takes m and notifies cv.
    g.listenerFree.wait(l, [this] { return waking == 0; });
    if (prev)
        prev->next = next;
    else
        g.listeners = next;
    if (next) next->prev = prev;
}

void AbortListener::WakeAll(const threads::Entry* thread) {
    Globals& g = G();
    std::unique_lock<std::mutex> l(g.listenLock);
    for (AbortListener* a = g.listeners; a;) {
        if (thread && a->thread != thread) {
            a = a->next;
            continue;
        }
        // The waiter's lock is taken without the list's: its holder may be forking, and the
        // fork takes the list's lock. Counted as being woken, the listener stays listed.
        a->waking++;
        l.unlock();
        // The flag was set before; taking the waiter's lock once orders it before the
        // waiter's next test.
        { std::lock_guard<std::mutex> w(a->m); }
        a->cv.notify_all();
        l.lock();
        AbortListener* next = a->next;
        if (--a->waking == 0) g.listenerFree.notify_all();
        a = next;
    }
}

int AbortWakeDescriptor() { return os::AbortWakeFd(); }

bool SleepUnlessAborted(KoInt32 milliseconds) {
    if (KoThread::IsThreadsAbort()) return false;
    if (milliseconds <= 0) {
        KoThread::Sleep(milliseconds);
        return !KoThread::IsThreadsAbort();
    }
    std::mutex m;
    std::condition_variable cv;
    AbortListener abort(m, cv);
    std::unique_lock<std::mutex> l(m);
    return !cv.wait_for(l, std::chrono::milliseconds(milliseconds),
                        [] { return KoThread::IsThreadsAbort(); });
}

ThreadStarter SetThreadStarter(ThreadStarter starter) {
    return G().starter.exchange(starter ? starter : &StartSystemThread);
}

KoInt64 RunningThreadCount() { return G().count; }

}  // namespace korva
