#pragma once
// The exception factory's pools, one per kind. Each derives from the kind it makes so that
// it may call the kind's protected makers. Exceptions never come back to these pools
// (KoExceptionFactory::Recycle destroys them) and every create makes a new one: the pools
// count what they made and hold nothing idle unless given something back by hand.

#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_cache.h"
#include "korva/db/ko_database_exception.h"
#include "korva/net/ko_http_exception.h"
#include "korva/net/ko_json_exception.h"
#include "korva/net/ko_socket_exception.h"
#include "korva/services/ko_task.h"

template <class E>
class KORVA_API KoExceptionKindCache : public KoObjectCache, protected E {
public:
    // A new exception of the kind; null when none could be made.
    E* Take() { return static_cast<E*>(Out()); }
    // Without a pool: before the library starts or after it stops.
    static E* MakeDirect() { return E::NewObject(); }

    KoInt64 GetType() const override { return KoObjectCache::Type; }
    KoInt64 GetMemorySize() override { return KoObjectCache::GetMemorySize(); }

protected:
    KoExceptionKindCache() : KoObjectCache(-1, -1) {}
    // The base's destructor reaches only the base's DeleteObject.
    ~KoExceptionKindCache() override { Collect(false); }

    KoObject* NewObject() override { return E::NewObject(); }
    void DeleteObject(KoObject* o) override {
        if (o) E::DeleteObject(static_cast<E*>(o));
    }
};

class KORVA_API KoExceptionCache : public KoExceptionKindCache<KoException> {
public:
    KoExceptionCache();
    ~KoExceptionCache() override;
};

class KORVA_API KoIOExceptionCache : public KoExceptionKindCache<KoIOException> {
public:
    KoIOExceptionCache();
    ~KoIOExceptionCache() override;
};

class KORVA_API KoTaskExceptionCache : public KoExceptionKindCache<KoTaskException> {
public:
    KoTaskExceptionCache();
    ~KoTaskExceptionCache() override;
};

class KORVA_API KoDatabaseExceptionCache : public KoExceptionKindCache<KoDatabaseException> {
public:
    KoDatabaseExceptionCache();
    ~KoDatabaseExceptionCache() override;
};

class KORVA_API KoSocketExceptionCache : public KoExceptionKindCache<KoSocketException> {
public:
    KoSocketExceptionCache();
    ~KoSocketExceptionCache() override;
};

class KORVA_API KoHttpExceptionCache : public KoExceptionKindCache<KoHttpException> {
public:
    KoHttpExceptionCache();
    ~KoHttpExceptionCache() override;
};

class KORVA_API KoJsonExceptionCache : public KoExceptionKindCache<KoJsonException> {
public:
    KoJsonExceptionCache();
    ~KoJsonExceptionCache() override;
};
