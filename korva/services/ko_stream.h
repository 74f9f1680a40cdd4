#pragma once
// A byte stream on the block cache: bytes are written at the write position and read from
// the read position; the bytes between them are the unread data. A plain stream lives in
// memory and holds at most its memory limit (evicted blocks read back as zero), so users
// keep the unread data within it. One thread at a time per stream.

#include "korva/services/ko_buffer.h"

class KORVA_API KoStream : public KoBuffer {
public:
    static const KoInt64 MemorySizeDefault;  // 1048576

    KoStream();  // 1 MiB in 512 KiB blocks
    explicit KoStream(KoInt64 memoryLimit);
    KoStream(KoInt64 memoryLimit, KoInt64 blockSize);

    // The block cache's own forms, at explicit offsets.
    using KoBuffer::Read;
    using KoBuffer::Write;

    // One unread byte to out and 1, or 0 when nothing is unread.
    virtual KoInt64 ReadByte(unsigned char* out);
    // Up to length unread bytes; the count.
    virtual KoInt64 Read(void* buffer, KoInt64 length);
    virtual KoInt64 WriteByte(unsigned char b);  // 1
    virtual KoInt64 Write(const void* buffer, KoInt64 length);
    // Both positions to position; a negative one throws ArgumentOutOfRange (256).
    virtual void Seek(KoInt64 position);

protected:
    KoInt64 readPosition = 0;
    KoInt64 writePosition = 0;
};
