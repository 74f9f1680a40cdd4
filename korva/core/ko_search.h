#pragma once
// Finds a byte pattern in a byte range and steps from match to match without overlap.
// It does not own either range. Used by one thread at a time.

#include "korva/core/ko_object.h"

class KORVA_API KoSearch : public KoObject {
public:
    static const KoInt64 Type;  // 0x81e0000

    KoSearch(const void* haystack, KoInt64 haystackLength, const void* needle,
             KoInt64 needleLength);

    KoInt64 GetType() const override;

    // Offsets of matches, also kept as the position; -1 when there is none, for an empty
    // or null range, or a needle longer than the haystack.
    KoInt64 New();
    // The next match at or after position + needle length. After a -1 it starts from -1;
    // callers stop at the first -1.
    KoInt64 Continue();
    // A one-off search with the rule of New().
    static KoInt64 New(const void* haystack, KoInt64 haystackLength, const void* needle,
                       KoInt64 needleLength);

private:
    KoInt64 position = 0;
    const void* haystack;
    KoInt64 haystackLength;
    const void* needle;
    KoInt64 needleLength;
};
