/*
 * Steps through the matches of a byte pattern, keeping the last offset as the starting point for
 * the next search. New sets that position and Continue moves on from it, so New comes first.
 */
#include "korva/core/ko_search.h"

#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_types.h"

const KoInt64 KoSearch::Type = 0x81e0000;

KoSearch::KoSearch(const void* hay, KoInt64 hayLength, const void* pattern, KoInt64 patternLength)
    : haystack(hay), haystackLength(hayLength), needle(pattern), needleLength(patternLength) {}

KoInt64 KoSearch::GetType() const { return Type; }

KoInt64 KoSearch::New(const void* hay, KoInt64 hayLength, const void* pattern,
                      KoInt64 patternLength) {
    return korva::MemorySearch(hay, hayLength, pattern, patternLength);
}

KoInt64 KoSearch::New() {
    position = New(haystack, haystackLength, needle, needleLength);
    return position;
}

KoInt64 KoSearch::Continue() {
    KoInt64 start = position;
    // Out-of-range starts (or a sum that would overflow) simply find nothing.
    bool inside = haystack && needleLength > 0 && start >= -1 && start < haystackLength &&
                  haystackLength - 1 - start >= needleLength - 1;
    if (!inside) return position = -1;
    // Skips the whole last match: in "aaaa" with needle "aa", New gives 0, Continue gives 2, and
    // the next call gives -1.
    start += needleLength;
    KoInt64 r = New(static_cast<const KoByte*>(haystack) + start, haystackLength - start, needle,
                    needleLength);
    // The result counts from the shortened range, so start is added back.
    position = r < 0 ? -1 : start + r;
    return position;
}
