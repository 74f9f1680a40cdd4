#pragma once
// Host figures and processes. The readers take the root of the proc file system ("/proc"
// on a running system) so that tests can feed them fixture folders.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace korva::os {

// Processor times of all processors since boot, in 100 ns units; kernel includes idle.
struct CpuTimes {
    std::uint64_t idle, kernel, user;
};
bool ReadCpuTimes(const std::string& procRoot, CpuTimes* out);

// Bytes of physical memory and of physical memory plus swap (what can be committed).
struct MemoryFigures {
    std::uint64_t totalPhys, availPhys, totalCommit, availCommit;
};
bool ReadMemoryFigures(const std::string& procRoot, MemoryFigures* out);

// All free bytes of the volume holding the path; 0 or errno.
int VolumeFreeBytes(const std::string& path, std::uint64_t* bytes);

// Whether an id can name a process at all: 1 up to the largest system process id. Every
// call below takes an id outside that range as no process, since one cut to the system's
// width would reach another process, a process group or, as -1, every process.
bool ProcessIdInRange(std::int64_t pid);

// Ids of the running processes (zombies left out), ascending; false when the list cannot
// be read (errno kept).
bool ListProcesses(const std::string& procRoot, std::vector<std::int64_t>& pids);
// Running and not a zombie.
bool ProcessRunning(const std::string& procRoot, std::int64_t pid);
// The file name of the process's program (no folder); false when there is no such process.
bool ProcessName(const std::string& procRoot, std::int64_t pid, std::string& name);
// Resident and swapped-out bytes; false when the process's figures cannot be read.
bool ProcessMemory(const std::string& procRoot, std::int64_t pid, std::int64_t* resident,
                   std::int64_t* swapped);
// The full path of the running program; 0 or errno.
int CurrentExePath(const std::string& procRoot, std::string& path);
// Kept, not asked of the system: every check of an inherited object reads it. The first
// child step of every fork renews it, in place before the first id is asked.
namespace detail {
extern std::atomic<std::int64_t> processId;  // 0 until first asked
std::int64_t AskProcessId();
// Puts the library's fork steps in place with the C library, once; 0 or errno.
int FirstForkSteps();
}  // namespace detail
inline std::int64_t CurrentProcessId() {
    std::int64_t id = detail::processId.load(std::memory_order_relaxed);
    return id != 0 ? id : detail::AskProcessId();
}
void RenewProcessId();

// Starts the program file with no arguments but its own path, without a shell, with
// standard input, output and error inherited and every other descriptor closed. The
// library reaps the children it starts. 0 and the id, or errno (ENOENT, without trying,
// for a file that does not exist).
int SpawnProcess(const std::string& path, std::int64_t* pid);
// The same with these arguments after the program's own path (each one argument as it is).
int SpawnProcess(const std::string& path, const std::vector<std::string>& arguments,
                 std::int64_t* pid);
// Ends the process at once (a child of ours is reaped); 0 or errno.
int KillProcess(std::int64_t pid);
// Collects the children of ours that have ended.
void ReapChildren();
// Whether the process exists and this one may address it.
bool ProcessReachable(std::int64_t pid);

// The whole range of another process's memory, or nothing; 0 or errno.
int ProcessMemoryRead(std::int64_t pid, std::uint64_t address, void* buffer, std::uint64_t n);
int ProcessMemoryWrite(std::int64_t pid, std::uint64_t address, const void* buffer,
                       std::uint64_t n);

}  // namespace korva::os
