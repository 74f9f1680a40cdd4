#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "korva/os/os_served_file.h"
#include "korva/os/os_socket.h"

namespace korva::os {

namespace {

constexpr std::size_t ReadChunk = 1 << 16;

// 0 with the real path, or the errno of realpath.
int RealPath(const std::string& path, std::string& out) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return errno;
    out = r;
    std::free(r);
    return 0;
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

// The path without its last component: "." for a bare name, "/" for one at the top.
std::string Parent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";
    return path.substr(0, cut);
}

class Descriptor {
public:
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    int fd = -1;
};

// Opens a regular file that lies inside root (when one is given); 0 with the descriptor and
// its status, a refusal, or errno.
int OpenServed(const std::string& path, const std::string* root, Descriptor& file,
               struct stat& st) {
    do file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) return errno == ENOTDIR ? ENOENT : errno;
    if (fstat(file.fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return ServedNotRegular;
    if (root) {
        std::string rootReal, fileReal;
        if (RealPath(*root, rootReal) != 0 || !DescriptorPath(file.fd, fileReal) ||
            !Inside(rootReal, fileReal))
            return ServedOutsideRoot;
    }
    return 0;
}

}  // namespace

int ReadServedFile(const std::string& path, const std::string* root, std::string& out,
                   std::int64_t limit) {
    out.clear();
    Descriptor file;
    struct stat st;
    if (int e = OpenServed(path, root, file, st)) return e;
    std::int64_t size = st.st_size;
    if (limit >= 0 && size > limit) return ServedOverLimit;
    // One byte past the limit tells a file that grew beyond it; no file outgrows the
    // largest limit, which has no byte past it.
    std::int64_t most = limit < 0 ? size : limit < INT64_MAX ? limit + 1 : limit;
    std::size_t done = 0;
    out.resize(static_cast<std::size_t>(size < most ? size : most));
    while (static_cast<std::int64_t>(done) < most) {
        if (done == out.size()) {
            std::int64_t grown = static_cast<std::int64_t>(done + ReadChunk);
            out.resize(static_cast<std::size_t>(grown < most ? grown : most));
        }
        ssize_t n = pread(file.fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            out.clear();
            return e;
        }
        if (n == 0) break;  // the end of the file, wherever it lies now
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    if (limit >= 0 && static_cast<std::int64_t>(done) > limit) {
        out.clear();
        return ServedOverLimit;
    }
    return 0;
}

int ServedFileSize(const std::string& path, const std::string& root, std::int64_t* size) {
    Descriptor file;
    struct stat st;
    if (int e = OpenServed(path, &root, file, st)) return e;
    *size = st.st_size;
    return 0;
}

int LocateServed(const std::string& path, const std::string& root, PathKind* kind, bool* inside) {
    *kind = PathKind::Missing;
    *inside = false;
    std::string rootReal;
    if (int e = RealPath(root, rootReal)) return e == ENOTDIR ? ENOENT : e;
    // The longest part of the path that exists decides where a missing name would lie.
    std::string probe = path, real;
    bool whole = true;
    for (;;) {
        int e = RealPath(probe, real);
        if (e == 0) break;
        if (e != ENOENT && e != ENOTDIR && e != ELOOP) return e;
        whole = false;
        std::string up = Parent(probe);
        if (up == probe) return e;
        probe = up;
    }
    *inside = real == rootReal || Inside(rootReal, real);
    if (!whole) return 0;
    return PathStat(real, kind);
}

int OpenServedFile(const std::string& path, const std::string* root, std::int64_t* file,
                   std::int64_t* size) {
    *file = -1;
    *size = 0;
    Descriptor held;
    struct stat st;
    if (int e = OpenServed(path, root, held, st)) return e;
    *file = held.fd;
    *size = st.st_size;
    held.fd = -1;  // the caller's now
    return 0;
}

void CloseServedFile(std::int64_t file) {
    if (file >= 0) close(static_cast<int>(file));
}

int ReadServedFile(std::int64_t file, std::int64_t size, std::string& out) {
    out.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    int e = 0;
    while (done < out.size()) {
        ssize_t n = pread(static_cast<int>(file), out.data() + done, out.size() - done,
                          static_cast<off_t>(done));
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

int SendServedFile(std::int64_t socket, const void* head, std::int64_t headSize, std::int64_t file,
                   std::int64_t size, std::int64_t* sent) {
    *sent = 0;
    const char* at = static_cast<const char*>(head);
    std::int64_t left = headSize;
    int error = 0;
    while (left > 0) {
        // More follows: the head waits for the file's first bytes instead of going out
        // alone (and then holding them back until it is acknowledged).
        std::int64_t n = SocketSend(socket, at, left, &error, size > 0);
        if (n < 0) return error;
        if (n == 0) return EPIPE;
        at += n;
        left -= n;
        *sent += n;
    }
    // Each step waits for room no longer than the send time-out: a peer that reads on,
    // however slowly, gets the whole file.
    std::int64_t offset = 0;
    while (offset < size) {
        std::int64_t n = SocketSendFile(socket, file, &offset, size - offset, &error);
        if (n < 0) return error;
        if (n == 0) return EIO;  // the file shrank: the promised length cannot be kept
        *sent += n;
    }
    return 0;
}

}  // namespace korva::os
