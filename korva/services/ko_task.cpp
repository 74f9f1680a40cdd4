#include "korva/services/ko_task.h"

#include <new>

#include "korva/core/ko_date_time.h"
#include "korva/services/ko_task_scheduler.h"

const KoInt64 KoTask::Type = 0x81fff10;
const KoInt64 KoTaskException::Type = 0x81fff20;

// The execution-time object is locked with the task's id, so nobody else recycles it.
KoTask::KoTask() : execTime(new KoDateTime(static_cast<KoInt64>(0))) {
    execTime->SetDisposable(GetObjectID(), false);
}

KoTask::~KoTask() {
    execTime->SetDisposable(GetObjectID(), true);
    delete execTime;
}

KoInt64 KoTask::GetType() const { return Type; }
void KoTask::Execute() {}

KoDateTime* KoTask::GetExecTime() const { return execTime; }

void KoTask::SetExecTime(KoDateTime* time) {
    if (!time)
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::NullPointer),
                           "KoTask", "SetExecTime");
    {
        Hold g(*this);
        execTime->Set(time->GetYear(), time->GetMonth(), time->GetDay(), time->GetHours(),
                      time->GetMinutes(), time->GetSeconds(), time->GetMilliSeconds());
    }
    Changed();
}

void KoTask::SetExecTime(KoInt64 timestamp) {
    {
        Hold g(*this);
        execTime->Set(timestamp);
    }
    Changed();
}

KoInt64 KoTask::GetExecTimestamp() const {
    Hold g(*this);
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

void KoTask::Changed() {
    Hold g(*this);
    if (scheduler) scheduler->Wake();
}

bool KoTask::IsHeld() {
    Hold g(*this);
    return ownerKey != 0;
}

bool KoTask::Lock(KoUInt32 key) {
    Hold g(*this);
    if (ownerKey != 0) return false;
    ownerKey = key;
    return true;
}

void KoTask::Unlock() {
    Hold g(*this);
    ownerKey = 0;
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
