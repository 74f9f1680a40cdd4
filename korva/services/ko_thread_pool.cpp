#include "korva/services/ko_thread_pool.h"

#include "korva/core/ko_exception.h"
#include "korva/os/os_process.h"
#include "korva/services/ko_task.h"

const KoInt64 KoThreadPool::Type = 0x81fff50;

KoThreadPool::KoThreadPool() : process(korva::os::CurrentProcessId()) {}

// In a forked child the lock may be one a parent thread held at the fork, and the workers
// are the parent's: they are left, not freed.
KoThreadPool::~KoThreadPool() {
    if (Inherited()) return;
    KoLockGuard g(lock);
    while (KoThread* w = workers.Pop()) delete w;
}

KoInt64 KoThreadPool::GetType() const { return Type; }
bool KoThreadPool::Inherited() const { return process != korva::os::CurrentProcessId(); }

void KoThreadPool::ExecOnceASync(KoTask* task) {
    if (!task)
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::NullPointer),
                           "KoThreadPool", "ExecOnceASync");
    korva::Traced("KoThreadPool", "ExecOnceASync", [&] { Submit(task); });
}

void KoThreadPool::ExecOnceASync(KoList<KoTask>* tasks) {
    if (!tasks)
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::NullPointer),
                           "KoThreadPool", "ExecOnceASync");
    korva::Traced("KoThreadPool", "ExecOnceASync", [&] {
        // By links: GetElement walks from the head for each index.
        for (KoTask* t = tasks->GetFirst(); t; t = KoList<KoTask>::GetNext(t)) Submit(t);
    });
}

namespace {

// On the abort nothing more is handed over: the workers are ending. The caller hears it,
// so that it can give back what it set aside for the run.
void RefuseOnAbort() {
    if (KoThread::IsThreadsAbort())
        throw KoExceptionFactory::CreateException(KoExceptionCode::InitFailed);
}

}  // namespace

void KoThreadPool::Submit(KoTask* task) {
    if (Inherited()) throw KoExceptionFactory::CreateException(KoExceptionCode::InitFailed);
    for (;;) {
        // The run that still holds the task may itself need this pool: wait for its end
        // without the pool's lock.
        while (task->IsHeld()) {
            RefuseOnAbort();
            KoThread::Sleep(1);
        }
        RefuseOnAbort();
        KoLockGuard g(lock);
        if (task->IfFree([&] { Place(task); })) return;
    }
}

// Under the pool's lock and the task's, with the task free: no worker waits for it.
void KoThreadPool::Place(KoTask* task) {
    // The worker handed a task last goes first, so the idle worker found first is the one
    // that ran most recently: its thread is likely still awake and its caches warm, where
    // the one idle longest has gone to sleep. Linked walk: each step is one link.
    for (KoThread* w = workers.GetFirst(); w; w = KoList<KoThread>::GetNext(w)) {
        if (!w->IsWorking() && w->ExecOrNot(task)) {
            if (w != workers.GetFirst()) {
                workers.RemoveElement(w);
                workers.AddFirst(w);
            }
            return;
        }
    }
    auto* w = new KoThread();
    while (!w->ExecOrNot(task)) {
        if (KoThread::IsThreadsAbort()) {
            delete w;
            RefuseOnAbort();
        }
        KoThread::Sleep(1);
    }
    workers.AddFirst(w);
}

KoInt64 KoThreadPool::Count() {
    if (Inherited()) return 0;
    KoLockGuard g(lock);
    return workers.Count();
}

KoInt64 KoThreadPool::WorkingCount() {
    if (Inherited()) return 0;
    KoLockGuard g(lock);
    KoInt64 working = 0;
    for (KoInt64 i = 0, n = workers.Count(); i < n; i++)
        if (workers.GetElement(i)->IsWorking()) working++;
    return working;
}

void KoThreadPool::Collect() {
    if (Inherited()) return;
    KoLockGuard g(lock);
    for (KoInt64 i = 0, n = workers.Count(); i < n; i++) {
        KoThread* w = workers.DeQueue();
        if (w->IsWorking())
            workers.AddLast(w);
        else
            delete w;
    }
}
