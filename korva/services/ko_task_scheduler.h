#pragma once
// The scheduler: one counted thread that passes over its tasks and runs the due ones, one
// after another, reporting what they throw.

#include <atomic>
#include <memory>
#include <vector>

#include "korva/core/ko_container.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_task.h"

class KoErrorReport;

// Scheduler states; the values are bits, and 40 (Dispose plus Stopped) also occurs.
enum KoTaskSchedulerStatus : KoInt64 {
    TaskSchedulerWaiting = 1,
    TaskSchedulerRunning = 2,
    TaskSchedulerPause = 4,
    TaskSchedulerStopped = 8,
    TaskSchedulerAbort = 16,  // nothing sets it
    TaskSchedulerDispose = 32,
};

class KORVA_API KoTaskScheduler : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fff40

    // Waiting, no tasks, no thread. The report, not owned, receives what tasks throw;
    // without one it is recycled silently.
    KoTaskScheduler();
    explicit KoTaskScheduler(KoErrorReport* report);
    // Stops, then waits (without a time-out) until no thread of this scheduler runs. Tasks
    // still listed are taken off the list, neither deleted nor run.
    //
    // A forked child runs none of its parent's threads, so a scheduler it inherited is inert
    // there: Start, Pause, Resume and AddTask throw KoTaskException 256, GetStatus says
    // Dispose, Stop and Reset do nothing, and the deletion ends at once and leaves what the
    // parent's threads may have been using as it was. RemoveTask lets a task go for the child
    // (to be deleted, or listed on a scheduler of the child's own) without the list.
    ~KoTaskScheduler() override;
    KoTaskScheduler(const KoTaskScheduler&) = delete;
    KoTaskScheduler& operator=(const KoTaskScheduler&) = delete;
    KoInt64 GetType() const override;

    // Lists a task, not owned; a late periodic one is moved to the first point of its grid
    // after now. Null throws NullPointer, a task listed elsewhere ObjectIsLocked (the task
    // unchanged). Neither call waits for a running task: a task removed while it runs
    // finishes that run.
    void AddTask(KoTask* task);
    void RemoveTask(KoTask* task);  // one not listed here is ignored

    // Status changes; one not allowed from the present status throws KoTaskException 256
    // and changes nothing. Start: Waiting -> Running and the thread starts (InitFailed,
    // status kept, when no thread can be made). Stop: Waiting -> Dispose; Running, Pause,
    // Stopped -> Stopped; Dispose -> 40; 40 stays. Pause and Resume: from Running or Pause.
    void Start();
    void Stop();
    void Pause();
    void Resume();
    // Back to Waiting from any status, every listed task armed again; it stops a running
    // thread (waiting up to 3000 ms) and asks it to end. Never throws: a failure goes to
    // the report. A thread still inside a task then finishes that run and ends, without
    // running another task or touching the new status.
    void Reset();
    KoInt64 GetStatus() const;  // without the lock

private:
    friend class KoTask;
    struct Signal;
    struct StartRecord;

    // A member that the deletion ends by hand: a forked child leaves it as a parent thread
    // may have left it (the lock held, the runs half changed, the signal waited on), never
    // freed. (The list frees nothing when it goes.)
    template <class T>
    union Kept {
        template <class... A>
        explicit Kept(A&&... a) : value(static_cast<A&&>(a)...) {}
        ~Kept() {}
        Kept(const Kept&) = delete;
        Kept& operator=(const Kept&) = delete;
        T* operator->() { return &value; }
        const T* operator->() const { return &value; }
        T& operator*() { return value; }
        T value;
    };

    // Made by another process: this is a forked child's copy.
    bool Inherited() const;
    // In a forked child: the task no longer held by this list, without a walk of it.
    void LetGo(KoTask* task);

    static void Thread(void* start);
    // One pass of run myRun over the tasks: the monotonic tick at which the next listed task
    // falls due (the largest tick when none is armed), -1 when a task's exception cut it
    // short, or -2 in a child forked from within a task. armed tells whether a listed task is
    // still to run after the pass. It ends at the abort, and once myRun is no longer
    // current: a later run has a thread of its own.
    KoInt64 Pass(KoUInt64 myRun, bool& armed);
    void Wake();
    void ReportAndRecycle(KoException* e);

    // The lock, taken by its own members without a virtual call.
    struct Section {
        void Lock() { held.KoCriticalSection::Lock(); }
        void Unlock() { held.KoCriticalSection::Unlock(); }
        KoCriticalSection held;
    };

    const KoInt64 process;
    std::atomic<KoInt64> status{TaskSchedulerWaiting};
    Kept<Section> lock;  // guards: status changes, tasks, thread, inRun, removals
    KoList<KoTask> tasks;
    KoErrorReport* errorReport = nullptr;
    KoInt64 thread = 0;
    // Each Start and Reset begins a new run; a thread acts only while its run is current.
    std::atomic<KoUInt64> run{0};
    // Tasks whose Execute runs on a thread of this scheduler, under the lock. A thread that
    // a Reset left inside a task still runs it, and the new run's thread passes it over
    // meanwhile. Compared only, never followed: a task may be gone once its run returns.
    Kept<std::vector<const KoTask*>> inRun;
    // Counts removals from the list, so that a pass knows its last task is still listed
    // and steps on from it by its link.
    KoUInt64 removals = 0;
    Kept<std::shared_ptr<Signal>> signal;
};
