/*
 * Hands out strings and string collections from two pools and takes them back. The creating
 * overloads that take text share one helper, which takes a pooled string, runs the matching Set on
 * it and returns it to the pool if that throws. Recycling checks the lock first, then empties the
 * object and gives it to its slot; a collection sends its strings through the string path one by
 * one. The pools exist between KoStringFactoryInit and KoStringFactoryDispose, and the statistics
 * and Collect skip a slot that has no pool. Owned strings add a lock on top of this, so that only
 * ReleaseString's unlock makes them recyclable again.
 */
#include "korva/core/ko_string_factory.h"

#include <atomic>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_pool_slot.h"
#include "korva/core/ko_pooled_internal.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory_internal.h"
#include "korva/korva.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"

namespace {

constinit KoPoolSlot<KoString> strings;
constinit KoPoolSlot<KoStringCollection> collections;
std::atomic<bool> made{false};

// A locked object is refused before it is cleared, so that its holder's content survives.
void RefuseLocked(KoObject* o) {
    if (o && !o->IsDisposable())
        throw KoExceptionFactory::CreateException(KoExceptionCode::ObjectIsLocked);
}

// A new string set with fill; one that cannot be set goes back before the failure passes on.
template <class F>
KoString* MakeString(F&& fill) {
    // Taken outside the try: if this throws, there is no string to give back.
    KoString* text = strings.Take();
    try {
        fill(text);
    } catch (KoException* e) {
        strings.Give(&text);
        korva::Frame(e, "KoStringFactory", "CreateString");
        throw;
    }
    return text;
}

}  // namespace

KoString* KoStringFactory::CreateString() { return strings.Take(); }
KoString* KoStringFactory::CreateString(const char* text) {
    return MakeString([&](KoString* s) { s->Set(text); });
}
KoString* KoStringFactory::CreateString(const KoWChar* text) {
    return MakeString([&](KoString* s) { s->Set(text); });
}
KoString* KoStringFactory::CreateString(const char* text, KoInt64 bytes) {
    return MakeString([&](KoString* s) { s->Set(text, bytes); });
}
KoString* KoStringFactory::CreateString(const KoWChar* text, KoInt64 bytes) {
    return MakeString([&](KoString* s) { s->Set(text, bytes); });
}
KoString* KoStringFactory::CreateString(KoString* text) {
    return MakeString([&](KoString* s) { s->Set(text); });
}

KoStringCollection* KoStringFactory::CreateStringCollection() { return collections.Take(); }

void KoStringFactory::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    korva::Traced("KoStringFactory", "Recycle", [&] {
        RefuseLocked(*text);
        (*text)->Clear();
        korva::GiveBackGrown(*text);
        strings.Give(text);
    });
}

void KoStringFactory::Recycle(KoStringCollection** collection) {
    if (!collection || !*collection) return KorvaAssert(false);
    korva::Traced("KoStringFactory", "Recycle", [&] {
        KoStringCollection* c = *collection;
        RefuseLocked(c);
        // Works from the end, so a refusal leaves a shorter but valid collection. With three
        // strings and the middle one locked, the last is recycled, the middle one throws, and the
        // first two stay listed with the caller still holding the collection.
        while (c->Count() > 0) {
            // Look before taking it off, so that a refused string stays listed.
            KoString* text = c->GetElement(c->Count() - 1);
            RefuseLocked(text);
            // Off the list before it is recycled, so the collection does not list a string that is
            // already back in the pool. Null entries are just dropped.
            c->Pop();
            if (text) Recycle(&text);
        }
        collections.Give(collection);
    });
}

void KoStringFactory::Collect(bool smart) {
    korva::Traced(
        "KoStringFactory", "Collect",
        [&] {
            if (KoObjectCache* pool = strings.Pool()) pool->Collect(smart);
            if (KoObjectCache* pool = collections.Pool()) pool->Collect(smart);
        },
        korva::Arg("KoBool", smart));
}

KoInt64 KoStringFactory::GetMemorySize() {
    KoInt64 sum = 0;
    if (KoObjectCache* pool = strings.Pool()) sum += pool->GetMemorySize();
    if (KoObjectCache* pool = collections.Pool()) sum += pool->GetMemorySize();
    return sum;
}

void KoStringFactory::Recycle(KoJsonObject** status) { KoJsonFactory::Recycle(status); }

KoJsonObject* KoStringFactory::GetStatus() {
    return korva::Traced("KoStringFactory", "GetStatus", [] {
        KoJsonObject* status = KoJsonFactory::CreateObject();
        try {
            KoObjectCache* pool = strings.Pool();
            status->SetAttr(u"String", pool ? pool->Count() : 0);
            pool = collections.Pool();
            status->SetAttr(u"StringCollection", pool ? pool->Count() : 0);
        } catch (KoException*) {
            // The half-filled object has not reached the caller yet, so it must be given back
            // here.
            KoJsonFactory::Recycle(&status);
            throw;
        }
        return status;
    });
}

void KoStringFactoryInit() {
    if (made.load()) return;
    strings.Make();
    collections.Make();
    // Set last, so the flag is true only once both pools are made.
    made.store(true);
}

void KoStringFactoryDispose() {
    if (!made.load()) return;
    strings.Drop();
    collections.Drop();
    made.store(false);
}

namespace korva {

KoString* OwnedString(KoUInt64 owner) {
    KoString* text = KoStringFactory::CreateString();
    // From here on Recycle throws ObjectIsLocked for this string until it is unlocked.
    text->SetDisposable(owner, false);
    return text;
}

void ReleaseString(KoUInt64 owner, KoString*& text) {
    if (!text) return;
    // Must come before Recycle, which refuses a locked string. Passing the pointer by reference
    // lets Recycle null the owner's own copy, so a second call returns at the check above.
    text->SetDisposable(owner, true);
    KoStringFactory::Recycle(&text);
}

}  // namespace korva
