#pragma once
// Base64 text (RFC 4648 alphabet, "=" fill, no line breaks) of bytes or of UTF-8 text, and
// back. Decoding never reports an error: characters outside the alphabet simply take part
// in the arithmetic, so a caller that needs validation asks IsBase64 first. Results are new
// pooled objects owned by the caller and given back with Recycle.

#include "korva/core/ko_types.h"

class KoData;
class KoString;

class KORVA_API KoBase64 {
public:
    // Null or empty input gives an empty string.
    static KoString* EnCode(KoData* data);
    static KoString* EnCode(KoString* text);  // the text's UTF-8 bytes
    // Only whole groups of four characters are read; a null, empty or blank text gives an
    // empty buffer.
    static KoData* DeCode(KoString* text);
    static KoString* DeCodeToString(KoString* text);  // the bytes read as UTF-8

    // A non-empty text whose length is a multiple of 4, of alphabet characters ending in
    // at most two "=". The pointer form takes its length in bytes.
    static bool IsBase64(KoString* text);
    static bool IsBase64(const KoWChar* text, KoInt64 bytes);

    static void Recycle(KoString** text);
    static void Recycle(KoData** data);
};
