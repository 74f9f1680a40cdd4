#pragma once
// Files handed to a remote peer from beneath a root directory. A name counts only when its
// real path (every link resolved) lies inside the root's real path, and a file is read or
// measured only when it is a regular file: never a FIFO or a device, which could block or
// leak, and nothing outside the root is even opened. Paths as KoFile takes them ("\", "/"
// and "|" separate; longer than 255 characters throws PathIsTooLong 4864, a zero character
// OperationFailed).

#include "korva/core/ko_types.h"

class KoData;
class KoString;

// What a path names, seen from the root.
enum class KoServedKind : KoInt32 {
    Missing,  // nothing there (a missing root has nothing inside)
    File,     // a regular file
    Directory,
    Other,    // a FIFO, a device or a socket
    Outside,  // its real path leaves the root
};

// Why Read gave no data.
enum class KoServedRefusal : KoInt32 {
    None,
    Outside,
    NotRegularFile,  // a directory, FIFO, device or socket
    OverLimit,
};

class KORVA_API KoServedFile {
public:
    static KoServedKind Locate(KoString* root, KoString* path);
    // The bytes of a regular file beneath root, read to its end (at most limit bytes): a
    // file that grows or shrinks meanwhile gives the bytes really read, never padding. Null
    // with the refusal in *refused, which is None otherwise. A failure of the system, a
    // missing file included, throws KoIOException OperationFailed with its error number, as
    // KoFile::Open does; a negative limit ArgumentOutOfRange. Give the data back with Recycle.
    static KoData* Read(KoString* root, KoString* path, KoInt64 limit, KoServedRefusal* refused);
    // The size of a regular file beneath root; -1 for anything else or one that cannot be
    // opened.
    static KoInt64 Size(KoString* root, KoString* path);
    static void Recycle(KoData** data);
};
