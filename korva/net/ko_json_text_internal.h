#pragma once
// Character tests shared by the JSON reader, writer and text tools (library-internal).

#include "korva/core/ko_types.h"

namespace korva::json {

// The blanks that trimming removes: NUL, TAB, LF, VT, FF, CR and space.
inline bool IsBlank(KoWChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == 0 || c == 0x0B || c == 0x0C;
}

// Units are KoWChar, or bytes that stand for the units below 0x100.
template <class U>
bool IsBlankText(const U* p, KoInt64 n) {
    for (KoInt64 i = 0; i < n; i++)
        if (!IsBlank(p[i])) return false;
    return true;
}

inline bool IsDigit(KoWChar c) { return c >= u'0' && c <= u'9'; }

// The whole text equals word (lower-case ASCII), ignoring ASCII letter case.
template <class U>
bool IsWord(const U* p, KoInt64 n, const char* word) {
    KoInt64 i = 0;
    for (; word[i]; i++) {
        if (i >= n) return false;
        KoWChar c = static_cast<KoWChar>(p[i]);
        if (c >= u'A' && c <= u'Z') c = static_cast<KoWChar>(c + 32);
        if (c != static_cast<KoWChar>(word[i])) return false;
    }
    return i == n;
}

}  // namespace korva::json
