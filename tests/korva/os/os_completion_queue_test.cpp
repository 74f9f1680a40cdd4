#include "korva/os/os_completion_queue.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace {

// The server's "one worker per processor" counts the processors the process may use.
TEST(ProcessorCountTest, FollowsTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(korva::os::ProcessorCount(), CPU_COUNT(&all));

    int first = 0;
    while (!CPU_ISSET(first, &all)) first++;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(korva::os::ProcessorCount(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// A child made by fork gets queues and stop events of its own: what it posts, sets or
// forgets there never reaches its parent's.
TEST(CompletionQueueTest, ForkedChildLeavesItsParentsQueueAndStopBe) {
    using namespace korva::os;
    CompletionQueue queue;
    StopEvent stop;
    ASSERT_EQ(queue.Open(), 0);
    ASSERT_EQ(stop.Open(), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    constexpr std::uint64_t Key = 7;
    ASSERT_EQ(queue.Add(pair[0], Key), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        queue.Remove(pair[0]);
        queue.Post();
        stop.Set();
        // The child's own copies do wake.
        std::uint64_t key = 1;
        int error = 0;
        bool woken = queue.Wait(10000, &key, &error) == 1 && key == 0 && stop.WaitFor(10000);
        _exit(woken ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::uint64_t key = 1;
    int error = 0;
    EXPECT_EQ(queue.Wait(0, &key, &error), 0);
    EXPECT_FALSE(stop.WaitFor(0));
    // The socket is still watched here.
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    EXPECT_EQ(queue.Wait(10000, &key, &error), 1);
    EXPECT_EQ(key, Key);
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
