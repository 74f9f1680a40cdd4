// The list of readings, and the sensor's two operations on it: Keep and GetValuation.

#include "kivra/module/ko_value_collection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kivra/module/kivra_sensor.h"
#include "korva/core/ko_exception.h"
#include "tests/kivra/module/module_fixture.h"

using moduletest::CodeOf;

namespace {

KoValueCollection Of(std::initializer_list<double> values) {
    KoValueCollection list;
    for (double v : values) list.Push(v);
    return list;
}

std::vector<double> Values(KoValueCollection& list) {
    std::vector<double> out;
    for (KoInt64 i = 0; i < list.Count(); i++) out.push_back(list.GetElement(i));
    return out;
}

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(KoValueCollection, ListOperations) {
    KoValueCollection list = Of({1.5, -2, 3, -2});
    EXPECT_EQ(list.GetType(), 0x8111101);
    EXPECT_EQ(KoValueCollection::Type, 0x8111101);
    EXPECT_EQ(list.Count(), 4);
    // FindElement starts from the front and leaves a position that FindNextElement goes on from.
    // In {1.5, -2, 3, -2} the value -2 is found at 1, then at 3, then no more (-1).
    EXPECT_EQ(list.FindElement(-2), 1);
    EXPECT_EQ(list.FindNextElement(-2), 3);
    EXPECT_EQ(list.FindNextElement(-2), -1);
    EXPECT_EQ(list.FindElement(7), -1);
    list.SetElement(0, 9);
    // The element is taken out and the others close up: {9, -2, 3, -2} becomes {-2, 3, -2, 9}, not
    // a swap of the two ends.
    list.MoveElement(0, 3);
    EXPECT_EQ(Values(list), (std::vector<double>{-2, 3, -2, 9}));
    list.RemoveByValue(-2);
    EXPECT_EQ(Values(list), (std::vector<double>{3, 9}));
    EXPECT_EQ(list.Pop(), 9);
    // Only the new places get the fill value; the 3 already there stays. The shorter length below
    // cuts from the end.
    list.NewLength(3, 0.25);
    EXPECT_EQ(Values(list), (std::vector<double>{3, 0.25, 0.25}));
    list.NewLength(1);
    list.RemoveElement(0);
    EXPECT_EQ(list.Count(), 0);

    // Patterns, not numbers: NaN finds itself, -0 is not 0.
    KoValueCollection odd = Of({0.0, -0.0, NaN});
    // The 0.0 at index 0 is passed over, although == calls the two zeros equal.
    EXPECT_EQ(odd.FindElement(-0.0), 1);
    EXPECT_EQ(odd.FindElement(NaN), 2);
    odd.RemoveByValue(0.0);
    EXPECT_EQ(odd.Count(), 2);

    // A copy is a list of its own; Append and Equals compare values.
    KoValueCollection copy(odd);
    // Holds although both lists contain NaN, which == would find unequal to itself.
    EXPECT_TRUE(copy.Equals(&odd));
    copy.Push(1);
    EXPECT_FALSE(copy.Equals(&odd));
    EXPECT_EQ(odd.Count(), 2);
    odd.Append(&copy);
    EXPECT_EQ(odd.Count(), 5);
    odd.Clear();
    EXPECT_EQ(odd.Count(), 0);

    // The list was emptied above, so even index 0 is out of range, and there is no largest or
    // smallest value to return.
    EXPECT_EQ(CodeOf([&] { list.GetElement(0); }), KoExceptionCode::MemoryInaccessible);
    EXPECT_EQ(CodeOf([&] { list.SetElement(5, 1); }), KoExceptionCode::MemoryInaccessible);
    EXPECT_EQ(CodeOf([&] { list.GetMax(); }), KoExceptionCode::ObjectWasNotFound);
    EXPECT_EQ(CodeOf([&] { list.GetMin(); }), KoExceptionCode::ObjectWasNotFound);
}

TEST(KoValueCollection, SortsAndExtremesCompareAsDoubles) {
    // The cases cover an empty list, one value, duplicates, reversed order and mixed signs with
    // very different sizes. The last would come out wrong if the doubles were ordered by their
    // bits as integers.
    struct {
        std::vector<double> in, ascending;
    } cases[] = {
        {{}, {}},
        {{5}, {5}},
        {{3, -1, 2, -1, 10, 0.5}, {-1, -1, 0.5, 2, 3, 10}},
        {{9, 8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {{-1e300, 1e-300, -0.5, 4e10}, {-1e300, -0.5, 1e-300, 4e10}},
    };
    for (const auto& c : cases) {
        KoValueCollection up, down;
        for (double v : c.in) {
            up.Push(v);
            down.Push(v);
        }
        up.MinToMax();
        down.MaxToMin();
        EXPECT_EQ(Values(up), c.ascending);
        std::vector<double> descending(c.ascending.rbegin(), c.ascending.rend());
        EXPECT_EQ(Values(down), descending);
        // The extremes of an empty list throw, as the test above shows, so that case checks the
        // sorts alone.
        if (!c.in.empty()) {
            EXPECT_EQ(up.GetMin(), c.ascending.front());
            EXPECT_EQ(up.GetMax(), c.ascending.back());
        }
    }
}

TEST(KivraSensorReadings, KeepDropsValuesOutsideTheRange) {
    // Both bounds belong to the range: 0 and 10 stay, 12 and -1 go, and the rest keep their order.
    KoValueCollection list = Of({12, 5, -1, 10, 0});
    KivraSensor::Keep(&list, 0, 10);
    EXPECT_EQ(Values(list), (std::vector<double>{5, 10, 0}));
    // NaN is neither below 0 nor above 10, so it stays and only 20 is dropped. Turning the check
    // into "keep if inside" would lose it.
    KoValueCollection withNaN = Of({NaN, 20, 1});
    KivraSensor::Keep(&withNaN, 0, 10);
    ASSERT_EQ(withNaN.Count(), 2);
    EXPECT_TRUE(std::isnan(withNaN.GetElement(0)));
}

TEST(KivraSensorReadings, ValuationAveragesAroundTheMedian) {
    // Every value equal to the smallest or largest is dropped first. {5, 5, 5} and {2, 9} have
    // nothing left, so all are averaged: (2 + 9) / 2 = 5.5. {1, 4, 6, 9} leaves 4 and 6, which
    // average 5.
    struct {
        std::vector<double> in;
        double threshold, expected;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6, 7}, 10, 3},  // 2..6 left; the middle third is index 1 alone
        {{5, 5, 5}, 10, 5},              // nothing left: the mean of all
        {{2, 9}, 10, 5.5},
        {{1, 2, 3}, 10, 2},     // one left
        {{1, 4, 6, 9}, 10, 5},  // two left
        // 1..9 left, unsorted: third 3, median 5, indexes 3 to 5 taken.
        {{7, 1, 9, 3, 5, 2, 8, 4, 6, 10, 0}, 10, 5},
        {{7, 1, 9, 3, 5, 2, 8, 4, 6, 10, 0}, 1, 5},  // only the median itself is near enough
    };
    for (const auto& c : cases) {
        KoValueCollection list;
        for (double v : c.in) list.Push(v);
        EXPECT_DOUBLE_EQ(KivraSensor::GetValuation(&list, c.threshold), c.expected);
        // The unsorted cases matter here: finding the median needs an order, and that must not
        // show in the caller's list.
        EXPECT_EQ(Values(list), c.in);  // the list passed in is not changed
    }
    // Seven values, of which five (2 to 6) remain once the extremes are dropped.
    KoValueCollection five = Of({1, 2, 3, 4, 5, 6, 7});
    // With a threshold of 0 not even the median is near enough to itself, so no value is left to
    // average and the result is NaN, not an exception.
    EXPECT_TRUE(std::isnan(KivraSensor::GetValuation(&five, 0)));
    KoValueCollection empty;
    EXPECT_EQ(CodeOf([&] { KivraSensor::GetValuation(&empty, 1); }),
              KoExceptionCode::ObjectWasNotFound);
}
