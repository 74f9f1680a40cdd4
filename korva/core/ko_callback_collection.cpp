/*
 * Keeps function addresses as 64-bit numbers in a KoCollection that it creates and deletes itself.
 * Add and GetElement only cast between pointer and number; index checks are left to the inner
 * collection.
 */
#include "korva/core/ko_callback_collection.h"

#include "korva/core/ko_collection.h"

const KoInt64 KoCallbackCollection::Type = 0x81f2000;

KoCallbackCollection::KoCallbackCollection() : functions(new KoCollection()) {}
KoCallbackCollection::~KoCallbackCollection() { delete functions; }

KoInt64 KoCallbackCollection::GetType() const { return Type; }
void KoCallbackCollection::Add(void* function) {
    functions->Push(reinterpret_cast<KoUInt64>(function));
}
void* KoCallbackCollection::GetElement(KoInt64 i) {
    return reinterpret_cast<void*>(functions->GetElement(i));
}
KoInt64 KoCallbackCollection::Count() { return functions->Count(); }
