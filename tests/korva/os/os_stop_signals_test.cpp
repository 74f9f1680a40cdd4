// The stop signals of a program, in a child process of its own: the first asks for the stop,
// a second ends the process at once, as the signal would without the watcher.

#include "korva/os/os_stop_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

constexpr int WaitMs = 60000;  // a busy machine may be slow to run the child at all

// The child: the watcher's call writes a byte and the stop then hangs for good.
pid_t StartChild(int toParent) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    {
        korva::os::StopSignals signals([toParent] {
            const char asked = 'a';
            (void)!::write(toParent, &asked, 1);
        });
        const char ready = 'r';
        (void)!::write(toParent, &ready, 1);
        for (;;) ::pause();
    }
}

bool ReadByte(int fd, char expected) {
    pollfd p{fd, POLLIN, 0};
    char got = 0;
    return ::poll(&p, 1, WaitMs) == 1 && ::read(fd, &got, 1) == 1 && got == expected;
}

// The child's status once it has ended, or -1 when it still runs after the wait.
int WaitEnded(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

TEST(StopSignals, TheFirstAsksTheSecondEndsTheProcessByItsDefaultAction) {
    struct {
        const char* name;
        int first, second;
    } cases[] = {
        {"Ctrl-C twice", SIGINT, SIGINT},
        {"kill twice", SIGTERM, SIGTERM},
        {"Ctrl-C, then kill", SIGINT, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = StartChild(fds[1]);
        ASSERT_GT(pid, 0);
        ::close(fds[1]);
        ASSERT_TRUE(ReadByte(fds[0], 'r'));
        ASSERT_EQ(::kill(pid, c.first), 0);
        EXPECT_TRUE(ReadByte(fds[0], 'a'));
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // the stop it asked for hangs
        ASSERT_EQ(::kill(pid, c.second), 0);
        status = WaitEnded(pid);
        if (status == -1) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the second signal did not end the process";
        } else {
            EXPECT_TRUE(WIFSIGNALED(status)) << status;
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(WTERMSIG(status), c.second);
            }
        }
        ::close(fds[0]);
    }
}

}  // namespace
