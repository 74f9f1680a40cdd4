#include "korva/services/ko_task_scheduler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "korva/core/ko_date_time.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/os/os_process.h"
#include "korva/services/ko_report.h"
#include "korva/services/ko_thread.h"
#include "korva/services/ko_thread_internal.h"

const KoInt64 KoTaskScheduler::Type = 0x81fff40;

// Wake-ups of the scheduler thread, and the count of its threads still running. Shared
// with those threads, so it outlives whichever lets go first.
struct KoTaskScheduler::Signal {
    std::mutex m;
    std::condition_variable cv;
    bool wake = false;  // something changed: pass again at once
    KoInt64 alive = 0;  // threads of this scheduler whose procedure has not returned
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

// The scheduler whose thread is the calling one, if any.
thread_local const KoTaskScheduler* onThread = nullptr;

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

// What a pass gives back in a child forked from within one of its tasks.
constexpr KoInt64 ForkedInATask = -2;

}  // namespace

KoTaskScheduler::KoTaskScheduler() : KoTaskScheduler(nullptr) {}

KoTaskScheduler::KoTaskScheduler(KoErrorReport* report)
    : process(korva::os::CurrentProcessId()),
      errorReport(report),
      signal(std::make_shared<Signal>()) {}

KoTaskScheduler::~KoTaskScheduler() {
    // A parent thread may have held or been changing any of it at the fork.
    if (Inherited()) return;
    try {
        Stop();
    } catch (KoException* e) {
        korva::Frame(e, "KoTaskScheduler", "~KoTaskScheduler");
        ReportAndRecycle(e);
    }
    {
        std::unique_lock<std::mutex> l(signal.value->m);
        signal.value->cv.wait(l, [&] { return signal.value->alive == 0; });
    }
    {
        // A task left locked to a list that no longer exists could never be listed again,
        // and deleting it would trip the locked-object check.
        KoLockGuard g(*lock);
        while (KoTask* task = tasks.DeQueue()) {
            KoLockGuard t(task->Mine());
            if (task->scheduler == this) task->ListedOn(nullptr, 0, 0);
        }
    }
    if (thread != 0) KoThread::Close(thread);
    signal->~shared_ptr();
    inRun->~vector();
    lock->~Section();
}

KoInt64 KoTaskScheduler::GetType() const { return Type; }
KoInt64 KoTaskScheduler::GetStatus() const {
    return Inherited() ? TaskSchedulerDispose : status.load();
}

bool KoTaskScheduler::Inherited() const { return process != korva::os::CurrentProcessId(); }

void KoTaskScheduler::AddTask(KoTask* task) {
    if (Inherited()) throw UnexpectedStatus("AddTask");
    korva::Traced("KoTaskScheduler", "AddTask", [&] {
        if (!task) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
        KoLockGuard g(*lock);
        KoLockGuard t(task->Mine());
        // Named before it is linked, so that a child forked in between still unties it.
        KoTaskScheduler* const by = task->scheduler;
        const KoUInt64 key = task->listKey;
        const KoInt64 from = task->listProcess;
        task->ListedOn(this, tasks.GetObjectID(), process);
        try {
            tasks.AddLast(task);  // refuses a task listed elsewhere
        } catch (KoException*) {
            task->ListedOn(by, key, from);
            throw;
        }
        // A late periodic task moves to the first point of its grid after now:
        // E + I * ((N - E) / I + 1), which is N + I - (N - E) % I.
        KoInt64 at = task->execTime->ToTimestamp();
        KoInt64 now = KoEnvironment::GetCurrentTimestamp();
        KoInt64 interval = task->interval;
        if (at < now && interval > 0) {
            KoUInt64 late = static_cast<KoUInt64>(now) - static_cast<KoUInt64>(at);
            KoInt64 step = interval - static_cast<KoInt64>(late % static_cast<KoUInt64>(interval));
            task->execTime->Set(SatAdd(now, step));
        }
        task->dueKnown = false;
    });
    Wake();
}

void KoTaskScheduler::RemoveTask(KoTask* task) {
    if (!task) return;
    if (Inherited()) return LetGo(task);
    {
        KoLockGuard g(*lock);
        if (!tasks.RemoveElement(task)) return;
        removals++;
        KoLockGuard t(task->Mine());
        if (task->scheduler == this) task->ListedOn(nullptr, 0, 0);
    }
    // A pass under way may have stepped over the task that moved into this one's place.
    Wake();
}

// The list's own key unlocks the task; its links, left as they were, are written anew by
// its next listing. The task's lock is the child's own (see KoTask::Mine).
void KoTaskScheduler::LetGo(KoTask* task) {
    task->SetDisposable(tasks.GetObjectID(), true);
    KoLockGuard t(task->Mine());
    if (task->scheduler == this) task->ListedOn(nullptr, 0, 0);
}

void KoTaskScheduler::Start() {
    if (Inherited()) throw UnexpectedStatus("Start");
    KoLockGuard g(*lock);
    if (status != TaskSchedulerWaiting) throw UnexpectedStatus("Start");
    auto* record = new StartRecord{this, *signal, ++run};
    {
        std::lock_guard<std::mutex> l(signal.value->m);
        signal.value->alive++;
    }
    status = TaskSchedulerRunning;
    KoInt64 handle = KoThread::Create(&KoTaskScheduler::Thread, record);
    if (handle == 0) {
        // Running without a thread would never run a task, and never reach Dispose.
        KoInt32 error = KoLastError;
        delete record;
        {
            std::lock_guard<std::mutex> l(signal.value->m);
            signal.value->alive--;
        }
        status = TaskSchedulerWaiting;
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::InitFailed, error),
                           "KoTaskScheduler", "Start");
    }
    if (thread != 0) KoThread::Close(thread);
    thread = handle;
}

void KoTaskScheduler::Stop() {
    if (Inherited()) return;
    {
        KoLockGuard g(*lock);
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
    if (Inherited()) throw UnexpectedStatus("Pause");
    KoLockGuard g(*lock);
    if (status != TaskSchedulerRunning && status != TaskSchedulerPause)
        throw UnexpectedStatus("Pause");
    status = TaskSchedulerPause;
}

void KoTaskScheduler::Resume() {
    if (Inherited()) throw UnexpectedStatus("Resume");
    {
        KoLockGuard g(*lock);
        if (status != TaskSchedulerRunning && status != TaskSchedulerPause)
            throw UnexpectedStatus("Resume");
        status = TaskSchedulerRunning;
    }
    Wake();
}

void KoTaskScheduler::Reset() {
    if (Inherited()) return;
    try {
        if (status == TaskSchedulerRunning) {
            Stop();
            // From a task of this scheduler the thread is the caller: Dispose cannot come.
            if (onThread != this) {
                std::unique_lock<std::mutex> l(signal.value->m);
                signal.value->cv.wait_for(l, std::chrono::milliseconds(3000),
                                          [&] { return (status & TaskSchedulerDispose) != 0; });
            }
        }
        KoInt64 handle;
        {
            KoLockGuard g(*lock);
            handle = thread;
        }
        if (handle != 0) KoThread::Terminate(handle);
        {
            KoLockGuard g(*lock);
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
        std::lock_guard<std::mutex> l(signal.value->m);
        signal.value->wake = true;
    }
    signal.value->cv.notify_all();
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

KoInt64 KoTaskScheduler::Pass(KoUInt64 myRun, bool& armed) {
    armed = false;
    KoInt64 next = NoneDue;
    KoInt64 count;
    {
        KoLockGuard g(*lock);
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
                KoLockGuard g(*lock);
                // Tested under the lock that Reset and Start change it under: a thread that a
                // Reset left inside a task takes none after it, beside the new run's thread.
                if (i >= tasks.Count() || run != myRun) break;
                KoTask* task = last && lastRemovals == removals ? KoList<KoTask>::GetNext(last)
                                                                : tasks.GetElement(i);
                last = task;
                lastRemovals = removals;
                if (task->status != KoTask::StatusNotExecuted) continue;
                if (std::find(inRun->begin(), inRun->end(), task) != inRun->end()) {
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
                        KoLockGuard t(task->Mine());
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
                inRun->push_back(due);
            }
            auto ran = [&] {
                KoLockGuard g(*lock);
                inRun->erase(std::find(inRun->begin(), inRun->end(), due));
            };
            try {
                due->Execute();
            } catch (KoException*) {
                if (!Inherited()) ran();
                throw;
            }
            // Forked from within the task: the rest of the pass is the parent's.
            if (Inherited()) return ForkedInATask;
            ran();
        }
    } catch (KoException* e) {
        if (Inherited()) {
            RecycleQuietly(e);
            return ForkedInATask;
        }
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
                if (next == ForkedInATask) {
                    // Its hold on the signal is left with the scheduler's.
                    static_cast<void>(new std::shared_ptr<Signal>(std::move(signal)));
                    return;
                }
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
        KoLockGuard g(*self->lock);
        if (self->run == myRun) self->status = TaskSchedulerDispose;
    }
    self->Wake();
    // The scheduler may be gone as soon as this count reaches 0.
    std::lock_guard<std::mutex> l(signal->m);
    signal->alive--;
    signal->cv.notify_all();
}
