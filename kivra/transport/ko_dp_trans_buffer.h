#pragma once
// The payload of a KoDP transfer: the abstract KoDPTransBuffer, which carries the peer's
// address and engine id, and KoDPTransData, the payload held in memory (its KoData part is
// the payload bytes, so it goes wherever a KoData is expected).
//
// The offset forms serve transfers of known size; the stream forms (without offset) those
// of open-ended size, whose receiver hands contiguous data to Write in order.

#include "kivra/kivra_api.h"
#include "korva/core/ko_data.h"

class KoString;

class KIVRA_API KoDPTransBuffer : public KoObject {
public:
    static constexpr KoInt64 Type = 0x9100001;

    KoDPTransBuffer();
    KoInt64 GetType() const override;

    // The base holds no bytes: reads and writes give -1 (or null), GetSize -1 (open-ended).
    virtual KoInt64 Read(void* buffer, KoInt64 n);
    // The caller keeps offset + n within the data.
    virtual KoInt64 Read(KoInt64 offset, void* buffer, KoInt64 n);
    virtual KoData* Read(KoInt64 offset, KoInt64 n);
    virtual KoInt64 Write(const void* buffer, KoInt64 n);
    virtual KoInt64 Write(KoInt64 offset, const void* buffer, KoInt64 n);
    virtual void Write(KoInt64 offset, KoData* data);
    virtual KoInt64 GetSize();
    // Gives back a KoData from Read and nulls the pointer; null asserts false.
    virtual void Recycle(KoData*& data);

    // The peer engine's 16-byte id. SetId clears all 16 bytes first, so a shorter id leaves
    // no byte of an older one; the text form writes at most 16 UTF-8 bytes.
    virtual void SetId(KoString* id);
    virtual void SetId(const void* id, KoInt64 n);
    // Copies 16 bytes (n of 16 or more) or n bytes.
    virtual void GetId(void* buffer, KoInt64 n);

    // The peer's 128-byte socket address (see KoDPPacket::MakeAddress).
    KoByte* GetAddress();
    void SetAddress(const KoByte* address);

private:
    KoByte address[128];
    KoByte peerId[16];
};

class KIVRA_API KoDPTransData : public KoDPTransBuffer, public KoData {
public:
    static constexpr KoInt64 Type = 0x9100003;

    KoDPTransData();
    // Answers for both bases.
    KoInt64 GetType() const override;

    using KoDPTransBuffer::Read;
    using KoDPTransBuffer::Write;
    KoInt64 Read(KoInt64 offset, void* buffer, KoInt64 n) override;
    KoData* Read(KoInt64 offset, KoInt64 n) override;
    // Grows the data to offset + n when it is shorter.
    KoInt64 Write(KoInt64 offset, const void* buffer, KoInt64 n) override;
    void Write(KoInt64 offset, KoData* data) override;
    KoInt64 GetSize() override;
    void Recycle(KoData*& data) override;
};
