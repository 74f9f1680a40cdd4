#pragma once
// State a fork never finds half made. A C++ function-local static made at its first use
// holds a guard while it is made: a fork in that moment leaves the guard held for ever in
// the child, whose own first use then waits without end. The library keeps no such static
// (a test lists the guards of its objects): its process-long state is made at compile time
// (Lasting, or a constinit static), or at its first use by a Once, which a fork waits for.
// OnFork (os_system.h) lists the steps a fork runs.

#include <atomic>
#include <type_traits>

namespace korva::os {

// An object made at compile time (its type's constructor is constexpr) and never destroyed,
// as a thread may still use it while the process ends. Declare it constinit.
template <class T>
class Lasting {
public:
    constexpr Lasting() : value() {}
    ~Lasting() {}
    Lasting(const Lasting&) = delete;
    Lasting& operator=(const Lasting&) = delete;

    T& operator*() { return value; }
    T* operator->() { return &value; }

private:
    union {
        T value;
    };
};

// A step run once in the process, by the first Call; a Call meanwhile waits for it to end.
// A fork waits for every step under way, and no step begins from then until the fork has
// ended, so that a child never finds one half run. A step thus waits for nothing a fork
// holds: it may make memory and descriptors and list fork steps, but never forks, waits on
// another thread or calls pthread_atfork. A Call may come under a lock that a fork step
// takes (the fork takes those before it waits for steps), but not under the heap's lock,
// which the fork takes last. A step that throws leaves the Once to the next Call.
// Constant-initialised: a function-local static Once (constinit) has no guard of its own.
class Once {
public:
    constexpr Once() = default;
    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;

    template <class F>
    void Call(F&& step) {
        if (state.load(std::memory_order_acquire) != Done) Run(&Invoke<F>, &step);
    }

private:
    enum : int { Idle, Running, Done };
    template <class F>
    static void Invoke(void* step) {
        (*static_cast<std::remove_reference_t<F>*>(step))();
    }
    void Run(void (*invoke)(void*), void* step);

    std::atomic<int> state{Idle};
};

// Whether this process was made by a fork of a process that had the library loaded.
bool ForkedChild();

}  // namespace korva::os
