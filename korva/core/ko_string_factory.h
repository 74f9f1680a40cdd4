#pragma once
// Pooled strings and string collections. Whatever it hands out belongs to the caller
// until it is given back with Recycle, which nulls the caller's pointer.

#include "korva/core/ko_types.h"

class KoString;

class KORVA_API KoStringFactory {
public:
    static KoString* CreateString();
    static void Recycle(KoString** text);
    static void Collect(bool smart);
};

void KoStringFactoryInit();
void KoStringFactoryDispose();
