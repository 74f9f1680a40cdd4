#pragma once
// The converter for a whole text, as the library's one-shot conversions use it.

#include "korva/core/ko_types.h"

namespace korva {

// KoEncoding::Convert for a text that is complete: a UTF-8 sequence cut off by the end of
// the source becomes U+FFFD instead of being left for a next chunk.
KoInt64 ConvertWhole(KoInt64 sourceType, const void* source, KoInt64 sourceBytes,
                     KoInt64 targetType, void* target, KoInt64 targetBytes);

// Narrows the leading ASCII units of a UTF-16LE text (at any address) to bytes at target
// (room for all units); the count narrowed. The common text converts to UTF-8 in one pass.
KoInt64 Utf16NarrowAsciiPrefix(const void* source, KoInt64 units, void* target);

}  // namespace korva
