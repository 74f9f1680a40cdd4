/*
 * Gathers bytes in one buffer and folds them into a digest of n / 2 bytes, which goes out as two
 * hexadecimal characters per byte. The Append forms turn text, numbers and times into bytes and
 * end in the pointer form, which adds them under the lock. Reading a code leaves the buffer as it
 * was, except that the number form of GetCode replaces its content first. That form holds the lock
 * while the calls inside it take it again, so the lock has to be re-entrant.
 */
#include "korva/services/ko_unique_code.h"

#include <string>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_file_internal.h"

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// Multiplies unsigned, where overflow wraps instead of being undefined. 3 and -3 both give "9",
// and 2^32 wraps to "0".
std::string SquareText(KoInt64 value) {
    KoUInt64 v = static_cast<KoUInt64>(value);
    return std::to_string(static_cast<KoInt64>(v * v));
}

// One digest byte as two characters: 16 and up its two digits, 1 to 15 its digit and
// "0" (10 gives "A0"), 0 gives "00". Stored codes rely on this odd order.
void ValueToCharHex(KoByte d, char* out) {
    if (d >= 16) {
        out[0] = HexDigits[d >> 4];
        out[1] = HexDigits[d & 15];
    } else {
        out[0] = HexDigits[d];
        out[1] = '0';
    }
}

// A length no buffer can hold is refused as the allocator refuses it, before the fold's
// arithmetic and before the number form empties the object.
void CheckLength(KoInt64 n) {
    KoInt64 code = n < 4                      ? KoExceptionCode::ArgumentOutOfRange
                   : n > korva::MemorySizeMax ? KoExceptionCode::OutOfMemory
                                              : 0;
    if (code != 0)
        throw korva::Frame(KoExceptionFactory::CreateException(code), "KoUniqueCode", "GetCode",
                           korva::Arg("KoInt64", n));
}

}  // namespace

const KoInt64 KoUniqueCode::Type = 0x8300008;

KoUniqueCode::KoUniqueCode() : accumulator(new KoData()), lock(nullptr) {
    // An object whose constructor throws gets no destructor call, so the first member is freed
    // here.
    try {
        lock = new KoCriticalSection();
    } catch (...) {
        delete accumulator;
        throw;
    }
}

KoUniqueCode::~KoUniqueCode() {
    delete accumulator;
    delete lock;
}

KoInt64 KoUniqueCode::GetType() const { return Type; }

void KoUniqueCode::Append(const void* bytes, KoInt64 length) {
    if (!bytes || length <= 0) return;
    KoLockGuard<KoCriticalSection> guard(lock);
    accumulator->Append(bytes, length);
}

void KoUniqueCode::Append(KoString* text) {
    if (!text || text->GetSize() == 0) return;
    KoData* utf8 = KoEncoding::GetData(KoEncodingType::ANSI, text);
    Append(utf8->GetPointer(), utf8->GetSize());
    KoEncoding::Recycle(&utf8);
}

void KoUniqueCode::Append(KoData* data) {
    if (data) Append(data->GetPointer(), data->GetSize());
}

void KoUniqueCode::Append(KoInt64 value) {
    std::string digits = SquareText(value);
    Append(digits.data(), static_cast<KoInt64>(digits.size()));
}

void KoUniqueCode::Append(KoDateTime* time) {
    if (time) Append(time->ToTimestamp());
}

void KoUniqueCode::Clear() {
    KoLockGuard<KoCriticalSection> guard(lock);
    accumulator->NewSize(0);
}

// Adds 8 x m source bytes onto the digest, both indexes going round, so the digest has to come in
// zeroed. Bytes 1, 2, 3 with m = 2: position 0 gets 1+3+2+1+3+2+1+3 = 16 and position 1 gets 15,
// written as "10" and "F0".
void KoUniqueCode::Codeing(KoByte* digest, KoInt64 m) {
    KoLockGuard<KoCriticalSection> guard(lock);
    KoInt64 length = accumulator->GetSize();
    if (length < 1) return;
    const KoByte* bytes = accumulator->GetPointer();
    for (KoInt64 t = 0; t < 8 * m; t++)
        digest[t % m] = static_cast<KoByte>(digest[t % m] + bytes[t % length]);
}

KoInt64 KoUniqueCode::GetCode(char* out, KoInt64 n) {
    CheckLength(n);
    KoInt64 m = n / 2;
    korva::AllocatorBuffer digest(m);
    Codeing(digest.Get(), m);
    // Every position is written, the filler too: the caller's buffer may hold anything.
    for (KoInt64 i = 0; i < m; i++) ValueToCharHex(digest.Get()[i], out + 2 * i);
    return 2 * m;
}

KoString* KoUniqueCode::CodeString(KoInt64 n) {
    // For an odd n GetCode writes one character less than this buffer holds: n = 5 gives 4.
    korva::AllocatorBuffer bytes(n);
    char* text = reinterpret_cast<char*>(bytes.Get());
    GetCode(text, n);
    return new KoString(text, n);
}

KoString* KoUniqueCode::GetCode(KoInt64 n) {
    CheckLength(n);
    return CodeString(n);
}

// One hold of the lock spans the emptying, the append and the fold, so another thread's bytes
// cannot get in between. Each digit takes two bytes here, unlike in Append(KoInt64): value 3 is
// stored as 39 00 (hex), and n = 4 then gives "C800".
KoString* KoUniqueCode::GetCode(KoInt64 value, KoInt64 n) {
    CheckLength(n);
    std::string digits = SquareText(value);
    std::u16string units(digits.begin(), digits.end());
    KoLockGuard<KoCriticalSection> guard(lock);
    accumulator->NewSize(0);
    Append(units.data(), static_cast<KoInt64>(units.size() * 2));
    return CodeString(n);
}

void KoUniqueCode::Recycle(KoString** code) {
    if (!code || !*code) {
        KorvaAssert(false);
        return;
    }
    // CodeString makes the string with new, so it is deleted and not handed to the string factory.
    delete *code;
    *code = nullptr;
}
