#pragma once
// Whole-file locks between processes, path resolution and directory flushes for files
// that must survive a crash. Paths are UTF-8 with "/" separators; failures give errno.

#include <cstdint>
#include <string>

namespace korva::os {

// Opens the existing file and takes an exclusive lock on it without waiting; EWOULDBLOCK
// when another open of the file (another process) holds it. The lock lasts until
// FileLockRelease closes the descriptor, or the process ends. A forked child holds none of
// its parent's locks: its copies of their descriptors are closed at the fork. A number
// alone does not tell whose descriptor it is, since a child's own open may get one of
// those numbers again: the caller keeps the process that took the lock with the number,
// and only that process releases it.
int FileLockAcquire(const std::string& path, std::int32_t* fd);
void FileLockRelease(std::int32_t fd);
// The same with the caller's open flags (a serial port opens read-write): every descriptor
// that holds a lock, a file's or a port's, is in one list that a forked child drops.
int LockedOpen(const std::string& path, int openFlags, std::int32_t* fd);
void LockedClose(std::int32_t fd);
// The absolute path with links resolved, so that two names of one file compare equal.
int PathResolve(const std::string& path, std::string* resolved);
// Flushes a directory's entries (a rename or delete in it) to the disk.
int DirectorySync(const std::string& path);

}  // namespace korva::os
