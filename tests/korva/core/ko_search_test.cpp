/*
 * Checks a byte search that reports the position of a match or -1. New finds the first match and
 * Continue goes on behind the last one, while a static New does a single search without an object.
 */
#include "korva/core/ko_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(KoSearchTest, StepsFromMatchToMatchWithoutOverlap) {
    struct {
        const char* hay;
        const char* needle;
        // A match is skipped as a whole: in "aaaa" the search for "aa" gives 0 and then 2, never
        // 1. An empty needle matches nothing.
        std::vector<KoInt64> expected;  // New, then Continue until -1
    } cases[] = {
        {"xabab", "ab", {1, 3, -1}}, {"aaa", "aa", {0, -1}}, {"aaaa", "aa", {0, 2, -1}},
        {"abc", "c", {2, -1}},       {"abc", "abcd", {-1}},  {"abc", "x", {-1}},
        {"abc", "", {-1}},           {"", "a", {-1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hay) + "/" + c.needle);
        KoSearch s(c.hay, static_cast<KoInt64>(std::strlen(c.hay)), c.needle,
                   static_cast<KoInt64>(std::strlen(c.needle)));
        EXPECT_EQ(s.GetType(), 0x81e0000);
        // The cap of 10 results ends the loop even if Continue kept returning the same position.
        std::vector<KoInt64> got{s.New()};
        while (got.back() >= 0 && got.size() < 10) got.push_back(s.Continue());
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(KoSearch::New(c.hay, static_cast<KoInt64>(std::strlen(c.hay)), c.needle,
                                static_cast<KoInt64>(std::strlen(c.needle))),
                  c.expected.front());
    }
}

TEST(KoSearchTest, NullRangesFindNothing) {
    const char* ab = "ab";
    EXPECT_EQ(KoSearch::New(nullptr, 5, ab, 2), -1);
    EXPECT_EQ(KoSearch::New(ab, 2, nullptr, 1), -1);
    KoSearch s(nullptr, 5, ab, 2);
    EXPECT_EQ(s.New(), -1);
    // A failed New must not move the position to a place from which Continue would read.
    EXPECT_EQ(s.Continue(), -1);  // never steps into the null range
    KoSearch n(ab, 2, nullptr, 1);
    EXPECT_EQ(n.Continue(), -1);
}

TEST(KoSearchTest, ContinueNeverReadsPastTheHaystack) {
    // Has no terminating zero, so the length passed in is the only bound on the search.
    const char hay[] = {'a', 'b'};
    // Continue without New starts from position 0 + needle length.
    KoSearch s(hay, 2, "b", 1);
    EXPECT_EQ(s.Continue(), 1);
    EXPECT_EQ(s.Continue(), -1);
    // A negative length is an empty range.
    KoSearch neg(hay, -3, "a", 1);
    EXPECT_EQ(neg.New(), -1);
    EXPECT_EQ(neg.Continue(), -1);
}
