#pragma once
// Remote-call messages built byte by byte, independent of the code under test.

#include <string>
#include <utility>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_types.h"

namespace kotp_test {

// The code of the library exception f throws (given back), or 0 when it throws none.
template <class F>
KoInt64 CodeOf(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

using Bytes = std::vector<KoByte>;

inline void PutU64(Bytes& b, std::size_t at, KoUInt64 v) {
    for (int i = 0; i < 8; i++) b[at + i] = static_cast<KoByte>(v >> (8 * i));
}

inline KoUInt64 GetU64(const Bytes& b, std::size_t at) {
    KoUInt64 v = 0;
    for (int i = 0; i < 8; i++) v |= static_cast<KoUInt64>(b[at + i]) << (8 * i);
    return v;
}

// The package image of name/value pairs: count, 64-byte entries (32 zero bytes, type, id,
// start, end), then each element after one gap byte.
inline Bytes PairsImage(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::size_t n = pairs.size() * 2;
    std::size_t size = 8 + 64 * n;
    for (const auto& [name, value] : pairs) size += name.size() + value.size() + 2;
    Bytes image(size, 0);
    PutU64(image, 0, n);
    std::size_t at = 8 + 64 * n + 1;
    for (std::size_t e = 0; e < n; e++) {
        const std::string& text = e % 2 == 0 ? pairs[e / 2].first : pairs[e / 2].second;
        std::size_t entry = 8 + 64 * e + 32;
        KoUInt64 pair = e / 2;
        PutU64(image, entry, e % 2 == 0 ? 0x2010300 : 0);
        PutU64(image, entry + 8, e % 2 == 0 ? 2 * pair - 1 : 2 * pair);
        PutU64(image, entry + 16, at);
        PutU64(image, entry + 24, at + text.size());
        for (std::size_t i = 0; i < text.size(); i++) image[at + i] = static_cast<KoByte>(text[i]);
        at += text.size() + 1;
    }
    return image;
}

constexpr KoUInt64 RequestKind = 0x831000B;
constexpr KoUInt64 ResponseKind = 0x831000C;

// A whole message: kind, sequence number, image.
inline Bytes Message(KoUInt64 kind, KoUInt64 sequence, const Bytes& image) {
    Bytes m(16 + image.size(), 0);
    PutU64(m, 0, kind);
    PutU64(m, 8, sequence);
    for (std::size_t i = 0; i < image.size(); i++) m[16 + i] = image[i];
    return m;
}

// The "status" request, 166 bytes, written out field by field.
inline Bytes StatusRequest(KoUInt64 sequence) {
    Bytes m(166, 0);
    PutU64(m, 0, RequestKind);
    PutU64(m, 8, sequence);
    PutU64(m, 16, 2);  // two elements
    // Name entry: type 0x2010300, id all bits set, image bytes 137..143.
    PutU64(m, 16 + 8 + 32, 0x2010300);
    PutU64(m, 16 + 8 + 40, ~KoUInt64{0});
    PutU64(m, 16 + 8 + 48, 137);
    PutU64(m, 16 + 8 + 56, 143);
    // Value entry: type 0, id 0, image bytes 144..150.
    PutU64(m, 16 + 72 + 32, 0);
    PutU64(m, 16 + 72 + 40, 0);
    PutU64(m, 16 + 72 + 48, 144);
    PutU64(m, 16 + 72 + 56, 150);
    const char* method = "method";
    const char* status = "status";
    for (int i = 0; i < 6; i++) {
        m[16 + 137 + i] = static_cast<KoByte>(method[i]);
        m[16 + 144 + i] = static_cast<KoByte>(status[i]);
    }
    return m;
}

}  // namespace kotp_test
