/*
 * Checks the point list and the rectangle list on small literal examples. Values and Rects turn a
 * list into a plain vector, so contents and order are compared together. The two lists treat a bad
 * index differently: the point list throws, while the rectangle list answers 0 or false. The
 * rectangle list also has two modes, chosen by its plain flag, which has to be cleared before
 * adding if rectangles are to merge.
 */
#include "korva/graphics/ko_point_collection.h"

#include <gtest/gtest.h>

#include <vector>

#include "korva/graphics/ko_rectangle_collection.h"
#include "tests/korva/graphics/graphics_test_support.h"

using graphics_test::ThrownCode;

namespace {

std::vector<KoUInt64> Values(KoPointCollection* c) {
    std::vector<KoUInt64> v;
    for (KoInt64 i = 0; i < c->Count(); i++) v.push_back(c->GetElementUInt64(i));
    return v;
}

std::vector<std::vector<KoInt32>> Rects(KoRectangleCollection& c) {
    std::vector<std::vector<KoInt32>> v;
    for (KoInt64 i = 0; i < c.GetLength(); i++)
        v.push_back(
            {c.GetElementX(i), c.GetElementY(i), c.GetElementWidth(i), c.GetElementHeight(i)});
    return v;
}

TEST(KoPointCollectionTest, AccessOutsideThrows) {
    KoPointCollection list;
    list.Add(1, 2);
    list.Add(-3, 4);
    EXPECT_EQ(list.GetElementX(1), -3);
    EXPECT_EQ(list.GetType(), 0x81ffff0);
    // The first index past the end is refused just like a negative one, for reading and for
    // writing.
    EXPECT_EQ(ThrownCode([&] { list.GetElementX(2); }), KoExceptionCode::MemoryInaccessible);
    EXPECT_EQ(ThrownCode([&] { list.GetElementY(-1); }), KoExceptionCode::MemoryInaccessible);
    EXPECT_EQ(ThrownCode([&] { list.SetElement(2, 0, 0); }), KoExceptionCode::MemoryInaccessible);
}

TEST(KoPointCollectionTest, SetOperationsKeepRepetitions) {
    KoPointCollection a, b;
    a.Add(1, 1);
    a.Add(1, 1);
    a.Add(2, 2);
    b.Add(1, 1);
    // Elements of a that occur in b are kept as often as a holds them, so both copies of (1, 1)
    // stay although b has one. Union simply joins the lists, 3 + 1 = 4, and removal by value takes
    // out both copies.
    KoPointCollection* both = KoPointCollection::Intersection(&a, &b);
    EXPECT_EQ(Values(both), (std::vector<KoUInt64>{korva::Pack(1, 1), korva::Pack(1, 1)}));
    KoPointCollection::Recycle(&both);
    EXPECT_EQ(both, nullptr);

    KoPointCollection* all = KoPointCollection::Union(&a, &b);
    EXPECT_EQ(all->Count(), 4);
    KoPointCollection::Recycle(&all);

    EXPECT_EQ(a.RemoveElementByValue(&b), 2);
    EXPECT_EQ(Values(&a), (std::vector<KoUInt64>{korva::Pack(2, 2)}));
}

TEST(KoPointCollectionTest, NearestPoints) {
    KoPointCollection list;
    EXPECT_EQ(list.MinDistance(korva::Pack(0, 0)), 0u);
    list.Add(5, 0);
    list.Add(0, 5);  // as near as the first: the later one wins
    list.Add(9, 9);
    EXPECT_EQ(list.MinDistance(korva::Pack(0, 0)), korva::Pack(0, 5));

    KoPointCollection a, b;
    a.Add(0, 0);
    a.Add(10, 10);
    b.Add(12, 12);
    b.Add(30, 30);
    // The pair holds the point of a first, then that of b. (10, 10) and (12, 12) are 2 apart on
    // each axis, nearer than any other pairing.
    KoPointCollection* pair = KoPointCollection::MinDistance(&a, &b);
    EXPECT_EQ(Values(pair), (std::vector<KoUInt64>{korva::Pack(10, 10), korva::Pack(12, 12)}));
    KoPointCollection::Recycle(&pair);
    KoPointCollection empty, result;
    KoPointCollection::MinDistance(&result, &a, &empty);
    EXPECT_EQ(result.Count(), 0);
}

TEST(KoRectangleCollectionTest, MergeRule) {
    KoRectangleCollection list;
    list.plain = false;
    EXPECT_TRUE(list.Add(0, 0, 10, 10));
    EXPECT_TRUE(list.Add(10, 0, 5, 5));  // touches: merged
    EXPECT_EQ(Rects(list), (std::vector<std::vector<KoInt32>>{{0, 0, 15, 10}}));
    list.Add(30, 30, 2, 2);
    // The new rectangle spans 9 to 31 on both axes and meets both entries. Joined with the last,
    // which ends at 32, it becomes 23 wide and high. The result still overlaps the first entry, so
    // a merging list may hold overlapping rectangles.
    list.Add(9, 9, 22, 22);  // the last rectangle absorbs it, the first is not tried again
    EXPECT_EQ(Rects(list), (std::vector<std::vector<KoInt32>>{{0, 0, 15, 10}, {9, 9, 23, 23}}));
    EXPECT_FALSE(list.Add(0, 0, -1, 3));
    // A zero size is accepted and stored as an entry of its own, whereas a negative one is
    // refused.
    EXPECT_TRUE(list.Add(100, 100, 0, 0));
    EXPECT_EQ(list.GetLength(), 3);
    EXPECT_EQ(list.GetElementX(3), 0);
    EXPECT_FALSE(list.SetElement(3, 0, 0, 1, 1));

    KoRectangleCollection copy(&list);
    EXPECT_EQ(Rects(copy), Rects(list));
    EXPECT_FALSE(copy.plain);
    EXPECT_TRUE(copy.Intersects(120, 120, 5, 5) == false);
    // Column 14 is the last one inside the first rectangle, which covers columns 0 to 14.
    EXPECT_TRUE(copy.Intersects(14, 0, 1, 1));
}

TEST(KoRectangleCollectionTest, PlainListKeepsEverything) {
    KoRectangleCollection list;
    list.Add(0, 0, 10, 10);
    list.Add(0, 0, 10, 10);
    EXPECT_EQ(list.GetLength(), 2);
    KoRectangleCollection merged;
    merged.plain = false;
    // Adding a list applies the receiver's mode: the two equal rectangles merge into one here,
    // while the plain list below appends even a repetition.
    EXPECT_TRUE(merged.Add(&list));
    EXPECT_EQ(merged.GetLength(), 1);
    EXPECT_TRUE(list.Add(&merged));
    EXPECT_EQ(list.GetLength(), 3);
    list.Clear();
    EXPECT_EQ(list.GetLength(), 0);
    EXPECT_EQ(list.Count(), 0);
}

}  // namespace
