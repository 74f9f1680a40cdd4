#pragma once
// Reading a file that a server hands to a peer: only a regular file (never a FIFO, a
// device or a directory, which could block or leak), opened without waiting, and, when a
// root is given, only one whose real path (links resolved) lies inside the root's.

#include <cstdint>
#include <string>

namespace korva::os {

// 0 with the whole file in out; ENOENT when missing, EINVAL for anything but a regular
// file, EACCES for a file outside the root, or the errno of a failed call.
int ReadServedFile(const std::string& path, const std::string* root, std::string& out);

}  // namespace korva::os
