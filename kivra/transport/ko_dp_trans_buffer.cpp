/*
 * Holds the bytes and the peer identity that travel with a transfer. The base class fails its
 * reads and writes and keeps just the address and id, zeroed at the start. The in-memory class
 * overrides the forms that take an offset and leaves the stream forms failing. Its reads refuse a
 * range that is not wholly present, while its writes grow the data to fit.
 */
#include "kivra/transport/ko_dp_trans_buffer.h"

#include <cstring>

#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_encoding.h"
#include "korva/korva.h"

KoDPTransBuffer::KoDPTransBuffer() {
    std::memset(address, 0, sizeof address);
    std::memset(peerId, 0, sizeof peerId);
}

KoInt64 KoDPTransBuffer::GetType() const { return Type; }

KoInt64 KoDPTransBuffer::Read(void*, KoInt64) { return -1; }
KoInt64 KoDPTransBuffer::Read(KoInt64, void*, KoInt64) { return -1; }
KoData* KoDPTransBuffer::Read(KoInt64, KoInt64) { return nullptr; }
KoInt64 KoDPTransBuffer::Write(const void*, KoInt64) { return -1; }
KoInt64 KoDPTransBuffer::Write(KoInt64, const void*, KoInt64) { return -1; }
void KoDPTransBuffer::Write(KoInt64, KoData*) {}
KoInt64 KoDPTransBuffer::GetSize() { return -1; }

void KoDPTransBuffer::Recycle(KoData*& data) {
    if (!data) KorvaAssert(false);
    data = nullptr;
}

void KoDPTransBuffer::SetId(KoString* id) {
    // A null string leaves the old id in place, whereas a failed conversion passes length 0 below
    // and clears it.
    if (!id) return;
    KoByte bytes[16] = {};
    KoInt64 n = KoEncoding::GetBytes(KoEncodingType::ANSI, id, bytes, sizeof bytes);
    SetId(bytes, n < 0 ? 0 : n);
}

void KoDPTransBuffer::SetId(const void* id, KoInt64 n) {
    std::memset(peerId, 0, sizeof peerId);
    if (!id || n <= 0) return;
    std::memcpy(peerId, id, n >= 16 ? 16 : static_cast<size_t>(n));
}

void KoDPTransBuffer::GetId(void* buffer, KoInt64 n) {
    // For n = 20 the first 16 bytes of the buffer are written and the other 4 keep what they held.
    if (!buffer || n <= 0) return;
    std::memcpy(buffer, peerId, n >= 16 ? 16 : static_cast<size_t>(n));
}

KoByte* KoDPTransBuffer::GetAddress() { return address; }

void KoDPTransBuffer::SetAddress(const KoByte* a) {
    if (a) std::memcpy(address, a, sizeof address);
}

KoDPTransData::KoDPTransData() = default;

KoInt64 KoDPTransData::GetType() const { return Type; }

KoInt64 KoDPTransData::Read(KoInt64 offset, void* buffer, KoInt64 n) {
    // The length is compared with what is left after offset, so a huge n cannot overflow a sum:
    // with 10 bytes held, offset 8 allows n up to 2.
    if (offset < 0 || n < 0 || !buffer || offset > KoData::GetSize() ||
        n > KoData::GetSize() - offset)
        return -1;
    if (n > 0) std::memcpy(buffer, GetPointer() + offset, static_cast<size_t>(n));
    return n;
}

KoData* KoDPTransData::Read(KoInt64 offset, KoInt64 n) {
    if (offset < 0 || n < 0 || offset > KoData::GetSize() || n > KoData::GetSize() - offset)
        return nullptr;
    KoData* copy = KoDataFactory::CreateData();
    copy->Set(GetPointer() + offset, n);
    return copy;
}

KoInt64 KoDPTransData::Write(KoInt64 offset, const void* buffer, KoInt64 n) {
    if (offset < 0 || n < 0 || (!buffer && n > 0)) return -1;
    // Writing 4 bytes at offset 8 into 10 held bytes first resizes to 12. If the size is not 12
    // afterwards, nothing is copied.
    if (offset + n > KoData::GetSize()) {
        NewSize(offset + n);
        if (KoData::GetSize() != offset + n) return -1;  // out of memory
    }
    if (n > 0) std::memcpy(GetPointer() + offset, buffer, static_cast<size_t>(n));
    return n;
}

void KoDPTransData::Write(KoInt64 offset, KoData* data) {
    if (data) Write(offset, data->GetPointer(), data->GetSize());
}

KoInt64 KoDPTransData::GetSize() { return KoData::GetSize(); }

void KoDPTransData::Recycle(KoData*& data) {
    if (!data) {
        KorvaAssert(false);
        return;
    }
    KoDataFactory::Recycle(&data);
}
