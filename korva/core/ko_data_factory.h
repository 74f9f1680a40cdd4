#pragma once
// Pooled byte buffers, typed values and collections. Whatever it hands out belongs to the
// caller until it is given back with Recycle, which nulls the caller's pointer.

#include "korva/core/ko_types.h"

class KoData;
class KoDataCollection;
class KoCollection;

class KORVA_API KoDataFactory {
public:
    static KoData* CreateData();
    static void Recycle(KoData** data);
    static KoDataCollection* CreateDataCollection();
    static KoCollection* CreateCollection();
    // Empty the collection; the members of a data collection are not given back.
    static void Recycle(KoDataCollection** collection);
    static void Recycle(KoCollection** collection);
    static void Collect(bool smart);
};

void KoDataFactoryInit();
void KoDataFactoryDispose();
