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

// A child made by fork shares its parent's queue and stop event through its copies of their
// descriptors, and only closes them: the parent's queue still watches its socket, and
// nothing posted or set reaches it.
TEST(CompletionQueueTest, AForkedChildsCloseLeavesItsParentsQueueAndStopBe) {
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
        queue.Close();
        stop.Close();
        _exit(queue.Handle() == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::uint64_t key = 1;
    int error = 0;
    EXPECT_EQ(queue.Wait(0, &key, &error), 0);
    EXPECT_FALSE(stop.WaitFor(0));
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    EXPECT_EQ(queue.Wait(10000, &key, &error), 1);
    EXPECT_EQ(key, Key);
    // Both are still the parent's to wake.
    ASSERT_EQ(queue.Post(), 0);
    EXPECT_EQ(queue.Wait(10000, &key, &error), 1);
    EXPECT_EQ(key, 0u);
    stop.Set();
    EXPECT_TRUE(stop.WaitFor(10000));
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
