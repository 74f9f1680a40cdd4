#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "korva/os/os_served_file.h"

namespace korva::os {

namespace {

bool RealPath(const std::string& path, std::string& out) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return false;
    out = r;
    std::free(r);
    return true;
}

// The path the open descriptor really names, whatever links led to it.
bool DescriptorPath(int fd, std::string& out) {
    char target[PATH_MAX + 1];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(proc.c_str(), target, PATH_MAX);
    if (n <= 0) return false;
    out.assign(target, static_cast<std::size_t>(n));
    return true;
}

bool Inside(const std::string& rootReal, const std::string& fileReal) {
    if (rootReal == "/") return true;
    return fileReal.size() > rootReal.size() &&
           fileReal.compare(0, rootReal.size(), rootReal) == 0 && fileReal[rootReal.size()] == '/';
}

}  // namespace

int ReadServedFile(const std::string& path, const std::string* root, std::string& out) {
    out.clear();
    int fd;
    do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENOTDIR ? ENOENT : errno;
    struct stat st;
    int e = 0;
    if (fstat(fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = EINVAL;
    if (e == 0 && root) {
        std::string rootReal, fileReal;
        if (!RealPath(*root, rootReal) || !DescriptorPath(fd, fileReal))
            e = EACCES;
        else if (!Inside(rootReal, fileReal))
            e = EACCES;
    }
    if (e == 0) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                e = errno;
                break;
            }
            if (n == 0) break;  // the file shrank meanwhile
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
    }
    close(fd);
    return e;
}

}  // namespace korva::os
