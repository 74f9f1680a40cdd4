#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "korva/os/os_file.h"

namespace korva::os {

namespace {

// One system call moves at most this much; larger transfers loop.
constexpr std::int64_t TransferStep = std::int64_t{1} << 30;

std::string ParentOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int SyncDirectoryOf(const std::string& path) {
    int dir = open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    int rc = fsync(dir) == 0 ? 0 : errno;
    close(dir);
    // Some filesystems cannot sync a directory; the file itself is already on disk.
    return rc == EINVAL ? 0 : rc;
}

// Where the system can only test the target and then move (a directory cannot be linked,
// and some file systems link nothing), a maker in another process could move in between
// and be replaced: every such move in the target's folder holds the folder's lock.
int RenameTested(const std::string& from, const std::string& to) {
    int dir = open(ParentOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    int locked;
    do locked = flock(dir, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    int e = locked == 0 ? 0 : errno;
    struct stat st {};
    if (e == 0) e = lstat(to.c_str(), &st) == 0 ? EEXIST : errno == ENOENT ? 0 : errno;
    if (e == 0 && rename(from.c_str(), to.c_str()) != 0) e = errno;
    // Unlocked before the close: a child forked meanwhile holds a copy of the descriptor.
    flock(dir, LOCK_UN);
    close(dir);
    return e;
}

}  // namespace

int FileOpen(const std::string& path, bool read, bool write, std::int32_t* fd) {
    int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    int f = open(path.c_str(), flags | O_CLOEXEC);
    if (f < 0) return errno;
    struct stat st {};
    if (fstat(f, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(f);
        return EISDIR;
    }
    *fd = f;
    return 0;
}

int FileOpenRegular(const std::string& path, std::int32_t* fd) {
    int f = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f < 0) return errno;
    struct stat st {};
    int e = fstat(f, &st) != 0    ? errno
            : S_ISREG(st.st_mode) ? 0
            : S_ISDIR(st.st_mode) ? EISDIR
                                  : EINVAL;
    if (e != 0) {
        close(f);
        return e;
    }
    *fd = f;
    return 0;
}

int FileClose(std::int32_t fd) { return close(fd) == 0 || errno == EINTR ? 0 : errno; }

int FileCreate(const std::string& path) {
    int f = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f < 0) return errno;
    close(f);
    return 0;
}

int FileDelete(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

int FileRename(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int e = errno;
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
    // No atomic form here: a hard link fails on an existing target, as wanted.
    if (link(from.c_str(), to.c_str()) == 0) {
        if (unlink(from.c_str()) == 0) return 0;
        e = errno;
        unlink(to.c_str());
        return e;
    }
    e = errno;
    if (e != EPERM) return e;
    return RenameTested(from, to);
}

int FileRead(std::int32_t fd, std::int64_t offset, void* buffer, std::int64_t n,
             std::int64_t* moved) {
    auto* bytes = static_cast<char*>(buffer);
    std::int64_t done = 0;
    while (done < n) {
        std::int64_t step = std::min(n - done, TransferStep);
        ssize_t got = pread(fd, bytes + done, static_cast<std::size_t>(step), offset + done);
        if (got < 0) {
            if (errno == EINTR) continue;
            *moved = done;
            return errno;
        }
        if (got == 0) break;
        done += got;
    }
    *moved = done;
    return 0;
}

int FileWrite(std::int32_t fd, std::int64_t offset, const void* buffer, std::int64_t n,
              std::int64_t* moved) {
    auto* bytes = static_cast<const char*>(buffer);
    std::int64_t done = 0;
    while (done < n) {
        std::int64_t step = std::min(n - done, TransferStep);
        ssize_t put = pwrite(fd, bytes + done, static_cast<std::size_t>(step), offset + done);
        if (put < 0) {
            if (errno == EINTR) continue;
            *moved = done;
            return errno;
        }
        if (put == 0) {
            *moved = done;
            return EIO;
        }
        done += put;
    }
    *moved = done;
    return 0;
}

int FileSize(std::int32_t fd, std::int64_t* size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    *size = st.st_size;
    return 0;
}

// Read to its end, not to the size it shows: a file of /proc shows none.
int FileReadSmall(const std::string& path, std::int64_t limit, std::string& out) {
    out.clear();
    std::int32_t fd = -1;
    if (int e = FileOpen(path, true, false, &fd)) return e;
    char chunk[4096];
    std::int64_t got = 0;
    int e = 0;
    do {
        e = FileRead(fd, static_cast<std::int64_t>(out.size()), chunk, sizeof chunk, &got);
        out.append(chunk, static_cast<std::size_t>(got));
        if (static_cast<std::int64_t>(out.size()) > limit) e = EFBIG;
    } while (e == 0 && got == static_cast<std::int64_t>(sizeof chunk));
    close(fd);
    if (e != 0) out.clear();
    return e;
}

int FileTruncate(std::int32_t fd, std::int64_t size) {
    return ftruncate(fd, size) == 0 ? 0 : errno;
}

int FileSync(std::int32_t fd) { return fsync(fd) == 0 ? 0 : errno; }

int FileDataSync(std::int32_t fd) { return fdatasync(fd) == 0 ? 0 : errno; }

// The file a path leads to: the final name's symbolic links followed (up to the system's
// limit), so that a replace writes the file and keeps the links. A dangling link gives
// the name it points at, which the replace then makes.
static int FollowLinks(const std::string& path, std::string* target) {
    std::string at = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = at;
            return 0;
        }
        std::string to(static_cast<std::size_t>(PATH_MAX), '\0');
        ssize_t n = readlink(at.c_str(), to.data(), to.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) >= to.size()) return ENAMETOOLONG;
        to.resize(static_cast<std::size_t>(n));
        if (to.empty()) return ENOENT;
        at = to[0] == '/' ? to : ParentOf(at) + "/" + to;
    }
    return ELOOP;
}

// A short name beside the target, so that a target whose own name is near the limit still
// has room for it.
static std::string TempNameIn(const std::string& folder) {
    static std::atomic<unsigned> serial{0};
    char name[48];
    std::snprintf(name, sizeof name, "/.ko%d.%u.tmp", static_cast<int>(getpid()),
                  serial.fetch_add(1));
    return folder + name;
}

// Makes a temporary name with take, which fails with EEXIST for a name in use, trying others
// until one is free. 0 with *temp the name, or errno with *temp empty.
template <class Take>
static int TakeTempName(const std::string& folder, std::string* temp, Take take) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temp = TempNameIn(folder);
        if (take(temp->c_str())) return 0;
        if (errno != EEXIST) break;
    }
    int e = errno;
    temp->clear();
    return e;
}

int FileReplace(const std::string& path, const void* data, std::int64_t n) {
    std::string target;
    if (int e = FollowLinks(path, &target)) return e;
    // The rename would replace a file that this process may not write (read-only, another
    // user's) wherever the directory lets it: such a file is refused as a write to it is.
    int existing = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (existing >= 0)
        close(existing);
    else if (errno != ENOENT)
        return errno;
    const std::string folder = ParentOf(target);
    std::string temp;
    // Written unnamed where the file system allows it and named only just before the
    // rename: a write killed before then leaves nothing behind.
    int f = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (f < 0) {
        int e = TakeTempName(folder, &temp, [&](const char* name) {
            f = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            return f >= 0;
        });
        if (e != 0) return e;
    }
    struct stat old {};
    if (stat(target.c_str(), &old) == 0) fchmod(f, old.st_mode & 07777);
    std::int64_t moved = 0;
    int e = FileWrite(f, 0, data, n, &moved);
    if (e == 0 && fsync(f) != 0) e = errno;
    if (e == 0 && temp.empty()) {
        // Through /proc, or (without it) by the descriptor, which needs more rights.
        const std::string self = "/proc/self/fd/" + std::to_string(f);
        e = TakeTempName(folder, &temp, [&](const char* name) {
            return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0 ||
                   (errno == ENOENT && linkat(f, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0);
        });
    }
    if (close(f) != 0 && e == 0 && errno != EINTR) e = errno;
    if (e == 0 && rename(temp.c_str(), target.c_str()) != 0) e = errno;
    if (e != 0) {
        if (!temp.empty()) unlink(temp.c_str());
        return e;
    }
    return SyncDirectoryOf(target);
}

int PathIdentify(const std::string& path, PathKind* kind, PathIdentity* identity) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            *kind = PathKind::Missing;
            return 0;
        }
        return errno;
    }
    *kind = S_ISREG(st.st_mode)   ? PathKind::File
            : S_ISDIR(st.st_mode) ? PathKind::Directory
                                  : PathKind::Other;
    if (identity) *identity = {static_cast<std::uint64_t>(st.st_dev), st.st_ino};
    return 0;
}

int PathStat(const std::string& path, PathKind* kind) { return PathIdentify(path, kind, nullptr); }

int DirectoryCreate(const std::string& path) { return mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

int DirectoryDelete(const std::string& path) { return rmdir(path.c_str()) == 0 ? 0 : errno; }

bool NoRoom(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

int DirectoryList(const std::string& path, std::vector<DirectoryEntry>& out) {
    out.clear();
    DIR* dir = opendir(path.c_str());
    if (!dir) return errno;
    int fd = dirfd(dir);
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDirectory =
                fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({std::move(name), isDirectory});
    }
    closedir(dir);
    std::sort(out.begin(), out.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return 0;
}

}  // namespace korva::os
