/*
 * Keeps a colour as one 32-bit word, with the channel getters and setters as shifted views of it,
 * so no channel has state of its own.
 */
#pragma once
// An ARGB colour word 0xAARRGGBB (in memory the bytes blue, green, red, alpha).

#include "korva/core/ko_object.h"

class KORVA_API KoColor : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fffa0

    explicit KoColor(KoUInt32 argb);
    KoColor(KoUInt8 r, KoUInt8 g, KoUInt8 b);  // opaque
    KoColor(KoUInt8 a, KoUInt8 r, KoUInt8 g, KoUInt8 b);

    KoInt64 GetType() const override;
    KoUInt32 GetValue() const { return value; }
    void SetValue(KoUInt32 argb) { value = argb; }
    KoUInt8 GetAlpha() const { return Byte(24); }
    KoUInt8 GetRed() const { return Byte(16); }
    KoUInt8 GetGreen() const { return Byte(8); }
    KoUInt8 GetBlue() const { return Byte(0); }
    void SetAlpha(KoUInt8 v) { SetByte(24, v); }
    void SetRed(KoUInt8 v) { SetByte(16, v); }
    void SetGreen(KoUInt8 v) { SetByte(8, v); }
    void SetBlue(KoUInt8 v) { SetByte(0, v); }

private:
    KoUInt8 Byte(int shift) const { return static_cast<KoUInt8>(value >> shift); }
    // Clears the byte at shift before putting v there, which leaves the other channels alone:
    // SetGreen(0x80) on 0xFF112233 gives 0xFF118033.
    void SetByte(int shift, KoUInt8 v) {
        value = (value & ~(0xFFu << shift)) | (static_cast<KoUInt32>(v) << shift);
    }
    KoUInt32 value;
};
