// The library's process-wide state serves a child forked while a parent thread is inside it:
// the fork waits for the step under way, so the child finds each part whole and free.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_memory.h"
#include "korva/core/ko_object_cache.h"
#include "korva/core/ko_string.h"
#include "korva/os/os_heap_internal.h"
#include "korva/os/os_process.h"
#include "korva/os/os_stop_signals.h"
#include "korva/services/ko_console.h"
#include "korva/services/ko_process.h"
#include "tests/child_support.h"
#include "tests/korva/services/console_fixture.h"

namespace {

struct Item : KoObject {};

KoCache<Item>& ItemPool() {
    static auto* pool = new KoCache<Item>(-1, -1);
    return *pool;
}

void NoRecycle(void*) {}

using consoletest::ConsoleInput;

}  // namespace

// Twenty children per part, each forked while a parent thread goes round that part's step;
// each child takes the part's step once and ends. The parent threads stay inside the part
// (after their first turn the memory pool's blocks come from the pool, not the heap), so
// only its locks are in play at the forks.
TEST(ProcessStateFork, ChildrenForkedWhileAParentThreadIsInsideUseEachPart) {
    // A started program, so that the reaping thread has one to look at.
    KoString sleeper(u"/bin/sleep"), minute(u"60"), truth(u"/bin/true");
    KoString* minuteArgs[] = {&minute};
    KoProcess* held = KoProcess::Create(&sleeper, minuteArgs, 1);
    ASSERT_NE(held, nullptr);
    struct Part {
        const char* name;
        std::function<void()> parentStep;
        std::function<bool()> childStep;
    } parts[] = {
        {"exception factory, a recycle function registered",
         [] { KoExceptionFactory::RegisterRecycleFunction(0x7778, &NoRecycle); },
         [] {
             KoException* e = KoExceptionFactory::CreateDatabaseException(KoUInt64{5});
             KoExceptionFactory::Recycle(&e);
             return e == nullptr;
         }},
        {"memory pool, a block taken and given back",
         [] { korva::MemoryFree(korva::MemoryAlloc(100)); },
         [] {
             void* p = korva::MemoryAlloc(100);
             return p && korva::MemoryFree(p);
         }},
        {"object pool, two objects taken and given back",
         [] {
             Item* a = ItemPool().Out();
             Item* b = ItemPool().Out();
             ItemPool().In(&a);
             ItemPool().In(&b);
         },
         [] {
             Item* o = ItemPool().Out();
             ItemPool().In(&o);
             return o == nullptr;
         }},
        {"heap, a large block made, grown and freed",
         [] {
             void* p = korva::MemoryAlloc(2 << 20);
             korva::MemoryFree(korva::MemoryRealloc(p, 3 << 20));
         },
         [] {
             void* p = korva::MemoryAlloc(5 << 20);
             return p && korva::MemoryFree(korva::MemoryRealloc(p, 6 << 20));
         }},
        {"string pool, a text made and dropped", [] { KoString text("parent"); },
         [] {
             KoString text("child");
             return text.GetLength() == 5;
         }},
        {"started programs, reaped", [] { korva::os::ReapChildren(); },
         [&truth] {
             KoProcess* started = KoProcess::Create(&truth);
             return started != nullptr;
         }},
    };
    KoEnvironment::UseMemPoolCache = true;
    for (const Part& part : parts) {
        SCOPED_TRACE(part.name);
        part.parentStep();
        std::atomic<bool> stop{false};
        std::thread busy([&] {
            while (!stop) part.parentStep();
        });
        constexpr int Children = 20;
        int ended = 0;
        for (int n = 0; n < Children; n++) {
            std::fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) _exit(part.childStep() ? 0 : 1);
            if (pid < 0 || childtest::EndOf(pid) != 0) break;
            ended++;
        }
        stop = true;
        busy.join();
        EXPECT_EQ(ended, Children);
    }
    KoEnvironment::UseMemPoolCache = false;
    korva::MemoryPoolFlush();
    EXPECT_TRUE(KoProcess::Kill(held->GetPID()));
    KoProcess::Recycle(&held);
}

// A child forked while the parent keeps freed pages (its purger waiting for their time)
// keeps what it frees itself, and gives it back once unused, by a purger of its own.
TEST(ProcessStateFork, AForkedChildGivesBackTheLargeBlocksItFrees) {
    korva::MemoryFree(korva::MemoryAlloc(8 << 20));
    ASSERT_GT(korva::os::HeapKeptBytes(), 0u);
    for (int n = 0; n < 3; n++) {
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < 4; i++) korva::MemoryFree(korva::MemoryAlloc((i + 2) << 20));
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (korva::os::HeapKeptBytes() > 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            _exit(korva::os::HeapKeptBytes() == 0 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
    }
}

// A child forked while a parent thread waits for the rest of a line reads the input itself:
// the reader that owned the input is a thread the child does not run, and what it read is
// the parent's. The parent's read goes on with its input when the child is gone.
TEST_F(ConsoleInput, AForkedChildReadsWhileAParentThreadWaitsForALine) {
    Feed("par");
    std::atomic<bool> stop{false};
    KoConsole parents;
    parents.SetStopFlag(&stop);
    std::string held = "unset";
    std::thread holder([&] { held = ReadLine(parents); });
    // The holder owns the input once it took what was fed.
    int waiting = 1;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ioctl(0, FIONREAD, &waiting) == 0 && waiting > 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(waiting, 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        KoConsole own;
        _exit(ReadLine(own) == "child" ? 0 : 1);
    }
    stop = true;
    holder.join();
    ASSERT_GT(pid, 0);
    Feed("child\n");
    until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (r == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    stop = false;
    Feed("tial\n");
    EXPECT_EQ(ReadLine(parents), "partial");
}

// A child that a watching program makes by fork takes the signals as any process does, and
// leaves its copy of the watcher behind without waiting for, or ending, its parent's watcher.
// Run in a program of its own, as the watcher changes the process's signal mask.
TEST(StopSignalsFork, AForkedChildTakesTheSignalsAndLeavesItsParentsWatcherBe) {
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        static std::atomic<bool> asked{false};
        auto signals = std::make_unique<korva::os::StopSignals>([] { asked = true; });
        // 0 when the child ended as asked within a minute; it is killed otherwise.
        auto endsAsAsked = [](pid_t child, bool bySignal) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int status = 0;
            while (::waitpid(child, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    ::kill(child, SIGKILL);
                    ::waitpid(child, &status, 0);
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return bySignal ? WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM
                            : WIFEXITED(status) && WEXITSTATUS(status) == 0;
        };
        pid_t waiting = ::fork();
        if (waiting == 0)
            for (;;) ::pause();
        ::kill(waiting, SIGTERM);
        bool ended = endsAsAsked(waiting, true);
        pid_t leaving = ::fork();
        if (leaving == 0) {
            signals.reset();
            ::_exit(0);
        }
        bool left = endsAsAsked(leaving, false);
        // This program's own watcher still answers.
        ::kill(::getpid(), SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!asked && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::_exit((ended ? 0 : 1) | (left ? 0 : 2) | (asked ? 0 : 4));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "SIGTERM did not end the child";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the child's watcher did not end";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the child ended its parent's watcher";
}
