#pragma once
// A handle on one open file with 64-bit positioned reads and writes, whole-file operations
// for text files, and static operations on file names. Paths take "\", "/" and "|" as
// separators and are at most 255 characters (255 bytes in the narrow form); narrow text is
// UTF-8.
//
// Failures throw pooled exceptions with a trace frame: a longer path KoIOException
// PathIsTooLong (4864); a refusal of the system OperationFailed (5888) with its error
// number, WriteFailed (4352) or ReadFailed (4608) for transfers; a negative offset or
// length ArgumentOutOfRange (256).

#include "korva/core/ko_object.h"

class KoData;
class KoString;

// Open modes: a bit set. Sharing bits are accepted and have no effect here, where files
// are never locked against other handles.
struct KORVA_API KoFileOptions {
    static const KoUInt32 Read;            // 1
    static const KoUInt32 Write;           // 2
    static const KoUInt32 ShareRead;       // 4
    static const KoUInt32 ReadWrite;       // 5: read access and shared reading (not 3)
    static const KoUInt32 ShareWrite;      // 10
    static const KoUInt32 ShareReadWrite;  // 15: read and write, the mode of Open (path)
};

class KORVA_API KoFile : public KoObject {
public:
    static const KoInt64 Type;  // 0x81FF500

    // Opens an existing file; a missing one gives OperationFailed with ENOENT. Given back
    // with Close, which throws InvalidArgument (8192) for null.
    static KoFile* Open(const char* path);
    static KoFile* Open(const KoWChar* path);
    static KoFile* Open(KoString* path);
    static KoFile* Open(const char* path, KoUInt32 mode);
    static KoFile* Open(const KoWChar* path, KoUInt32 mode);
    static KoFile* Open(KoString* path, KoUInt32 mode);
    static void Close(KoFile** file);

    // A new empty file; an existing name gives FileExistsCreateFailed (6400).
    static void Create(const char* path);
    static void Create(const KoWChar* path);
    static void Create(KoString* path);
    static void Delete(const char* path);
    static void Delete(const KoWChar* path);
    static void Delete(KoString* path);
    // True when the name exists (a directory too); false when it, or a directory on its
    // path, is missing.
    static bool Exists(const char* path);
    static bool Exists(const KoWChar* path);
    static bool Exists(KoString* path);
    // Moves a file or directory; an existing target is never replaced (OperationFailed).
    static void Rename(const char* from, const char* to);
    static void Rename(const KoWChar* from, const KoWChar* to);
    static void Rename(KoString* from, KoString* to);
    // Writes length bytes as the whole file at path (made when missing) through a temporary
    // file beside it, flushed and renamed over it: the file holds its old bytes or the new
    // ones, never a part. A symbolic link is followed: its file gets the bytes and the link
    // stays. A path that is one of several hard links of a file gets a file of its own; the
    // other names keep the old bytes. A refusal throws OperationFailed with the system's
    // error number; a write the disk refuses (a full disk) leaves the file as it was.
    static void Replace(KoString* path, const void* data, KoInt64 length);
    // Copies length bytes between two open files through one buffer of chunk bytes; adds
    // each piece to *copied (or a counter of its own) and returns the counter. A transfer
    // that moves too little gives OperationFailed; a chunk below 1 ArgumentOutOfRange.
    static KoInt64 Copy(KoFile* destination, KoInt64 destinationOffset, KoFile* source,
                        KoInt64 sourceOffset, KoInt64 length, KoInt64 chunk, KoInt64* copied);

    // Positioned transfers of the whole length. Write throws WriteFailed when not every
    // byte was taken (a full disk, a size limit); Read returns the count read, fewer at
    // the end of the file and 0 past it.
    virtual KoInt64 Write(KoInt64 offset, const void* buffer, KoInt64 length);
    virtual KoInt64 Write(KoInt64 offset, KoData* data);
    // A factory buffer of length bytes (the rest zero when fewer were read); given back
    // with Recycle.
    virtual KoData* Read(KoInt64 offset, KoInt64 length);
    virtual KoInt64 Read(KoInt64 offset, void* buffer, KoInt64 length);
    static void Recycle(KoData** data);
    virtual void NewSize(KoInt64 size);  // cuts or extends the file
    virtual KoInt64 GetSize();           // -1 without an open file
    virtual KoInt64 Append(const void* buffer, KoInt64 length);
    KoData* ReadToEnd();
    // Flushes the file's data to the disk.
    virtual void Sync();

    // Whole-file text operations. LineCount: CR LF pairs plus one. ReadLine copies line i
    // (without CR LF, no terminator) into lines[i] when not null and returns the number of
    // lines; a final CR LF starts no further line.
    virtual KoInt64 LineCount();
    virtual KoInt64 ReadLine(char** lines);
    // The digits and points of the "FileVersion" value of a version resource, "," written
    // as "."; at most 255 characters and a terminator. The count, 0 without one.
    virtual KoInt64 GetVersion(char* text);
    // A KoEncodingType id from the byte-order mark, else UTF8 for valid UTF-8, else ANSI.
    virtual KoInt64 GetTextFileEncodingType();
    // Same size and bytes.
    virtual bool Equals(KoFile* other);

    KoInt64 GetType() const override;
    KoString* GetPath();  // owned by the file

protected:
    KoFile();
    ~KoFile() override;
    virtual bool Init(KoString* path, KoUInt32 mode);
    // True when there was no handle or it closed.
    virtual bool CloseHandle();

private:
    friend struct KoFileAccess;
    template <class P>
    static KoFile* OpenAs(const char* alias, P path, KoUInt32 mode);

    KoInt32 handle = -1;
    KoString* path;
    // The system error of the newest write or flush that failed, until taken.
    KoInt32 writeError = 0;
};
