#pragma once
// The JSON text writer behind every value's ToString, and the number text of the
// factory's numbers. Library-internal.

#include <string>

#include "korva/core/ko_types.h"

class KoJsonValue;
class KoString;

namespace korva::json {

// Appends the JSON text of v: compact, strings escaped, members and elements in order.
// A plain value at the top writes nothing; anywhere else, like a scalar whose text is
// empty, it writes null.
void Write(KoJsonValue* v, std::u16string& out);
// The same as a new pooled string (empty for null), given back with Recycle.
KoString* WriteText(KoJsonValue* v);

// Appends x in automatic precision: a whole number without a point, any other with as
// many decimals as it needs, at most 12, rounded half up; null for NaN and infinities.
// Locale-free. The text is stable: the double it reads back as writes the same text. Where
// the 12 decimals are not (past what the double holds), the shortest text that reads back
// to x itself.
void AppendNumber(double x, std::u16string& out);
// The same as ASCII into out (NumberTextMax chars); the count. readFrom, when given, is
// the text x was read from (readUnits chars), which spares a check when it is the result.
KoInt64 NumberChars(double x, char* out, const char* readFrom = nullptr, KoInt64 readUnits = 0);

// Appends the text between double quotes, with ", \ and U+0000 to U+001F escaped.
void AppendQuoted(const KoWChar* text, KoInt64 units, std::u16string& out);

// A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberText(const KoWChar* text, KoInt64 units);

}  // namespace korva::json
