/*
 * Stores object addresses as 64-bit values in a KoCollection, casting them on the way in and out.
 * The typed collections pass their calls to the base class, which passes them to that value list,
 * and they narrow the type that comes back. Destroying a collection deletes the list and leaves
 * the members alone.
 */
#include "korva/core/ko_object_collection.h"

#include "korva/core/ko_collection.h"

namespace {
KoUInt64 Stored(KoObject* o) { return reinterpret_cast<KoUInt64>(o); }
KoObject* Member(KoUInt64 v) { return reinterpret_cast<KoObject*>(v); }
}  // namespace

const KoInt64 KoObjectCollection::Type = 0x81f6000;
const KoInt64 KoDataCollection::Type = 0x81f9000;
const KoInt64 KoStringCollection::Type = 0x81fa000;

KoObjectCollection::KoObjectCollection() : values(new KoCollection()) {}

KoObjectCollection::KoObjectCollection(KoObjectCollection* other)
    : values(other ? new KoCollection(other->values) : new KoCollection()) {}

KoObjectCollection::~KoObjectCollection() { delete values; }

KoInt64 KoObjectCollection::GetMemorySize() {
    KoInt64 size = 8;
    // A member held twice counts twice: two entries for an object of 100 bytes give 8 + 200 = 208.
    for (KoInt64 i = 0, n = values->Count(); i < n; i++)
        if (KoObject* o = Member(values->GetElement(i))) size += o->GetMemorySize();
    return size;
}

KoInt64 KoObjectCollection::GetType() const { return Type; }
KoObject* KoObjectCollection::GetElement(KoInt64 i) { return Member(values->GetElement(i)); }
void KoObjectCollection::SetElement(KoInt64 i, KoObject* o) { values->SetElement(i, Stored(o)); }
bool KoObjectCollection::Push(KoObject* o) { return values->Push(Stored(o)); }
KoObject* KoObjectCollection::Pop() { return Member(values->Pop()); }
bool KoObjectCollection::RemoveElement(KoInt64 i) { return values->RemoveElement(i); }
// The match is by address, so a different object with equal content stays.
bool KoObjectCollection::RemoveElement(KoObject* o) { return values->RemoveByValue(Stored(o)) > 0; }
void KoObjectCollection::Clear() { values->Clear(); }
KoInt64 KoObjectCollection::Count() { return values->Count(); }

void KoObjectCollection::Append(KoObjectCollection* other) {
    if (!other) return;
    if (other == this) {
        // The list would otherwise be read while it grows. The copy fixes the source, so 3 members
        // become 6.
        KoCollection copy(values);
        values->Append(&copy);
    } else {
        values->Append(other->values);
    }
}

KoDataCollection::KoDataCollection() = default;
// The base part starts empty and Append fills it; a null other leaves it empty.
KoDataCollection::KoDataCollection(KoDataCollection* other) { Append(other); }
KoInt64 KoDataCollection::GetType() const { return Type; }
KoData* KoDataCollection::GetElement(KoInt64 i) {
    // The cast is unchecked. The base Push stays visible in this class and takes any KoObject, so
    // callers must store KoData objects alone.
    return static_cast<KoData*>(KoObjectCollection::GetElement(i));
}
KoData* KoDataCollection::Pop() { return static_cast<KoData*>(KoObjectCollection::Pop()); }
bool KoDataCollection::Push(KoData* d) { return KoObjectCollection::Push(d); }
void KoDataCollection::Append(KoDataCollection* other) { KoObjectCollection::Append(other); }

KoStringCollection::KoStringCollection() = default;
KoStringCollection::KoStringCollection(KoStringCollection* other) { Append(other); }
KoInt64 KoStringCollection::GetType() const { return Type; }
KoString* KoStringCollection::GetElement(KoInt64 i) {
    // Relies in the same way on the members being KoString objects.
    return static_cast<KoString*>(KoObjectCollection::GetElement(i));
}
KoString* KoStringCollection::Pop() { return static_cast<KoString*>(KoObjectCollection::Pop()); }
bool KoStringCollection::Push(KoString* s) { return KoObjectCollection::Push(s); }
void KoStringCollection::Append(KoStringCollection* other) { KoObjectCollection::Append(other); }
