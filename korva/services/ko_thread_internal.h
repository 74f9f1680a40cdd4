#pragma once
// Library-internal parts of the thread layer: its start and stop, and the thread starter
// tests replace.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "korva/services/ko_thread.h"

// Start and stop steps of the thread layer (KorvaInit, KorvaDispose). The start clears the
// abort flag, so that a library stopped and started again works; the stop sets it and
// waits until no counted thread runs.
void ThreadApiInit();
void ThreadApiDispose();

namespace korva {

// Starts a system thread that runs entry(argument); 0, or the system error when no thread
// could be made. Tests replace it to see a refusal; null puts the system's back. Returns
// the starter in force before.
using ThreadStarter = int (*)(void (*entry)(void*), void* argument);
ThreadStarter SetThreadStarter(ThreadStarter starter);

// Counted threads running now.
KoInt64 RunningThreadCount();

}  // namespace korva
