#pragma once
// Conversion between the library's text (UTF-16LE) and bytes in other encodings.

#include "korva/core/ko_types.h"

class KoString;
class KoData;

// Encoding ids. Narrow ("ANSI") text is UTF-8 on this platform.
class KORVA_API KoEncodingType {
public:
    static const KoInt64 ANSI;     // 0x2010100
    static const KoInt64 UTF16LE;  // 0x2010200, also the tag of every KoString block
    static const KoInt64 UTF16BE;  // 0x2010300
    static const KoInt64 UTF8;     // 0x2010400
    static const KoInt64 UTF32LE;  // 0x2010500
    static const KoInt64 UTF32BE;  // 0x2010600: named, but no converter exists
};

class KORVA_API KoEncoding {
public:
    // Bytes written, or with a null target the bytes the conversion needs; -1 for an
    // unknown id or UTF32BE. Writes whole characters only.
    static KoInt64 Convert(KoInt64 sourceType, const void* source, KoInt64 sourceBytes,
                           KoInt64 targetType, void* target, KoInt64 targetBytes);

    // The text (without its terminator) or a block's whole payload, encoded.
    static KoInt64 GetBytes(KoInt64 type, KoString* text, void* target, KoInt64 targetBytes);
    static KoInt64 GetBytes(KoInt64 type, const KoDataBlock* block, void* target,
                            KoInt64 targetBytes);

    // Encoded bytes as a pooled buffer (given back with Recycle), or into `out`.
    static KoData* GetData(KoInt64 type, KoString* text);
    static KoData* GetData(KoInt64 type, KoString* text, KoData* out);
    static KoData* GetData(KoInt64 type, const KoDataBlock* block);
    static KoData* GetData(KoInt64 type, const KoDataBlock* block, KoData* out);

    // Decoded text as a pooled string (given back with Recycle), or into `out`.
    static KoString* GetString(KoInt64 type, const void* bytes, KoInt64 len);
    static KoString* GetString(KoInt64 type, const void* bytes, KoInt64 len, KoString* out);
    static KoString* GetString(KoInt64 type, KoData* data);
    static KoString* GetString(KoInt64 type, KoData* data, KoString* out);

    static bool IsLegalUTF8(const void* bytes, KoInt64 len);

    static void Recycle(KoString** text);
    static void Recycle(KoData** data);
};
