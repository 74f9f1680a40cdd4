#pragma once
// A text stream over a file: written text is encoded in UTF-8 at the write position;
// bytes, CR LF lines and the whole file are read back as text. Written bytes reach the
// file when their blocks are written back (Sync, eviction, Close); ReadByte and ReadLine
// end at the file's size, so they see written bytes only after that. Failures of the
// block cache pass on unchanged (ReadFailed 4608, WriteFailed 4352). One thread at a time.

#include "korva/services/ko_stream.h"

class KoFile;
class KoString;

class KORVA_API KoFileStream : public KoStream {
public:
    static const KoInt64 Type;  // 0x8300007

    // A stream on the existing file (KoFile::Open, mode 15), both positions at 0; the
    // open's failure passes on.
    static KoFileStream* Open(KoString* path);
    static KoFileStream* Open(KoString* path, KoInt64 memoryLimit);
    // Writes back every block, closes the file and frees the stream, nulling the pointer.
    // A failed write-back is thrown after the stream was freed, its trace naming the
    // bytes that did not reach the file. Null asserts false.
    static void Close(KoFileStream** stream);

    using KoStream::ReadByte;
    using KoStream::Write;
    // The byte at the read position (0 to 255), or -1 at the end of the file.
    virtual KoInt32 ReadByte();
    // Replaces line with the next line (its bytes up to CR LF or the end of the file,
    // decoded); its size in bytes, or -1 at the end. Under the library's abort flag it
    // stops early with what it has read.
    virtual KoInt64 ReadLine(KoString* line);
    // The whole file decoded; given back with Recycle. Positions are not used.
    virtual KoString* ReadToEnd();
    static void Recycle(KoString** text);
    // The encoded bytes written; WriteLine adds CR LF.
    virtual KoInt64 Write(KoString* text);
    virtual KoInt64 WriteLine(KoString* text);

    KoInt64 GetType() const override;

protected:
    KoFileStream(KoFile* file, KoInt64 memoryLimit);
    ~KoFileStream() override;
    KoBlock* NewBlock() override;

private:
    KoInt64 encoding;
    KoFile* file;
};
