// What a fork runs, and parts of the library made at their first use while another thread
// forks: the child uses each at once and ends. In a fresh process per row, a thread is held
// inside the making of one part (its call of the C library's eventfd, sin or pthread_atfork
// waits) while the process forks; a making that a fork left half done in the child would
// keep the child's first use waiting for ever.

#include "korva/os/os_fork.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_math.h"
#include "korva/os/os_abort_wake.h"
#include "korva/os/os_file_lock.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_thread.h"
#include "tests/child_support.h"
#include "tests/korva/services/file_test_support.h"

namespace os = korva::os;
using Clock = std::chrono::steady_clock;

// Each row makes its part for the first time in its process.
bool KorvaTestAutoInit() { return false; }

namespace {

// Calls of the seams below come here first (an executable's own definition is the one its
// static library links to). Once armed, the first call waits until its process has forked,
// or for a second: a fork that waits for the making to end waits for that second.
enum { Off, Armed, Holding, Done };
std::atomic<int> hold{Off};
std::atomic<bool> forked{false};

void HoldHere() {
    int armed = Armed;
    if (!hold.compare_exchange_strong(armed, Holding)) return;
    auto until = Clock::now() + std::chrono::seconds(1);
    while (!forked && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hold = Done;
}

double (*const systemSin)(double) = reinterpret_cast<double (*)(double)>(dlsym(RTLD_NEXT, "sin"));

}  // namespace

extern "C" int eventfd(unsigned int count, int flags) noexcept {
    HoldHere();
    return static_cast<int>(syscall(SYS_eventfd2, count, flags));
}

extern "C" double sin(double x) noexcept {
    HoldHere();
    return systemSin(x);
}

extern "C" int __register_atfork(void (*)(), void (*)(), void (*)(), void*);
extern "C" void* __dso_handle;
extern "C" int pthread_atfork(void (*before)(), void (*inParent)(), void (*inChild)()) noexcept {
    HoldHere();
    return __register_atfork(before, inParent, inChild, __dso_handle);
}

namespace {

std::string lockedFile;  // a file of the test's folder, for each row's process to lock
std::string childsLockedFile;

bool LockAndRelease(const std::string& path) {
    std::int32_t fd = -1;
    if (os::LockedOpen(path, O_RDWR, &fd) != 0) return false;
    os::LockedClose(fd);
    return true;
}

std::atomic<bool> childThreadRan{false};

struct Row {
    const char* name;
    void (*make)();  // the first use, on a thread of its own
    bool (*inChild)();
};

// In a fresh process: the part's maker held inside its making while this process forks.
// 0 when the child ended well.
int RunRow(const Row& row) {
    std::atomic<bool> made{false};
    std::thread maker([&] {
        hold = Armed;
        row.make();
        made = true;
    });
    auto until = Clock::now() + std::chrono::seconds(60);
    while (hold != Holding && !made && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(row.inChild() ? 0 : 1);
    forked = true;
    int end = childtest::EndOf(pid);
    maker.join();
    if (end == -1) std::fprintf(stderr, "%s: the child did not end within 60 s\n", row.name);
    return end;
}

class PartsMadeWhileForking : public filetest::TempFolder {};

TEST_F(PartsMadeWhileForking, AChildUsesEachPartAtOnce) {
    lockedFile = At("parent.lock");
    childsLockedFile = At("child.lock");
    for (const std::string& path : {lockedFile, childsLockedFile}) std::ofstream{path};
    const Row rows[] = {
        {"the abort's wake descriptor", [] { os::AbortWakeFd(); },
         [] {
             int fd = os::AbortWakeFd();
             if (fd < 0) return false;
             os::AbortWakeSet();
             pollfd p{fd, POLLIN, 0};
             bool set = poll(&p, 1, 0) == 1;
             os::AbortWakeClear();
             return set && poll(&p, 1, 0) == 0;
         }},
        {"the sine table", [] { KoMath::Sin(0.5f); },
         [] { return std::fabs(KoMath::Sin(0.5f) - 0.4794255f) < 1e-3f; }},
        {"the thread registry", [] { KoThread::IsThreadsAbort(); },
         [] {
             KoInt64 handle = KoThread::Create([] { childThreadRan = true; });
             if (handle == 0) return false;
             KoThread::WaitForThreadsEnd();
             KoThread::Close(handle);
             return childThreadRan.load();
         }},
        {"the list of file locks", [] { LockAndRelease(lockedFile); },
         [] { return LockAndRelease(childsLockedFile); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) _exit(RunRow(row) == 0 ? 0 : 1);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid, Clock::now() + std::chrono::seconds(120)), 0);
    }
}

// The steps listed: before the fork in the reverse of their listing, after it in its order.
std::atomic<bool> recording{false};
std::string steps;
template <char C>
void Step() {
    if (recording) steps += C;
}

TEST(ForkSteps, RunInTheReverseOfTheirListingBeforeAndInItAfter) {
    ASSERT_EQ(os::OnFork(&Step<'a'>, &Step<'1'>, &Step<'x'>), 0);
    ASSERT_EQ(os::OnFork(&Step<'b'>, &Step<'2'>, &Step<'y'>), 0);
    ASSERT_EQ(os::OnFork(nullptr, &Step<'3'>, &Step<'z'>), 0);
    steps.clear();
    recording = true;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(steps == "baxyz" ? 0 : 1);
    recording = false;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(childtest::EndOf(pid), 0);
    EXPECT_EQ(steps, "ba123");
}

// Forks at once, each waited for in a child of the test with a deadline: a fork stuck for
// good fails there rather than hanging the test.
int ForkAndEnd() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    return pid > 0 ? childtest::EndOf(pid) : -1;
}

int InAChild(int (*scenario)(int), int round) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(scenario(round));
    return pid > 0 ? childtest::EndOf(pid) : -1;
}

// The first fork is held in its first step (which takes firstLock) until the second fork has
// taken the step listed between their first listings (laterLock), or half a second after the
// second began when it waits for the first.
std::mutex firstLock, laterLock;
enum { GateOff, GateArmed, GateHolding };
std::atomic<int> gate{GateOff};
std::atomic<bool> secondForking{false}, laterTaken{false};

void FirstBefore() {
    firstLock.lock();
    int armed = GateArmed;
    if (!gate.compare_exchange_strong(armed, GateHolding)) return;
    auto until = Clock::now() + std::chrono::seconds(60);
    bool seen = false;
    while (!laterTaken && Clock::now() < until) {
        if (secondForking && !seen) {
            seen = true;
            until = Clock::now() + std::chrono::milliseconds(500);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
void FirstAfter() { firstLock.unlock(); }
void LaterBefore() {
    laterLock.lock();
    laterTaken = true;
}
void LaterAfter() { laterLock.unlock(); }

int TwoForksWithAStepListedBetween(int) {
    if (os::OnFork(&FirstBefore, &FirstAfter, &FirstAfter) != 0) return 2;
    gate = GateArmed;
    std::atomic<int> firstEnd{-1};
    std::thread first([&] { firstEnd = ForkAndEnd(); });
    auto until = Clock::now() + std::chrono::seconds(60);
    while (gate != GateHolding && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (os::OnFork(&LaterBefore, &LaterAfter, &LaterAfter) != 0) return 2;
    secondForking = true;
    int secondEnd = ForkAndEnd();
    first.join();
    return firstEnd == 0 && secondEnd == 0 ? 0 : 1;
}

// Both forks take the two steps in one order, though only the second found both listed at
// its start: the first takes the later one after the Once steps under way.
TEST(ForksAtOnce, TakeAStepListedBetweenThemInOneOrder) {
    EXPECT_EQ(InAChild(&TwoForksWithAStepListedBetween, 0), 0);
}

// A program's part made by a Once lists its step while two threads fork, and a thread holds
// an earlier step's lock (a kill's wait for its program) as the first fork comes, until the
// second has come. The part's lock is taken at once, as a part's first use does. Each round
// shifts the making and the second fork a little against the first.
std::mutex earlyLock, partLock;
constinit os::Once part;
void MakePart() {
    part.Call([] {
        os::OnFork([] { partLock.lock(); }, [] { partLock.unlock(); }, [] { partLock.unlock(); });
    });
    std::lock_guard<std::mutex> use(partLock);
}

int ForksBesideAPartBeingMade(int round) {
    if (os::OnFork([] { earlyLock.lock(); }, [] { earlyLock.unlock(); },
                   [] { earlyLock.unlock(); }) != 0)
        return 2;
    enum { Start, Held, FirstForks, SecondForks };
    std::atomic<int> stage{Start};
    auto reach = [&](int s) {
        while (stage < s) std::this_thread::yield();
    };
    auto spin = [](int us) {
        for (auto until = Clock::now() + std::chrono::microseconds(us); Clock::now() < until;) {
        }
    };
    std::atomic<int> ends[2] = {-1, -1};
    std::thread holder([&] {
        std::lock_guard<std::mutex> hold(earlyLock);
        stage = Held;
        reach(SecondForks);
        spin(200);
    });
    std::thread first([&] {
        reach(Held);
        stage = FirstForks;
        ends[0] = ForkAndEnd();
    });
    std::thread maker([&] {
        reach(FirstForks);
        spin(round % 4 * 50);
        MakePart();
    });
    std::thread second([&] {
        reach(FirstForks);
        spin(round / 4 % 4 * 50);
        stage = SecondForks;
        ends[1] = ForkAndEnd();
    });
    for (std::thread* t : {&holder, &first, &maker, &second}) t->join();
    // In this process's children too the part is whole and its lock free.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        MakePart();
        _exit(0);
    }
    return ends[0] == 0 && ends[1] == 0 && pid > 0 && childtest::EndOf(pid) == 0 ? 0 : 1;
}

TEST(ForksAtOnce, EndBesideAPartBeingMade) {
    for (int round = 0; round < 32; round++)
        ASSERT_EQ(InAChild(&ForksBesideAPartBeingMade, round), 0) << "round " << round;
}

// A step runs once however many threads call at once, each returning once it has ended; a
// step that throws leaves the Once to the next call.
TEST(OnceTest, RunsItsStepOnceAndAgainOnlyAfterAThrow) {
    static constinit os::Once once;
    static std::atomic<int> runs{0};
    static std::atomic<bool> ended{false};
    std::atomic<int> sawEnded{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; i++)
        callers.emplace_back([&] {
            once.Call([] {
                runs++;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ended = true;
            });
            if (ended) sawEnded++;
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sawEnded, 8);

    static constinit os::Once throwing;
    int tries = 0;
    auto step = [&] {
        if (++tries == 1) throw std::runtime_error("first");
    };
    EXPECT_THROW(throwing.Call(step), std::runtime_error);
    throwing.Call(step);
    throwing.Call(step);
    EXPECT_EQ(tries, 2);
}

}  // namespace
