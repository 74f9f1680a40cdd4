#pragma once
// Conversions between numbers, pointers, dates and text, and between text and typed data.
// Every number the library prints or reads goes through the same small writers and
// lenient readers: locale-free, decimal or upper-case hexadecimal without prefix. The
// readers never reject a character; a caller that needs validation checks first
// (KoString::IsNumberic) or uses TryStringToInt64, the one strict reader.
//
// Text results are factory strings and data results factory buffers: give them back with
// Recycle. Byte lengths that go with a text pointer count bytes; narrow text is UTF-8.

#include <type_traits>

#include "korva/core/ko_types.h"

class KoData;
class KoDateTime;
class KoString;

namespace korva {
template <class T>
concept Character = std::is_same_v<T, char> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;
}  // namespace korva

class KORVA_API KoConvert {
public:
    // Pointers and handles: identity, no checks.
    static KoPVoid IntPtrToPVoid(KoIntPtr value);
    static KoUInt64 IntPtrToUInt64(KoIntPtr value);
    static KoUInt64 PVoidToUInt64(const void* pointer);
    static KoIntPtr PVoidToIntPtr(const void* pointer);
    static KoIntPtr UInt64ToIntPtr(KoUInt64 value);
    static KoPVoid UInt64ToPVoid(KoUInt64 value);

    // Numbers to text. The unsigned forms write the unsigned value (2^64 - 1 gives
    // 18446744073709551615, in hexadecimal FFFFFFFFFFFFFFFF); a negative int64 is "-" and
    // the magnitude, in hexadecimal too. Doubles: automatic precision (at most 12 fraction
    // digits) or exactly n fraction digits for n 1..12 (another n throws ArgumentOutOfRange),
    // rounded half up; a float is widened first. Beyond the int64 range a double is written
    // digit for digit; infinities and NaN are named "Infinity", "-Infinity" and "NaN",
    // which the fraction readers read back.
    static KoString* Int32ToString(KoInt32 value);
    static KoString* UInt32ToString(KoUInt32 value);
    static KoString* Int64ToString(KoInt64 value);
    static KoString* UInt64ToString(KoUInt64 value);
    static KoString* UInt32ToStringHex(KoUInt32 value);
    static KoString* Int64ToStringHex(KoInt64 value);
    // Into out without a terminator; returns the bytes written. Null out: 0, KoLastError 256.
    static KoInt64 UInt64ToStringHex(KoUInt64 value, KoWChar* out);
    static KoString* DoubleToString(double value);
    static KoString* FloatToString(float value);
    static KoString* DoubleToString(double value, KoInt64 digits);
    static KoString* FloatToString(float value, KoInt64 digits);
    // A character is no number: Int32ToString('x') must not give "120".
    template <korva::Character C>
    static KoString* Int32ToString(C) = delete;
    template <korva::Character C>
    static KoString* UInt32ToString(C) = delete;
    template <korva::Character C>
    static KoString* Int64ToString(C) = delete;
    template <korva::Character C>
    static KoString* UInt64ToString(C) = delete;
    template <korva::Character C>
    static KoString* UInt32ToStringHex(C) = delete;
    template <korva::Character C>
    static KoString* Int64ToStringHex(C) = delete;

    // Text to numbers. Integer text: "0x" and hexadecimal, or an optional "-" and decimal
    // where every unit adds its code minus 48 (so "12a" is 169), wrapping modulo 2^64.
    // Hexadecimal text: an optional "0x", hex digits, every other unit skipped. Fraction
    // text: the last "." splits it, at most 12 fraction digits count; a whole text in JSON's
    // number form with an exponent (1.5e-13) or beyond 18 integer digits reads as the double
    // it names, however long the text, as does a whole text that is one of the writer's
    // names (exactly "Infinity", "-Infinity", "NaN"); integer text in exponent form beyond
    // the int64 range holds to the range's end. Null or empty text reads 0 and sets
    // KoLastError to 256 unless a form says it throws.
    // Narrow text of more than 256 bytes throws ArgumentOutOfRange.
    static KoInt64 StringToInt64(KoString* text);  // null, empty or blank text throws
    static KoInt64 StringToInt64(const KoWChar* text, KoInt64 bytes);
    static KoInt64 StringToInt64(const char* text, KoInt64 bytes);
    static KoInt64 StringToInt64(const char* text);
    static KoInt32 StringToInt32(KoString* text);    // cut to 32 bits
    static KoUInt32 StringToUInt32(KoString* text);  // cut to 32 bits
    static KoInt64 StringToInt64Hex(KoString* text);
    static KoUInt64 StringToUInt64Hex(const KoWChar* text, KoInt64 bytes);
    static KoUInt64 StringToUInt64Hex(const KoWChar* text);
    static KoUInt64 StringToUInt64Hex(const char* text, KoInt64 bytes);
    static KoUInt64 StringToUInt64Hex(const char* text);
    static double StringToDouble(KoString* text);
    static float StringToFloat(KoString* text);
    // "true" or "false" in any ASCII case; anything else throws ArgumentOutOfRange.
    static bool StringToBool(KoString* text);

    // The same readers, storing through the last argument and returning true. False (and
    // nothing stored, KoLastError 256) for a null result pointer and where the throwing
    // form would throw, except that TryStringToUInt64Hex (char*, uint64*) still throws for
    // narrow text of more than 256 bytes, as callers have always seen it do.
    // TryStringToInt64 is strict instead: true only for a decimal integer and nothing else
    // (an optional "-" and one or more digits; no blank, "+" or "0x" around them; within
    // the int64 range), so that "12a" or a name like "TaskRecord" is no number.
    static bool TryStringToInt64(KoString* text, KoInt64* result);
    static bool TryStringToInt64(const char* text, KoInt64 bytes, KoInt64* result);
    static bool TryStringToInt64(const KoWChar* text, KoInt64 bytes, KoInt64* result);
    static bool TryStringToInt64(const KoWChar* text, KoInt64* result);
    static bool TryStringToInt32(KoString* text, KoInt32* result);
    static bool TryStringToUInt32(KoString* text, KoUInt32* result);
    static bool TryStringToInt64Hex(KoString* text, KoInt64* result);
    static bool TryStringToUInt32Hex(KoString* text, KoUInt32* result);
    static bool TryStringToUInt64Hex(const char* text, KoInt64 bytes, KoUInt64* result);
    static bool TryStringToUInt64Hex(const char* text, KoUInt64* result);
    static bool TryStringToUInt64Hex(const KoWChar* text, KoInt64 bytes, KoUInt64* result);
    static bool TryStringToUInt64Hex(const KoWChar* text, KoUInt64* result);
    static bool TryStringToDouble(KoString* text, double* result);
    static bool TryStringToBool(KoString* text, bool* result);

    // Dates. A null date throws ArgumentOutOfRange. StringToDateTime reads "Y-M-D",
    // optionally a blank and "h:m:s" or "h:m:s.f" (every text DateTimeToString writes);
    // a text that is no date, or names an instant beyond the count's range, throws
    // ArgumentOutOfRange with the message "Invalid datetime ...". Its result is made with
    // new: give it back with Recycle (KoDateTime**).
    static KoData* DateTimeToData(KoDateTime* value);  // the 32-byte form
    static KoString* DateTimeToString(KoDateTime* value);
    static KoString* DateTimeToStringYMD(KoDateTime* value);  // the first 10 code units
    static KoDateTime* StringToDateTime(KoString* text);

    // Typed data (KoDataType codes) from text and back: text kinds encoded and decoded,
    // arrays as decimal values joined by ",", BOOL as "True"/"False", integers in decimal,
    // DOUBLE and FLOAT in automatic precision, DATETIME as its text form, every other code
    // as plain hex digits. Each kind reads back what its writer wrote: an ARRAYDOUBLE text
    // every value, the largest (309 digits) and the named ones included; a DATETIME text
    // every count, "BC. " years included.
    // Refused with ArgumentOutOfRange, rather than stored as another value: for the integer
    // kinds (INT8..INT64, TIMESTAMP, BYTE) a text that is not an optional "-" and decimal
    // digits within the kind's range, "0x" and 1 to 16 hex digits within its width (a bit
    // pattern), or the exponent form beyond int64 (held to the kind's range end); for
    // DOUBLE and FLOAT a text that is not -?[0-9]+(.[0-9]+)?([eE][+-]?[0-9]+)? (of any
    // length, read as the double it names; past a double's range by its value, the
    // infinity of its sign when large, zero when tiny) or exactly "Infinity", "-Infinity"
    // or "NaN"; for DATETIME a text that StringToDateTime refuses. Null and blank texts
    // count as no number. For the other kinds a null text reads as empty. Null data throws
    // ArgumentOutOfRange.
    // Array data whose count runs past its bytes throws MemoryInaccessible.
    static KoData* TextToData(KoString* text, KoInt64 type);
    static KoString* DataToText(KoData* data, KoInt64 type);

    // Hex text to bytes: a "[" skips up to and including the next "]" (dump labels), other
    // non-hex units are skipped, digits pair into bytes high half first, an odd last digit
    // is dropped.
    static KoData* TextToData(KoString* text);
    static KoData* TextToData(const KoWChar* text);
    // Bytes to hex text: two upper-case digits a byte, a blank after each when asked. With
    // a line length L > 0 a new line (CR LF) starts every L bytes, labelled "[0xOFFSET]  "
    // when asked, the offset being base + index in hex. The first form writes no blanks
    // and no lines; the second 16 bytes a line with labels and blanks.
    static KoString* DataToText(KoData* data);
    static KoString* DataToText(KoUInt32 base, KoData* data);
    static KoString* DataToText(KoUInt32 base, KoData* data, KoInt64 lineLength, bool labels,
                                bool blanks);
    static KoString* DataToText(KoUInt32 base, const void* bytes, KoInt64 n, KoInt64 lineLength,
                                bool labels, bool blanks);

    // Give a result back and null the pointer; a null one asserts false. A date that an
    // owner holds locked is not deleted, only let go.
    static void Recycle(KoString** text);
    static void Recycle(KoData** data);
    static void Recycle(KoDateTime** value);
};
