// The library's process-wide state serves a child forked while a parent thread is inside it:
// the fork waits for the step under way, so the child finds each part whole and free.

#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_memory.h"
#include "korva/core/ko_object_cache.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_http.h"
#include "korva/net/ko_ip_address.h"
#include "korva/os/os_heap_internal.h"
#include "korva/os/os_process.h"
#include "korva/os/os_stop_signals.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_console.h"
#include "korva/services/ko_process.h"
#include "korva/services/ko_system.h"
#include "korva/services/ko_task_scheduler.h"
#include "tests/child_support.h"
#include "tests/korva/services/console_fixture.h"

namespace {

struct Item : KoObject {};

KoCache<Item>& ItemPool() {
    static auto* pool = new KoCache<Item>(-1, -1);
    return *pool;
}

void NoRecycle(void*) {}

// A name that /etc/hosts gives an IPv4 address, and that address (first octet in the lowest
// byte): the machine's own name where the file lists it, as Debian's installer and container
// runtimes write it, else another name there but "localhost", which the library answers
// without a lookup. Empty when there is none.
std::string NameInHosts(KoUInt32* address) {
    char own[256] = {};
    gethostname(own, sizeof own - 1);
    std::ifstream hosts("/etc/hosts");
    std::string found;
    for (std::string line; std::getline(hosts, line);) {
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string text;
        unsigned a, b, c, d;
        char tail;
        if (!(fields >> text) ||
            std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4)
            continue;
        for (std::string name; fields >> name;) {
            if (name == "localhost" || (!found.empty() && name != own)) continue;
            found = name;
            *address = a | b << 8 | c << 16 | d << 24;
            if (name == own) return found;
        }
    }
    return found;
}

// Whether a thread of this process sleeps in the system (here: inside a wait).
bool Asleep(pid_t thread) {
    if (thread == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t name = all.rfind(')');
    return name != std::string::npos && all.compare(name, 4, ") S ") == 0;
}

// Parent threads as they are at the forks, and what each child does.
struct Row {
    const char* situation;
    std::function<void()> begin;  // until the parent's threads are at it
    std::function<bool()> child;
    std::function<void()> end;
    int batches = 5;  // of twenty children
};

using consoletest::ConsoleInput;

}  // namespace

// Twenty children per part, each forked while a parent thread goes round that part's step;
// each child takes the part's step once and ends. The parent threads stay inside the part
// (after their first turn the memory pool's blocks come from the pool, not the heap), so
// only its locks are in play at the forks.
TEST(ProcessStateFork, ChildrenForkedWhileAParentThreadIsInsideUseEachPart) {
    // A started program, so that the reaping thread has one to look at. It runs until it is
    // killed, however long the test takes on a loaded machine.
    KoString sleeper(u"/bin/sleep"), forever(u"infinity"), truth(u"/bin/true");
    KoString* foreverArgs[] = {&forever};
    KoProcess* held = KoProcess::Create(&sleeper, foreverArgs, 1);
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

// Children forked while parent threads wait inside the library, are inside its process-wide
// parts or are inside the C library, one situation per row. A child ends within its minute:
// nothing it does waits for those threads, which it does not run. Forks are spread over the
// parent threads' turns, and a batch with a child that hung ends the row.
TEST(ProcessStateFork, ChildrenOfParentThreadsThatWaitOrAreInsideTheCLibraryEnd) {
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    auto run = [&](std::function<void()> step) {
        threads.emplace_back([&stop, step] {
            while (!stop) step();
        });
    };
    // One pool object out with a parent thread, another parent thread waiting for it.
    auto* limited = new KoCache<Item>(1, -1);
    std::atomic<pid_t> waiter{0};
    Item* taken = nullptr;
    KoUInt32 expected = 0;
    std::string name = NameInHosts(&expected);
    ASSERT_FALSE(name.empty()) << "/etc/hosts lists no IPv4 name but localhost";
    KoString host(name.c_str());
    std::int64_t offsetNow = 0;
    Row rows[] = {
        {"an object pool at its limit, a parent thread waiting for an object",
         [&] {
             taken = limited->Out();
             threads.emplace_back([&] {
                 waiter = static_cast<pid_t>(gettid());
                 Item* waited = limited->Out();  // until the end gives the first back
                 limited->In(&waited);
             });
             auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             while (!Asleep(waiter) && std::chrono::steady_clock::now() < until)
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             ASSERT_TRUE(Asleep(waiter));
         },
         // A thread of the child's waits for two objects, and the child's main thread gives
         // back one it made each time the taker waits.
         [&] {
             std::atomic<pid_t> taker{0};
             std::atomic<int> got{0};
             std::thread taking([&] {
                 taker = static_cast<pid_t>(gettid());
                 for (int i = 0; i < 2; i++)
                     if (limited->Out()) got++;
             });
             auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             for (int i = 0; i < 2; i++) {
                 while ((got < i || !Asleep(taker)) && std::chrono::steady_clock::now() < until)
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 Item* made = new Item();
                 limited->In(&made);
             }
             taking.join();
             return got == 2;
         },
         [&] { limited->In(&taken); }},
        {"parent threads resolving a name that /etc/hosts lists, through the library and not",
         [&] {
             for (int i = 0; i < 2; i++)
                 run([&] {
                     KoIPAddress* a = KoHttp::GetHostByName(&host);
                     KoHttp::Recycle(&a);
                 });
             run([&] {
                 addrinfo* found = nullptr;
                 if (getaddrinfo(name.c_str(), nullptr, nullptr, &found) == 0) freeaddrinfo(found);
             });
         },
         [&] {
             KoIPAddress* a = KoHttp::GetHostByName(&host);
             bool same = a->GetValue() == expected;
             KoHttp::Recycle(&a);
             return same;
         },
         [] {}},
        {"parent threads of the application's own in gmtime_r and localtime_r",
         [&] {
             offsetNow = korva::os::LocalOffsetSeconds(std::time(nullptr));
             for (bool local : {false, true})
                 run([local] {
                     std::time_t t = std::time(nullptr);
                     std::tm fields{};
                     local ? localtime_r(&t, &fields) : gmtime_r(&t, &fields);
                 });
         },
         // A scheduler of the child's own reads the local time to run its task.
         [&] {
             if (korva::os::LocalOffsetSeconds(std::time(nullptr)) != offsetNow) return false;
             struct Once : KoTask {
                 std::atomic<bool> ran{false};
                 void Execute() override { ran = true; }
             } task;
             KoTaskScheduler own;
             own.AddTask(&task);
             own.Start();
             auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             while (!task.ran && std::chrono::steady_clock::now() < until)
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             own.RemoveTask(&task);
             return task.ran.load();
         },
         [] {}},
        // A sample takes half a second: a batch is enough.
        {"parent threads sampling the processor's use and asking about processes",
         [&] {
             run([] { KoSystem::GetCPUInUse(); });
             run([] { KoProcess::Exists(getpid()); });
         },
         [] { return KoSystem::GetCPUInUse() >= -1 && KoProcess::Exists(getpid()); }, [] {}, 1},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.situation);
        stop = false;
        row.begin();
        constexpr int PerBatch = 20;
        int sound = 0, hung = 0, failed = 0;
        for (int b = 0; b < row.batches && hung == 0 && !HasFatalFailure(); b++) {
            std::vector<pid_t> children;
            std::fflush(nullptr);
            for (int c = 0; c < PerBatch; c++) {
                pid_t pid = fork();
                if (pid == 0) _exit(row.child() ? 0 : 1);
                if (pid < 0) break;
                children.push_back(pid);
                std::this_thread::sleep_for(std::chrono::microseconds(100 * c));
            }
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (pid_t pid : children) {
                int code = childtest::EndOf(pid, until);
                (code == 0 ? sound : code == -1 ? hung : failed)++;
            }
        }
        stop = true;
        row.end();
        for (std::thread& t : threads) t.join();
        threads.clear();
        if (HasFatalFailure()) break;
        EXPECT_EQ(hung, 0) << sound << " children were sound, " << failed << " failed";
        EXPECT_EQ(failed, 0) << sound << " children were sound";
        EXPECT_EQ(sound, row.batches * PerBatch);
    }
    delete limited;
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
