#include "korva/services/ko_task.h"

#include <new>

const KoInt64 KoTask::Type = 0x81fff10;
const KoInt64 KoTaskException::Type = 0x81fff20;

KoTask::KoTask() = default;
KoTask::~KoTask() = default;

KoInt64 KoTask::GetType() const { return Type; }
void KoTask::Execute() {}

void KoTask::SetExecTime(KoInt64 timestamp) { execTime = timestamp; }
KoInt64 KoTask::GetExecTimestamp() const { return execTime; }

void KoTask::SetStatus(KoInt64 value) { status = value; }
KoInt64 KoTask::GetStstus() const { return status; }
void KoTask::SetInterval(KoInt64 milliseconds) { interval = milliseconds; }
KoInt64 KoTask::GetInterval() const { return interval; }

bool KoTask::Lock(KoUInt32 key) {
    KoLockGuard g(lock);
    if (ownerKey != 0) return false;
    ownerKey = key;
    return true;
}

void KoTask::Unlock() {
    KoLockGuard g(lock);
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
    }
}

KoTaskException* KoTaskException::NewObject(KoInt64 code) {
    try {
        return new (std::nothrow) KoTaskException(code);
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);
        return nullptr;
    }
}

void KoTaskException::DeleteObject(KoTaskException* e) { delete e; }
