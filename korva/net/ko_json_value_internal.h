#pragma once
// The JSON reader's and writer's way into the tree's storage (library-internal): texts and
// member names are read and set where they lie, without making the owned strings that
// Val() and GetAttrName hand out.

#include <vector>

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

struct Access {
    static TextView Text(const KoJsonValue* v);
    // As Val()->Set, without making the string: a text already handed out is set in place.
    static void SetText(KoJsonValue* v, const KoWChar* units, KoInt64 n);
    static void SetAscii(KoJsonValue* v, const char* bytes, KoInt64 n);
    // The factory's give-back: empties the value and gives back the string it handed out.
    static void Reset(KoJsonValue* v);

    static TextView Name(const KoJsonObject* o, KoInt64 i);
    // SetAttr with a name of n UTF-16 units.
    static void SetMember(KoJsonObject* o, const KoWChar* name, KoInt64 n, KoJsonValue* value);

    // The members: the place of a name ignoring ASCII case (-1 when absent), SetAttr's
    // core, removal of member i (its value unlocked, its name given back), and the
    // object emptied with every value unlocked (appended to out, last first, when given).
    static KoInt64 Find(const KoJsonObject* o, const TextView& name);
    static void Put(KoJsonObject* o, const TextView& name, KoJsonValue* value);
    static void RemoveAt(KoJsonObject* o, KoInt64 i);
    static void Empty(KoJsonObject* o, KoContainer* out);
};

}  // namespace korva::json
