#pragma once
// An unbounded pool of workers for one-off tasks: a task goes to an idle worker, or to a
// new one when none is idle. The pool never queues and never makes a caller wait for a
// free worker.

#include "korva/core/ko_container.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_thread.h"

class KoTask;

class KORVA_API KoThreadPool : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fff50

    KoThreadPool();
    // Destroys the workers from the last one; each waits for a task it runs up to its
    // time-out (KoThread). A forked child's pool inherited from its parent is inert there:
    // its hand-overs throw InitFailed, it counts no worker, and its deletion ends at once,
    // leaving the parent's workers as they are.
    ~KoThreadPool() override;
    KoThreadPool(const KoThreadPool&) = delete;
    KoThreadPool& operator=(const KoThreadPool&) = delete;
    KoInt64 GetType() const override;

    // Hands a task, not owned, to a worker and returns; the idle worker that ran a task
    // most recently takes it (a warm thread), else a new one. A task still held by a worker (its
    // run not yet ended) is waited for first, without holding the pool, so a task may use its own
    // pool; a task that hands itself over from its own run waits until the process aborts. Null
    // throws NullPointer; a worker that cannot be made, InitFailed, and so does every hand-over
    // once the abort is set: a task is run once it is handed over, or the call throws. The list
    // form hands over each task from first to last; they stay in the caller's list.
    void ExecOnceASync(KoTask* task);
    void ExecOnceASync(KoList<KoTask>* tasks);

    KoInt64 Count();
    KoInt64 WorkingCount();
    // Destroys the idle workers; the working ones go to the end of the list.
    void Collect();

private:
    void Submit(KoTask* task);
    void Place(KoTask* task);
    bool Inherited() const;

    KoList<KoThread> workers;  // owned
    KoCriticalSection lock;    // guards the list
    const KoInt64 process;     // that made it: its workers' threads run there only
};
