#pragma once
// Uses of an object that one owner takes away: a user enters before each use and leaves
// after it; the owner closes the gate, which refuses new uses and waits until the last one
// has left, and only then frees the object.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "korva/core/ko_types.h"
#include "korva/net/ko_http_client.h"

class KivraModule;

namespace kivra {

class UseGate {
public:
    void Open() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
    }
    // True (one more use) while open.
    bool Enter() {
        std::lock_guard<std::mutex> guard(lock);
        if (!open) return false;
        uses++;
        return true;
    }
    void Leave() {
        std::lock_guard<std::mutex> guard(lock);
        if (--uses == 0) idle.notify_all();
    }
    void CloseAndWait() {
        std::unique_lock<std::mutex> guard(lock);
        open = false;
        idle.wait(guard, [&] { return uses == 0; });
    }

private:
    std::mutex lock;  // guards: open, uses
    std::condition_variable idle;
    bool open = false;
    KoInt64 uses = 0;
};

// Wakes the module's pauses when it stops, and ends its control-panel calls.
struct StopSignal {
    std::mutex lock;
    std::condition_variable stopped;
    // A Stop was asked: set for good before the stop flag, so that no Start clears it.
    std::atomic<bool> asked{false};
    // Stopped with asked, for good: a module is never started again after a Stop.
    KoHttpStop calls;
};

// Tests: runs at the beginning of every KivraModule::Start, under the module's lifecycle
// lock, with its stop flag, so that a test can land a Stop's request exactly there. Null
// removes it; returns the seam in force before.
using ModuleStartSeam = void (*)(KivraModule* module, const std::atomic<bool>& stopFlag);
ModuleStartSeam SetModuleStartSeam(ModuleStartSeam seam);

}  // namespace kivra
