#pragma once
// Bounded first-in first-out ring of 64-bit values. It never grows: a full queue refuses
// new values, an empty one refuses to give any. Not safe for concurrent use.

#include "korva/core/ko_object.h"

class KORVA_API KoQueue : public KoObject {
public:
    static const KoInt64 Type;  // 0x8120000

    // A capacity below 1 throws.
    explicit KoQueue(KoInt32 capacity);
    ~KoQueue() override;
    KoQueue(const KoQueue&) = delete;
    KoQueue& operator=(const KoQueue&) = delete;

    KoInt64 GetType() const override;

    // False when full / empty; nothing changes then (the target is not written).
    bool EnQueue(KoUInt64 value);
    bool DeQueue(KoUInt64* value);
    bool IsQueueFull() const;
    KoInt64 Count() const;

private:
    // The four bookkeeping words in front of the slots: capacity, count, read index and
    // write index. A damaged block or words out of range throw StructuralFailure.
    struct Ring {
        KoUInt64 capacity, count, read, write;
    };
    Ring Load() const;
    void Store(const Ring& r);

    KoDataBlock* block;
};
