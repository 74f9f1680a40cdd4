#pragma once
// Library-internal: the proc file system root that the host and process queries read.

#include <atomic>
#include <string>

#include "korva/core/ko_types.h"
#include "korva/services/ko_process.h"

namespace korva {
// "/proc" unless a test has pointed the queries at a fixture folder.
std::string ProcRoot();
// Replaces the root (an empty one puts "/proc" back); returns the one in force before.
std::string SetProcRoot(const std::string& root);
// A library path (with "/", "\" or "|" separators) as the system's UTF-8 path, of any
// length; false for a path holding a zero character, which would name another file.
bool HostPath(const KoWChar* path, KoInt64 units, std::string& out);

// The state of this process kept in `current`, made at its first use without a guard. A
// child made by fork makes its own at its first use there: a parent thread may have held a
// lock of the parent's, or been half-way through a change, at the fork; what it inherited is
// left as it is. T is made from the process id, which it keeps in `process`.
template <class T>
T& OfThisProcess(std::atomic<T*>& current) {
    const KoInt64 self = KoProcess::GetCurrentPID();
    T* now = current.load(std::memory_order_acquire);
    while (!now || now->process != self) {
        auto* made = new T(self);
        if (current.compare_exchange_strong(now, made, std::memory_order_acq_rel)) return *made;
        delete made;  // another thread of this process made it first
    }
    return *now;
}
}  // namespace korva
