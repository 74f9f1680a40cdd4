/*
 * Validates the arguments of both raw-buffer hex conversions, then delegates to the shared
 * converters, translating between callers' byte sizes and the converters' character counts.
 */
#include "korva/services/ko_text.h"

#include "korva/core/ko_convert.h"
#include "korva/core/ko_convert_internal.h"
#include "korva/core/ko_exception.h"

const KoInt64 KoText::Type = 0x81fff00;

KoInt64 KoText::GetType() const { return Type; }

KoInt64 KoText::TextToKoData(void* out, const KoWChar* text, KoInt64 textBytes) {
    if (!text || textBytes < 0) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return 0;
    }
    if (!out) return textBytes;
    // Halving turns bytes into two-byte characters: 10 gives 5, and 9 gives 4, dropping the odd
    // byte.
    return korva::HexTextToBytes(text, textBytes / 2, out);
}

KoInt64 KoText::KoDataToText(KoInt64 base, KoWChar* out, const void* data, KoInt64 length,
                             KoInt64 lineLength, bool labels, bool blanks) {
    if (length < 0 || (!data && length > 0)) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::ArgumentOutOfRange);
        return 0;
    }
    // A null out is passed on, so sizing and writing share this path; 40 characters return 80.
    return 2 * korva::HexDump(base, data, length, lineLength, labels, blanks, out);
}
