#pragma once
// Files and directories. Paths are UTF-8 with "/" separators; failures give errno values.

#include <cstdint>
#include <string>
#include <vector>

namespace korva::os {

// Opens an existing file (never creates), close-on-exec; a directory gives EISDIR.
// 0 and the descriptor, or errno.
int FileOpen(const std::string& path, bool read, bool write, std::int32_t* fd);
// Opens an existing regular file for reading only, for a reader of the whole file: what is
// no regular file is refused at once, never waited for (a FIFO without a writer would block
// an open), with EISDIR for a directory and EINVAL for anything else. 0 and the descriptor,
// or errno.
int FileOpenRegular(const std::string& path, std::int32_t* fd);
// 0, or errno when the system refuses to close.
int FileClose(std::int32_t fd);
// A new empty file; an existing name gives EEXIST.
int FileCreate(const std::string& path);
int FileDelete(const std::string& path);
// Never replaces an existing target (EEXIST): an atomic no-replace rename, or a link and
// unlink where the filesystem has no such rename, or where it links nothing (a directory),
// a test of the target and a move under an exclusive lock of the target's folder that every
// such move, in any process, takes.
int FileRename(const std::string& from, const std::string& to);

// Positioned transfers of any 64-bit length, repeated until all bytes moved, the end of
// the file (reads) or an error. *moved gets the bytes moved; the result is 0 or errno.
int FileRead(std::int32_t fd, std::int64_t offset, void* buffer, std::int64_t n,
             std::int64_t* moved);
int FileWrite(std::int32_t fd, std::int64_t offset, const void* buffer, std::int64_t n,
              std::int64_t* moved);
int FileSize(std::int32_t fd, std::int64_t* size);
// A small file whole (a system one, read when used); more than limit bytes give EFBIG.
int FileReadSmall(const std::string& path, std::int64_t limit, std::string& out);
int FileTruncate(std::int32_t fd, std::int64_t size);
int FileSync(std::int32_t fd);  // data and size reach the disk
// Data and size reach the disk, other metadata (times) need not: what a reader of the
// bytes relies on, with one journal commit fewer where the size did not change.
int FileDataSync(std::int32_t fd);
// Whether a failure of a write or flush is for lack of room (ENOSPC, EFBIG, EDQUOT): the
// volume, the file's size limit or a quota took no more bytes.
bool NoRoom(int error);

// Writes a whole file through a temporary file in the same directory, synced and renamed
// over the target, so a reader sees the old or the new content, never a part. Where the
// file system allows it the temporary file has no name until just before the rename, so
// that a write killed before then leaves no file behind. A symbolic link is followed to
// its file, which is replaced and the link kept; a name of several hard links gets a file
// of its own (the other names keep the old one). An existing target that this process may
// not open for writing is left as it is (its errno).
int FileReplace(const std::string& path, const void* data, std::int64_t n);

enum class PathKind { Missing, File, Directory, Other };
// Missing for ENOENT and ENOTDIR (a part of the path is no directory); other failures errno.
int PathStat(const std::string& path, PathKind* kind);
// What path names now, whatever spelling reaches it: the device and inode of the file or
// directory it leads to (links followed), from one stat. Missing as PathStat gives it.
struct PathIdentity {
    std::uint64_t device = 0, inode = 0;
};
int PathIdentify(const std::string& path, PathKind* kind, PathIdentity* identity);
int DirectoryCreate(const std::string& path);
int DirectoryDelete(const std::string& path);

struct DirectoryEntry {
    std::string name;
    bool directory;  // a real directory; a link to one counts as a file, so walks never loop
};
// The entries of one directory without "." and "..", sorted by name bytes. 0 or errno.
int DirectoryList(const std::string& path, std::vector<DirectoryEntry>& out);

}  // namespace korva::os
