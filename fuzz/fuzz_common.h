/*
 * Gives the targets a check that ends the process on failure, a library start that can be
 * repeated, and helpers to discard an exception or copy a library string. The JSON checker is a
 * recursive descent over one cursor: each parsing method moves it past what it accepts, and the
 * first false ends the whole check. It builds no tree and calls nothing from the library, so it
 * can confirm the library's output without sharing its mistakes.
 */
#pragma once
// What the fuzz targets share: the library started once, a check that stops the run with a
// message, and readers that judge the library's output independently of it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"

// The do/while wrapper makes the macro one statement, so it can follow an unbraced if and take a
// semicolon.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace fuzz {

inline void StartLibrary() {
    // A static local is initialised once, so later calls only test the stored result again.
    static const bool started = KorvaInit();
    FUZZ_CHECK(started);
}

// An exception the library throws as its normal answer to bad input: given back.
inline void Drop(KoException* e) { KoExceptionFactory::Recycle(&e); }

// Copies by length, so a NUL inside the text is kept. Null gives the same empty result as an empty
// string.
inline std::u16string Units(KoString* text) {
    if (text == nullptr) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(text->GetPointer()),
                          static_cast<size_t>(text->GetLength()));
}

// Strict JSON text (RFC 8259), over UTF-16 units; no surrounding blanks are allowed when
// `compact` is set, which is how the writer writes.
class StrictJson {
public:
    // Keeps a reference, so the text must outlive the checker; a temporary is good only within the
    // same full expression.
    StrictJson(const std::u16string& text, bool compact) : s(text), compact(compact) {}

    // The cursor is never reset, so call this once per object.
    bool Valid() {
        Blank();
        if (!Value(0)) return false;
        Blank();
        return i == s.size();
    }

private:
    bool Blank() {
        size_t start = i;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
        // Blanks are skipped either way; in compact mode, having skipped any gives false.
        return !compact || i == start;
    }
    bool Eat(char16_t c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool Word(const char* w) {
        for (; *w; ++w)
            if (!Eat(static_cast<char16_t>(*w))) return false;
        return true;
    }
    bool Digits() {
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > start;
    }
    bool Number() {
        Eat('-');
        // A leading zero ends the integer part: for 01 the cursor stops at the 1, which the caller
        // then refuses.
        if (Eat('0')) {
        } else if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
            Digits();
        } else {
            return false;
        }
        if (Eat('.') && !Digits()) return false;
        if (Eat('e') || Eat('E')) {
            if (!Eat('+')) Eat('-');
            if (!Digits()) return false;
        }
        return true;
    }
    bool String() {
        if (!Eat('"')) return false;
        while (i < s.size()) {
            char16_t c = s[i++];
            if (c == '"') return true;
            // Control characters must be escaped, so a raw newline inside a string fails.
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (i >= s.size()) return false;
            char16_t e = s[i++];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k, ++i) {
                    if (i >= s.size()) return false;
                    char16_t h = s[i];
                    bool hex =
                        (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
                    if (!hex) return false;
                }
            } else if (std::u16string(u"\"\\/bfnrt").find(e) == std::u16string::npos) {
                return false;
            }
        }
        return false;
    }
    bool Value(int depth) {
        // Bounds the recursion, and so the stack: the outermost value has depth 0, and one at
        // depth 1001 is refused.
        if (depth > 1000 || i >= s.size()) return false;
        char16_t c = s[i];
        if (c == '{') {
            ++i;
            if (!Blank()) return false;
            if (Eat('}')) return true;
            // A comma demands another member, so {"a":1,} fails when String meets the brace.
            do {
                if (!Blank() || !String() || !Blank() || !Eat(':') || !Blank() ||
                    !Value(depth + 1) || !Blank())
                    return false;
            } while (Eat(','));
            return Eat('}');
        }
        if (c == '[') {
            ++i;
            if (!Blank()) return false;
            if (Eat(']')) return true;
            do {
                if (!Blank() || !Value(depth + 1) || !Blank()) return false;
            } while (Eat(','));
            return Eat(']');
        }
        if (c == '"') return String();
        if (c == 't') return Word("true");
        if (c == 'f') return Word("false");
        if (c == 'n') return Word("null");
        return Number();
    }

    const std::u16string& s;
    bool compact;
    size_t i = 0;
};

}  // namespace fuzz
