// Byte arrays and hex text, and the number texts of the conversions: bytes written as hex
// (with or without labels, blanks and lines) read back to the same bytes; any text reads as
// hex without harm; a number text with an exponent or past 18 integer digits reads as the
// C library's strtod reads it, past a double's range included; integers, typed cells and
// doubles (alone and in arrays, infinities and NaN by their names) read back what was
// written.
//
// Input: one knob byte (line length, labels, blanks), then the bytes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_encoding.h"

namespace {

bool SameBytes(KoData* a, const uint8_t* b, size_t n) {
    return a->GetSize() == static_cast<KoInt64>(n) &&
           (n == 0 || std::memcmp(a->GetPointer(), b, n) == 0);
}

void HexRoundTrip(const uint8_t* s, size_t n, uint8_t knob) {
    KoData bytes(s, static_cast<KoInt64>(n));
    KoString* plain = KoConvert::DataToText(&bytes);
    FUZZ_CHECK(plain->GetLength() == static_cast<KoInt64>(2 * n));
    KoData* back = KoConvert::TextToData(plain);
    FUZZ_CHECK(SameBytes(back, s, n));
    KoConvert::Recycle(&back);
    KoConvert::Recycle(&plain);

    KoInt64 line = knob & 0x1F;
    bool labels = (knob & 0x20) != 0, blanks = (knob & 0x40) != 0;
    KoString* dump = KoConvert::DataToText(0x1000u * knob, &bytes, line, labels, blanks);
    back = KoConvert::TextToData(dump);
    FUZZ_CHECK(SameBytes(back, s, n));
    KoConvert::Recycle(&back);
    KoConvert::Recycle(&dump);
}

// True when the whole text is -?[0-9]+(.[0-9]+)?([eE][+-]?[0-9]+)? with an exponent or
// more than 18 integer digits: the texts read as the double they name.
bool WideNumberForm(const uint8_t* s, size_t n) {
    size_t i = 0, from = 0;
    auto digits = [&] {
        from = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') i++;
        return i > from;
    };
    if (i < n && s[i] == '-') i++;
    if (!digits()) return false;
    bool wide = i - from > 18;
    if (i < n && s[i] == '.') {
        i++;
        if (!digits()) return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < n && (s[i] == '+' || s[i] == '-')) i++;
        if (!digits()) return false;
        wide = true;
    }
    return wide && i == n;
}

// The same double: NaN for NaN, and the sign of an infinity or zero.
bool SameDouble(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

// The same bytes as text: any text reads as hex, skipping what is no digit.
void AnyTextAsHex(const uint8_t* s, size_t n) {
    KoString* text = KoEncoding::GetString(KoEncodingType::UTF8, s, static_cast<KoInt64>(n));
    KoData* read = KoConvert::TextToData(text);
    FUZZ_CHECK(read->GetSize() <= text->GetLength() / 2);
    KoConvert::Recycle(&read);

    // Numbers: the readers never throw on text, whatever it holds.
    KoInt64 integer = 0;
    double number = 0;
    KoConvert::TryStringToInt64(text, &integer);
    KoConvert::TryStringToDouble(text, &number);
    // A number past a double's range goes by its value, as the C library's reader (in the
    // "C" locale the fuzzer runs in) takes it: the infinity of its sign or zero.
    if (WideNumberForm(s, n)) {
        double expected =
            std::strtod(std::string(reinterpret_cast<const char*>(s), n).c_str(), nullptr);
        FUZZ_CHECK(SameDouble(KoConvert::StringToDouble(text), expected));
    }
    KoEncoding::Recycle(&text);
}

void Numbers(const uint8_t* s, size_t n) {
    if (n < 8) return;
    KoInt64 v;
    std::memcpy(&v, s, 8);
    KoString* text = KoConvert::Int64ToString(v);
    FUZZ_CHECK(KoConvert::StringToInt64(text) == v);
    // The strict reader takes every text the writer gives.
    KoInt64 strict = 0;
    FUZZ_CHECK(KoConvert::TryStringToInt64(text, &strict) && strict == v);
    KoConvert::Recycle(&text);
    text = KoConvert::Int64ToStringHex(v);
    KoInt64 hex = 0;
    FUZZ_CHECK(KoConvert::TryStringToInt64Hex(text, &hex));
    KoConvert::Recycle(&text);

    // A typed cell written as text reads back to the same cell.
    KoData cell(s, 8);
    text = KoConvert::DataToText(&cell, KoDataType::INT64);
    KoData* again = KoConvert::TextToData(text, KoDataType::INT64);
    FUZZ_CHECK(SameBytes(again, s, 8));
    KoConvert::Recycle(&again);
    KoConvert::Recycle(&text);

    // A double in automatic precision keeps 12 fraction digits: it reads back close; an
    // infinity or NaN by its name, as itself.
    double d;
    std::memcpy(&d, s, 8);
    text = KoConvert::DoubleToString(d);
    double r = KoConvert::StringToDouble(text);
    if (std::isfinite(d))
        FUZZ_CHECK(std::fabs(r - d) <= 1e-12 + std::fabs(d) * 1e-12);
    else
        FUZZ_CHECK(std::isnan(d) ? std::isnan(r) : r == d);
    KoConvert::Recycle(&text);

    // The same double in an ARRAYDOUBLE reads back the same way, the largest whole.
    KoData array;
    array.NewSize(16, 0);
    array.SetValueDouble(0, 1);
    array.SetValueDouble(1, d);
    text = KoConvert::DataToText(&array, KoDataType::ARRAYDOUBLE);
    KoData* back = KoConvert::TextToData(text, KoDataType::ARRAYDOUBLE);
    FUZZ_CHECK(back->GetSize() == 16);
    r = back->GetValueDouble(1);
    if (std::isnan(d))
        FUZZ_CHECK(std::isnan(r));
    else if (std::fabs(d) >= 9223372036854775808.0)
        FUZZ_CHECK(r == d);
    else
        FUZZ_CHECK(std::fabs(r - d) <= 1e-12 + std::fabs(d) * 1e-12);
    KoConvert::Recycle(&back);
    KoConvert::Recycle(&text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    if (size == 0) return 0;
    HexRoundTrip(data + 1, size - 1, data[0]);
    AnyTextAsHex(data + 1, size - 1);
    Numbers(data + 1, size - 1);
    return 0;
}
