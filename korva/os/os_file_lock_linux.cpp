#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "korva/os/os_file_lock.h"

namespace korva::os {

int FileLockAcquire(const std::string& path, std::int32_t* fd) {
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return errno;
    while (flock(f, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        close(f);
        return e == EAGAIN ? EWOULDBLOCK : e;
    }
    *fd = f;
    return 0;
}

void FileLockRelease(std::int32_t fd) {
    if (fd >= 0) close(fd);  // closing the last descriptor of the open drops the lock
}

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
