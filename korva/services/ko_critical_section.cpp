/*
 * Puts two locks over the operating-system layer: one keeps its state in a block allocated here,
 * the other is a system mutex known only by its handle. The block's address travels as an integer,
 * which the lock methods cast back before each call.
 */
#include "korva/services/ko_critical_section.h"

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_critical_section_internal.h"

const KoInt64 KoCriticalSection::Type = 0x81ffe00;
const KoInt64 KoMutex::Type = 0x81ffd00;

namespace korva {
// Gives 0 when the allocation fails, and then nothing is initialised; the constructor turns that 0
// into an exception.
KoInt64 CriticalSectionCreate() {
    void* storage = MemoryAllocZeroed(static_cast<KoInt64>(os::CriticalSectionSize()));
    if (storage) os::CriticalSectionInit(storage);
    return reinterpret_cast<KoInt64>(storage);
}
}  // namespace korva

KoCriticalSection::KoCriticalSection() : handle(korva::CriticalSectionCreate()) {
    // Without its block the lock could never be taken safely: refuse to exist.
    if (!handle)
        throw korva::Frame(KoExceptionFactory::CreateException(korva::LastErrorCode()),
                           "KoCriticalSection", "KoCriticalSection");
}

KoCriticalSection::~KoCriticalSection() {
    void* storage = reinterpret_cast<void*>(handle);
    if (!storage) return;
    // Has to come before the free, because the lock's state lives inside that block.
    korva::os::CriticalSectionDestroy(storage);
    korva::MemoryFree(storage);
}

KoInt64 KoCriticalSection::GetType() const { return Type; }
void KoCriticalSection::Lock() { korva::os::CriticalSectionEnter(reinterpret_cast<void*>(handle)); }
void KoCriticalSection::Unlock() {
    korva::os::CriticalSectionLeave(reinterpret_cast<void*>(handle));
}
bool KoCriticalSection::TryLock() {
    return korva::os::CriticalSectionTryEnter(reinterpret_cast<void*>(handle));
}

KoMutex::KoMutex() : handle(korva::os::MutexCreate()) {}
KoMutex::~KoMutex() { korva::os::MutexClose(handle); }
KoInt64 KoMutex::GetType() const { return Type; }
void KoMutex::Lock() { korva::os::MutexLock(handle); }
void KoMutex::Unlock() { korva::os::MutexUnlock(handle); }
