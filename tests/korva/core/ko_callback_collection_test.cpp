/*
 * Checks that the collection returns raw function addresses in the order they were added, repeated
 * and null ones included, and refuses an index outside the list.
 */
#include "korva/core/ko_callback_collection.h"

#include <gtest/gtest.h>

#include "korva/core/ko_exception.h"

namespace {
template <class F>
KoInt64 ThrownCode(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        // The exception is thrown as a pointer, so the catcher gives it back after reading the
        // code.
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

int Handler(int x) { return x + 1; }
}  // namespace

TEST(KoCallbackCollectionTest, KeepsFunctionsInOrder) {
    KoCallbackCollection list;
    EXPECT_EQ(list.GetType(), 0x81f2000);
    void* f = reinterpret_cast<void*>(&Handler);
    list.Add(f);
    list.Add(f);
    list.Add(nullptr);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.GetElement(1), f);
    EXPECT_EQ(reinterpret_cast<int (*)(int)>(list.GetElement(0))(1), 2);
    EXPECT_EQ(list.GetElement(2), nullptr);
    for (KoInt64 i : {-1, 3}) EXPECT_EQ(ThrownCode([&] { list.GetElement(i); }), 1024) << i;
}
