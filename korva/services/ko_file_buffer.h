#pragma once
// The block cache over a file. Blocks load their region when assigned (bytes past the end
// of the file read as zero) and write back exactly their modified range on Sync, on
// eviction, on Collect and on Close; writing back hands the bytes to the system and does
// not flush them to the disk. One thread at a time per buffer.

#include "korva/services/ko_buffer.h"

class KoFile;
class KoString;

// A block backed by a file region. A load that the file cannot serve throws ReadFailed
// (4608), or ArgumentOutOfRange (256) when the file gave fewer bytes than its size
// promised; a write-back that the file does not take whole throws WriteFailed (4352) and
// leaves the block modified.
class KORVA_API KoFileBlock : public KoBlock {
public:
    explicit KoFileBlock(KoFile* file);  // not owned
    void Set(KoInt64 spaceId, KoInt64 position, KoInt64 size) override;
    bool Sync() override;

private:
    KoFile* file;
};

class KORVA_API KoFileBuffer : public KoBuffer {
public:
    static const KoInt64 Type;               // 0x81FF800
    static const KoInt64 FREEDESKSPACE_MIN;  // 1048576; not consulted by the library

    // Opens the existing file (KoFile::Open, mode 15); its failure passes on.
    static KoFileBuffer* Open(KoString* path, KoInt64 memoryLimit, KoInt64 blockSize);
    // Writes back every modified block, closes the file and frees the buffer, nulling the
    // pointer. When a write-back fails, the buffer is freed all the same and the write
    // error is thrown, its trace naming the bytes that did not reach the file. Null
    // asserts false.
    static void Close(KoFileBuffer** buffer);

    KoString* GetPath();  // owned by the buffer
    KoInt64 GetFileSize();
    // A factory buffer of the file's size and bytes; given back with Recycle.
    KoData* ReadAll();
    KoInt64 GetType() const override;

protected:
    KoFileBuffer(KoFile* file, KoInt64 memoryLimit, KoInt64 blockSize);
    ~KoFileBuffer() override;
    KoBlock* NewBlock() override;

private:
    KoString* path;
    KoFile* file;
};
