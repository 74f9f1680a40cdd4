#pragma once
// Library-internal: the proc file system root that the host and process queries read.

#include <string>

#include "korva/core/ko_types.h"

namespace korva {
// "/proc" unless a test has pointed the queries at a fixture folder.
std::string ProcRoot();
// Replaces the root (an empty one puts "/proc" back); returns the one in force before.
std::string SetProcRoot(const std::string& root);
// A library path (with "/", "\" or "|" separators) as the system's UTF-8 path, of any
// length; false for a path holding a zero character, which would name another file.
bool HostPath(const KoWChar* path, KoInt64 units, std::string& out);
}  // namespace korva
