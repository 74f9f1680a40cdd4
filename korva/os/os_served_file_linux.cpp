#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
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

int Fd(std::int64_t handle) { return static_cast<int>(handle); }

}  // namespace

int OpenServedFile(const std::string& path, const std::string* root, std::int64_t* file,
                   std::int64_t* size) {
    *file = -1;
    *size = 0;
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
    if (e != 0) {
        close(fd);
        return e;
    }
    *file = fd;
    *size = st.st_size;
    return 0;
}

void CloseServedFile(std::int64_t file) {
    if (file >= 0) close(Fd(file));
}

int ReadServedFile(std::int64_t file, std::int64_t size, std::string& out) {
    out.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    int e = 0;
    while (done < out.size()) {
        ssize_t n = pread(Fd(file), out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            e = errno;
            break;
        }
        if (n == 0) break;  // the file shrank meanwhile
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return e;
}

int ReadServedFile(const std::string& path, const std::string* root, std::string& out) {
    out.clear();
    std::int64_t file = -1, size = 0;
    int e = OpenServedFile(path, root, &file, &size);
    if (e != 0) return e;
    e = ReadServedFile(file, size, out);
    CloseServedFile(file);
    return e;
}

int SendServedFile(std::int64_t socket, const void* head, std::int64_t headSize,
                   std::int64_t file, std::int64_t size, std::int64_t* sent) {
    *sent = 0;
    const char* at = static_cast<const char*>(head);
    std::int64_t left = headSize;
    while (left > 0) {
        // More follows: the head waits for the file's first bytes instead of going out
        // alone (and then holding them back until it is acknowledged).
        ssize_t n = send(Fd(socket), at, static_cast<size_t>(left),
                         MSG_NOSIGNAL | (size > 0 ? MSG_MORE : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        at += n;
        left -= n;
        *sent += n;
    }
    off_t offset = 0;
    while (offset < size) {
        std::int64_t want = size - offset;
        ssize_t n = sendfile(Fd(socket), Fd(file), &offset,
                             static_cast<size_t>(want > 0x7FFFF000 ? 0x7FFFF000 : want));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;  // the file shrank: the promised length cannot be kept
        *sent += n;
    }
    return 0;
}

}  // namespace korva::os
