#pragma once
// Pooled strings and string collections. Whatever it hands out belongs to the caller
// until it is given back with Recycle, which nulls the caller's pointer.

#include "korva/core/ko_types.h"

class KoString;
class KoStringCollection;

class KORVA_API KoStringFactory {
public:
    static KoString* CreateString();
    static void Recycle(KoString** text);
    static KoStringCollection* CreateStringCollection();
    // Gives back every string the collection holds, then the collection. A string that
    // another owner holds locked throws ObjectIsLocked and stays in the collection.
    static void Recycle(KoStringCollection** collection);
    static void Collect(bool smart);
};

void KoStringFactoryInit();
void KoStringFactoryDispose();
