/*
 * Gives objects their ids from one shared atomic counter and holds a one-key lock on each, whose
 * state the destructor checks.
 */
#include "korva/core/ko_object.h"

#include <atomic>

#include "korva/core/ko_exception.h"
#include "korva/korva.h"

const KoInt64 KoObject::Type = 0x8100000;

namespace {
std::atomic<KoUInt64> lastObjectID{0};
// fetch_add returns the old value, so 256 is added again: the first id is 256, the next 512.
// Relaxed order is enough, as only uniqueness counts.
KoUInt64 NextObjectID() { return lastObjectID.fetch_add(256, std::memory_order_relaxed) + 256; }
}  // namespace

KoObject::KoObject() : objectID(NextObjectID()) {}
KoObject::KoObject(const KoObject&) : objectID(NextObjectID()) {}

KoObject::~KoObject() {
    if (!disposable) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ObjectIsLocked);
        KorvaAssert(false);
    }
}

bool KoObject::IsDisposable() const { return disposable; }

bool KoObject::SetDisposable(KoUInt64 key, bool makeDisposable) {
    // Unlocking an object that is not locked also returns true, and its key is not checked.
    if (disposable) {
        if (!makeDisposable) {
            lockKey = key;
            disposable = false;
        }
        return true;
    }
    if (!makeDisposable) throw KoExceptionFactory::CreateException(KoExceptionCode::ObjectIsLocked);
    if (key != lockKey) return false;
    disposable = true;
    return true;
}

KoUInt64 KoObject::GetObjectID() const { return objectID; }
KoInt64 KoObject::GetMemorySize() { return 8; }
KoInt64 KoObject::GetType() const { return Type; }
