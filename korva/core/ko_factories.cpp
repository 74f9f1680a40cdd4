// The data and string factories. Objects are made fresh and destroyed on return until
// the object pools exist; the interface is the pooled one.
#include "korva/core/ko_collection.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"

KoString* KoStringFactory::CreateString() { return new KoString(); }

void KoStringFactory::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    delete *text;
    *text = nullptr;
}

void KoStringFactory::Collect(bool) {}

KoData* KoDataFactory::CreateData() { return new KoData(); }

void KoDataFactory::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    delete *data;
    *data = nullptr;
}

void KoDataFactory::Collect(bool) {}

void KoStringFactoryInit() {}
void KoStringFactoryDispose() {}
void KoDataFactoryInit() {}
void KoDataFactoryDispose() {}

// Collections. As a pool would, each Recycle refuses an object another owner holds locked
// (ObjectIsLocked, the caller keeping its pointer).

namespace {
template <class T>
bool Giveable(T** object) {
    if (!object || !*object) {
        KorvaAssert(false);
        return false;
    }
    if (!(*object)->IsDisposable())
        throw KoExceptionFactory::CreateException(KoExceptionCode::ObjectIsLocked);
    return true;
}
template <class T>
void Destroy(T** object) {
    delete *object;
    *object = nullptr;
}
}  // namespace

KoDataCollection* KoDataFactory::CreateDataCollection() { return new KoDataCollection(); }
KoCollection* KoDataFactory::CreateCollection() { return new KoCollection(); }

void KoDataFactory::Recycle(KoDataCollection** collection) {
    if (!Giveable(collection)) return;
    (*collection)->Clear();
    Destroy(collection);
}

void KoDataFactory::Recycle(KoCollection** collection) {
    if (!Giveable(collection)) return;
    (*collection)->Clear();
    Destroy(collection);
}

KoStringCollection* KoStringFactory::CreateStringCollection() { return new KoStringCollection(); }

void KoStringFactory::Recycle(KoStringCollection** collection) {
    if (!Giveable(collection)) return;
    KoStringCollection* c = *collection;
    while (c->Count() > 0) {
        // Look before taking it off, so that a refused string stays listed.
        KoString* text = c->GetElement(c->Count() - 1);
        if (text && !text->IsDisposable())
            throw KoExceptionFactory::CreateException(KoExceptionCode::ObjectIsLocked);
        c->Pop();
        if (text) Recycle(&text);
    }
    Destroy(collection);
}
