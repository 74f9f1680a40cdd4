// The data and string factories. Objects are made fresh and destroyed on return until
// the object pools exist; the interface is the pooled one.
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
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
