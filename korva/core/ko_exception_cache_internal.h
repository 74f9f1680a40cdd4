#pragma once
// The exception factory's pools as the library uses them.

#include "korva/core/ko_exception_cache.h"

namespace korva {

// The factory's pools: made by KoExceptionFactoryInit (no effect when made), trimmed fully
// and deleted by KoExceptionFactoryDispose (no effect when not made).
void ExceptionCachesInit();
void ExceptionCachesDispose();
// Trims the pools in their fixed order: KoException, IO, task, database, socket, HTTP,
// JSON.
void ExceptionCachesCollect(bool smart);

// A new exception of the kind from its pool, or made directly while there are no pools.
// Null when none could be made.
template <class E>
E* PooledException();
template <>
KoException* PooledException<KoException>();
template <>
KoIOException* PooledException<KoIOException>();
template <>
KoTaskException* PooledException<KoTaskException>();
template <>
KoDatabaseException* PooledException<KoDatabaseException>();
template <>
KoSocketException* PooledException<KoSocketException>();
template <>
KoHttpException* PooledException<KoHttpException>();
template <>
KoJsonException* PooledException<KoJsonException>();

}  // namespace korva
