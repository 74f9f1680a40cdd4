/*
 * Reads and writes text over the block cache of a file. Written text is encoded into a temporary
 * buffer and goes through KoStream::Write into cached blocks, which are KoFileBlock objects and
 * carry it to the file when written back. ReadByte and ReadLine share the read position and stop
 * at the file's size, while ReadToEnd ignores the position. Close has to write the blocks back
 * before it closes the file they point to.
 */
#include "korva/services/ko_file_stream.h"

#include <algorithm>
#include <string>

#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_search.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_file_buffer.h"
#include "korva/services/ko_file_internal.h"
#include "korva/services/ko_thread.h"

const KoInt64 KoFileStream::Type = 0x8300007;

namespace {
constexpr KoInt64 LinePiece = 256;
}

KoFileStream::KoFileStream(KoFile* opened, KoInt64 limit)
    : KoStream(limit), encoding(KoEncodingType::UTF8), file(opened) {}

KoFileStream::~KoFileStream() = default;

KoInt64 KoFileStream::GetType() const { return Type; }

KoBlock* KoFileStream::NewBlock() { return new KoFileBlock(file); }

KoFileStream* KoFileStream::Open(KoString* path) { return Open(path, MemorySizeDefault); }

KoFileStream* KoFileStream::Open(KoString* path, KoInt64 limit) {
    KoFile* file = KoFile::Open(path);
    try {
        return new KoFileStream(file, limit);
    } catch (KoException*) {
        KoFile::Close(&file);
        throw;
    }
}

void KoFileStream::Close(KoFileStream** stream) {
    if (!stream || !*stream) return KorvaAssert(false);
    KoFileStream* s = *stream;
    *stream = nullptr;
    KoException* failure = nullptr;
    if (!s->CollectBlocks(&failure) && !failure)
        failure = KoExceptionFactory::CreateIOException(KoIOExceptionCode::WriteFailed);
    KoInt64 unwritten = s->DiscardChanges();
    KoFile::Close(&s->file);
    delete s;
    if (failure)
        throw korva::Frame(failure, "KoFileStream", "Close", korva::Arg("KoInt64", unwritten));
}

KoInt32 KoFileStream::ReadByte() {
    if (readPosition >= file->GetSize()) return -1;
    // Unsigned, so a byte of 0xFF returns 255 and cannot be taken for the -1 of the end.
    unsigned char b = 0;
    KoBuffer::Read(readPosition, &b, 1);
    ++readPosition;
    return b;
}

// Gathers pieces of LinePiece bytes without moving the read position, which advances once at the
// end; a read that throws leaves it at the start of the line.
KoInt64 KoFileStream::ReadLine(KoString* line) {
    if (!line) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    line->Clear();
    KoInt64 end = file->GetSize();
    if (readPosition >= end) return -1;
    std::string gathered;
    KoInt64 lineBytes = -1, skip = 0;
    while (readPosition + static_cast<KoInt64>(gathered.size()) < end) {
        // What was gathered so far becomes the line and skip stays 0, so the next call goes on
        // right behind it.
        if (KoThread::IsThreadsAbort()) break;
        KoInt64 at = readPosition + static_cast<KoInt64>(gathered.size());
        KoInt64 n = std::min(LinePiece, end - at);
        std::size_t before = gathered.size();
        gathered.resize(before + static_cast<std::size_t>(n));
        KoBuffer::Read(at, gathered.data() + before, n);
        // The pair may straddle two pieces: look from the last byte of the previous one.
        std::size_t from = before > 0 ? before - 1 : 0;
        // With CR at byte 255 and LF at 256, the second search starts at 255 and finds the pair at
        // 0: lineBytes is 255 and the position moves on by 257.
        KoInt64 found = KoSearch::New(gathered.data() + from,
                                      static_cast<KoInt64>(gathered.size() - from), "\r\n", 2);
        if (found >= 0) {
            lineBytes = static_cast<KoInt64>(from) + found;
            skip = 2;
            break;
        }
    }
    if (lineBytes < 0) lineBytes = static_cast<KoInt64>(gathered.size());
    // Decoded only once the line is complete, since a piece may end inside a UTF-8 sequence.
    KoEncoding::GetString(encoding, gathered.data(), lineBytes, line);
    readPosition += lineBytes + skip;
    // This is the size of the decoded text, not the number of bytes taken from the file.
    return line->GetSize();
}

KoString* KoFileStream::ReadToEnd() {
    KoInt64 size = file->GetSize();
    korva::AllocatorBuffer bytes(size);
    if (size > 0) KoBuffer::Read(0, bytes.Get(), size);
    return KoEncoding::GetString(encoding, bytes.Get(), size > 0 ? size : 0);
}

void KoFileStream::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    KoEncoding::Recycle(text);
}

KoInt64 KoFileStream::Write(KoString* text) {
    if (!text) return 0;
    // The first call, without a buffer, only measures; the second fills a buffer of exactly that
    // size.
    KoInt64 n = KoEncoding::GetBytes(encoding, text, nullptr, 0);
    if (n <= 0) return 0;
    korva::AllocatorBuffer bytes(n);
    KoEncoding::GetBytes(encoding, text, bytes.Get(), n);
    return KoStream::Write(bytes.Get(), n);
}

KoInt64 KoFileStream::WriteLine(KoString* text) {
    // A null text writes nothing and returns 0, so the line then consists of its ending alone.
    KoInt64 n = Write(text);
    return n + Write(KoEnvironment::NewLine);
}
