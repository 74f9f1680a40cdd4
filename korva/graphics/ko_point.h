#pragma once
// Points and sizes: two signed 32-bit values packed into one 64-bit word, the first (x or
// width) in the low half and the second (y or height) in the high half. Every packed
// point, location or size in the graphics stack uses this form.

#include "korva/core/ko_object.h"

namespace korva {
constexpr KoUInt64 Pack(KoInt32 low, KoInt32 high) {
    return static_cast<KoUInt64>(static_cast<KoUInt32>(low)) |
           (static_cast<KoUInt64>(static_cast<KoUInt32>(high)) << 32);
}
constexpr KoInt32 Low(KoUInt64 packed) {
    return static_cast<KoInt32>(static_cast<KoUInt32>(packed));
}
constexpr KoInt32 High(KoUInt64 packed) {
    return static_cast<KoInt32>(static_cast<KoUInt32>(packed >> 32));
}
}  // namespace korva

class KORVA_API KoPoint : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fff60

    KoPoint() = default;
    explicit KoPoint(KoPoint* other);  // copies the value
    KoPoint(KoInt32 x, KoInt32 y);
    explicit KoPoint(KoUInt64 packed);

    KoInt64 GetType() const override;
    KoInt32 GetX() const { return korva::Low(value); }
    KoInt32 GetY() const { return korva::High(value); }
    void Set(KoInt32 x, KoInt32 y) { value = korva::Pack(x, y); }
    void Set(KoUInt64 packed) { value = packed; }
    void Set(KoPoint* other) { value = other->value; }
    KoUInt64 ToUInt64() const { return value; }

private:
    KoUInt64 value = 0;
};

class KORVA_API KoSize : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fffc0

    KoSize() = default;
    explicit KoSize(KoSize* other);  // copies the value
    KoSize(KoInt32 width, KoInt32 height);
    explicit KoSize(KoUInt64 packed);

    KoInt64 GetType() const override;
    KoInt32 GetWidth() const { return korva::Low(value); }
    KoInt32 GetHeight() const { return korva::High(value); }
    void Set(KoInt32 width, KoInt32 height) { value = korva::Pack(width, height); }
    void Set(KoUInt64 packed) { value = packed; }
    KoUInt64 ToUInt64() const { return value; }

private:
    KoUInt64 value = 0;
};
