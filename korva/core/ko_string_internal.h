#pragma once
// Library-internal access to a string's text.

#include "korva/core/ko_types.h"

class KoString;

namespace korva {
// Library-internal (not exported): sizes text to `bytes` of units plus the terminator and
// gives the writable start, so a converter can fill it in place. Null on failure, the text
// as it was.
KoByte* StringSizeText(KoString* text, KoInt64 bytes);
}  // namespace korva
