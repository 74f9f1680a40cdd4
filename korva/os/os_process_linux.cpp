/*
 * Takes host and process figures from the text files under a proc root, and starts, kills and
 * reaps child processes with POSIX calls. The readers load a whole file with ReadFile and pick
 * values out of it; ProcessState decides for the listing, running and name calls whether an id
 * names a live process. SpawnProcess records each child it starts in a shared list, and
 * KillProcess and ReapLocked take it out again once it has been waited for. That list is only
 * touched under childLock, which the fork hooks also take. Calls that get a process id from the
 * caller check its range before narrowing it to pid_t.
 */
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "korva/os/os_process.h"
#include "korva/os/os_system.h"

extern char** environ;

namespace korva::os {

namespace {

// Held around a start, a reap, and a kill's wait for its child, none of which waits for
// another lock: the fork's hook takes it, so that a child finds it free.
std::mutex childLock;
// An entry stays until waitpid has collected the child or reports that there is none to collect,
// so waiting for a child and erasing it belong under one hold of childLock.
std::vector<pid_t> children;  // started by us and not yet reaped

void LockChildren() { childLock.lock(); }
void UnlockChildren() { childLock.unlock(); }  // in a child too: taken by this thread
[[maybe_unused]] const int forkHooked = OnFork(&LockChildren, &UnlockChildren, &UnlockChildren);

// Reads to the end of the stream instead of asking for a size first, because proc files report a
// size of 0. An empty file succeeds with an empty string, so callers check the content themselves.
bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

std::string PidDir(const std::string& root, std::int64_t pid) {
    return root + "/" + std::to_string(pid);
}

// The state letter from /proc/<pid>/stat, which follows the name in parentheses (the name
// may hold blanks and parentheses itself, so the last ")" counts). 0 when unreadable.
char ProcessState(const std::string& root, std::int64_t pid, std::string* comm) {
    std::string stat;
    if (!ReadFile(PidDir(root, pid) + "/stat", stat)) return 0;
    // For "12 (a) b) S 1" the first "(" is at 3 and the last ")" at 8, so the name is "a) b" and
    // the state is the letter at 10. Taking the first ")" would give "b" as the state.
    std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open ||
        close + 2 >= stat.size())
        return 0;
    if (comm) *comm = stat.substr(open + 1, close - open - 1);
    return stat[close + 2];
}

bool ReadLink(const std::string& path, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        // readlink neither ends the text with a zero nor reports that it cut it, so a completely
        // filled buffer may hold only part of the target. A target of exactly 256 bytes is
        // therefore read again with 512.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string BaseName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A "kB" figure of a status-like file, in bytes; -1 when the key is missing.
std::int64_t KiloField(const std::string& text, const char* key) {
    std::size_t at = 0;
    std::size_t keyLength = std::strlen(key);
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // The key must start the line and be followed directly by a colon, so a key that is only
        // the beginning of a longer one does not match. "VmRSS:   12 kB" gives 12 * 1024 = 12288.
        if (text.compare(at, keyLength, key) == 0 && at + keyLength < end &&
            text[at + keyLength] == ':') {
            std::istringstream line(text.substr(at + keyLength + 1, end - at - keyLength - 1));
            std::int64_t kb = -1;
            line >> kb;
            return kb < 0 ? -1 : kb * 1024;
        }
        at = end + 1;
    }
    return -1;
}

// The caller holds childLock. Each child is waited for by its own id, never with -1, which would
// also collect children that other code in the process started and wants to wait for.
void ReapLocked() {
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [](pid_t child) {
                                      int status;
                                      pid_t r = ::waitpid(child, &status, WNOHANG);
                                      // A result of 0 means the child still runs and stays listed.
                                      // ECHILD means it is not ours to collect, as in a forked
                                      // process that inherited a copy of its parent's list;
                                      // keeping such an entry would have it asked about forever.
                                      return r == child || (r < 0 && errno == ECHILD);
                                  }),
                   children.end());
}

}  // namespace

bool ReadCpuTimes(const std::string& procRoot, CpuTimes* out) {
    std::string text;
    if (!ReadFile(procRoot + "/stat", text)) return false;
    std::istringstream in(text);
    std::string label;
    in >> label;
    // The first line, labelled plain "cpu", sums all processors; the lines for single ones carry a
    // number in the label.
    if (label != "cpu") return false;
    std::uint64_t f[8] = {};  // user nice system idle iowait irq softirq steal
    int read = 0;
    while (read < 8 && in >> f[read]) read++;
    // The first four columns are required, since idle is the fourth. Later ones that are absent
    // stay 0 from the initializer.
    if (read < 4) return false;
    auto hz = ::sysconf(_SC_CLK_TCK);
    // The columns count clock ticks. At 100 ticks a second one tick is 10000000 / 100 = 100000
    // units of 100 ns, which is also the value used when sysconf gives no rate.
    std::uint64_t unit = hz > 0 ? 10000000u / static_cast<std::uint64_t>(hz) : 100000u;
    // Time spent waiting for I/O counts as idle, and the sum goes into kernel as well, so busy
    // time is kernel + user - idle. Columns 10 0 5 80 5 0 0 0 give idle 85, user 10 and kernel 90
    // ticks, hence 15 busy.
    std::uint64_t idle = f[3] + f[4];
    out->idle = idle * unit;
    out->user = (f[0] + f[1]) * unit;
    out->kernel = (f[2] + f[5] + f[6] + f[7] + idle) * unit;
    return true;
}

bool ReadMemoryFigures(const std::string& procRoot, MemoryFigures* out) {
    std::string text;
    if (!ReadFile(procRoot + "/meminfo", text)) return false;
    std::int64_t total = KiloField(text, "MemTotal"), avail = KiloField(text, "MemAvailable");
    std::int64_t swapTotal = KiloField(text, "SwapTotal"), swapFree = KiloField(text, "SwapFree");
    if (total < 0) return false;
    // Kernels that do not report MemAvailable still give MemFree, a lower figure because it leaves
    // out reclaimable cache. Missing swap lines count as no swap, while a missing total fails the
    // call with out untouched.
    if (avail < 0) avail = KiloField(text, "MemFree");
    if (avail < 0) return false;
    if (swapTotal < 0) swapTotal = 0;
    if (swapFree < 0) swapFree = 0;
    out->totalPhys = static_cast<std::uint64_t>(total);
    out->availPhys = static_cast<std::uint64_t>(avail);
    out->totalCommit = static_cast<std::uint64_t>(total + swapTotal);
    out->availCommit = static_cast<std::uint64_t>(avail + swapFree);
    return true;
}

int VolumeFreeBytes(const std::string& path, std::uint64_t* bytes) {
    // f_bfree includes the blocks reserved for the superuser, so an ordinary process may be unable
    // to use all of the result. The block counts are in units of f_frsize, not f_bsize.
    struct statvfs s;
    if (::statvfs(path.c_str(), &s) != 0) return errno;
    *bytes = static_cast<std::uint64_t>(s.f_bfree) * static_cast<std::uint64_t>(s.f_frsize);
    return 0;
}

bool ProcessIdInRange(std::int64_t pid) {
    return pid >= 1 && pid <= std::numeric_limits<pid_t>::max();
}

bool ListProcesses(const std::string& procRoot, std::vector<std::int64_t>& pids) {
    // Reaping comes before opendir, so that a failure leaves opendir's errno for the caller.
    ReapChildren();
    pids.clear();
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) return false;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (!*name || !std::all_of(name, name + std::strlen(name),
                                   [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::int64_t pid = std::stoll(name);
        // A process can end between the directory read and this one; its state then reads as 0 and
        // it is left out like a zombie.
        char state = ProcessState(procRoot, pid, nullptr);
        if (state != 0 && state != 'Z' && state != 'X') pids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return true;
}

bool ProcessRunning(const std::string& procRoot, std::int64_t pid) {
    ReapChildren();
    if (!ProcessIdInRange(pid)) return false;
    char state = ProcessState(procRoot, pid, nullptr);
    return state != 0 && state != 'Z' && state != 'X';
}

// Tries three sources from best to worst: the program link, the first argument, then the short
// name from stat, which the kernel cuts to 15 characters.
bool ProcessName(const std::string& procRoot, std::int64_t pid, std::string& name) {
    if (!ProcessIdInRange(pid)) return false;
    std::string comm;
    if (ProcessState(procRoot, pid, &comm) == 0) return false;
    std::string dir = PidDir(procRoot, pid), target, cmdline;
    if (ReadLink(dir + "/exe", target)) {
        // The kernel appends this mark to the link once the program file is removed, so "/opt/app
        // (deleted)" must give "app".
        const std::string deleted = " (deleted)";
        if (target.size() > deleted.size() &&
            target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
            target.resize(target.size() - deleted.size());
        name = BaseName(target);
        return true;
    }
    // Another user's process hides its program link; its first argument names it.
    if (ReadFile(dir + "/cmdline", cmdline) && !cmdline.empty() && cmdline[0] != '\0') {
        // The arguments are separated by zero bytes. Cutting at the first one before looking for
        // the last slash keeps slashes in later arguments out of the name.
        name = BaseName(cmdline.substr(0, cmdline.find('\0')));
        return true;
    }
    name = comm;  // kernel threads have only their short name
    return true;
}

bool ProcessMemory(const std::string& procRoot, std::int64_t pid, std::int64_t* resident,
                   std::int64_t* swapped) {
    std::string text;
    if (!ProcessIdInRange(pid) || !ReadFile(PidDir(procRoot, pid) + "/status", text)) return false;
    // Kernel threads have no memory of their own and lack these lines, so a missing figure becomes
    // 0 and not an error.
    std::int64_t rss = KiloField(text, "VmRSS"), swap = KiloField(text, "VmSwap");
    *resident = rss < 0 ? 0 : rss;
    *swapped = swap < 0 ? 0 : swap;
    return true;
}

int CurrentExePath(const std::string& procRoot, std::string& path) {
    if (!ReadLink(procRoot + "/self/exe", path)) return errno ? errno : ENOENT;
    // The system marks a program file deleted since the start; the mark is no part of any
    // path, unless a file of that very name exists.
    const std::string deleted = " (deleted)";
    struct stat s;
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0 &&
        ::lstat(path.c_str(), &s) != 0)
        path.resize(path.size() - deleted.size());
    return 0;
}

std::atomic<std::int64_t> detail::processId{0};

// Relaxed order is enough because the id stands alone and no other data is published through it.
void RenewProcessId() { detail::processId.store(::getpid(), std::memory_order_relaxed); }

std::int64_t detail::AskProcessId() {
    // An id kept before any fork step was registered would pass to a child unrenewed.
    FirstForkSteps();
    // Threads that get here together store the same number, so no lock is needed.
    RenewProcessId();
    return processId.load(std::memory_order_relaxed);
}

int SpawnProcess(const std::string& path, std::int64_t* pid) { return SpawnProcess(path, {}, pid); }

int SpawnProcess(const std::string& path, const std::vector<std::string>& arguments,
                 std::int64_t* pid) {
    struct stat s;
    if (::stat(path.c_str(), &s) != 0) return errno;
    posix_spawn_file_actions_t actions;
    // The posix_spawn family returns its error numbers directly and does not report them through
    // errno.
    if (int e = ::posix_spawn_file_actions_init(&actions)) return e;
    posix_spawnattr_t attributes;
    if (int e = ::posix_spawnattr_init(&attributes)) {
        ::posix_spawn_file_actions_destroy(&actions);
        return e;
    }
    // From here e carries the first failure: the later steps are skipped, but both objects are
    // still destroyed at the end.
    int e = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts with no signal blocked, whatever this thread blocks (a program's
    // stop signals).
    sigset_t none;
    sigemptyset(&none);
    if (e == 0) e = ::posix_spawnattr_setsigmask(&attributes, &none);
    // Without this flag posix_spawn ignores the mask set above and the child inherits the calling
    // thread's.
    if (e == 0) e = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    if (e == 0) {
        std::vector<std::string> owned{path};
        owned.insert(owned.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // argv points into the strings of owned, so owned must not change from here until the
        // spawn returns.
        for (std::string& a : owned) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Held across both the start and the recording, so that a kill from another thread finds
        // the new child in the list and waits for it.
        std::lock_guard<std::mutex> guard(childLock);
        ReapLocked();
        e = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
        if (e == 0) children.push_back(child);
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (e == 0) *pid = child;
    return e;
}

int KillProcess(std::int64_t pid) {
    if (!ProcessIdInRange(pid)) return ESRCH;
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return errno;
    std::lock_guard<std::mutex> guard(childLock);
    auto it = std::find(children.begin(), children.end(), static_cast<pid_t>(pid));
    // Only our own children are waited for. For another process 0 means that the signal was sent,
    // and it may still be visible for a moment.
    if (it != children.end()) {
        int status;
        // An interrupted wait is repeated. Any other failure, such as ECHILD, ends the loop too,
        // and the entry is dropped.
        while (::waitpid(*it, &status, 0) < 0 && errno == EINTR) {
        }
        children.erase(it);
    }
    return 0;
}

void ReapChildren() {
    std::lock_guard<std::mutex> guard(childLock);
    ReapLocked();
}

bool ProcessReachable(std::int64_t pid) {
    if (!ProcessIdInRange(pid)) return false;
    // Signal 0 delivers nothing and only makes the system's checks. EPERM proves that the process
    // exists, so it counts as well; unlike in ProcessRunning, so does a zombie.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

int ProcessMemoryRead(std::int64_t pid, std::uint64_t address, void* buffer, std::uint64_t n) {
    if (!ProcessIdInRange(pid)) return ESRCH;
    iovec local{buffer, n};
    iovec remote{reinterpret_cast<void*>(address), n};
    ssize_t got = ::process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0);
    if (got < 0) return errno;
    // The call may move fewer bytes than asked without failing; a short count becomes EFAULT, so 0
    // means all n bytes arrived.
    return static_cast<std::uint64_t>(got) == n ? 0 : EFAULT;
}

int ProcessMemoryWrite(std::int64_t pid, std::uint64_t address, const void* buffer,
                       std::uint64_t n) {
    if (!ProcessIdInRange(pid)) return ESRCH;
    // iovec has only a non-const pointer, but the local side of a write is just read.
    iovec local{const_cast<void*>(buffer), n};
    iovec remote{reinterpret_cast<void*>(address), n};
    ssize_t put = ::process_vm_writev(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0);
    if (put < 0) return errno;
    return static_cast<std::uint64_t>(put) == n ? 0 : EFAULT;
}

}  // namespace korva::os
