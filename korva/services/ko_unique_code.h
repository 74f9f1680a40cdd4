#pragma once
// Builds a short upper-case hexadecimal code from appended bytes by folding them into a
// digest of half the code's length with cyclic byte addition. An identifier builder, not a
// cryptographic hash: the same bytes always give the same code, and only the first
// 4 x length bytes count. One object may be fed and read from several threads.

#include "korva/core/ko_object.h"

class KoCriticalSection;
class KoData;
class KoDateTime;
class KoString;

class KORVA_API KoUniqueCode : public KoObject {
public:
    static const KoInt64 Type;  // 0x8300008

    KoUniqueCode();
    ~KoUniqueCode() override;
    KoUniqueCode(const KoUniqueCode&) = delete;
    KoUniqueCode& operator=(const KoUniqueCode&) = delete;
    KoInt64 GetType() const override;

    void Append(const void* bytes, KoInt64 length);
    void Append(KoString* text);  // its UTF-8 bytes, no terminator
    void Append(KoData* data);
    // The decimal text of value x value (wrapping), as UTF-8 digits.
    void Append(KoInt64 value);
    void Append(KoDateTime* time);  // its timestamp, as a number
    void Clear();

    // Codes of length n; n below 4 throws ArgumentOutOfRange (256). The char form writes
    // 2 x (n / 2) characters without a terminator and returns that count.
    KoInt64 GetCode(char* out, KoInt64 n);
    // A new string (not pooled; give it back with Recycle) of n characters; for an odd n
    // the last one is U+0000.
    KoString* GetCode(KoInt64 n);
    // Empties the object, appends the decimal text of value x value as UTF-16LE digits and
    // gives that code; the object keeps only those bytes.
    KoString* GetCode(KoInt64 value, KoInt64 n);
    void Recycle(KoString** code);

private:
    void Codeing(KoByte* digest, KoInt64 m);
    KoString* CodeString(KoInt64 n);

    KoData* accumulator;
    KoCriticalSection* lock;
};
