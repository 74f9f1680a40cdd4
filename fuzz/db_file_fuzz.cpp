// Database files from arbitrary bytes: the open either refuses them with a database or
// file exception, or gives a database whose structure check and list walks end, read
// nothing outside the file, and never copy more than a run's checked length.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/db_fuzz_common.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::StartLibrary();
    if (size > 1 << 16) return 0;
    std::string path = dbfuzz::Folder() + "/f.db";
    dbfuzz::WriteFile(path, data, size);
    dbfuzz::OpenAndWalk(path, true);
    return 0;
}
