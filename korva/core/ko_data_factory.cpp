/*
 * Creates and takes back buffers, typed values and collections through one pool slot per class. A
 * constant table holds a row for each pool, and making, trimming, measuring, reporting and
 * dropping the pools are loops over it. Creation takes an object straight from its class's slot.
 * Giving back has two routes: a pointer to the exact class selects the slot at compile time, while
 * a KoData pointer is matched at run time by the type id the object reports. Both check the lock
 * before they change the object.
 */
#include "korva/core/ko_data_factory.h"

#include <atomic>
#include <iterator>
#include <type_traits>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory_internal.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_data_value.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_pool_slot.h"
#include "korva/core/ko_pooled_internal.h"
#include "korva/korva.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"

namespace {

// One slot per class T, shared by the whole file. With constinit the build fails unless the slot
// is constant-initialised, so its start state does not depend on the order in which static
// constructors run.
template <class T>
constinit KoPoolSlot<T> slot;

// One row per pool, in the order in which they are made, collected, summed and reported.
struct PoolRow {
    const KoWChar* key;
    void (*make)();
    void (*drop)();
    KoObjectCache* (*pool)();
    // The type id is defined in another file, so no constant here; its address is, and a
    // give-back reads the id through it without a call.
    const KoInt64* type;
    void (*giveData)(KoData** d);  // null for the class that is no KoData
};

// A KoData** does not convert to T**, so a local of the exact class carries the pointer into Give
// and its result is copied back to the caller. The static_cast holds only because RowOf has
// matched the object's type id to T.
template <class T>
void GiveData(KoData** d) {
    T* object = static_cast<T*>(*d);
    slot<T>.Give(&object);
    *d = object;
}

template <class T>
constexpr PoolRow Row(const KoWChar* key) {
    // Lambdas without captures convert to plain function pointers, which lets the whole row be a
    // compile-time constant.
    PoolRow row{key,
                [] { slot<T>.Make(); },
                [] { slot<T>.Drop(); },
                [] { return slot<T>.Pool(); },
                &T::Type,
                nullptr};
    // GiveData is instantiated for KoData classes alone, because its static_cast from KoData*
    // would not compile for another class.
    if constexpr (std::is_base_of_v<KoData, T>) row.giveData = &GiveData<T>;
    return row;
}

// A row added here is picked up by the loops below without further change, but CreateData's switch
// and the typed Recycle overloads name their classes themselves and have to be extended by hand.
constexpr PoolRow rows[] = {
    Row<KoData>(u"Data"),
    Row<KoDataDatetime>(u"DataDatetime"),
    Row<KoDataTimestamp>(u"DataTimestamp"),
    Row<KoDataDouble>(u"DataDouble"),
    Row<KoDataFloat>(u"DataFloat"),
    Row<KoDataInt64>(u"DataInt64"),
    Row<KoDataInt32>(u"DataInt32"),
    Row<KoDataInt16>(u"DataInt16"),
    Row<KoDataInt8>(u"DataInt8"),
    Row<KoDataBool>(u"DataBool"),
    Row<KoDataByte>(u"DataByte"),
    Row<KoDataCollection>(u"DataCollection"),
    Row<KoCollection>(u"Collection"),
};

// The match is on the exact id, so a class derived from a listed one but reporting its own id gets
// null.
const PoolRow* RowOf(KoInt64 type) {
    for (const PoolRow& row : rows)
        if (row.giveData && *row.type == type) return &row;
    return nullptr;
}

std::atomic<bool> made{false};

KoException* Error(KoInt64 code) { return KoExceptionFactory::CreateException(code); }

// A locked object is refused before it is cleared, so that its holder's content survives.
void RefuseLocked(KoObject* o) {
    if (!o->IsDisposable()) throw Error(KoExceptionCode::ObjectIsLocked);
}

template <class T>
void GiveBack(T** o) {
    if (!o || !*o) return KorvaAssert(false);
    korva::Traced("KoDataFactory", "Recycle", [&] {
        RefuseLocked(*o);
        if constexpr (std::is_base_of_v<KoData, T>) korva::GiveBackGrown(*o);
        (*o)->Clear();
        slot<T>.Give(o);
    });
}

// A new typed value set with fill; one that cannot be set goes back before the failure
// passes on.
template <class T, class F>
T* MakeValue(const char* method, F&& fill) {
    // Taken before the try: if Take itself throws, there is no object to give back.
    T* value = slot<T>.Take();
    try {
        fill(value);
    } catch (KoException* e) {
        slot<T>.Give(&value);
        korva::Frame(e, "KoDataFactory", method);
        // Rethrows the same exception object, now with the frame added, so it must not be recycled
        // here.
        throw;
    }
    return value;
}

}  // namespace

KoData* KoDataFactory::CreateData() { return slot<KoData>.Take(); }

KoData* KoDataFactory::CreateData(KoInt64 dataType, KoData* source) {
    KoData* d = nullptr;
    if (KoDataType::IsDataType(dataType)) {
        switch (dataType) {
            case KoDataType::BOOL:
                d = slot<KoDataBool>.Take();
                break;
            case KoDataType::INT8:
                d = slot<KoDataInt8>.Take();
                break;
            case KoDataType::BYTE:
                d = slot<KoDataByte>.Take();
                break;
            case KoDataType::INT16:
                d = slot<KoDataInt16>.Take();
                break;
            case KoDataType::INT32:
                d = slot<KoDataInt32>.Take();
                break;
            case KoDataType::FLOAT:
                d = slot<KoDataFloat>.Take();
                break;
            case KoDataType::INT64:
                d = slot<KoDataInt64>.Take();
                break;
            case KoDataType::DOUBLE:
                d = slot<KoDataDouble>.Take();
                break;
            case KoDataType::TIMESTAMP:
                d = slot<KoDataTimestamp>.Take();
                break;
            case KoDataType::DATETIME:
                d = slot<KoDataDatetime>.Take();
                break;
            default:
                break;
        }
    }
    // Reached with null for an id that IsDataType refuses as well as for one the switch does not
    // list; both become a plain buffer.
    if (!d) d = slot<KoData>.Take();
    // The outcome of Set is not examined here. A caller that must know whether all bytes arrived
    // compares the sizes, as NewCell in the data table does.
    d->Set(source);
    return d;
}

KoDataCollection* KoDataFactory::CreateDataCollection() { return slot<KoDataCollection>.Take(); }
KoCollection* KoDataFactory::CreateCollection() { return slot<KoCollection>.Take(); }

KoDataDatetime* KoDataFactory::CreateDateTime(KoDateTime* value) {
    return MakeValue<KoDataDatetime>("CreateDateTime",
                                     [&](KoDataDatetime* d) { d->SetValue(value); });
}
KoDataDatetime* KoDataFactory::CreateDateTime(KoInt64 milliseconds) {
    return MakeValue<KoDataDatetime>("CreateDateTime",
                                     [&](KoDataDatetime* d) { d->SetValue(milliseconds); });
}

// #Method turns the method's name into the text of the trace frame: the CreateBool line defines
// CreateBool(bool) and passes "CreateBool". Capturing value by reference is sound because the
// lambda runs before the method returns.
#define KORVA_CREATE_VALUE(Method, Class, T)                                     \
    Class* KoDataFactory::Method(T value) {                                      \
        return MakeValue<Class>(#Method, [&](Class* d) { d->SetValue(value); }); \
    }
KORVA_CREATE_VALUE(CreateTimestamp, KoDataTimestamp, KoInt64)
KORVA_CREATE_VALUE(CreateDouble, KoDataDouble, double)
KORVA_CREATE_VALUE(CreateFloat, KoDataFloat, float)
KORVA_CREATE_VALUE(CreateInt64, KoDataInt64, KoInt64)
KORVA_CREATE_VALUE(CreateInt32, KoDataInt32, KoInt32)
KORVA_CREATE_VALUE(CreateInt16, KoDataInt16, KoInt16)
KORVA_CREATE_VALUE(CreateInt8, KoDataInt8, KoInt8)
KORVA_CREATE_VALUE(CreateBool, KoDataBool, bool)
KORVA_CREATE_VALUE(CreateByte, KoDataByte, KoUInt8)
#undef KORVA_CREATE_VALUE

void KoDataFactory::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    korva::Traced("KoDataFactory", "Recycle", [&] {
        KoData* d = *data;
        const PoolRow* row = RowOf(d->GetType());
        // Both refusals come before NewSize, so a refused object keeps its size and content.
        if (!row) throw Error(KoExceptionCode::UnknownType);
        RefuseLocked(d);
        d->NewSize(0);
        korva::GiveBackGrown(d);
        d->Clear();
        // Picks the pool by the object's own class, not the pointer's: a KoDataInt32 passed as
        // KoData* goes to the KoDataInt32 slot.
        row->giveData(data);
    });
}

// C++ does not convert a KoDataDatetime** to KoData**, so each class needs an overload of its own
// to be accepted without a cast.
void KoDataFactory::Recycle(KoDataDatetime** value) { GiveBack(value); }
void KoDataFactory::Recycle(KoDataTimestamp** value) { GiveBack(value); }
void KoDataFactory::Recycle(KoDataDouble** value) { GiveBack(value); }
void KoDataFactory::Recycle(KoDataFloat** value) { GiveBack(value); }
void KoDataFactory::Recycle(KoDataInt64** value) { GiveBack(value); }
void KoDataFactory::Recycle(KoDataInt32** value) { GiveBack(value); }
void KoDataFactory::Recycle(KoDataInt16** value) { GiveBack(value); }
void KoDataFactory::Recycle(KoDataInt8** value) { GiveBack(value); }
void KoDataFactory::Recycle(KoDataBool** value) { GiveBack(value); }
void KoDataFactory::Recycle(KoDataByte** value) { GiveBack(value); }
void KoDataFactory::Recycle(KoDataCollection** collection) { GiveBack(collection); }
void KoDataFactory::Recycle(KoCollection** collection) { GiveBack(collection); }

void KoDataFactory::Collect(bool smart) {
    korva::Traced(
        "KoDataFactory", "Collect",
        [&] {
            for (const PoolRow& r : rows)
                if (KoObjectCache* pool = r.pool()) pool->Collect(smart);
        },
        korva::Arg("KoBool", smart));
}

KoInt64 KoDataFactory::GetMemorySize() {
    KoInt64 sum = 0;
    // A slot may have no pool; it then adds nothing to the sum.
    for (const PoolRow& r : rows)
        if (KoObjectCache* pool = r.pool()) sum += pool->GetMemorySize();
    return sum;
}

void KoDataFactory::Recycle(KoJsonObject** status) { KoJsonFactory::Recycle(status); }

KoJsonObject* KoDataFactory::GetStatus() {
    return korva::Traced("KoDataFactory", "GetStatus", [] {
        KoJsonObject* status = KoJsonFactory::CreateObject();
        try {
            for (const PoolRow& r : rows) {
                KoObjectCache* pool = r.pool();
                // A slot without a pool is reported as 0, so its key is present all the same.
                status->SetAttr(r.key, pool ? pool->Count() : 0);
            }
        } catch (KoException*) {
            // The half-filled object still belongs to this method and is given back before the
            // failure passes on.
            KoJsonFactory::Recycle(&status);
            throw;
        }
        return status;
    });
}

void KoDataFactoryInit() {
    if (made.load()) return;
    for (const PoolRow& r : rows) r.make();
    // Set last: if making a pool throws, the flag stays false.
    made.store(true);
}

void KoDataFactoryDispose() {
    if (!made.load()) return;
    for (const PoolRow& r : rows) r.drop();
    made.store(false);
}
