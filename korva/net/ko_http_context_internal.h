#pragma once
// Head text helpers shared by the HTTP requests and responses.

#include "korva/core/ko_types.h"

class KoString;

namespace korva {
// Appends text to a head with CR, LF and NUL turned into blanks, so that no value can end
// a line or the head early.
void AppendHeadText(KoString* head, KoString* text);
// Position of the first CR LF CR LF in the bytes, or -1.
KoInt64 FindHeadEnd(const KoByte* bytes, KoInt64 n);
}  // namespace korva
