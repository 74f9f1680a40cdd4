/*
 * Keeps one scalar, or a date broken into fields, in a KoData buffer and reads it back. Setters
 * first bring the payload to its fixed width and write nothing if that fails, while getters read
 * the buffer as it stands, since a value cloned from another buffer can have a different size. The
 * date form turns a millisecond count into int32 slots with SplitTimestamp and back with
 * ComposeTimestamp; its text is built straight from the slots, without going through a count.
 */
#include "korva/core/ko_data_value.h"

#include <bit>
#include <charconv>

#include "korva/core/ko_calendar_internal.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"

using namespace korva;

namespace {

// The payload takes exactly `width` bytes (a longer one is cut); false when memory for a
// shorter one to grow ran out, NewSize having set KoLastError.
bool FitWidth(KoData* d, KoInt64 width) {
    if (d->GetSize() != width) d->NewSize(width);
    // Success is judged by the size the buffer ended up with, so each setter can skip its write
    // when the resize failed.
    return d->GetSize() == width;
}

}  // namespace

// Every class but the date form: a zero value of `width` bytes.
#define KORVA_TYPED_VALUE(Class, Code, Width)               \
    const KoInt64 Class::Type = Code;                       \
    Class::Class() : KoData(static_cast<KoInt64>(Width)) {} \
    Class::Class(KoData* source) : KoData(source) {}        \
    KoInt64 Class::GetType() const { return Type; }         \
    void Class::Clear() {                                   \
        KoData::Clear();                                    \
        NewSize(Width, 0);                                  \
    }

// Each width here must match the literal its SetValue passes to FitWidth; otherwise the first
// SetValue would resize a new or cleared value.
KORVA_TYPED_VALUE(KoDataBool, KoDataType::BOOL, 1)
KORVA_TYPED_VALUE(KoDataInt8, KoDataType::INT8, 1)
KORVA_TYPED_VALUE(KoDataByte, KoDataType::BYTE, 1)
KORVA_TYPED_VALUE(KoDataInt16, KoDataType::INT16, 2)
KORVA_TYPED_VALUE(KoDataInt32, KoDataType::INT32, 4)
KORVA_TYPED_VALUE(KoDataFloat, KoDataType::FLOAT, 4)
KORVA_TYPED_VALUE(KoDataInt64, KoDataType::INT64, 8)
KORVA_TYPED_VALUE(KoDataDouble, KoDataType::DOUBLE, 8)
KORVA_TYPED_VALUE(KoDataTimestamp, KoDataType::TIMESTAMP, 8)
#undef KORVA_TYPED_VALUE

bool KoDataBool::GetValue() const { return GetValueByte(0) != 0; }
void KoDataBool::SetValue(bool value) {
    // Writes exactly 1 or 0, although GetValue takes other nonzero bytes as true too.
    if (FitWidth(this, 1)) SetValueByte(0, value ? 1 : 0);
}

KoInt8 KoDataInt8::GetValue() const { return static_cast<KoInt8>(GetValueByte(0)); }
void KoDataInt8::SetValue(KoInt8 value) {
    // The cast keeps the bit pattern: -1 is stored as 0xFF, and the cast in GetValue turns it back
    // into -1.
    if (FitWidth(this, 1)) SetValueByte(0, static_cast<KoUInt8>(value));
}

KoUInt8 KoDataByte::GetValue() const { return GetValueByte(0); }
void KoDataByte::SetValue(KoUInt8 value) {
    if (FitWidth(this, 1)) SetValueByte(0, value);
}

KoInt16 KoDataInt16::GetValue() const { return GetValueInt16(0); }
void KoDataInt16::SetValue(KoInt16 value) {
    if (FitWidth(this, 2)) SetValueInt16(0, value);
}

KoInt32 KoDataInt32::GetValue() const { return GetValueInt32(0); }
void KoDataInt32::SetValue(KoInt32 value) {
    if (FitWidth(this, 4)) SetValueInt32(0, value);
}

float KoDataFloat::GetValue() const {
    if (GetSize() < 4) return 0.0f;  // never read past a short payload
    // Reinterprets the bits instead of converting the number: 0x3F800000 gives 1.0f, not
    // 1065353216.0f.
    return std::bit_cast<float>(GetValueUInt32(0));
}
void KoDataFloat::SetValue(float value) {
    if (FitWidth(this, 4)) SetValueUInt32(0, std::bit_cast<KoUInt32>(value));
}

KoInt64 KoDataInt64::GetValue() const { return GetValueInt64(0); }
void KoDataInt64::SetValue(KoInt64 value) {
    if (FitWidth(this, 8)) SetValueInt64(0, value);
}

double KoDataDouble::GetValue() const { return GetValueDouble(0); }
void KoDataDouble::SetValue(double value) {
    if (FitWidth(this, 8)) SetValueDouble(0, value);
}

KoInt64 KoDataTimestamp::GetValue() const { return GetValueInt64(0); }
void KoDataTimestamp::SetValue(KoInt64 timestamp) {
    if (FitWidth(this, 8)) SetValueInt64(0, timestamp);
}

// The date form

namespace {

constexpr KoInt64 DatetimeBytes = 32;
constexpr KoInt32 DatetimeFields = 7;

// One number as the text form writes it: a "0" for each power of ten from 10 up to
// 10^(digits-1) that it lies below (so negative numbers get them too), then the number.
char* PutPadded(char* at, char* end, KoInt64 value, int digits) {
    // With digits 4, the value 7 lies below 10, 100 and 1000 and becomes "0007"; with digits 2, -5
    // becomes "0-5".
    KoInt64 limit = 10;
    for (int i = 1; i < digits; ++i, limit *= 10)
        if (value < limit) *at++ = '0';
    // to_chars adds no terminator; the returned pointer is where the next character goes.
    return std::to_chars(at, end, value).ptr;
}

}  // namespace

const KoInt64 KoDataDatetime::Type = KoDataType::DATETIME;

// Only the leading count is nonzero, so a new value has month 0 and day 0 and prints as 0000-00-00
// 00:00:00.
KoDataDatetime::KoDataDatetime() : KoData(DatetimeBytes) { SetValueInt32(0, DatetimeFields); }
KoDataDatetime::KoDataDatetime(KoData* source) : KoData(source) {}
KoInt64 KoDataDatetime::GetType() const { return Type; }

void KoDataDatetime::Clear() {
    KoData::Clear();
    NewSize(DatetimeBytes, 0);
    // The count goes in after the resize, whose zero fill covers slot 0 as well.
    SetValueInt32(0, DatetimeFields);
}

KoInt64 KoDataDatetime::GetValue() const {
    CalendarFields f;
    f.year = GetValueInt32(1);
    f.month = GetValueInt32(2);
    f.day = GetValueInt32(3);
    f.hour = GetValueInt32(4);
    f.minute = GetValueInt32(5);
    f.second = GetValueInt32(6);
    // Stays 0 even when slot 7 holds a value: after SetValue(1234) this returns 1000.
    f.millisecond = 0;
    return ComposeTimestamp(f);
}

void KoDataDatetime::SetValue(KoDateTime* value) {
    if (!value) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    SetValue(value->ToTimestamp());
}

void KoDataDatetime::SetValue(KoInt64 timestamp) {
    if (!FitWidth(this, DatetimeBytes)) return;
    // Every field of a 64-bit count fits 32 bits: its year lies within +-300 million.
    CalendarFields f = SplitTimestamp(timestamp);
    // GetValue and ToString read these slots by number, so the order here is the storage layout.
    const KoInt64 fields[] = {DatetimeFields, f.year,   f.month,  f.day,
                              f.hour,         f.minute, f.second, f.millisecond};
    for (KoInt64 i = 0; i < 8; ++i) SetValueInt32(i, static_cast<KoInt32>(fields[i]));
}

void KoDataDatetime::ToString(KoString* text) const {
    if (!text) return;
    // Every field is read before anything is appended, so a short payload leaves text as it was.
    KoInt64 year = GetValueInt32(1), month = GetValueInt32(2), day = GetValueInt32(3);
    KoInt64 hour = GetValueInt32(4), minute = GetValueInt32(5), second = GetValueInt32(6);
    // A 28-byte payload ends after the seconds and has no slot 7.
    KoInt64 millisecond = GetSize() >= DatetimeBytes ? GetValueInt32(7) : 0;

    // PutPadded writes its zeros without checking the end, so the buffer must hold the longest
    // text: 14 characters of year, 12 for each of the next five fields, 13 of millisecond and 6
    // separators make 93.
    char buffer[128];
    char* end = buffer + sizeof(buffer) - 1;
    char* at = PutPadded(buffer, end, year, 4);
    *at++ = '-';
    at = PutPadded(at, end, month, 2);
    *at++ = '-';
    at = PutPadded(at, end, day, 2);
    *at++ = ' ';
    at = PutPadded(at, end, hour, 2);
    *at++ = ':';
    at = PutPadded(at, end, minute, 2);
    *at++ = ':';
    at = PutPadded(at, end, second, 2);
    // 5 ms prints as ".005"; a whole second gets no fraction at all.
    if (millisecond != 0) {
        *at++ = '.';
        at = PutPadded(at, end, millisecond, 3);
    }
    *at = '\0';
    text->Append(buffer);
}

KoString* KoDataDatetime::ToString() const {
    return korva::PooledString([this](KoString* text) { ToString(text); });
}

void KoDataDatetime::Recycle(KoString** text) {
    // A pointer already nulled by an earlier Recycle also lands here, before anything is
    // dereferenced.
    if (!text || !*text) return KorvaAssert(false);
    if ((*text)->IsDisposable())
        KoStringFactory::Recycle(text);
    else
        *text = nullptr;
}
