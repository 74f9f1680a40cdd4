#pragma once
// Threads: the counted start of every thread of the library, the process-wide abort flag,
// sleeps, and the worker object that runs one task at a time on its own thread.
// No thread is ever killed: ending one is a request that its loops see through
// IsThreadsAbort. The abort wakes every wait of the libraries' threads without polling:
// condition waits through an AbortListener, descriptor waits through the abort's
// descriptor, timed pauses through SleepUnlessAborted (namespace korva, below).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "korva/core/ko_object.h"

class KoTask;

class KORVA_API KoThread : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fff30
    // Worker states.
    static constexpr KoInt64 StatusStop = 0;      // idle
    static constexpr KoInt64 StatusRun = 1;       // woken to run a task
    static constexpr KoInt64 StatusEnd = 2;       // its thread has ended
    static constexpr KoInt64 StatusWaitInit = 3;  // being built

    // Counted threads. Each returns the new thread's handle, or 0 when no thread could be
    // made; KoLastError then holds the system error and nothing stays counted. The count
    // rises before the thread can run and falls when its function returns.
    static KoInt64 Create(void (*function)());
    static KoInt64 Create(void (*function)(void*), void* argument);
    static KoInt64 Create(void (*function)(void*, void*), void* first, void* second);
    // A handle stays valid, also after its thread has ended, until it is closed.
    static void Close(KoInt64 handle);
    // Asks the thread to end: from now on IsThreadsAbort is true on that thread, so its
    // loops end as they do on the process-wide abort, and its AbortListeners wake. True
    // when the handle is known (a thread that has already ended is not affected).
    static bool Terminate(KoInt64 handle);

    // Sleeps of the calling thread; 0 or less only yields. SleepUs needs no library start.
    // Plain sleeps: the abort does not shorten them (SleepUnlessAborted does).
    static void Sleep(KoInt32 milliseconds);
    static void SleepUs(KoInt32 microseconds);

    // The process-wide abort flag that every long-running loop tests. Setting it wakes the
    // idle workers and every AbortListener. KorvaInit clears it.
    static void ThreadsAbort();
    // The abort flag, or a Terminate aimed at the calling thread.
    static bool IsThreadsAbort();
    // Returns when no counted thread runs; it has no time-out. A child made by fork counts
    // only the threads it started itself, not the one that forked it.
    static void WaitForThreadsEnd();
    // The thread mutex: while a caller holds it no counted thread starts or ends.
    static void Lock();
    static void Unlock();

    // Worker: a counted thread of its own. Throws InitFailed, with the system error, when
    // that thread cannot be made.
    KoThread();
    // Asks the thread to stop and waits for it up to the time-out (default 5000 ms). A
    // thread still running a task then is asked to end, reported on the standard error
    // and left to finish on its own; its state lives until it does. A forked child's copy
    // waits for nothing: the thread is its parent's.
    ~KoThread() override;
    KoThread(const KoThread&) = delete;
    KoThread& operator=(const KoThread&) = delete;
    KoInt64 GetType() const override;

    // Hands a task over; false when the worker is working. It waits for the end of a run
    // in progress, and for the task's owner lock while the task runs on another worker.
    // A worker whose thread has ended (abort), or one a forked child inherited (its thread
    // runs in the parent only), refuses it: false, and it holds nothing. A task it accepted
    // runs, even when the abort or the destructor's stop comes before its run begins: true
    // means the task will run.
    bool ExecOrNot(KoTask* task);
    bool IsWorking() const;  // a snapshot
    void SetTimeout(KoInt64 milliseconds);

private:
    struct Worker;
    static void Proc(void* worker);
    std::shared_ptr<Worker> worker;
};

namespace korva {

namespace threads {
struct Entry;
struct Fork;
}  // namespace threads

// Wakes one condition wait when the process-wide abort is set, or when the thread that made
// the listener is asked to end (Terminate), so that the wait needs no polling time-out. The
// waiting thread makes it before it waits, and its wait's predicate tests
// KoThread::IsThreadsAbort under m: the wake-up takes m once before notifying cv, so none
// is lost. Make and drop it without holding m. Once the destructor has returned, no
// wake-up touches m or cv. A child made by fork keeps none of its parent's listeners, the
// forking thread's own included: their locks and variables are shared with threads the child
// does not run, which may have held or waited on them at the fork.
class KORVA_API AbortListener {
public:
    AbortListener(std::mutex& m, std::condition_variable& cv);
    ~AbortListener();
    AbortListener(const AbortListener&) = delete;
    AbortListener& operator=(const AbortListener&) = delete;

private:
    friend class ::KoThread;
    friend struct threads::Fork;
    // Wakes every listener, or with a thread only those made on it.
    static void WakeAll(const threads::Entry* thread);

    std::mutex& m;
    std::condition_variable& cv;
    const threads::Entry* thread;  // the maker, when a counted thread; compared only
    const std::thread::id maker;
    // guards: the links and waking, the list's lock (in ko_thread.cpp)
    AbortListener* prev = nullptr;
    AbortListener* next = nullptr;
    int waking = 0;  // wake-ups under way, the listener listed until none is; -1: let go by a fork
};

// A descriptor that becomes readable when the process-wide abort is set and stays so until
// KorvaInit clears it: add it to a poll set for POLLIN, and end the wait when it is ready.
// Never read or close it. -1 when the system gave none (waits then end at their time-outs).
KORVA_API int AbortWakeDescriptor();

// Sleeps like KoThread::Sleep, but returns as soon as KoThread::IsThreadsAbort is or becomes
// true on the calling thread: false then, true when the whole time has passed.
KORVA_API bool SleepUnlessAborted(KoInt32 milliseconds);

}  // namespace korva
