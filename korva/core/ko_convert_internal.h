#pragma once
// The number writers and readers behind KoConvert.

#include "korva/core/ko_types.h"

class KoData;

namespace korva {

// The writers and readers behind KoConvert, for the library's other text code.

// Enough for every number text: a double in full (309 digits), sign, point, 12 digits.
constexpr KoInt64 NumberTextMax = 512;
// ASCII into out (NumberTextMax chars); return the count.
KoInt64 WriteDecimal(KoInt64 value, char* out);
KoInt64 WriteHex(KoInt64 value, char* out);
KoInt64 WriteDouble(double value, KoInt64 digits, char* out);  // digits 0: automatic
// The value of DOUBLE or FLOAT data (a float widened), read as DataToText reads it: for
// writers that must keep what the 12-decimal text loses.
double DataDouble(KoData* data, KoInt64 type);

// Over UTF-16 text of `units` code units at any address (a string's text may sit at an odd
// one). Null or empty text reads 0 and sets KoLastError to 256.
KoInt64 ReadInteger(const void* text, KoInt64 units);
KoUInt64 ReadHex(const void* text, KoInt64 units);
double ReadDecimal(const void* text, KoInt64 units);

// Hex text to bytes at out; returns the bytes written, or with a null out the most it
// could write (units / 2).
KoInt64 HexTextToBytes(const void* text, KoInt64 units, void* out);
// The hex dump of n bytes as UTF-16 at out (any address), without a terminator; returns
// the code units written, or with a null out the units needed.
KoInt64 HexDump(KoInt64 base, const void* bytes, KoInt64 n, KoInt64 lineLength, bool labels,
                bool blanks, void* out);

}  // namespace korva
