/*
 * Checks that the base sinks take text, a null string and an exception without effect, and that a
 * derived sink gets just the overload it overrides, even when called through its base.
 */
#include "korva/services/ko_report.h"

#include <gtest/gtest.h>

#include "korva/core/ko_exception.h"

namespace {
// A sink that only wants exceptions.
struct Counting : KoErrorReport {
    int seen = 0;
    KoInt64 lastCode = 0;
    void Report(KoException* e) override {
        seen++;
        lastCode = e->GetCode();
    }
};
}  // namespace

TEST(KoReportTest, TypeIds) {
    KoReport r;
    KoErrorReport er;
    EXPECT_EQ(r.GetType(), 0x81ffffa);
    EXPECT_EQ(KoReport::Type, 0x81ffffa);
    EXPECT_EQ(er.GetType(), 0x81ffffb);
    EXPECT_EQ(KoErrorReport::Type, 0x81ffffb);
}

TEST(KoReportTest, BaseSinksSwallowEverythingAndDerivedSinksGetTheirOverload) {
    KoException* e = KoExceptionFactory::CreateException(KoExceptionCode::OperationFailed);
    KoErrorReport plain;
    plain.Report(u"text");
    plain.Report("text");
    plain.Report(static_cast<KoString*>(nullptr));
    plain.Report(e);

    Counting sink;
    // Declaring one Report in Counting hides the inherited overloads by name, so the text call
    // below compiles only through the base reference.
    KoErrorReport& asBase = sink;
    asBase.Report(e);
    asBase.Report(u"ignored");
    EXPECT_EQ(sink.seen, 1);
    EXPECT_EQ(sink.lastCode, KoExceptionCode::OperationFailed);
    // The sink only borrows: the exception is still the caller's to give back.
    KoExceptionFactory::Recycle(&e);
    EXPECT_EQ(e, nullptr);
}
