#pragma once
// Scope holders for what the module classes take from the library's pools (the library's
// one holder, with the pools it gives back to here), and the strings an owner keeps locked
// with its own id for its whole life.

#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "korva/core/ko_hold_internal.h"

namespace korva {
template <>
struct PoolReturn<KoJsonValue> {
    static void Give(KoJsonValue** o) { KoJsonFactory::Recycle(o); }
};
template <>
struct PoolReturn<KoJsonObject> {
    static void Give(KoJsonObject** o) { KoJsonFactory::Recycle(o); }
};
}  // namespace korva

namespace kivra {

using korva::Hold;
using korva::StringHold;
using JsonHold = korva::Hold<KoJsonValue>;
using JsonObjectHold = korva::Hold<KoJsonObject>;

// A pooled string locked with the owner's id: the factory will not take it back while the
// owner lives, and a caller who gives it back only drops the pointer.
inline KoString* OwnedString(KoUInt64 owner) {
    KoString* text = KoStringFactory::CreateString();
    text->SetDisposable(owner, false);
    return text;
}

inline void ReleaseString(KoUInt64 owner, KoString*& text) {
    if (!text) return;
    text->SetDisposable(owner, true);
    KoStringFactory::Recycle(&text);
}

// An exception caught where it ends: given back, the pointer nulled.
inline void Drop(KoException*& e) {
    if (e) KoExceptionFactory::Recycle(&e);
}

}  // namespace kivra
