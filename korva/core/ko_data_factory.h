#pragma once
// Pooled byte buffers, typed values and collections, one pool per class. Whatever it hands
// out belongs to the caller until it is given back with Recycle, which clears the object,
// returns it to its pool and nulls the caller's pointer. Every Recycle refuses an object
// that another owner holds locked (ObjectIsLocked) before touching it; the caller keeps
// its pointer. A null object asserts false.

// What the factory hands out is complete here: a typed value is used as its KoData.
#include "korva/core/ko_collection.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_value.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_types.h"

class KoDateTime;
class KoJsonObject;

class KORVA_API KoDataFactory {
public:
    static KoData* CreateData();
    // The typed value whose type id is dataType (one of the ten typed codes), else a plain
    // buffer; its bytes are the source's (none for a null source).
    static KoData* CreateData(KoInt64 dataType, KoData* source);
    static KoDataCollection* CreateDataCollection();
    static KoCollection* CreateCollection();

    // Typed values set to the value.
    static KoDataDatetime* CreateDateTime(KoDateTime* value);  // null throws NullPointer
    static KoDataDatetime* CreateDateTime(KoInt64 milliseconds);
    static KoDataTimestamp* CreateTimestamp(KoInt64 timestamp);
    static KoDataDouble* CreateDouble(double value);
    static KoDataFloat* CreateFloat(float value);
    static KoDataInt64* CreateInt64(KoInt64 value);
    static KoDataInt32* CreateInt32(KoInt32 value);
    static KoDataInt16* CreateInt16(KoInt16 value);
    static KoDataInt8* CreateInt8(KoInt8 value);
    static KoDataBool* CreateBool(bool value);
    static KoDataByte* CreateByte(KoUInt8 value);

    // Any buffer, typed value or KoCollection: sized to 0, cleared and given to the pool
    // of its type id. Another class (a plain KoStack, say) throws UnknownType and is left
    // as it was.
    static void Recycle(KoData** data);
    // Cleared and given to their own pool.
    static void Recycle(KoDataDatetime** value);
    static void Recycle(KoDataTimestamp** value);
    static void Recycle(KoDataDouble** value);
    static void Recycle(KoDataFloat** value);
    static void Recycle(KoDataInt64** value);
    static void Recycle(KoDataInt32** value);
    static void Recycle(KoDataInt16** value);
    static void Recycle(KoDataInt8** value);
    static void Recycle(KoDataBool** value);
    static void Recycle(KoDataByte** value);
    // Emptied; the members of a data collection are not given back (it does not own them).
    static void Recycle(KoDataCollection** collection);
    static void Recycle(KoCollection** collection);
    // A status object from GetStatus, given back to the JSON factory.
    static void Recycle(KoJsonObject** status);

    // Trims the thirteen pools in their fixed order.
    static void Collect(bool smart);
    static KoInt64 GetMemorySize();
    // A new object with each pool's idle count, named "Data", "DataDatetime", ...,
    // "DataCollection", "Collection" in the pools' order.
    static KoJsonObject* GetStatus();
};
