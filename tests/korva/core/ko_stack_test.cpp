#include "korva/core/ko_stack.h"

#include <gtest/gtest.h>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_exception.h"

namespace {
template <class F>
KoInt64 ThrownCode(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}
}  // namespace

TEST(KoStackTest, PopsInReverseOrderAndRefusesTheEmptyStack) {
    KoStack s;
    EXPECT_EQ(s.GetType(), 0x8111000);
    EXPECT_EQ(s.GetSize(), 8);
    EXPECT_EQ(s.GetOffset(), 64);
    for (KoUInt64 v : {1, 2, 3}) EXPECT_TRUE(s.Push(v));
    EXPECT_EQ(s.Count(), 3);
    EXPECT_EQ(s.GetSize(), 32);
    for (KoUInt64 v : {3, 2, 1}) EXPECT_EQ(s.Pop(), v);
    EXPECT_EQ(ThrownCode([&] { s.Pop(); }), 1024);
    EXPECT_EQ(s.GetSize(), 32);  // the payload never shrinks
    EXPECT_TRUE(s.Check());
}

TEST(KoStackTest, GrowsAcrossBlockSteps) {
    KoStack s;
    for (KoUInt64 i = 0; i < 1000; i++) s.Push(i * 7);
    EXPECT_EQ(s.Count(), 1000);
    EXPECT_TRUE(s.Check());
    for (KoUInt64 i = 1000; i-- > 0;) ASSERT_EQ(s.Pop(), i * 7);
}

TEST(KoStackTest, SetCopiesTheWholeValueArea) {
    KoStack a, b;
    a.Push(5);
    a.Push(6);
    b.Set(&a);
    EXPECT_EQ(b.Count(), 2);
    EXPECT_EQ(b.Pop(), 6u);
    b.Set(&b);
    b.Set(nullptr);
    EXPECT_EQ(b.Count(), 1);
    EXPECT_EQ(a.Count(), 2);
}

// A recycled collection has its size set to 0 before Clear: Clear must give the count word
// back instead of writing it over the guard behind the empty payload.
TEST(KoStackTest, ClearAfterTheBufferWasEmptiedKeepsTheBlockIntact) {
    KoStack s;
    KoCollection c;
    for (KoStack* x : {&s, static_cast<KoStack*>(&c)}) {
        x->Push(1);
        x->NewSize(0);
        x->Clear();
        EXPECT_TRUE(x->Check());
        EXPECT_EQ(x->Count(), 0);
        x->Push(9);
        EXPECT_EQ(x->Pop(), 9u);
        EXPECT_TRUE(x->Check());
    }
    KoCollection* pooled = KoDataFactory::CreateCollection();
    pooled->Push(4);
    pooled->NewSize(0);
    pooled->Clear();
    EXPECT_TRUE(pooled->Check());
    KoDataFactory::Recycle(&pooled);
    EXPECT_EQ(pooled, nullptr);
}

// A count word that the buffer no longer holds, or that claims more values than it holds,
// is refused instead of read past the payload.
TEST(KoStackTest, AMalformedCountIsRefused) {
    struct {
        KoInt64 size;
        KoInt64 count;
    } cases[] = {{0, 0}, {4, 0}, {8, -1}, {8, 1}, {24, 3}};
    for (const auto& c : cases) {
        KoCollection s;
        s.NewSize(c.size < 8 ? 8 : c.size);
        s.SetValueInt64(0, c.count);
        s.NewSize(c.size);
        EXPECT_EQ(ThrownCode([&] { s.Count(); }), 1024) << c.size << " " << c.count;
        EXPECT_EQ(ThrownCode([&] { s.Push(1); }), 1024);
        EXPECT_EQ(ThrownCode([&] { s.Pop(); }), 1024);
        EXPECT_EQ(ThrownCode([&] { s.GetElement(0); }), 1024);
        KoCollection other;
        EXPECT_EQ(ThrownCode([&] { other.Set(&s); }), 1024);
        EXPECT_EQ(ThrownCode([&] { other.Append(&s); }), 1024);
        EXPECT_EQ(other.Count(), 0);
        EXPECT_TRUE(s.Check());
    }
}
