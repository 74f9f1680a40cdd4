#pragma once
// What the device's source files share: the call queue's flags and wake-ups, and the holds
// of the device's locks.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "korva/core/ko_exception.h"
#include "korva/os/os_process.h"
#include "korva/services/serial/ko_serial_device.h"

namespace korva {

// Who may take a device's locks: the process that made the device. A forked child's copy
// belongs to its parent, whose threads (the queue's worker among them) it does not run.
struct SerialOwner {
    const KoInt64 process = korva::os::CurrentProcessId();

    bool Inherited() const { return process != korva::os::CurrentProcessId(); }
};

}  // namespace korva

// Flags and wake-ups of the call queue. The worker holds its own share, so the waits and
// signals it makes while ending never reach freed memory.
struct KoSerialDevice::QueueSignal : korva::SerialOwner {
    std::mutex m;
    std::condition_variable changed;
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<KoInt64> pendingCount{0};

    // Every change a waiter tests is made before this; taking the lock orders it before
    // the waiter's next test, so no wake-up is lost.
    void Notify() {
        { std::lock_guard<std::mutex> g(m); }
        changed.notify_all();
    }
};

namespace korva {

// Holds a lock of the device for a scope. In a forked child, a device it inherited throws
// NullPointer instead: its port is not open there, and a parent thread may have held the
// lock at the fork.
template <class L>
class SerialHold {
public:
    SerialHold(L& lock, const SerialOwner& owner) : lock(lock) {
        if (owner.Inherited())
            throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
        lock.Lock();
    }
    ~SerialHold() { lock.Unlock(); }
    SerialHold(const SerialHold&) = delete;
    SerialHold& operator=(const SerialHold&) = delete;

private:
    L& lock;
};

}  // namespace korva
