/*
 * Exercises the exception pools directly and then through the factory that draws on them. A shared
 * template takes an exception from a fresh pool, gives it back by hand, trims the pool and finally
 * recycles one through the factory. The last test creates and recycles exceptions between
 * KorvaDispose and KorvaInit, when the library is stopped.
 */
#include "korva/core/ko_exception_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "korva/core/ko_string.h"
#include "korva/korva.h"

namespace {
// Runs once per pool class; the expected type id is passed in because a kind may report its base's
// id.
template <class Pool>
void MakesItsKind(KoInt64 expectedType) {
    Pool pool;
    auto* e = pool.Take();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetType(), expectedType);
    EXPECT_EQ(e->GetCode(), 0);
    // An exception that has been taken out is not counted by the pool.
    EXPECT_EQ(pool.Count(), 0);

    // Exceptions never come back by themselves; one given back by hand is destroyed by the
    // kind's own maker when trimmed.
    KoObject* o = e;
    // In() wants the address of a KoObject pointer, and a pointer to a derived pointer does not
    // convert to that, hence the separate variable.
    pool.In(&o);
    EXPECT_EQ(pool.Count(), 1);
    pool.Collect(false);
    EXPECT_EQ(pool.Count(), 0);

    e = pool.Take();
    KoExceptionFactory::Recycle(&e);
    EXPECT_EQ(e, nullptr);
    // Recycling through the factory did not stock this pool.
    EXPECT_EQ(pool.Count(), 0);
}
}  // namespace

TEST(KoExceptionCacheTest, EachPoolMakesItsKind) {
    MakesItsKind<KoExceptionCache>(KoException::Type);
    MakesItsKind<KoIOExceptionCache>(KoIOException::Type);
    MakesItsKind<KoTaskExceptionCache>(KoTaskException::Type);
    MakesItsKind<KoDatabaseExceptionCache>(KoException::Type);  // reports the base's id
    MakesItsKind<KoJsonExceptionCache>(KoJsonException::Type);
}

TEST(KoExceptionCacheTest, TheFactoryCreatesThroughThePools) {
    KoException* a = KoExceptionFactory::CreateException(KoExceptionCode::ObjectIsLocked);
    KoIOException* b = KoExceptionFactory::CreateIOException(KoIOExceptionCode::ReadFailed);
    EXPECT_EQ(a->GetCode(), KoExceptionCode::ObjectIsLocked);
    EXPECT_EQ(std::u16string(a->GetMsg()->GetPointer()), u" ObjectIsLocked");
    // A code without an entry in the table of its kind gets this fallback text.
    EXPECT_EQ(std::u16string(b->GetMsg()->GetPointer()), u" unknown error");
    KoExceptionFactory::Recycle(&a);
    KoExceptionFactory::Recycle(&b);
    KoExceptionFactory::Collect(true);
    KoExceptionFactory::Collect(false);

    KoException* c = KoExceptionFactory::CreateException(u"x", KoExceptionCode::OperationTimeOut);
    EXPECT_EQ(std::u16string(c->GetMsg()->GetPointer()), u"x The operation has time out.");
    KoExceptionFactory::Recycle(&c);
}

TEST(KoExceptionCacheTest, ExceptionsWorkAcrossStopAndStart) {
    ASSERT_TRUE(KorvaDispose());
    KoException* loose = KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    EXPECT_EQ(loose->GetCode(), KoExceptionCode::NullPointer);
    KoExceptionFactory::Recycle(&loose);
    EXPECT_EQ(loose, nullptr);
    // The library must run again before the next test, whatever order the tests are run in.
    ASSERT_TRUE(KorvaInit());

    KoTaskException* task = KoExceptionFactory::CreateTaskException(256);
    EXPECT_EQ(task->GetType(), KoTaskException::Type);
    KoExceptionFactory::Recycle(&task);
    EXPECT_EQ(task, nullptr);
}
