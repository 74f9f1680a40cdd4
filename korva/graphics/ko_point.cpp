/*
 * Builds packed points and sizes from two signed values, from a word that is already packed, or
 * from another object, where a null source gives the zero value.
 */
#include "korva/graphics/ko_point.h"

const KoInt64 KoPoint::Type = 0x81fff60;
const KoInt64 KoSize::Type = 0x81fffc0;

KoPoint::KoPoint(KoPoint* other) : value(other ? other->value : 0) {}
KoPoint::KoPoint(KoInt32 x, KoInt32 y) : value(korva::Pack(x, y)) {}
KoPoint::KoPoint(KoUInt64 packed) : value(packed) {}
KoInt64 KoPoint::GetType() const { return Type; }

KoSize::KoSize(KoSize* other) : value(other ? other->value : 0) {}
KoSize::KoSize(KoInt32 width, KoInt32 height) : value(korva::Pack(width, height)) {}
KoSize::KoSize(KoUInt64 packed) : value(packed) {}
KoInt64 KoSize::GetType() const { return Type; }
