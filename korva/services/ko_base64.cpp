/*
 * Converts bytes to Base64 text and back, three bytes against four two-byte characters at a time.
 * The encoders reduce their input to a byte range for EncodeBytes, the text form by way of a
 * temporary UTF-8 buffer. Decoding goes through DecodeUnits, and IsBase64Units judges a text
 * without decoding it; both look characters up in one constant table, the only state they share.
 */
#include "korva/services/ko_base64.h"

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/core/ko_string_internal.h"

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr KoByte Fill = 64;      // the value of "="
constexpr KoByte Invalid = 255;  // every code outside the alphabet

// Built at compile time. Each entry starts as Invalid before the 64 alphabet characters and "="
// are set, so a code below 128 that is neither still has a defined value.
struct DecodeTable {
    KoByte values[128];
    constexpr DecodeTable() : values() {
        for (auto& v : values) v = Invalid;
        for (int i = 0; i < 64; i++) values[static_cast<int>(Alphabet[i])] = static_cast<KoByte>(i);
        values[static_cast<int>('=')] = Fill;
    }
};
constexpr DecodeTable Decoding;

// The bound check comes before the lookup because the table covers only codes 0 to 127.
KoByte ValueOf(KoWChar c) { return c < 128 ? Decoding.values[c] : Invalid; }

// Values below 64 are alphabet characters; the test leaves out both Fill (64) and Invalid (255).
bool IsAlphabet(KoWChar c) { return c < 128 && Decoding.values[c] < 64; }

// Units are read by bytes: after an odd prepend a string's text sits at an odd address.
KoWChar UnitAt(const KoWChar* text, KoInt64 i) {
    const auto* b = reinterpret_cast<const KoByte*>(text) + 2 * i;
    return static_cast<KoWChar>(b[0] | b[1] << 8);
}

void PutUnit(KoByte* out, KoInt64 i, char c) {
    out[2 * i] = static_cast<KoByte>(c);
    out[2 * i + 1] = 0;
}

// The core every encoder adapts to.
KoString* EncodeBytes(const KoByte* bytes, KoInt64 n) {
    return korva::PooledString([&](KoString* text) {
        if (n <= 0) return;
        // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, so 16 bytes of
        // text are requested.
        KoInt64 units = (n + 2) / 3 * 4;
        KoByte* out = korva::StringSizeText(text, units * 2);
        if (!out) throw KoExceptionFactory::CreateException(korva::LastErrorCode());
        KoInt64 o = 0;
        for (KoInt64 i = 0; i < n; i += 3) {
            KoInt64 left = n - i;
            // Missing bytes of the last group count as zero, so nothing is read past n and the
            // unused low bits are zero.
            KoByte a = bytes[i], b = left > 1 ? bytes[i + 1] : 0, c = left > 2 ? bytes[i + 2] : 0;
            PutUnit(out, o++, Alphabet[a >> 2]);
            PutUnit(out, o++, Alphabet[((a & 3) << 4) | (b >> 4)]);
            // With one byte left both last characters are "=", with two only the final one. The
            // single byte 77 gives 77 >> 2 = 19 "T" and (77 & 3) << 4 = 16 "Q", hence "TQ==".
            PutUnit(out, o++, left > 1 ? Alphabet[((b & 15) << 2) | (c >> 6)] : '=');
            PutUnit(out, o++, left > 2 ? Alphabet[c & 63] : '=');
        }
    });
}

// Decodes the whole groups of units into a pooled buffer.
KoData* DecodeUnits(const KoWChar* text, KoInt64 units) {
    KoData* data = KoDataFactory::CreateData();
    // Characters after the last whole group are ignored: 7 units make one group, and fewer than 4
    // give the empty buffer.
    KoInt64 groups = units / 4;
    if (groups == 0) return data;
    KoInt64 last = 4 * (groups - 1);
    bool fill2 = UnitAt(text, last + 2) == u'=', fill3 = UnitAt(text, last + 3) == u'=';
    // Only the last group's fill shortens the result: "TQ==" gives 3 - 1 - 1 = 1 byte. The loop
    // skips bytes by the same two flags, so it writes exactly size bytes.
    KoInt64 size = 3 * groups - fill2 - fill3;
    data->NewSize(size);
    // A failed allocation shows only as a size that differs from the request, so it is checked
    // before the pointer is used.
    if (data->GetSize() != size) {
        KoDataFactory::Recycle(&data);
        throw KoExceptionFactory::CreateException(korva::LastErrorCode());
    }
    KoByte* out = data->GetPointer();
    KoInt64 o = 0;
    for (KoInt64 g = 0; g < groups; g++) {
        KoInt64 c = 4 * g;
        unsigned p = ValueOf(UnitAt(text, c)), q = ValueOf(UnitAt(text, c + 1)),
                 r = ValueOf(UnitAt(text, c + 2)), s = ValueOf(UnitAt(text, c + 3));
        // For "TQ==", p = 19 and q = 16 give 76 ^ 1 = 77. The casts keep the low eight bits, which
        // also cuts down the large values of characters outside the alphabet.
        KoByte first = static_cast<KoByte>((p << 2) ^ ((q & 48) >> 4));
        KoByte second = static_cast<KoByte>((q << 4) ^ ((r & 60) >> 2));
        KoByte third = static_cast<KoByte>((r << 6) ^ s);
        out[o++] = first;
        if (g + 1 < groups || !fill2) out[o++] = second;
        if (g + 1 < groups || !fill3) out[o++] = third;
    }
    return data;
}

bool IsBase64Units(const KoWChar* text, KoInt64 units) {
    if (!text || units < 1 || units % 4 != 0) return false;
    KoInt64 end = units;
    if (UnitAt(text, end - 1) == u'=') end--;
    // If the last unit is not "=", this tests that same unit again and strips nothing, so "AB=C"
    // fails in the loop below. At least 4 units are present, so the index stays in range.
    if (UnitAt(text, end - 1) == u'=') end--;
    for (KoInt64 i = 0; i < end; i++)
        if (!IsAlphabet(UnitAt(text, i))) return false;
    return true;
}

}  // namespace

KoString* KoBase64::EnCode(KoData* data) {
    if (!data) return EncodeBytes(nullptr, 0);
    return EncodeBytes(data->GetPointer(), data->GetSize());
}

KoString* KoBase64::EnCode(KoString* text) {
    if (!text || text->GetSize() == 0) return EncodeBytes(nullptr, 0);
    KoData* utf8 = KoEncoding::GetData(KoEncodingType::UTF8, text);
    KoString* result = nullptr;
    try {
        result = EncodeBytes(utf8->GetPointer(), utf8->GetSize());
    } catch (...) {
        // The UTF-8 buffer belongs to this method, so it is given back here as well as on the
        // normal path.
        KoEncoding::Recycle(&utf8);
        throw;
    }
    KoEncoding::Recycle(&utf8);
    return result;
}

KoData* KoBase64::DeCode(KoString* text) {
    if (KoString::IsNullOrWhiteSpace(text)) return KoDataFactory::CreateData();
    return DecodeUnits(text->GetPointer(), text->GetLength());
}

KoString* KoBase64::DeCodeToString(KoString* text) {
    KoData* bytes = DeCode(text);
    KoString* result = nullptr;
    try {
        // The decoded bytes are only needed until the string is built; both exits recycle them.
        result = KoEncoding::GetString(KoEncodingType::UTF8, bytes->GetPointer(), bytes->GetSize());
    } catch (...) {
        KoDataFactory::Recycle(&bytes);
        throw;
    }
    KoDataFactory::Recycle(&bytes);
    return result;
}

bool KoBase64::IsBase64(KoString* text) {
    return text && IsBase64Units(text->GetPointer(), text->GetLength());
}

bool KoBase64::IsBase64(const KoWChar* text, KoInt64 bytes) {
    return IsBase64Units(text, bytes / 2);
}

void KoBase64::Recycle(KoString** text) { KoStringFactory::Recycle(text); }

void KoBase64::Recycle(KoData** data) { KoDataFactory::Recycle(data); }
