// Decoders: UTF-8 (and ANSI, which is UTF-8 here) against a small reference decoder that
// follows the Unicode Standard's practice (one U+FFFD per maximal ill-formed subpart), and
// the UTF-16 and UTF-32 forms against plain reference loops. Every decoded text re-encodes
// to well-formed UTF-8, which gives the input back when the input was well-formed.
//
// Input: one selector byte, then the bytes to decode.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
    std::u16string units;
    bool wellFormed = true;
    size_t cutAt = 0;  // where a sequence cut off by the end starts (size when none)
};

void PutCodePoint(std::u16string& out, uint32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
}

// Unicode table 3-7, one sequence at a time.
Decoded ReferenceUtf8(const uint8_t* s, size_t n) {
    Decoded d;
    d.cutAt = n;
    size_t i = 0;
    while (i < n) {
        uint32_t b0 = s[i];
        if (b0 < 0x80) {
            d.units.push_back(static_cast<char16_t>(b0));
            ++i;
            continue;
        }
        size_t need = 0;
        uint32_t lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF)
            need = 1;
        else if (b0 >= 0xE0 && b0 <= 0xEF)
            need = 2;
        else if (b0 >= 0xF0 && b0 <= 0xF4)
            need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
        size_t good = 0;  // continuation bytes that fit
        uint32_t v = b0 & (0x3F >> need);
        while (good < need && i + 1 + good < n) {
            uint32_t b = s[i + 1 + good];
            uint32_t l = good == 0 ? lo : 0x80, h = good == 0 ? hi : 0xBF;
            if (b < l || b > h) break;
            v = (v << 6) | (b & 0x3F);
            ++good;
        }
        if (need > 0 && good == need) {
            PutCodePoint(d.units, v);
            i += need + 1;
            continue;
        }
        d.wellFormed = false;
        if (need > 0 && i + 1 + good == n && d.cutAt == n) d.cutAt = i;
        d.units.push_back(0xFFFD);
        i += need > 0 ? good + 1 : 1;
    }
    return d;
}

// UTF-16 to UTF-8 as the library writes it: a pair is one code point, a lone surrogate
// becomes EF BF BD.
Bytes ReferenceToUtf8(const std::u16string& u) {
    Bytes out;
    for (size_t i = 0; i < u.size(); ++i) {
        uint32_t cp = u[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 &&
            u[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<uint8_t>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<uint8_t>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<uint8_t>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<uint8_t>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string Decode(KoInt64 type, const uint8_t* s, size_t n) {
    KoString* text = KoEncoding::GetString(type, s, static_cast<KoInt64>(n));
    std::u16string units = fuzz::Units(text);
    KoEncoding::Recycle(&text);
    return units;
}

Bytes Encode(KoInt64 type, const std::u16string& units) {
    KoString text(reinterpret_cast<const KoWChar*>(units.data()),
                  static_cast<KoInt64>(2 * units.size()));
    KoData* data = KoEncoding::GetData(type, &text);
    const auto* p = static_cast<const uint8_t*>(data->GetPointer());
    Bytes out(p, p + data->GetSize());
    KoEncoding::Recycle(&data);
    return out;
}

// Convert in one go into a measured target, and into a short one: the short one holds a
// prefix of whole characters.
Bytes ConvertAll(KoInt64 from, const uint8_t* s, size_t n, KoInt64 to, KoInt64 shortBy) {
    KoInt64 need = KoEncoding::Convert(from, s, static_cast<KoInt64>(n), to, nullptr, 0);
    FUZZ_CHECK(need >= 0);
    Bytes out(static_cast<size_t>(need) + 1);
    KoInt64 written = KoEncoding::Convert(from, s, static_cast<KoInt64>(n), to, out.data(), need);
    FUZZ_CHECK(written >= 0 && written <= need);
    out.resize(static_cast<size_t>(written));
    if (shortBy > 0 && written > 0) {
        KoInt64 room = written > shortBy ? written - shortBy : 0;
        Bytes part(static_cast<size_t>(room) + 1);
        KoInt64 got = KoEncoding::Convert(from, s, static_cast<KoInt64>(n), to, part.data(), room);
        FUZZ_CHECK(got >= 0 && got <= room);
        FUZZ_CHECK(std::memcmp(part.data(), out.data(), static_cast<size_t>(got)) == 0);
    }
    return out;
}

std::u16string Le16(const Bytes& b) {
    std::u16string u;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        u.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
    return u;
}

void CheckUtf8(KoInt64 type, const uint8_t* s, size_t n, uint8_t knob) {
    Decoded ref = ReferenceUtf8(s, n);
    std::u16string units = Decode(type, s, n);
    FUZZ_CHECK(units == ref.units);

    // The stream converter keeps a cut-off tail back for the next chunk.
    Decoded head = ReferenceUtf8(s, ref.cutAt);
    FUZZ_CHECK(Le16(ConvertAll(type, s, n, KoEncodingType::UTF16LE, knob % 8)) == head.units);

    bool legal = ref.wellFormed;
    if (n >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF)
        legal = ReferenceUtf8(s + 3, n - 3).wellFormed;
    FUZZ_CHECK(KoEncoding::IsLegalUTF8(s, static_cast<KoInt64>(n)) == legal);

    Bytes back = Encode(KoEncodingType::UTF8, units);
    FUZZ_CHECK(ReferenceUtf8(back.data(), back.size()).wellFormed);
    if (ref.wellFormed) FUZZ_CHECK(back == Bytes(s, s + n));

    // UTF-8 to UTF-32 and back through UTF-16 gives the same text.
    Bytes wide = ConvertAll(type, s, n, KoEncodingType::UTF32LE, knob % 5);
    FUZZ_CHECK(Decode(KoEncodingType::UTF32LE, wide.data(), wide.size()) == head.units);
}

void CheckUtf16(bool bigEndian, const uint8_t* s, size_t n, uint8_t knob) {
    std::u16string ref;
    for (size_t i = 0; i + 1 < n; i += 2)
        ref.push_back(
            static_cast<char16_t>(bigEndian ? (s[i] << 8) | s[i + 1] : s[i] | (s[i + 1] << 8)));
    KoInt64 type = bigEndian ? KoEncodingType::UTF16BE : KoEncodingType::UTF16LE;
    std::u16string units = Decode(type, s, n);
    if (!bigEndian) {
        FUZZ_CHECK(units == ref);
    } else {
        // A swap writes whole characters: a high surrogate ending the text may stay back.
        FUZZ_CHECK(units.size() <= ref.size() && ref.compare(0, units.size(), units) == 0);
        FUZZ_CHECK(ref.size() - units.size() <= 1);
    }
    Bytes utf8 = ConvertAll(type, s, n, KoEncodingType::UTF8, knob % 4);
    FUZZ_CHECK(ReferenceUtf8(utf8.data(), utf8.size()).wellFormed);
    FUZZ_CHECK(utf8 == ReferenceToUtf8(units));
    FUZZ_CHECK(Encode(type, units).size() <= 2 * units.size());
}

void CheckUtf32(const uint8_t* s, size_t n) {
    std::u16string ref;
    for (size_t i = 0; i + 3 < n; i += 4) {
        uint32_t cp = s[i] | (s[i + 1] << 8) | (s[i + 2] << 16) | (uint32_t{s[i + 3]} << 24);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        PutCodePoint(ref, cp);
    }
    FUZZ_CHECK(Decode(KoEncodingType::UTF32LE, s, n) == ref);
    Bytes utf8 = ConvertAll(KoEncodingType::UTF32LE, s, n, KoEncodingType::UTF8, 0);
    FUZZ_CHECK(utf8 == ReferenceToUtf8(ref));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    if (size == 0) return 0;
    uint8_t selector = data[0];
    const uint8_t* s = data + 1;
    size_t n = size - 1;
    switch (selector % 5) {
        case 0:
            CheckUtf8(KoEncodingType::UTF8, s, n, selector);
            break;
        case 1:
            CheckUtf8(KoEncodingType::ANSI, s, n, selector);
            break;
        case 2:
            CheckUtf16(false, s, n, selector);
            break;
        case 3:
            CheckUtf16(true, s, n, selector);
            break;
        default:
            CheckUtf32(s, n);
    }
    return 0;
}
