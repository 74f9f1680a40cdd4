#pragma once
// Files that a server hands to a peer: only a regular file (never a FIFO, a device or a
// directory, which could block or leak), opened without waiting, and, when a root is given,
// only one whose real path (links resolved) lies inside the root's. The check is made on
// the open descriptor, so a link swapped in after a look-up cannot lead elsewhere.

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

}  // namespace korva::os
