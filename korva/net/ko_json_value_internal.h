#pragma once
// The JSON reader's and writer's way into the tree's storage (library-internal): texts and
// member names are read and set where they lie, without making the owned strings that
// Val() and GetAttrName hand out.

#include <cstdint>
#include <cstring>
#include <vector>

#include "korva/core/ko_string.h"
#include "korva/core/ko_types.h"
#include "korva/net/ko_json_value.h"

namespace korva::json {

// A text as kept: one byte per unit (every unit below 0x100) or UTF-16 units; odd is the
// last byte of a string of odd size, or -1.
struct TextView {
    const void* p;
    KoInt64 units;
    bool wide;
    KoInt32 odd = -1;
};

// The text word of a value or member name. Low bits 0: the owned string (or 0, the empty
// text). Tag 1: up to 7 bytes in the word itself, the count in the first byte. Tags 2 and
// 3: a heap run of a 32-bit count, then the bytes (2) or UTF-16 units (3).
constexpr KoUInt64 TagMask = 7;
constexpr KoUInt64 ShortTag = 1;
constexpr KoUInt64 NarrowTag = 2;
constexpr KoUInt64 WideTag = 3;

inline bool IsString(KoUInt64 w) { return w != 0 && (w & TagMask) == 0; }
inline KoString* StringOf(KoUInt64 w) {
    return reinterpret_cast<KoString*>(static_cast<std::uintptr_t>(w));
}
inline KoUInt64 WordOf(KoString* s) {
    return static_cast<KoUInt64>(reinterpret_cast<std::uintptr_t>(s));
}
inline KoByte* RunOf(KoUInt64 w) {
    return reinterpret_cast<KoByte*>(static_cast<std::uintptr_t>(w & ~TagMask));
}

// The text a word holds; a short text is read in the word itself, which must stay put.
inline TextView WordView(const KoUInt64& w) {
    if (w == 0) return {"", 0, false};
    KoUInt64 tag = w & TagMask;
    if (tag == ShortTag) {
        const auto* b = reinterpret_cast<const KoByte*>(&w);
        return {b + 1, static_cast<KoInt64>(b[0] >> 3), false};
    }
    if (tag == 0) {
        KoString* s = StringOf(w);
        KoInt64 size = s->GetSize();
        const auto* p = reinterpret_cast<const KoByte*>(s->GetPointer());
        return {p, size / 2, true, size % 2 ? static_cast<KoInt32>(p[size - 1]) : -1};
    }
    const KoByte* run = RunOf(w);
    KoUInt32 n;
    std::memcpy(&n, run, 4);
    return {run + 4, static_cast<KoInt64>(n), tag == WideTag};
}

struct Access {
    static TextView Text(const KoJsonValue* v) { return WordView(v->text); }
    // Sets into to the value's text (or member i's name) without making the value's own
    // string.
    static void CopyText(const KoJsonValue* v, KoString* into);
    static void CopyName(const KoJsonObject* o, KoInt64 i, KoString* into);
    // As Val()->Set, without making the string: a text already handed out is set in place.
    static void SetText(KoJsonValue* v, const KoWChar* units, KoInt64 n);
    static void SetAscii(KoJsonValue* v, const char* bytes, KoInt64 n);
    // The factory's give-back: empties the value and gives back the string it handed out.
    static void Reset(KoJsonValue* v);

    static TextView Name(const KoJsonObject* o, KoInt64 i) { return WordView(o->members[i].name); }
    static KoJsonValue* Value(const KoJsonObject* o, KoInt64 i) { return o->members[i].value; }
    // SetAttr with a name of n UTF-16 units.
    static void SetMember(KoJsonObject* o, const KoWChar* name, KoInt64 n, KoJsonValue* value);

    // The members: the place of a name, compared exactly (-1 when absent), SetAttr's
    // core, removal of member i (its value unlocked, its name given back), and the
    // object emptied with every value unlocked (appended to out, last first, when given).
    static KoInt64 Find(const KoJsonObject* o, const TextView& name);
    static void Put(KoJsonObject* o, const TextView& name, KoJsonValue* value);
    static void RemoveAt(KoJsonObject* o, KoInt64 i);
    static void Empty(KoJsonObject* o, KoContainer* out);
};

}  // namespace korva::json
