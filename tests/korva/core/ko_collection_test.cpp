/*
 * Exercises a growable list of unsigned 64-bit values: indexed access, appending, searching with a
 * remembered position, removal, sorting, moving and resizing. Fill and Of carry signed numbers in
 * and out, so a test can state the whole content as one list. Refusals are compared by exception
 * code, mostly followed by a look at the content to show that the refused call changed nothing.
 */
#include "korva/core/ko_collection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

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
    // Zero means that nothing was thrown, which lets a table of cases state success and failure in
    // one column.
    return 0;
}

using Values = std::vector<KoInt64>;

// Negative numbers are stored as their unsigned pattern, so -1 goes in as 2^64 - 1 and Of turns it
// back.
void Fill(KoCollection& c, const Values& v) {
    for (KoInt64 x : v) c.Push(static_cast<KoUInt64>(x));
}
Values Of(KoCollection& c) {
    Values v;
    for (KoInt64 i = 0; i < c.Count(); i++) v.push_back(static_cast<KoInt64>(c.GetElement(i)));
    return v;
}
}  // namespace

TEST(KoCollectionTest, IndexedAccessChecksTheIndex) {
    KoCollection c;
    EXPECT_EQ(c.GetType(), 0x8111100);
    Fill(c, {10, 20, 30});
    EXPECT_TRUE(c.SetElement(1, 21));
    EXPECT_EQ(Of(c), (Values{10, 21, 30}));
    EXPECT_TRUE(c.RemoveElement(0));
    EXPECT_EQ(Of(c), (Values{21, 30}));
    // Two values are left after the removal, so -1 and 2 are the nearest indexes outside.
    for (KoInt64 i : {-1, 2}) {
        EXPECT_EQ(ThrownCode([&] { c.GetElement(i); }), 1024) << i;
        EXPECT_EQ(ThrownCode([&] { c.SetElement(i, 1); }), 1024) << i;
        EXPECT_EQ(ThrownCode([&] { c.RemoveElement(i); }), 1024) << i;
    }
    EXPECT_EQ(Of(c), (Values{21, 30}));
}

TEST(KoCollectionTest, WithoutDuplicatesPushAndAppendRefuseKnownValues) {
    KoCollection c;
    c.allowDuplicates = false;
    EXPECT_TRUE(c.Push(5));
    EXPECT_FALSE(c.Push(5));
    KoCollection more;
    Fill(more, {5, 6});
    // False means that at least one value was refused, not that nothing was added: 5 is known
    // already, yet 6 goes in.
    EXPECT_FALSE(c.Append(&more));
    EXPECT_EQ(Of(c), (Values{5, 6}));
    KoCollection copy(&c);
    EXPECT_FALSE(copy.allowDuplicates);
    EXPECT_TRUE(copy.Equals(&c));
}

TEST(KoCollectionTest, AppendTakesTheValueAreaForm) {
    KoCollection c;
    Fill(c, {1});
    // The first number is the count of values behind it, so this adds 7 and 8 and not the 2.
    KoUInt64 raw[] = {2, 7, 8};
    EXPECT_TRUE(c.Append(raw));
    EXPECT_TRUE(c.Append(static_cast<const KoUInt64*>(nullptr)));
    EXPECT_EQ(Of(c), (Values{1, 7, 8}));
    KoUInt64 negative[] = {static_cast<KoUInt64>(-1)};
    EXPECT_EQ(ThrownCode([&] { c.Append(negative); }), 1024);
    // A count no collection can hold is refused, the collection unchanged.
    KoUInt64 huge[] = {static_cast<KoUInt64>(INT64_MAX), 9};
    EXPECT_EQ(ThrownCode([&] { c.Append(huge); }), 4352);
    EXPECT_EQ(Of(c), (Values{1, 7, 8}));
    // Appended to itself, it appends a copy of what it held before.
    for (int i = 0; i < 6; i++) c.Append(&c);
    // Six appends to itself double the three values six times, 3 * 2^6 = 192. Index 190 is 1
    // modulo 3 and so holds the 7 of the repeated 1, 7, 8.
    EXPECT_EQ(c.Count(), 3 * 64);
    EXPECT_EQ(c.GetElement(190), 7u);
    EXPECT_TRUE(c.Check());
}

TEST(KoCollectionTest, FindNextGoesOnBehindTheLastHit) {
    KoCollection c;
    EXPECT_EQ(c.FindNextElement(7), -1);
    Fill(c, {7, 1, 7});
    EXPECT_EQ(c.FindNextElement(7), -1);  // nothing found yet
    EXPECT_EQ(c.FindElement(7), 0);
    EXPECT_EQ(c.FindNextElement(7), 2);
    EXPECT_EQ(c.FindNextElement(7), -1);
    EXPECT_EQ(c.FindElement(3), -1);
    EXPECT_EQ(c.RemoveByValue(7), 2);
    EXPECT_EQ(Of(c), (Values{1}));
    EXPECT_EQ(c.FindNextElement(1), -1);  // the cursor lies beyond the shrunk collection
}

// Removing a value moves each kept value once, however many go: the rest keep their order
// and the find cursor ends behind the last hit's place among them, as a search from the
// start after each removal leaves it.
TEST(KoCollectionTest, RemoveByValueTakesManyEqualValuesInOnePass) {
    // Shifting the tail once per removed value would cost about 200000^2 / 2 = 2 * 10^10 moves,
    // far beyond the time allowed below.
    constexpr KoInt64 Many = 200000;
    KoCollection c;
    c.NewLength(Many, 7);
    Fill(c, {1, 2, 7, 3});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.RemoveByValue(7), Many + 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(Of(c), (Values{1, 2, 3}));
    EXPECT_EQ(c.RemoveByValue(7), 0);
    Fill(c, {3});
    // The list is now 1, 2, 3, 3. The last 7 removed stood between 2 and 3, so its place is index
    // 2 and the search starts behind it, finding the new 3 at index 3.
    EXPECT_EQ(c.FindNextElement(3), 3);
}

TEST(KoCollectionTest, MaxAndMinCompareUnsigned) {
    KoCollection c;
    Fill(c, {-1, 5});
    // The stored pattern of -1 is the largest unsigned value, so it is the maximum here, while the
    // sorts put -1 below 5.
    EXPECT_EQ(c.GetMax(), -1);
    EXPECT_EQ(c.GetMin(), 5);
    KoCollection empty;
    EXPECT_EQ(ThrownCode([&] { empty.GetMax(); }), 6400);
    EXPECT_EQ(ThrownCode([&] { empty.GetMin(); }), 6400);
}

TEST(KoCollectionTest, SortsAsSignedNumbers) {
    struct {
        Values input;
        bool descending;
        Values expected;
    } cases[] = {
        {{-1, 5}, false, {-1, 5}},
        {{-1, 5}, true, {5, -1}},
        {{9, 3, 7, 3, -4, 0, 12, 1}, false, {-4, 0, 1, 3, 3, 7, 9, 12}},
        {{9, 3, 7, 3, -4, 0, 12, 1}, true, {12, 9, 7, 3, 3, 1, 0, -4}},
        {{}, false, {}},
    };
    for (const auto& t : cases) {
        KoCollection c;
        Fill(c, t.input);
        t.descending ? c.MaxToMin() : c.MinToMax();
        EXPECT_EQ(Of(c), t.expected);
    }
}

TEST(KoCollectionTest, CompanionSortKeepsParallelValuesAligned) {
    KoCollection keys, companion;
    Fill(keys, {3, 1, 2});
    // The companion is one value short. It is filled with a 0 that travels with key 2, hence 10,
    // 0, 30 once the keys are 1, 2, 3.
    Fill(companion, {30, 10});
    keys.MinToMax(&companion);
    EXPECT_EQ(Of(keys), (Values{1, 2, 3}));
    EXPECT_EQ(Of(companion), (Values{10, 0, 30}));
    keys.MaxToMin(&companion);
    EXPECT_EQ(Of(keys), (Values{3, 2, 1}));
    EXPECT_EQ(Of(companion), (Values{30, 0, 10}));
    // A null companion is refused; the collection itself as companion sorts it once.
    EXPECT_EQ(ThrownCode([&] { keys.MinToMax(nullptr); }), 1792);
    EXPECT_EQ(ThrownCode([&] { keys.MaxToMin(nullptr); }), 1792);
    EXPECT_EQ(Of(keys), (Values{3, 2, 1}));
    keys.MinToMax(&keys);
    EXPECT_EQ(Of(keys), (Values{1, 2, 3}));
}

TEST(KoCollectionTest, MoveElementShiftsTheValuesBetween) {
    struct {
        KoInt64 from, to;
        Values expected;
        KoInt64 code;
    } cases[] = {
        {0, 2, {2, 3, 1}, 0},   {2, 0, {3, 1, 2}, 0},    {1, 1, {1, 2, 3}, 0},
        {0, 3, {1, 2, 3}, 256}, {-1, 0, {1, 2, 3}, 256},
    };
    for (const auto& t : cases) {
        KoCollection c;
        Fill(c, {1, 2, 3});
        // A bad position is reported here with 256, not with the 1024 of the indexed accessors.
        EXPECT_EQ(ThrownCode([&] { c.MoveElement(t.from, t.to); }), t.code);
        EXPECT_EQ(Of(c), t.expected) << t.from << " " << t.to;
    }
}

TEST(KoCollectionTest, NewLengthCutsOrFills) {
    KoCollection c;
    Fill(c, {1, 2});
    c.NewLength(5, 9);
    EXPECT_EQ(Of(c), (Values{1, 2, 9, 9, 9}));
    c.NewLength(1);
    EXPECT_EQ(Of(c), (Values{1}));
    c.NewLength(3);
    EXPECT_EQ(Of(c), (Values{1, 0, 0}));
    EXPECT_EQ(ThrownCode([&] { c.NewLength(-1); }), 256);
    // 2^62 values of 8 bytes need 2^65 bytes, more than a 64-bit size can express, so the count is
    // refused before the content is touched.
    EXPECT_EQ(ThrownCode([&] { c.NewLength(static_cast<KoInt64>(1) << 62); }), 4352);
    EXPECT_EQ(Of(c), (Values{1, 0, 0}));
}

TEST(KoCollectionTest, EqualsComparesCountAndValues) {
    KoCollection a, b, c;
    Fill(a, {1, 2});
    // The second list reaches the same values by resizing and setting, to show that equality
    // depends on content and not on how it was built.
    b.NewLength(2);
    b.SetElement(0, 1);
    b.SetElement(1, 2);
    Fill(c, {2, 1});
    EXPECT_TRUE(a.Equals(&b));
    EXPECT_FALSE(a.Equals(&c));
    EXPECT_FALSE(a.Equals(nullptr));
    c.Pop();
    EXPECT_FALSE(a.Equals(&c));
}
