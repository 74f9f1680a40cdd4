#pragma once
// What a test process holds and takes from the system: its resident bytes and its page
// faults, read as the library's own memory, not the sanitizers'.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// Its heap keeps the pages of freed small blocks for good; this gives them back.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace memtest {

// Resident bytes of the mappings in [from, to), from /proc/self/smaps.
inline std::int64_t ResidentWithin(std::uint64_t from, std::uint64_t to) {
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    std::int64_t kib = 0;
    while (std::getline(in, line)) {
        std::size_t dash = line.find('-');
        if (dash != std::string::npos && dash < 17 && line.find(' ') > dash) {
            std::uint64_t start = std::stoull(line.substr(0, dash), nullptr, 16);
            inside = start >= from && start < to;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            kib += std::stoll(line.substr(4));
        }
    }
    return kib * 1024;
}

// Resident bytes, from /proc/self/statm; under the address checker without its shadow of
// the memory, which is the checker's own (it marks what each block it ever saw may hold),
// and without what its heap keeps of freed blocks.
inline std::int64_t Resident() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#endif
    std::ifstream in("/proc/self/statm");
    std::int64_t size = 0, pages = 0;
    in >> size >> pages;
    std::int64_t bytes = pages * sysconf(_SC_PAGESIZE);
#if defined(__SANITIZE_ADDRESS__)
    bytes -= ResidentWithin(0x00007fff8000ull, 0x10007fff8000ull);  // x86-64's shadow
#endif
    return bytes;
}

// Minor page faults of the process so far: each is a fresh page the system zeroed.
inline long Faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

}  // namespace memtest
