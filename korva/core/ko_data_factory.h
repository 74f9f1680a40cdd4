#pragma once
// Pooled byte buffers, typed values and collections. Whatever it hands out belongs to the
// caller until it is given back with Recycle, which nulls the caller's pointer.

#include "korva/core/ko_types.h"

class KoData;

class KORVA_API KoDataFactory {
public:
    static KoData* CreateData();
    static void Recycle(KoData** data);
    static void Collect(bool smart);
};

void KoDataFactoryInit();
void KoDataFactoryDispose();
