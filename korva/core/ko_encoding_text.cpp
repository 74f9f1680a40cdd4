// Encoding of library strings and buffers, on top of the converter core.

#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_encoding_internal.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/core/ko_string_internal.h"

namespace {

// A source inside the output's own block would move while the block is sized, and a
// damaged block is left to the output's own calls to report.
bool CanFillInPlace(const KoDataBlock* b, const void* bytes) {
    if (!b) return true;
    if (!korva::DataBlockCheck(b)) return false;
    auto base = reinterpret_cast<KoIntPtr>(b);
    auto at = reinterpret_cast<KoIntPtr>(bytes);
    return at < base || at >= base + korva::DataBlockUsedSize(b);
}

// Fills out with the converted bytes; an unknown id or a failed resize leaves it empty.
KoData* Encode(KoInt64 type, const void* units, KoInt64 bytes, KoData* out) {
    if (!out) return nullptr;
    // ASCII text, the usual case, is its own UTF-8: sized as if it were and narrowed in one
    // pass; any other text is converted in full below, over whatever was narrowed (so not
    // when the text lies in the output itself).
    KoInt64 count = bytes > 0 ? bytes / 2 : 0;
    if (count > 0 && (type == KoEncodingType::UTF8 || type == KoEncodingType::ANSI) &&
        CanFillInPlace(out->GetStructPointer(), units)) {
        out->NewSize(count);
        if (out->GetSize() == count &&
            korva::Utf16NarrowAsciiPrefix(units, count, out->GetPointer()) == count)
            return out;
    }
    KoInt64 need = KoEncoding::Convert(KoEncodingType::UTF16LE, units, bytes, type, nullptr, 0);
    if (need <= 0) {
        out->Clear();
        return out;
    }
    out->NewSize(need);
    if (out->GetSize() != need) {
        out->Clear();
        return out;
    }
    // UTF-16 to UTF-32 measures generously, so the buffer is trimmed to what was written.
    KoInt64 written =
        KoEncoding::Convert(KoEncodingType::UTF16LE, units, bytes, type, out->GetPointer(), need);
    out->NewSize(written < 0 ? 0 : written);
    return out;
}

template <typename Fill>
KoData* NewData(Fill fill) {
    KoData* data = KoDataFactory::CreateData();
    try {
        fill(data);
    } catch (...) {
        KoDataFactory::Recycle(&data);
        throw;
    }
    return data;
}

}  // namespace

KoInt64 KoEncoding::GetBytes(KoInt64 type, KoString* text, void* target, KoInt64 targetBytes) {
    if (!text) return 0;
    return Convert(KoEncodingType::UTF16LE, text->GetPointer(), text->GetSize(), type, target,
                   targetBytes);
}

KoInt64 KoEncoding::GetBytes(KoInt64 type, const KoDataBlock* block, void* target,
                             KoInt64 targetBytes) {
    if (!block || !korva::DataBlockCheck(block)) return 0;
    return Convert(KoEncodingType::UTF16LE, korva::DataBlockPayload(block),
                   korva::DataBlockSize(block), type, target, targetBytes);
}

KoData* KoEncoding::GetData(KoInt64 type, KoString* text, KoData* out) {
    if (!text) return Encode(type, nullptr, 0, out);
    return Encode(type, text->GetPointer(), text->GetSize(), out);
}

KoData* KoEncoding::GetData(KoInt64 type, KoString* text) {
    return NewData([&](KoData* d) { GetData(type, text, d); });
}

KoData* KoEncoding::GetData(KoInt64 type, const KoDataBlock* block, KoData* out) {
    if (!block || !korva::DataBlockCheck(block)) return Encode(type, nullptr, 0, out);
    return Encode(type, korva::DataBlockPayload(block), korva::DataBlockSize(block), out);
}

KoData* KoEncoding::GetData(KoInt64 type, const KoDataBlock* block) {
    return NewData([&](KoData* d) { GetData(type, block, d); });
}

KoString* KoEncoding::GetString(KoInt64 type, const void* bytes, KoInt64 len, KoString* out) {
    if (!out) return nullptr;
    KoInt64 need = korva::ConvertWhole(type, bytes, len, KoEncodingType::UTF16LE, nullptr, 0);
    // The text is converted straight into the string; otherwise (see CanFillInPlace, or
    // no room to be had) through a copy and Set, which also gives Set's failure.
    if (need > 0 && CanFillInPlace(out->GetStructPointer(), bytes)) {
        KoByte* units = korva::StringSizeText(out, need);
        if (units &&
            korva::ConvertWhole(type, bytes, len, KoEncodingType::UTF16LE, units, need) == need)
            return out;
    }
    // Room for at least one unit, so Set always gets a real pointer.
    std::vector<KoWChar> units(need > 0 ? static_cast<size_t>(need / 2) + 1 : 1);
    if (need > 0)
        korva::ConvertWhole(type, bytes, len, KoEncodingType::UTF16LE, units.data(), need);
    // An unknown id (-1) goes to Set as is, so the caller sees the string's own range error.
    out->Set(units.data(), need);
    return out;
}

KoString* KoEncoding::GetString(KoInt64 type, const void* bytes, KoInt64 len) {
    KoString* text = KoStringFactory::CreateString();
    try {
        GetString(type, bytes, len, text);
    } catch (...) {
        KoStringFactory::Recycle(&text);
        throw;
    }
    return text;
}

KoString* KoEncoding::GetString(KoInt64 type, KoData* data, KoString* out) {
    const void* bytes = data ? data->GetPointer() : nullptr;
    return GetString(type, bytes, data ? data->GetSize() : 0, out);
}

KoString* KoEncoding::GetString(KoInt64 type, KoData* data) {
    const void* bytes = data ? data->GetPointer() : nullptr;
    return GetString(type, bytes, data ? data->GetSize() : 0);
}

void KoEncoding::Recycle(KoString** text) { KoStringFactory::Recycle(text); }

void KoEncoding::Recycle(KoData** data) { KoDataFactory::Recycle(data); }
