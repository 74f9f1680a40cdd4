#pragma once
// Files that a server hands to a peer: only a regular file (never a FIFO, a device or a
// directory, which could block or leak), opened without waiting, and, when a root is given,
// only one whose real path (links resolved) lies inside the root's. The check is made on
// the open descriptor, so a link swapped in after a look-up cannot lead elsewhere. A served
// file goes straight from the page cache to the socket (sendfile), or is read whole.

#include <cstdint>
#include <string>

#include "korva/os/os_file.h"

namespace korva::os {

// Refusals of these calls beside errno values (which are positive).
constexpr int ServedOutsideRoot = -1;  // the real path lies outside the root
constexpr int ServedNotRegular = -2;   // a directory, FIFO, device or socket
constexpr int ServedOverLimit = -3;    // more bytes than the limit

// 0 with the whole file in out, a refusal above, or the errno of a failed call (ENOENT
// when missing). Without a limit (-1) the size found at opening is read; with one the file
// is read to its end, at most limit bytes, so that a file that changes meanwhile gives the
// bytes really read, never padding.
int ReadServedFile(const std::string& path, const std::string* root, std::string& out,
                   std::int64_t limit = -1);

// The size of a regular file inside root; refusals and errors as ReadServedFile.
int ServedFileSize(const std::string& path, const std::string& root, std::int64_t* size);

// What path names, every link resolved, seen from root: 0 with its kind and whether it lies
// inside the root (the root itself counts as inside). A name that does not exist (or whose
// links loop) is Missing, judged inside or outside by the part of it that exists. A root
// that does not exist gives ENOENT, another failure its errno.
int LocateServed(const std::string& path, const std::string& root, PathKind* kind, bool* inside);

// 0 with an open descriptor (close it with CloseServedFile) and the file's size, a refusal
// above, or errno (ENOENT when missing).
int OpenServedFile(const std::string& path, const std::string* root, std::int64_t* file,
                   std::int64_t* size);
void CloseServedFile(std::int64_t file);
// Reads up to size bytes from the start of an open served file into out; 0 or errno.
int ReadServedFile(std::int64_t file, std::int64_t size, std::string& out);

// Sends head (held back by the system until the file's bytes follow it, so both leave in
// the same segments), then size bytes of the file from its start, as SocketSend sends: each
// step waits for room as the socket's send time-out allows, and on a library thread the
// abort ends the wait (ECANCELED); on a non-blocking socket nothing waits. 0 or the errno of
// the failed step; *sent counts the bytes that went out. A file shorter than size fails with
// EIO.
int SendServedFile(std::int64_t socket, const void* head, std::int64_t headSize, std::int64_t file,
                   std::int64_t size, std::int64_t* sent);

}  // namespace korva::os
