#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "korva/os/os_file_lock.h"
#include "korva/os/os_fork.h"
#include "korva/os/os_system.h"

namespace korva::os {

namespace {

// The descriptors of the locks this process holds, files' and serial ports'. A lock lasts
// while any descriptor of its open is open, and a forked child gets a copy of each: the
// child closes its copies, so that its parent's close still ends the lock. The mutex is
// held only around the open and lock of one path (neither waits) and around a close, so
// that the fork's hook never waits long for it, and never while another lock is waited for.
struct Held {
    std::mutex m;
    std::vector<int> fds;
};

// Never destroyed: a thread may release a lock while the process ends.
constinit Lasting<Held> held;

void BeforeFork() { held->m.lock(); }
void AfterForkInParent() { held->m.unlock(); }
void AfterForkInChild() {
    Held& h = *held;
    for (int fd : h.fds) close(fd);
    h.fds.clear();
    h.m.unlock();  // taken by this thread before the fork
}

// The fork's steps are listed before the first lock is taken.
Held& H() {
    static constinit Once hooked;
    hooked.Call([] { OnFork(&BeforeFork, &AfterForkInParent, &AfterForkInChild); });
    return *held;
}

}  // namespace

int LockedOpen(const std::string& path, int openFlags, std::int32_t* fd) {
    Held& h = H();
    std::lock_guard<std::mutex> hold(h.m);
    int f = open(path.c_str(), openFlags);
    if (f < 0) return errno;
    while (flock(f, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        close(f);
        return e == EAGAIN ? EWOULDBLOCK : e;
    }
    h.fds.push_back(f);
    *fd = f;
    return 0;
}

void LockedClose(std::int32_t fd) {
    if (fd < 0) return;
    Held& h = H();
    std::lock_guard<std::mutex> hold(h.m);
    auto it = std::find(h.fds.begin(), h.fds.end(), fd);
    // Not listed: a copy that a forked child closed at the fork.
    if (it == h.fds.end()) return;
    h.fds.erase(it);
    // Unlocked before the close: a child forked a moment ago may still hold a copy of the
    // descriptor until its fork step closes it, and the lock belongs to the shared open.
    flock(fd, LOCK_UN);
    close(fd);
}

int FileLockAcquire(const std::string& path, std::int32_t* fd) {
    // Nonblocking: a path that names a pipe or device must not hold the list while it waits.
    return LockedOpen(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, fd);
}

void FileLockRelease(std::int32_t fd) { LockedClose(fd); }

int PathResolve(const std::string& path, std::string* resolved) {
    char* full = realpath(path.c_str(), nullptr);
    if (!full) return errno;
    *resolved = full;
    free(full);
    return 0;
}

int DirectorySync(const std::string& path) {
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    int e = fsync(dir) == 0 ? 0 : errno;
    close(dir);
    return e;
}

}  // namespace korva::os
