#pragma once
// Root class: a process-unique object id, a type id and the ownership lock that keeps a
// member from being recycled or re-listed while its owner holds it.

#include "korva/core/ko_types.h"

class KoContainer;

class KORVA_API KoObject {
public:
    static const KoInt64 Type;  // 0x8100000

    KoObject();
    // A copy is a new object: it takes its own id and starts unlocked and unlisted.
    KoObject(const KoObject&);
    KoObject& operator=(const KoObject&) { return *this; }
    // Destroying a locked object sets KoLastError to ObjectIsLocked and asserts false.
    virtual ~KoObject();

    virtual bool IsDisposable() const;
    // Lock with (own id, false); unlock with (same id, true). A second lock throws
    // ObjectIsLocked, even from the holder; an unlock with another key returns false.
    virtual bool SetDisposable(KoUInt64 key, bool disposable);
    virtual KoUInt64 GetObjectID() const;
    virtual KoInt64 GetMemorySize();
    virtual KoInt64 GetType() const;

private:
    friend class KoContainer;
    KoObject* previous = nullptr;  // links while listed in a KoContainer
    KoObject* next = nullptr;
    KoUInt64 lockKey = 0;
    bool disposable = true;
    KoUInt64 objectID;
};
