// Linked against libkorva.so: the library's exceptions cross the shared-object boundary.
#include <gtest/gtest.h>

#include "korva/core/ko_data.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"

TEST(KorvaSharedTest, ExceptionsThrownInsideAreCaughtOutside) {
    try {
        KoData d(static_cast<KoInt64>(-5));
        FAIL();
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoExceptionCode::ArgumentOutOfRange);
        KoExceptionFactory::Recycle(&e);
    }
    KoString missing(u"/no/such/dir");
    try {
        KoEnvironment::SetCurrentWorkingDirectory(&missing);
        FAIL();
    } catch (KoIOException* e) {  // the kind's own pointer type reaches the caller
        EXPECT_EQ(e->GetCode(), KoIOExceptionCode::OperationFailed);
        KoExceptionFactory::Recycle(&e);
    }
}
