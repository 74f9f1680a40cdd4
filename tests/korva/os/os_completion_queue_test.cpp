#include "korva/os/os_completion_queue.h"

#include <gtest/gtest.h>
#include <sched.h>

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

}  // namespace
