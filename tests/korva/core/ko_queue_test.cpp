/*
 * Checks a queue of fixed capacity that gives integers back in the order they came. A full queue
 * refuses EnQueue and an empty one refuses DeQueue, both by returning false, while a capacity
 * below one makes the constructor throw.
 */
#include "korva/core/ko_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "korva/core/ko_exception.h"

namespace {
// The code of the exception thrown, if one was.
template <class F>
std::optional<KoInt64> Thrown(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return std::nullopt;
}
}  // namespace

TEST(KoQueueTest, CapacityOneHoldsOneValue) {
    KoQueue q(1);
    EXPECT_EQ(q.GetType(), 0x8120000);
    EXPECT_EQ(q.GetMemorySize(), 8);
    EXPECT_TRUE(q.EnQueue(42));
    EXPECT_TRUE(q.IsQueueFull());
    EXPECT_FALSE(q.EnQueue(43));
    KoUInt64 v = 0;
    EXPECT_TRUE(q.DeQueue(&v));
    EXPECT_EQ(v, 42u);
    v = 7;
    EXPECT_FALSE(q.DeQueue(&v));
    EXPECT_EQ(v, 7u);  // the target is untouched
    EXPECT_EQ(q.Count(), 0);
}

TEST(KoQueueTest, ValuesLeaveInOrderAcrossTheWrap) {
    KoQueue q(3);
    // Fills all three slots, so the DeQueue that follows frees the first slot for the value 4.
    for (KoUInt64 v : {1, 2, 3}) EXPECT_TRUE(q.EnQueue(v));
    KoUInt64 v;
    EXPECT_TRUE(q.DeQueue(&v));
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(q.EnQueue(4));  // written into slot 0
    EXPECT_EQ(q.Count(), 3);
    std::vector<KoUInt64> out;
    while (q.DeQueue(&v)) out.push_back(v);
    EXPECT_EQ(out, (std::vector<KoUInt64>{2, 3, 4}));
    // Ten rounds on three slots carry the read and write positions past the end several times.
    for (int round = 0; round < 10; round++) {
        EXPECT_TRUE(q.EnQueue(round));
        EXPECT_TRUE(q.DeQueue(&v));
        EXPECT_EQ(v, static_cast<KoUInt64>(round));
    }
    EXPECT_EQ(q.Count(), 0);
}

TEST(KoQueueTest, ACapacityBelowOneIsRefused) {
    // The expected code is itself 0, so the helper returns an optional: an empty result means
    // nothing was thrown and fails the comparison.
    for (KoInt32 capacity : {0, -5}) EXPECT_EQ(Thrown([&] { KoQueue q(capacity); }), 0) << capacity;
}
