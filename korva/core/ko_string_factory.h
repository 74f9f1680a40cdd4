#pragma once
// Pooled strings and string collections, one pool per class. Whatever it hands out belongs
// to the caller until it is given back with Recycle, which clears the object, returns it to
// its pool and nulls the caller's pointer. Every Recycle refuses an object that another
// owner holds locked (ObjectIsLocked) before touching it; the caller keeps its pointer. A
// null object asserts false.

// What the factory hands out is complete here.
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_types.h"

class KoJsonObject;

class KORVA_API KoStringFactory {
public:
    static KoString* CreateString();
    // Set from the argument as KoString::Set does; lengths count bytes. Narrow text is
    // UTF-8. A failing Set gives the string back and throws.
    static KoString* CreateString(const char* text);
    static KoString* CreateString(const KoWChar* text);
    static KoString* CreateString(const char* text, KoInt64 bytes);
    static KoString* CreateString(const KoWChar* text, KoInt64 bytes);
    static KoString* CreateString(KoString* text);
    static KoStringCollection* CreateStringCollection();

    static void Recycle(KoString** text);
    // Gives back every string the collection holds, then the collection. A string that
    // another owner holds locked throws ObjectIsLocked and stays in the collection.
    static void Recycle(KoStringCollection** collection);
    // A status object from GetStatus, given back to the JSON factory.
    static void Recycle(KoJsonObject** status);

    // Trims the string pool, then the collection pool.
    static void Collect(bool smart);
    static KoInt64 GetMemorySize();
    // A new object with the idle counts of the pools: "String", then "StringCollection".
    static KoJsonObject* GetStatus();
};

namespace korva {

// A pooled string filled by `fill`; a fill that throws gives the string back first.
template <class F>
KoString* PooledString(F&& fill) {
    KoString* text = KoStringFactory::CreateString();
    try {
        fill(text);
    } catch (...) {
        KoStringFactory::Recycle(&text);
        throw;
    }
    return text;
}
}  // namespace korva
