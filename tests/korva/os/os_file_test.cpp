#include "korva/os/os_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_support.h"
#include "tests/korva/services/file_test_support.h"

namespace os = korva::os;

namespace {

// A file system with neither a no-replace rename nor hard links, played in a child by the
// seams below: renameat2 refuses the flag, link is not allowed, and the plain rename waits a
// moment before it moves, as a busy machine may make it wait.
bool withoutLinks = false;

}  // namespace

// Calls of the library come here first (an executable's own definition is the one its static
// library links to); the others go on to the system.
extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to,
                         unsigned flags) noexcept {
    if (withoutLinks) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

extern "C" int link(const char* from, const char* to) noexcept {
    if (withoutLinks) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(syscall(SYS_link, from, to));
}

extern "C" int rename(const char* from, const char* to) noexcept {
    if (withoutLinks) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return static_cast<int>(syscall(SYS_rename, from, to));
}

namespace {

using filetest::ReadBytes;
using filetest::WriteBytes;
using OsFileTest = filetest::TempFolder;

// Makers in several processes, released at once, each move what it made to one path where
// the system can only test the path and then move: one of them wins, the others get EEXIST,
// and nothing any of them made is lost (an empty folder is replaced by a plain rename too).
TEST_F(OsFileTest, OneMakerWinsWhereTheSystemHasNoNoReplaceRenameNorLinks) {
    constexpr int kMakers = 4, kRounds = 5;
    struct {
        const char* what;
        bool folder;
    } cases[] = {{"files", false}, {"empty folders", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string target = At("made");
            filetest::fs::remove_all(target);
            std::vector<std::string> made;
            for (int k = 0; k < kMakers; ++k) {
                made.push_back(At("maker" + std::to_string(k)));
                filetest::fs::remove_all(made.back());
                if (c.folder)
                    filetest::fs::create_directory(made.back());
                else
                    WriteBytes(made.back(), "maker " + std::to_string(k));
            }
            int start[2];
            ASSERT_EQ(pipe(start), 0);
            std::vector<pid_t> makers;
            for (int k = 0; k < kMakers; ++k) {
                pid_t pid = fork();
                if (pid == 0) {
                    close(start[1]);
                    char byte;
                    while (read(start[0], &byte, 1) > 0) {
                    }
                    withoutLinks = true;
                    int e = os::FileRename(made[static_cast<std::size_t>(k)], target);
                    _exit(e == 0 ? 0 : e == EEXIST ? 1 : 2);
                }
                ASSERT_GT(pid, 0);
                makers.push_back(pid);
            }
            close(start[0]);
            close(start[1]);  // releases them all
            int winners = 0, winner = -1;
            for (int k = 0; k < kMakers; ++k) {
                int end = childtest::EndOf(makers[static_cast<std::size_t>(k)]);
                EXPECT_TRUE(end == 0 || end == 1) << "maker " << k << " ended " << end;
                if (end == 0) ++winners, winner = k;
            }
            EXPECT_EQ(winners, 1);
            for (int k = 0; k < kMakers; ++k) {
                if (k == winner) continue;
                EXPECT_TRUE(filetest::fs::exists(made[static_cast<std::size_t>(k)]))
                    << "maker " << k << " lost what it made";
            }
            if (!c.folder && winner >= 0) {
                EXPECT_EQ(ReadBytes(target), "maker " + std::to_string(winner));
            }
        }
    }
}

// A whole-file write killed in the middle of its writes leaves no file behind that no one
// would remove: the path keeps what it held (or stays missing), and nothing lies beside it.
// The child is ended by the system itself at a write past its file size limit.
TEST_F(OsFileTest, AKilledReplaceLeavesNothingBehind) {
    const std::string path = At("saved");
    const std::string data(1 << 20, 'n');
    struct {
        const char* what;
        bool existing;
    } cases[] = {{"a new file", false}, {"an existing file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        filetest::fs::remove_all(root);
        filetest::fs::create_directory(root);
        if (c.existing) WriteBytes(path, "old");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            prctl(PR_SET_DUMPABLE, 0);  // no core file beside the test's files
            signal(SIGXFSZ, SIG_DFL);
            rlimit limit{64 << 10, 64 << 10};
            setrlimit(RLIMIT_FSIZE, &limit);
            os::FileReplace(path, data.data(), static_cast<std::int64_t>(data.size()));
            _exit(0);
        }
        ASSERT_EQ(childtest::EndOf(pid), 100 + SIGXFSZ);
        std::vector<std::string> left;
        for (const auto& entry : filetest::fs::directory_iterator(root))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left,
                  c.existing ? std::vector<std::string>{"saved"} : std::vector<std::string>{});
        if (c.existing) {
            EXPECT_EQ(ReadBytes(path), "old");
        }
    }
}

}  // namespace
