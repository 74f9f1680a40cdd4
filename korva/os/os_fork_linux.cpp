#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "korva/os/os_fork.h"
#include "korva/os/os_heap_internal.h"
#include "korva/os/os_process.h"
#include "korva/os/os_system.h"

namespace korva::os {

namespace {

// Onces whose step is under way, and whether a fork waits for them (1) before its steps.
// Each Once step counts itself: the fork raises its flag, then waits for the count to fall to
// this thread's own, and a step that would begin meanwhile waits for the fork to end.
constinit std::atomic<int> stepsUnderWay{0};
constinit std::atomic<int> forking{0};
constinit thread_local int stepsHere = 0;  // of this thread, nested ones included
constinit thread_local bool forkingHere = false;

// Counts a step of the calling thread; false, once the fork under way has ended, where one
// had raised its flag. A nested step, or one the forking thread runs in a fork step, goes
// on: the fork waits for it, or runs it.
bool BeginStep() {
    stepsUnderWay.fetch_add(1);  // before the flag is read: the fork reads them the other way
    if (stepsHere == 0 && !forkingHere && forking.load() != 0) {
        stepsUnderWay.fetch_sub(1);
        stepsUnderWay.notify_all();
        forking.wait(1);
        return false;
    }
    stepsHere++;
    return true;
}

void EndStep() {
    stepsHere--;
    stepsUnderWay.fetch_sub(1);
    stepsUnderWay.notify_all();
}

// The steps listed by OnFork. The library lists a fixed number, a few for each part.
// Made at compile time: a program's static constructor may list one first.
struct ForkStep {
    std::atomic<int> listed{0};  // 1: the three below are written
    void (*before)() = nullptr;
    void (*inParent)() = nullptr;
    void (*inChild)() = nullptr;
};
constexpr int MostForkSteps = 64;
constinit ForkStep forkSteps[MostForkSteps];
constinit std::atomic<int> forkStepsTaken{0};
// Those the fork under way ran before it: its steps after it run the same.
constinit int stepsOfThisFork = 0;

// Held (1) by the fork whose steps run, from its first before step to its last after step.
// The C library runs two forks' handlers side by side, and a fork takes the steps listed at
// its start before those listed since: two forks that found different steps listed would take
// their locks in two orders. A thread waits for its turn holding no lock a fork step takes (it
// would wait on itself) and in no Once step, so the fork whose turn it is waits for nothing
// the waiting one holds. An atomic, not a mutex: the child, which runs only the forking
// thread, starts with it free.
constinit std::atomic<int> forkTurn{0};

// The number of steps listed, each one written; a listing under way ends without waiting.
int Listed() {
    const int n = std::min(forkStepsTaken.load(), MostForkSteps);
    for (int i = 0; i < n; i++) forkSteps[i].listed.wait(0);
    return n;
}

// Before steps [from, to), in the reverse of their listing.
void RunBefore(int from, int to) {
    for (int i = to; i-- > from;)
        if (forkSteps[i].before) forkSteps[i].before();
}

constinit std::atomic<bool> forkedChild{false};

// Whether the steps are in place with pthread_atfork: 0 not yet, InPlace, or the id of the
// process one of whose threads registers them. A fork may catch a thread of the parent in
// pthread_atfork, which waits for the fork to end: the child then finds its parent's id here
// and registers them itself, unless the steps ran in it (then they were in place).
constexpr int InPlace = -1;
constinit std::atomic<int> registration{0};

void Before();
void InParent();
void InChild();

// The locks of the parts listed come first, while a Once step may still begin: a thread may
// hold one of them as it makes a part. Then no step begins until the fork has ended, and
// those under way end, waiting on none of those locks; the parts they listed meanwhile have
// their locks taken next. The heap's lock is taken last: blocks are made and freed under the
// others.
void Before() {
    while (forkTurn.exchange(1, std::memory_order_acquire) != 0) forkTurn.wait(1);
    forkingHere = true;
    const int early = Listed();
    RunBefore(0, early);
    forking.store(1);
    for (int n; (n = stepsUnderWay.load()) > stepsHere;) stepsUnderWay.wait(n);
    stepsOfThisFork = Listed();
    RunBefore(early, stepsOfThisFork);
    HeapBeforeFork();
}

void StepsEnded() {
    forking.store(0);
    forking.notify_all();
    forkingHere = false;
}

void InParent() {
    HeapAfterFork();
    for (int i = 0; i < stepsOfThisFork; i++)
        if (forkSteps[i].inParent) forkSteps[i].inParent();
    StepsEnded();
    forkTurn.store(0, std::memory_order_release);
    forkTurn.notify_all();
}

// The child's own id first, for every step after it to read, then the heap's step. Only the
// forking thread runs here: the steps counted by the others never end.
void InChild() {
    RenewProcessId();
    registration.store(InPlace);
    forkedChild.store(true);
    stepsUnderWay.store(stepsHere);
    HeapAfterForkInChild();
    for (int i = 0; i < stepsOfThisFork; i++)
        if (forkSteps[i].inChild) forkSteps[i].inChild();
    StepsEnded();
    forkTurn.store(0, std::memory_order_relaxed);  // the forks that waited for it are not here
}

int Register(int seen) {
    const int self = ::getpid();
    while (seen != InPlace) {
        if (seen == self) {
            // Another thread of this process registers them, without waiting on any lock
            // but the fork's, which ends.
            registration.wait(seen);
            seen = registration.load();
            continue;
        }
        if (!registration.compare_exchange_weak(seen, self)) continue;
        int e = pthread_atfork(&Before, &InParent, &InChild);
        registration.store(e == 0 ? InPlace : 0);
        registration.notify_all();
        return e;
    }
    return 0;
}

// At the library's load, before a program's own static constructors: a child forked by one
// before it used the library is a forked child all the same.
[[gnu::constructor(101)]] void RegisterAtLoad() { detail::FirstForkSteps(); }

}  // namespace

// Registered by the first id asked, the first Once and the first OnFork as well as at load: a
// program's static constructor may use the library, and fork, before any start-up of the
// library's own has run.
int detail::FirstForkSteps() {
    int seen = registration.load(std::memory_order_acquire);
    return seen == InPlace ? 0 : Register(seen);
}

int OnFork(void (*before)(), void (*inParent)(), void (*inChild)()) {
    if (int e = detail::FirstForkSteps()) return e;
    // A step of its own: a part listed while a fork waits for steps is listed in that fork.
    while (!BeginStep()) {
    }
    const int at = forkStepsTaken.fetch_add(1);
    if (at >= MostForkSteps) {
        std::fputs("korva: more fork steps than the table holds\n", stderr);
        std::abort();
    }
    ForkStep& step = forkSteps[at];
    step.before = before;
    step.inParent = inParent;
    step.inChild = inChild;
    step.listed.store(1);
    step.listed.notify_all();
    EndStep();
    return 0;
}

void Once::Run(void (*invoke)(void*), void* step) {
    // A fork waits for this step only once its steps are in place.
    detail::FirstForkSteps();
    for (;;) {
        int seen = state.load(std::memory_order_acquire);
        if (seen == Done) return;
        if (seen == Running) {
            state.wait(Running, std::memory_order_acquire);
            continue;
        }
        if (!BeginStep()) continue;
        if (!state.compare_exchange_strong(seen, Running, std::memory_order_acquire)) {
            EndStep();
            continue;
        }
        struct Ending {
            std::atomic<int>& state;
            int to = Idle;
            ~Ending() {
                state.store(to, std::memory_order_release);
                state.notify_all();
                EndStep();
            }
        } ending{state};
        invoke(step);
        ending.to = Done;
        return;
    }
}

bool ForkedChild() { return forkedChild.load(std::memory_order_relaxed); }

}  // namespace korva::os
