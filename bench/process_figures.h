#pragma once
// What a benchmark's process takes from the system: minor page faults (fresh pages touched)
// and resident memory.
#include <sys/resource.h>

#include <cstdio>

namespace benchsupport {

inline long Faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Resident MiB of the process, from /proc/self/statm; -1 when it cannot be read.
inline double ResidentMiB() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    unsigned long long size = 0, pages = 0;
    int got = std::fscanf(f, "%llu %llu", &size, &pages);
    std::fclose(f);
    return got == 2 ? static_cast<double>(pages) * 4096.0 / (1 << 20) : -1;
}

}  // namespace benchsupport
