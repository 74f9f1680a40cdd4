#pragma once
// Library-internal helpers of the file layer: path arguments as the system takes them,
// and buffers from the library allocator that are given back on every path.

#include <compare>
#include <string>

#include "korva/core/ko_exception.h"

class KoFile;

// What the library's own file users need of an open KoFile beyond its public operations.
struct KoFileAccess {
    // Flushes the file's data and size (not its times) to the disk; the I/O exception of
    // KoFile::Sync when the system refuses.
    static void DataSync(KoFile* file);
    // The system error of the newest write or flush of file that failed since the last
    // take (0 for none), taken: a caller tells a full disk from other failures by it.
    static KoInt32 TakeWriteError(KoFile* file);
    // The file at a system path opened for a reader of the whole of it: for reading only,
    // and only a regular file, refused at once otherwise (OperationFailed with EISDIR or
    // EINVAL) where a FIFO would block the open; other failures as KoFile::Open gives them.
    static KoFile* OpenWhole(const std::string& systemPath);
};

namespace korva {

// Path texts longer than this (characters; bytes in the narrow form) are refused.
constexpr KoInt64 PathMax = 255;

// The UTF-8 path with every separator ("/", "\", "|") as "/". Throws without a frame:
// PathIsTooLong over PathMax (unless checkLength is false), NullPointer for null,
// OperationFailed (EINVAL) for a path holding a zero character, which would name another
// file.
std::string SystemPath(const char* path, bool checkLength = true);
std::string SystemPath(const KoWChar* path);
std::string SystemPath(KoString* path);

// The text of a name the system gave: UTF-8, with each byte that is no part of a well-formed
// sequence, and each "\" and "|", as the lone unit U+DC00 + byte, which SystemPath turns
// back into that byte (never into a separator). So a listed name opens the same entry, and
// names that differ in such bytes stay different.
std::u16string SystemNameText(const std::string& name);

[[noreturn]] void ThrowIO(KoInt64 code, int systemError);

// What a path names now, whatever spelling reaches it (relative, absolute, through a link):
// the device and inode of the file or directory it leads to, from one stat of the path.
struct PathIdentity {
    KoUInt64 device = 0, inode = 0;
    auto operator<=>(const PathIdentity&) const = default;
};
enum class PathFound {
    Yes,
    Missing,  // nothing there, or a part of the path is no directory
    Unknown,  // the system did not say (no permission...), or no path the system takes
};
// Exported for the module library, which keys its folders' locks and queues by it.
KORVA_API PathFound IdentifyPath(const KoWChar* path, KoInt64 units, PathIdentity* identity);

// KoFileAccess::OpenWhole of a library path. Exported for the module library's readers of
// whole files (record files), which a FIFO would block as it blocks the library's own.
KORVA_API KoFile* OpenWholeFile(KoString* path);

// A zeroed block of the library allocator; OutOfMemory when there is none.
class AllocatorBuffer {
public:
    explicit AllocatorBuffer(KoInt64 size);
    ~AllocatorBuffer();
    AllocatorBuffer(const AllocatorBuffer&) = delete;
    AllocatorBuffer& operator=(const AllocatorBuffer&) = delete;
    KoByte* Get() const { return bytes; }

private:
    KoByte* bytes;
};

}  // namespace korva
