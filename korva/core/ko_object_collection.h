#pragma once
// Ordered vectors of object pointers on a KoCollection. They neither own nor lock their
// members; duplicates and null are stored like any pointer. An invalid index throws
// MemoryInaccessible.

#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"

class KoCollection;

class KORVA_API KoObjectCollection : public KoObject {
public:
    static const KoInt64 Type;  // 0x81f6000

    KoObjectCollection();
    // Shares the other's members (null gives an empty collection).
    explicit KoObjectCollection(KoObjectCollection* other);
    ~KoObjectCollection() override;
    KoObjectCollection(const KoObjectCollection&) = delete;
    KoObjectCollection& operator=(const KoObjectCollection&) = delete;

    // 8 plus the members' own sizes (null members count nothing).
    KoInt64 GetMemorySize() override;
    KoInt64 GetType() const override;

    virtual KoObject* GetElement(KoInt64 i);
    virtual void SetElement(KoInt64 i, KoObject* o);
    virtual bool Push(KoObject* o);
    virtual KoObject* Pop();
    virtual bool RemoveElement(KoInt64 i);
    // Every occurrence; true when one was found.
    virtual bool RemoveElement(KoObject* o);
    virtual void Clear();
    // Appending a collection to itself appends a copy taken before (the count doubles).
    virtual void Append(KoObjectCollection* other);
    virtual KoInt64 Count();

    // A literal 0 is an index, and a character is no index at all.
    bool RemoveElement(int i) { return RemoveElement(static_cast<KoInt64>(i)); }
    bool RemoveElement(char) = delete;
    bool RemoveElement(char16_t) = delete;

private:
    KoCollection* values;
};

// The pieces of KoData::Split. Pooled by KoDataFactory.
class KORVA_API KoDataCollection : public KoObjectCollection {
public:
    static const KoInt64 Type;  // 0x81f9000

    KoDataCollection();
    explicit KoDataCollection(KoDataCollection* other);

    KoInt64 GetType() const override;
    KoData* GetElement(KoInt64 i) override;
    KoData* Pop() override;
    using KoObjectCollection::Push;
    virtual bool Push(KoData* d);
    using KoObjectCollection::Append;
    virtual void Append(KoDataCollection* other);
};

// The pieces of KoString::Split and directory listings. Pooled by KoStringFactory.
class KORVA_API KoStringCollection : public KoObjectCollection {
public:
    static const KoInt64 Type;  // 0x81fa000

    KoStringCollection();
    explicit KoStringCollection(KoStringCollection* other);

    KoInt64 GetType() const override;
    KoString* GetElement(KoInt64 i) override;
    KoString* Pop() override;
    using KoObjectCollection::Push;
    virtual bool Push(KoString* s);
    using KoObjectCollection::Append;
    virtual void Append(KoStringCollection* other);
};
