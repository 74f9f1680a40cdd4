#pragma once
// Library-internal parts of the thread layer: its start and stop, abort wake-ups, and the
// thread starter tests replace.

#include <condition_variable>
#include <mutex>

#include "korva/services/ko_thread.h"

// Start and stop steps of the thread layer (KorvaInit, KorvaDispose). The start clears the
// abort flag, so that a library stopped and started again works; the stop sets it and
// waits until no counted thread runs.
void ThreadApiInit();
void ThreadApiDispose();

namespace korva {

namespace threads {
struct Entry;
}

// Library-internal. Wakes one wait when the process-wide abort is set, or when the thread
// that made the listener is asked to end (Terminate), so that the wait needs no polling
// time-out. The waiting thread makes it before it waits, and its wait's predicate tests
// KoThread::IsThreadsAbort under m: the wake-up takes m once before notifying cv, so none
// is lost. Make and drop it without holding m (the registry's lock is taken before m).
// Once the destructor has returned, no wake-up touches m or cv.
class AbortListener {
public:
    AbortListener(std::mutex& m, std::condition_variable& cv);
    ~AbortListener();
    AbortListener(const AbortListener&) = delete;
    AbortListener& operator=(const AbortListener&) = delete;

private:
    friend class ::KoThread;
    // Wakes every listener, or with a thread only those made on it.
    static void WakeAll(const threads::Entry* thread);

    std::mutex& m;
    std::condition_variable& cv;
    const threads::Entry* thread;  // the maker, when a counted thread; compared only
    AbortListener* prev = nullptr;
    AbortListener* next = nullptr;
};

// Starts a system thread that runs entry(argument); 0, or the system error when no thread
// could be made. Tests replace it to see a refusal; null puts the system's back. Returns
// the starter in force before.
using ThreadStarter = int (*)(void (*entry)(void*), void* argument);
ThreadStarter SetThreadStarter(ThreadStarter starter);

// Counted threads running now.
KoInt64 RunningThreadCount();

}  // namespace korva
