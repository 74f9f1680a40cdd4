/*
 * Turns KoBuffer's access by offset into a queue of bytes by keeping a read and a write position.
 * Writes advance one and reads the other, and Seek sets both alike, which leaves nothing unread.
 */
#include "korva/services/ko_stream.h"

#include <algorithm>

#include "korva/core/ko_exception.h"

const KoInt64 KoStream::MemorySizeDefault = 1048576;

KoStream::KoStream() : KoBuffer(MemorySizeDefault, -1) {}
KoStream::KoStream(KoInt64 limit) : KoBuffer(limit, -1) {}
KoStream::KoStream(KoInt64 limit, KoInt64 blockSize) : KoBuffer(limit, blockSize) {}

KoInt64 KoStream::ReadByte(unsigned char* out) {
    if (readPosition >= writePosition) return 0;
    KoBuffer::Read(readPosition, out, 1);
    ++readPosition;
    return 1;
}

KoInt64 KoStream::Read(void* buffer, KoInt64 length) {
    // With positions 10 and 14, a request for 100 gives 4; a negative length gives 0.
    KoInt64 n = std::min(length, writePosition - readPosition);
    if (n <= 0) return 0;
    KoBuffer::Read(readPosition, buffer, n);
    readPosition += n;
    return n;
}

// Goes through the virtual Write, so an override of it sees single bytes too.
KoInt64 KoStream::WriteByte(unsigned char b) { return Write(&b, 1); }

KoInt64 KoStream::Write(const void* buffer, KoInt64 length) {
    KoInt64 n = KoBuffer::Write(writePosition, buffer, length);
    writePosition += n;
    return n;
}

void KoStream::Seek(KoInt64 position) {
    if (position < 0)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    readPosition = writePosition = position;
}
