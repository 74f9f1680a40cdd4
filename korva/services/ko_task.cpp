/*
 * Keeps a task's execution time, status and interval, and lets schedulers and workers of several
 * threads share the task. Setters store the new value first and then call Changed, which wakes the
 * listing scheduler. The lock and owner key sit in an Own record reached through Mine, and Renewed
 * swaps that record in a forked child. The scheduler's exception type follows, with creators that
 * turn failure into null.
 */
#include "korva/services/ko_task.h"

#include <new>

#include "korva/core/ko_date_time.h"
#include "korva/os/os_process.h"
#include "korva/services/ko_task_scheduler.h"

const KoInt64 KoTask::Type = 0x81fff10;
const KoInt64 KoTaskException::Type = 0x81fff20;

// The execution-time object is locked with the task's id, so nobody else recycles it.
KoTask::KoTask()
    : execTime(new KoDateTime(static_cast<KoInt64>(0))),
      own(new Own(korva::os::CurrentProcessId())) {
    execTime->SetDisposable(GetObjectID(), false);
}

KoTask::~KoTask() {
    const KoInt64 me = korva::os::CurrentProcessId();
    if (!IsDisposable() && listProcess != 0 && listProcess != me) SetDisposable(listKey, true);
    // Undoes the constructor's lock with the same id; deleting the object while still locked would
    // trip its check.
    execTime->SetDisposable(GetObjectID(), true);
    delete execTime;
    Own* o = own.load();
    // In a child that never used the task this is still the parent's record, which is left
    // allocated.
    if (o->process == me) delete o;
}

KoInt64 KoTask::ThisProcess() { return korva::os::CurrentProcessId(); }

KoTask::Own* KoTask::Renewed(Own* seen) const {
    const KoInt64 me = ThisProcess();
    while (seen->process != me) {
        // Inherited through a fork: two threads of the child may race to make it, and one
        // lock wins.
        Own* fresh = new Own(me);
        // On failure the exchange loads the winner's record into seen; its process is this one, so
        // the loop ends and both threads share it.
        if (own.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel)) return fresh;
        delete fresh;
    }
    return seen;
}

KoInt64 KoTask::GetType() const { return Type; }
void KoTask::Execute() {}

KoDateTime* KoTask::GetExecTime() const { return execTime; }

void KoTask::SetExecTime(KoDateTime* time) {
    if (!time)
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::NullPointer),
                           "KoTask", "SetExecTime");
    {
        KoLockGuard g(Mine());
        execTime->Set(time->GetYear(), time->GetMonth(), time->GetDay(), time->GetHours(),
                      time->GetMinutes(), time->GetSeconds(), time->GetMilliSeconds());
    }
    Changed();
}

void KoTask::SetExecTime(KoInt64 timestamp) {
    {
        KoLockGuard g(Mine());
        execTime->Set(timestamp);
    }
    Changed();
}

KoInt64 KoTask::GetExecTimestamp() const {
    KoLockGuard g(Mine());
    return execTime->ToTimestamp();
}

void KoTask::SetStatus(KoInt64 value) {
    status = value;
    Changed();
}
KoInt64 KoTask::GetStstus() const { return status; }
void KoTask::SetInterval(KoInt64 milliseconds) {
    interval = milliseconds;
    Changed();
}
KoInt64 KoTask::GetInterval() const { return interval; }

// The lock is held through Wake: a scheduler clears its listing under this lock before it goes, so
// the pointer stays valid for the call. Wake takes only the signal's mutex, not the list lock,
// which AddTask takes before the task's.
void KoTask::Changed() {
    Own& mine = Mine();
    KoLockGuard g(mine);
    // A scheduler of the parent's has no thread here to wake, and may be gone.
    if (scheduler && listProcess == mine.process) scheduler->Wake();
}

// The answer may be outdated on return; IfFree tests and acts under one lock.
bool KoTask::IsHeld() {
    Own& mine = Mine();
    KoLockGuard g(mine);
    return mine.ownerKey != 0;
}

// The key must not be 0, which marks a free task.
bool KoTask::Lock(KoUInt32 key) {
    Own& mine = Mine();
    KoLockGuard g(mine);
    if (mine.ownerKey != 0) return false;
    mine.ownerKey = key;
    return true;
}

void KoTask::Unlock() {
    Own& mine = Mine();
    KoLockGuard g(mine);
    mine.ownerKey = 0;
}

// KoTaskException

KoTaskException::KoTaskException() = default;
KoTaskException::KoTaskException(KoInt64 code)
    : KoException(ErrorCodeToMessage(code), static_cast<KoUInt64>(code)) {}

const KoWChar* KoTaskException::ErrorCodeToMessage(KoInt64 code) {
    return code == 256 ? u"TaskSchedulerUnexpectedStatus" : u"unknown error";
}

KoInt64 KoTaskException::GetType() const { return Type; }

KoTaskException* KoTaskException::NewObject() {
    try {
        // nothrow covers only this object's memory; what the constructor throws is caught below
        // and also becomes null.
        return new (std::nothrow) KoTaskException();
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

KoTaskException* KoTaskException::NewObject(KoInt64 code) {
    try {
        return new (std::nothrow) KoTaskException(code);
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void KoTaskException::DeleteObject(KoTaskException* e) { delete e; }
