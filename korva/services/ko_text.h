#pragma once
// Raw-buffer forms of the hexadecimal text conversions that KoConvert performs on factory
// objects (the same text: hex dumps and hex text with "[...]" labels skipped).

#include "korva/core/ko_object.h"

class KORVA_API KoText : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fff00

    KoInt64 GetType() const override;

    // Reads hex text of textBytes bytes into out; returns the bytes written. With a null
    // out nothing is written and the text length passed is returned (an upper bound). Null
    // text or a negative length: 0, KoLastError 256.
    static KoInt64 TextToKoData(void* out, const KoWChar* text, KoInt64 textBytes);
    // Writes the hex dump of length bytes to out without a terminator; returns the text
    // bytes written, or with a null out the bytes needed. Null data with a length, or a
    // negative length: 0, KoLastError 256.
    static KoInt64 KoDataToText(KoInt64 base, KoWChar* out, const void* data, KoInt64 length,
                                KoInt64 lineLength, bool labels, bool blanks);
};
