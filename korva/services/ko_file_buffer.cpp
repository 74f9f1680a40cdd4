/*
 * Connects the block cache of KoBuffer to a file: NewBlock supplies blocks that load their region
 * in Set and write their modified range back in Sync. The buffer and its blocks share one KoFile,
 * opened in Open and closed in Close. The destructor releases the path alone and leaves the file
 * open, so Close is the way to end a buffer.
 */
#include "korva/services/ko_file_buffer.h"

#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/core/ko_string_factory_internal.h"
#include "korva/korva.h"
#include "korva/services/ko_file.h"

const KoInt64 KoFileBuffer::Type = 0x81FF800;
const KoInt64 KoFileBuffer::FREEDESKSPACE_MIN = 1048576;

// ---- KoFileBlock

KoFileBlock::KoFileBlock(KoFile* backing) : KoBlock(0, 0, 0), file(backing) {}

void KoFileBlock::Set(KoInt64 id, KoInt64 at, KoInt64 n) {
    KoBlock::Set(id, at, n);
    if (n <= 0) return;
    KoInt64 fileSize = file->GetSize();
    if (at >= fileSize) return;
    // A block that reaches past the end loads just what exists: in a file of 1000 bytes, a block
    // of 512 at 768 wants 232.
    KoInt64 want = at + n <= fileSize ? n : fileSize - at;
    if (file->Read(at, data, want) != want)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
}

bool KoFileBlock::Sync() {
    if (!modified) return true;
    KoInt64 start = 0, length = 0;
    KoByte* bytes = nullptr;
    GetModifyPosition(&start, &bytes, &length);
    // KoFile::Write throws unless every byte was taken; the block stays modified then.
    file->Write(start, bytes, length);
    Reset();
    return true;
}

// ---- KoFileBuffer

KoFileBuffer::KoFileBuffer(KoFile* opened, KoInt64 limit, KoInt64 requested)
    : KoBuffer(limit, requested), path(korva::OwnedString(GetObjectID())), file(opened) {
    // The string behind GetPath belongs to the file, which Close ends before the buffer, so the
    // buffer keeps one of its own.
    path->Set(opened->GetPath());
}

KoFileBuffer::~KoFileBuffer() { korva::ReleaseString(GetObjectID(), path); }

KoInt64 KoFileBuffer::GetType() const { return Type; }

KoFileBuffer* KoFileBuffer::Open(KoString* path, KoInt64 limit, KoInt64 requested) {
    KoFile* file = KoFile::Open(path);
    try {
        return new KoFileBuffer(file, limit, requested);
    } catch (KoException*) {
        KoFile::Close(&file);
        throw;
    }
}

void KoFileBuffer::Close(KoFileBuffer** buffer) {
    if (!buffer || !*buffer) return KorvaAssert(false);
    KoFileBuffer* b = *buffer;
    *buffer = nullptr;
    KoException* failure = nullptr;
    // SyncBlocks can answer false without handing over an exception; that still has to reach the
    // caller as WriteFailed.
    if (!b->SyncBlocks(&failure) && !failure)
        failure = KoExceptionFactory::CreateIOException(KoIOExceptionCode::WriteFailed);
    // Counted while the blocks still exist, for the trace of the exception thrown after the
    // delete.
    KoInt64 unwritten = b->DiscardChanges();
    KoFile::Close(&b->file);
    delete b;
    if (failure)
        throw korva::Frame(failure, "KoFileBuffer", "Close", korva::Arg("KoInt64", unwritten));
}

KoString* KoFileBuffer::GetPath() { return path; }

KoInt64 KoFileBuffer::GetFileSize() { return file->GetSize(); }

KoData* KoFileBuffer::ReadAll() { return KoBuffer::Read(0, file->GetSize()); }

KoBlock* KoFileBuffer::NewBlock() { return new KoFileBlock(file); }
