#include "korva/services/ko_task_scheduler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "korva/core/ko_date_time.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_report.h"
#include "korva/services/ko_thread.h"
#include "korva/services/ko_thread_internal.h"

const KoInt64 KoTaskScheduler::Type = 0x81fff40;

// Wake-ups of the scheduler thread, and the count of its threads still running. Shared
// with those threads, so it outlives whichever lets go first.
//
// Every signal is listed, so that a forked child makes each its own: its parent's threads
// do not run in the child, where they may have been waiting on the signal or holding its
// mutex. The list's mutex is held only while one is listed or taken off, or its scheduler
// named, and across the fork; nothing else is waited for under it.
struct KoTaskScheduler::Signal {
    std::mutex m;
    std::condition_variable cv;
    bool wake = false;  // something changed: pass again at once
    KoInt64 alive = 0;  // threads of this scheduler whose procedure has not returned
    // The scheduler while it is whole: named once it is built, and no longer from the start
    // of its deletion, under the list's mutex. A child's copy of a scheduler that a parent
    // thread was building or deleting at the fork is one the child never uses.
    KoTaskScheduler* owner = nullptr;

    struct Listed {
        std::mutex m;
        std::vector<Signal*> all;
    };
    static Listed& List() {
        static Listed* listed = [] {
            auto* made = new Listed;  // never destroyed: a fork may come at the end
            korva::os::OnFork([] { List().m.lock(); }, [] { List().m.unlock(); }, &InChild);
            return made;
        }();
        return *listed;
    }
    static void InChild() {
        Listed& l = List();
        for (Signal* s : l.all) {
            new (&s->m) std::mutex();
            new (&s->cv) std::condition_variable();
            s->alive = 0;
            if (s->owner) s->owner->AfterForkInChild();
        }
        l.m.unlock();  // taken by this thread before the fork
    }
    void Name(KoTaskScheduler* scheduler) {
        std::lock_guard<std::mutex> hold(List().m);
        owner = scheduler;
    }
    Signal() {
        Listed& l = List();
        std::lock_guard<std::mutex> hold(l.m);
        l.all.push_back(this);
    }
    ~Signal() {
        Listed& l = List();
        std::lock_guard<std::mutex> hold(l.m);
        l.all.erase(std::find(l.all.begin(), l.all.end(), this));
    }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
};

// The scheduler's lock for a scope, the thread counted inside from before it waits for the
// lock until after it gave it back.
class KoTaskScheduler::Hold {
public:
    explicit Hold(KoTaskScheduler* s) : within(s->inside), guard(s->lock) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    korva::Within<KoInt32> within;
    KoLockGuard<KoCriticalSection> guard;
};

struct KoTaskScheduler::StartRecord {
    KoTaskScheduler* self;
    std::shared_ptr<Signal> signal;
    KoUInt64 run;
};

namespace {

// Longest wait while a task is armed: a direct edit of GetExecTime's object wakes no one.
constexpr KoInt64 MaxWaitMs = 10;
constexpr KoInt64 NoneDue = std::numeric_limits<KoInt64>::max();

// The scheduler whose thread is the calling one, if any, and the task that thread runs.
thread_local const KoTaskScheduler* onThread = nullptr;
thread_local const KoTask* runningTask = nullptr;

using Within = korva::Within<KoInt32>;

KoInt64 SatAdd(KoInt64 a, KoInt64 b) {
    KoInt64 r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? std::numeric_limits<KoInt64>::max() : std::numeric_limits<KoInt64>::min();
}

KoInt64 SatSub(KoInt64 a, KoInt64 b) {
    KoInt64 r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<KoInt64>::max() : std::numeric_limits<KoInt64>::min();
}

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

KoTaskException* UnexpectedStatus(const char* method) {
    return korva::Frame(KoExceptionFactory::CreateTaskException(256), "KoTaskScheduler", method);
}

}  // namespace

KoTaskScheduler::KoTaskScheduler() : KoTaskScheduler(nullptr) {}

KoTaskScheduler::KoTaskScheduler(KoErrorReport* report)
    : errorReport(report), signal(std::make_shared<Signal>()) {
    signal->Name(this);
}

KoTaskScheduler::~KoTaskScheduler() {
    signal->Name(nullptr);
    try {
        Stop();
    } catch (KoException* e) {
        korva::Frame(e, "KoTaskScheduler", "~KoTaskScheduler");
        ReportAndRecycle(e);
    }
    {
        std::unique_lock<std::mutex> l(signal->m);
        signal->cv.wait(l, [&] { return signal->alive == 0; });
    }
    // A task left locked to a list that no longer exists could never be listed again, and
    // deleting it would trip the locked-object check.
    Hold g(this);
    for (;;) {
        KoTask* task;
        {
            Within c(changing);
            task = tasks.DeQueue();
        }
        if (!task) break;
        KoTask::Hold t(*task);
        if (task->scheduler == this) task->scheduler = nullptr;
    }
    if (thread != 0) KoThread::Close(thread);
}

KoInt64 KoTaskScheduler::GetType() const { return Type; }
KoInt64 KoTaskScheduler::GetStatus() const { return status; }

void KoTaskScheduler::AddTask(KoTask* task) {
    korva::Traced("KoTaskScheduler", "AddTask", [&] {
        Hold g(this);
        {
            Within c(changing);
            tasks.AddLast(task);  // refuses null and a task listed elsewhere first
        }
        // A late periodic task moves to the first point of its grid after now:
        // E + I * ((N - E) / I + 1), which is N + I - (N - E) % I.
        KoInt64 at = task->GetExecTimestamp();
        KoInt64 now = KoEnvironment::GetCurrentTimestamp();
        KoInt64 interval = task->GetInterval();
        if (at < now && interval > 0) {
            KoUInt64 late = static_cast<KoUInt64>(now) - static_cast<KoUInt64>(at);
            KoInt64 step = interval - static_cast<KoInt64>(late % static_cast<KoUInt64>(interval));
            task->SetExecTime(SatAdd(now, step));
        }
        KoTask::Hold t(*task);
        task->scheduler = this;
        task->dueKnown = false;
    });
    Wake();
}

void KoTaskScheduler::RemoveTask(KoTask* task) {
    if (!task) return;
    {
        Hold g(this);
        {
            Within c(changing);
            if (!tasks.RemoveElement(task)) return;
        }
        removals++;
        KoTask::Hold t(*task);
        if (task->scheduler == this) task->scheduler = nullptr;
    }
    // A pass under way may have stepped over the task that moved into this one's place.
    Wake();
}

void KoTaskScheduler::Start() {
    Hold g(this);
    if (status != TaskSchedulerWaiting) throw UnexpectedStatus("Start");
    auto* record = new StartRecord{this, signal, ++run};
    {
        std::lock_guard<std::mutex> l(signal->m);
        signal->alive++;
    }
    status = TaskSchedulerRunning;
    KoInt64 handle = KoThread::Create(&KoTaskScheduler::Thread, record);
    if (handle == 0) {
        // Running without a thread would never run a task, and never reach Dispose.
        KoInt32 error = KoLastError;
        delete record;
        {
            std::lock_guard<std::mutex> l(signal->m);
            signal->alive--;
        }
        status = TaskSchedulerWaiting;
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::InitFailed, error),
                           "KoTaskScheduler", "Start");
    }
    if (thread != 0) KoThread::Close(thread);
    thread = handle;
}

void KoTaskScheduler::Stop() {
    {
        Hold g(this);
        switch (status.load()) {
            case TaskSchedulerWaiting:
                status = TaskSchedulerDispose;  // no thread to end
                break;
            case TaskSchedulerRunning:
            case TaskSchedulerPause:
            case TaskSchedulerStopped:
                status = TaskSchedulerStopped;
                break;
            case TaskSchedulerDispose:
            case TaskSchedulerDispose | TaskSchedulerStopped:
                status = TaskSchedulerDispose | TaskSchedulerStopped;
                break;
            default:
                throw UnexpectedStatus("Stop");
        }
    }
    Wake();
}

void KoTaskScheduler::Pause() {
    Hold g(this);
    if (status != TaskSchedulerRunning && status != TaskSchedulerPause)
        throw UnexpectedStatus("Pause");
    status = TaskSchedulerPause;
}

void KoTaskScheduler::Resume() {
    {
        Hold g(this);
        if (status != TaskSchedulerRunning && status != TaskSchedulerPause)
            throw UnexpectedStatus("Resume");
        status = TaskSchedulerRunning;
    }
    Wake();
}

void KoTaskScheduler::Reset() {
    try {
        if (status == TaskSchedulerRunning) {
            Stop();
            // From a task of this scheduler the thread is the caller: Dispose cannot come.
            if (onThread != this) {
                std::unique_lock<std::mutex> l(signal->m);
                // No thread of it runs in a child that inherited it running.
                signal->cv.wait_for(l, std::chrono::milliseconds(3000), [&] {
                    return (status & TaskSchedulerDispose) != 0 || signal->alive == 0;
                });
            }
        }
        KoInt64 handle;
        {
            Hold g(this);
            handle = thread;
        }
        if (handle != 0) KoThread::Terminate(handle);
        {
            Hold g(this);
            ++run;  // the old thread, still inside a task, must not write over the new run
            status = TaskSchedulerWaiting;
            for (KoTask* t = tasks.GetFirst(); t; t = KoList<KoTask>::GetNext(t))
                t->status = KoTask::StatusNotExecuted;
        }
        Wake();
    } catch (KoException* e) {
        korva::Frame(e, "KoTaskScheduler", "Reset");
        ReportAndRecycle(e);
    }
}

void KoTaskScheduler::Wake() {
    {
        std::lock_guard<std::mutex> l(signal->m);
        signal->wake = true;
    }
    signal->cv.notify_all();
}

void KoTaskScheduler::ReportAndRecycle(KoException* e) {
    if (errorReport) {
        try {
            errorReport->Report(e);
        } catch (KoException* inner) {
            RecycleQuietly(inner);
        }
    }
    RecycleQuietly(e);
}

// From the fork hook in the child, which runs only the forking thread. No caller's code runs
// under the scheduler's lock or a task's, so the forking thread holds none of them: a count
// above 0 is a parent thread's, which holds on for ever in the child.
void KoTaskScheduler::AfterForkInChild() {
    // A lock a parent thread held: that thread never gives it back here, and the lock's
    // storage is this process's own copy, made free in place (no allocation in a fork hook).
    auto renew = [](KoCriticalSection& held) {
        if (held.handle) korva::os::CriticalSectionInit(reinterpret_cast<void*>(held.handle));
    };
    const bool held = inside != 0;
    const bool halfChanged = changing != 0;
    if (held) {
        renew(lock);
        inside = 0;
        changing = 0;
        // A parent thread may have been changing it: its storage is left, not freed. A run
        // of the forking thread is dropped with the rest; its end finds it gone.
        new (&inRun) std::vector<const KoTask*>();
    } else {
        // The runs of the parent's threads go on in the parent only: passes of the child
        // run those tasks again. The forking thread's own run goes on in the child.
        inRun.erase(
            std::remove_if(inRun.begin(), inRun.end(),
                           [&](const KoTask* t) { return onThread != this || t != runningTask; }),
            inRun.end());
    }
    if (halfChanged) {
        // Its links may be half changed: the child starts from an empty list and leaves the
        // old one as it is, its tasks locked to it.
        new (&tasks) KoList<KoTask>();
        removals++;
        return;
    }
    for (KoTask* t = tasks.GetFirst(); t; t = KoList<KoTask>::GetNext(t)) {
        if (t->holds != 0) {
            renew(t->lock);
            t->holds = 0;
        }
    }
}

KoInt64 KoTaskScheduler::Pass(KoUInt64 myRun, bool& armed) {
    armed = false;
    KoInt64 next = NoneDue;
    KoInt64 count;
    {
        Hold g(this);
        count = tasks.Count();
    }
    // The task at index i - 1 as last seen; while nothing was removed since, the task at i
    // is the one after it, found without a walk from the head.
    KoTask* last = nullptr;
    KoUInt64 lastRemovals = 0;
    try {
        for (KoInt64 i = 0; i < count && status == TaskSchedulerRunning; i++) {
            if (KoThread::IsThreadsAbort()) break;
            KoTask* due = nullptr;
            {
                Hold g(this);
                // Tested under the lock that Reset and Start change it under: a thread that a
                // Reset left inside a task takes none after it, beside the new run's thread.
                if (i >= tasks.Count() || run != myRun) break;
                KoTask* task = last && lastRemovals == removals ? KoList<KoTask>::GetNext(last)
                                                                : tasks.GetElement(i);
                last = task;
                lastRemovals = removals;
                if (task->status != KoTask::StatusNotExecuted) continue;
                if (std::find(inRun.begin(), inRun.end(), task) != inRun.end()) {
                    armed = true;
                    continue;
                }
                KoInt64 now = KoEnvironment::GetCurrentTimestamp();
                KoInt64 tick = KoEnvironment::GetTickCount();
                // Due-ness runs on the monotonic clock; the wall-clock execution time is
                // converted when it is new, and written back for those who show it.
                KoInt64 at = task->GetExecTimestamp();
                if (!task->dueKnown || at != task->dueFrom) {
                    task->dueTick = SatAdd(tick, SatSub(at, now));
                    task->dueFrom = at;
                    task->dueKnown = true;
                }
                if (task->dueTick > tick) {
                    if (task->dueTick < next) next = task->dueTick;
                    armed = true;
                    continue;
                }
                // Armed again (or marked as run) before it runs, so a failing task does
                // not hold up the tasks after it; missed periods are not made up.
                KoInt64 interval = task->interval;
                if (interval >= 1) {
                    KoInt64 nextAt = SatAdd(now, interval);
                    {
                        KoTask::Hold t(*task);
                        task->execTime->Set(nextAt);
                    }
                    task->dueFrom = nextAt;
                    task->dueTick = SatAdd(tick, interval);
                    if (task->dueTick < next) next = task->dueTick;
                    armed = true;
                } else {
                    task->status = KoTask::StatusHaveExecuted;
                }
                due = task;
                inRun.push_back(due);
            }
            auto ran = [&] {
                runningTask = nullptr;
                Hold g(this);
                // A child forked during the run may have dropped it.
                auto at = std::find(inRun.begin(), inRun.end(), due);
                if (at != inRun.end()) inRun.erase(at);
            };
            runningTask = due;
            try {
                due->Execute();
            } catch (KoException*) {
                ran();
                throw;
            }
            ran();
        }
    } catch (KoException* e) {
        korva::Frame(e, "KoTaskScheduler", "Thread",
                     korva::Arg("KoPVoid", reinterpret_cast<KoInt64>(this)));
        ReportAndRecycle(e);
        return -1;
    }
    return next;
}

void KoTaskScheduler::Thread(void* start) {
    auto* record = static_cast<StartRecord*>(start);
    KoTaskScheduler* self = record->self;
    std::shared_ptr<Signal> signal = std::move(record->signal);
    const KoUInt64 myRun = record->run;
    delete record;
    onThread = self;

    {
        // Changes of status, tasks and run wake the thread through Wake; the abort through this.
        korva::AbortListener abort(signal->m, signal->cv);
        for (;;) {
            KoInt64 s = self->status;
            if (KoThread::IsThreadsAbort() || self->run != myRun ||
                (s != TaskSchedulerRunning && s != TaskSchedulerPause))
                break;
            KoInt64 waitMs = -1;  // paused, or nothing armed: until woken
            if (s == TaskSchedulerRunning) {
                bool armed;
                KoInt64 next = self->Pass(myRun, armed);
                if (next < 0)
                    waitMs = 1;  // the rest of a cut pass runs at the next one
                else if (armed)
                    waitMs =
                        std::min(MaxWaitMs,
                                 std::max<KoInt64>(0, SatSub(next, KoEnvironment::GetTickCount())));
            }
            auto woken = [&] { return signal->wake || KoThread::IsThreadsAbort(); };
            std::unique_lock<std::mutex> l(signal->m);
            if (waitMs < 0)
                signal->cv.wait(l, woken);
            else if (waitMs > 0)
                signal->cv.wait_for(l, std::chrono::milliseconds(waitMs), woken);
            signal->wake = false;
        }
    }

    onThread = nullptr;
    {
        Hold g(self);
        if (self->run == myRun) self->status = TaskSchedulerDispose;
    }
    self->Wake();
    // The scheduler may be gone as soon as this count reaches 0.
    std::lock_guard<std::mutex> l(signal->m);
    // Not counted in a child forked on this thread (from a task), which counts none of its
    // parent's threads.
    if (signal->alive > 0) signal->alive--;
    signal->cv.notify_all();
}
