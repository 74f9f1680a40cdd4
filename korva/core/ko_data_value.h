#pragma once
// Typed values: small buffers that hold one scalar at offset 0 in little-endian order and
// report its KoDataType code as their type id, so that table cells and pools can dispatch
// on GetType. They are normally made and given back through KoDataFactory.
//
// Common to all: a new value holds the zero value at the class's width; a value made from
// another buffer clones it whatever its size and reads its first bytes. GetValue of a
// payload shorter than the width throws MemoryInaccessible. SetValue first sets the payload
// to exactly the width (cutting a longer one); when memory for that runs out nothing is
// written and KoLastError is OutOfMemory, as with NewSize. Clear gives the value of a new
// object.

#include "korva/core/ko_data.h"

class KoDateTime;
class KoString;

class KORVA_API KoDataBool : public KoData {
public:
    static const KoInt64 Type;  // 0x2080100
    KoDataBool();
    explicit KoDataBool(KoData* source);
    KoInt64 GetType() const override;
    void Clear() override;
    virtual bool GetValue() const;  // any nonzero byte 0 is true
    virtual void SetValue(bool value);
};

class KORVA_API KoDataInt8 : public KoData {
public:
    static const KoInt64 Type;  // 0x2080200
    KoDataInt8();
    explicit KoDataInt8(KoData* source);
    KoInt64 GetType() const override;
    void Clear() override;
    virtual KoInt8 GetValue() const;
    virtual void SetValue(KoInt8 value);
};

class KORVA_API KoDataByte : public KoData {
public:
    static const KoInt64 Type;  // 0x2080900
    KoDataByte();
    explicit KoDataByte(KoData* source);
    KoInt64 GetType() const override;
    void Clear() override;
    virtual KoUInt8 GetValue() const;
    virtual void SetValue(KoUInt8 value);
};

class KORVA_API KoDataInt16 : public KoData {
public:
    static const KoInt64 Type;  // 0x2080300
    KoDataInt16();
    explicit KoDataInt16(KoData* source);
    KoInt64 GetType() const override;
    void Clear() override;
    virtual KoInt16 GetValue() const;
    virtual void SetValue(KoInt16 value);
};

class KORVA_API KoDataInt32 : public KoData {
public:
    static const KoInt64 Type;  // 0x2080400
    KoDataInt32();
    explicit KoDataInt32(KoData* source);
    KoInt64 GetType() const override;
    void Clear() override;
    virtual KoInt32 GetValue() const;
    virtual void SetValue(KoInt32 value);
};

class KORVA_API KoDataFloat : public KoData {
public:
    static const KoInt64 Type;  // 0x2081000
    KoDataFloat();
    explicit KoDataFloat(KoData* source);
    KoInt64 GetType() const override;
    void Clear() override;
    // A payload shorter than four bytes reads as 0 (it does not throw).
    virtual float GetValue() const;
    virtual void SetValue(float value);
};

class KORVA_API KoDataInt64 : public KoData {
public:
    static const KoInt64 Type;  // 0x2080500
    KoDataInt64();
    explicit KoDataInt64(KoData* source);
    KoInt64 GetType() const override;
    void Clear() override;
    virtual KoInt64 GetValue() const;
    virtual void SetValue(KoInt64 value);
};

class KORVA_API KoDataDouble : public KoData {
public:
    static const KoInt64 Type;  // 0x2080600
    KoDataDouble();
    explicit KoDataDouble(KoData* source);
    KoInt64 GetType() const override;
    void Clear() override;
    virtual double GetValue() const;
    virtual void SetValue(double value);
};

// Milliseconds since 0001-01-01 00:00:00.000 local time.
class KORVA_API KoDataTimestamp : public KoData {
public:
    static const KoInt64 Type;  // 0x2080700
    KoDataTimestamp();
    explicit KoDataTimestamp(KoData* source);
    KoInt64 GetType() const override;
    void Clear() override;
    virtual KoInt64 GetValue() const;
    virtual void SetValue(KoInt64 timestamp);
};

// The 32-byte date form: eight int32 {7, year, month, day, hour, minute, second,
// millisecond}; the leading 7 counts the fields after it.
class KORVA_API KoDataDatetime : public KoData {
public:
    static const KoInt64 Type;  // 0x2080800
    KoDataDatetime();
    explicit KoDataDatetime(KoData* source);
    KoInt64 GetType() const override;
    void Clear() override;

    // The timestamp of year to second; the millisecond does not enter it. Needs 28 bytes.
    virtual KoInt64 GetValue() const;
    virtual void SetValue(KoDateTime* value);  // the fields of its count; null throws NullPointer
    virtual void SetValue(KoInt64 timestamp);

    // YYYY-MM-DD HH:MM:SS, then .mmm when the payload has a nonzero millisecond. Fields
    // are not range-checked: a negative one gets its leading zeros before the minus sign.
    // The first form appends to `text`; the second returns a pooled string for Recycle.
    virtual void ToString(KoString* text) const;
    virtual KoString* ToString() const;
    // Gives a ToString result back and nulls the pointer; a locked string is only let go.
    virtual void Recycle(KoString** text);
    using KoData::Recycle;
};
