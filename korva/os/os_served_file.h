#pragma once
// Files that a server hands to a peer: only a regular file (never a FIFO, a device or a
// directory, which could block or leak), opened without waiting, and, when a root is
// given, only one whose real path (links resolved) lies inside the root's. The file is
// sent straight from the page cache to the socket (sendfile), or read whole.

#include <cstdint>
#include <string>

namespace korva::os {

// 0 with an open descriptor (close it with CloseServedFile) and the file's size; ENOENT
// when missing, EINVAL for anything but a regular file, EACCES for a file outside the
// root, or the errno of a failed call.
int OpenServedFile(const std::string& path, const std::string* root, std::int64_t* file,
                   std::int64_t* size);
void CloseServedFile(std::int64_t file);
// Reads up to size bytes from the start of an open served file into out; 0 or errno.
int ReadServedFile(std::int64_t file, std::int64_t size, std::string& out);
// OpenServedFile, then the whole file into out.
int ReadServedFile(const std::string& path, const std::string* root, std::string& out);

// Sends head (held back by the system until the file's bytes follow it, so both leave in
// the same segments), then size bytes of the file from its start, on a blocking socket:
// each step waits as the socket's send time-out allows. 0 or the errno of the failed
// step; *sent counts the bytes that went out. A file shorter than size fails with EIO.
int SendServedFile(std::int64_t socket, const void* head, std::int64_t headSize,
                   std::int64_t file, std::int64_t size, std::int64_t* sent);

}  // namespace korva::os
