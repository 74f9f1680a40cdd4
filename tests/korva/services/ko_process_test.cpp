/*
 * Checks looking up, measuring, starting and ending processes, and reading and writing their
 * memory. One group of tests works on real processes: the test itself, children it forks and
 * programs it starts. The other puts a made-up folder in place of the system's process folder, so
 * that names, states and sizes are known exactly. Much of the care goes into ids: one that does
 * not fit the system's type must reach no process, which is tried on children and in a separate
 * pid namespace.
 */
#include "korva/services/ko_process.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/os/os_process.h"
#include "tests/child_support.h"
#include "tests/korva/services/proc_fixture.h"

namespace {

// Keeps the low byte of each character, which is enough for the ASCII names and paths compared
// here.
std::string Utf8(KoString* s) {
    std::string out;
    for (KoInt64 i = 0; i < s->GetLength(); i++) out += static_cast<char>(s->CharAt(i));
    return out;
}

// The collection's elements are the ids themselves, not pointers to them. It remains the caller's
// to recycle.
std::vector<KoInt64> Ids(KoCollection* c) {
    std::vector<KoInt64> out;
    for (KoInt64 i = 0; i < c->Count(); i++) out.push_back(static_cast<KoInt64>(c->GetElement(i)));
    return out;
}

// The front part of a stat line, as Linux writes it: the id, the name in parentheses, the state
// letter and the numbers after it.
std::string StatLine(int pid, const std::string& comm, char state) {
    return std::to_string(pid) + " (" + comm + ") " + state + " 1 1 1 0 -1\n";
}

}  // namespace

TEST(KoProcess, TypeIdAndSelf) {
    KoProcess self(KoProcess::GetCurrentPID());
    EXPECT_EQ(self.GetType(), 0x831003a);
    EXPECT_EQ(KoProcess::Type, 0x831003a);
    EXPECT_EQ(self.GetPID(), KoProcess::GetCurrentPID());
    EXPECT_TRUE(KoProcess::Exists(KoProcess::GetCurrentPID()));

    KoString* path = KoProcess::GetCurrentExeFilePath();
    std::string exe = Utf8(path);
    KoProcess::Recycle(&path);
    EXPECT_EQ(exe, std::filesystem::read_symlink("/proc/self/exe").string());
    std::string name = std::filesystem::path(exe).filename().string();

    KoString plain(name.c_str()), padded(("  " + name + " ").c_str()),
        withExe((name + ".exe").c_str());
    EXPECT_TRUE(KoProcess::Exists(&plain));
    EXPECT_TRUE(KoProcess::Exists(&padded));
    // Blanks around a name are dropped before comparing, but an ".exe" at its end is not, so this
    // name matches nothing.
    EXPECT_FALSE(KoProcess::Exists(&withExe));

    KoCollection* ids = KoProcess::GetIDByExeName(&plain);
    std::vector<KoInt64> found = Ids(ids);
    KoProcess::Recycle(&ids);
    // Other processes may run the same program, so the own id is searched for rather than expected
    // alone.
    EXPECT_NE(std::find(found.begin(), found.end(), KoProcess::GetCurrentPID()), found.end());

    KoString nobody("no-process-is-called-this");
    ids = KoProcess::GetIDByExeName(&nobody);
    // No match gives an empty collection, not null.
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids->Count(), 0);
    KoProcess::Recycle(&ids);

    KoString* own = KoProcess::GetProcessName(KoProcess::GetCurrentPID());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(Utf8(own), name);
    KoProcess::Recycle(&own);

    EXPECT_GT(KoProcess::GetMemoryUsage(KoProcess::GetCurrentPID()), 0);
    EXPECT_GE(KoProcess::GetSwapUsage(KoProcess::GetCurrentPID()), 0);
    ids = KoProcess::GetIDList();
    found = Ids(ids);
    KoProcess::Recycle(&ids);
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
    EXPECT_NE(std::find(found.begin(), found.end(), KoProcess::GetCurrentPID()), found.end());
}

TEST(KoProcess, UnknownIds) {
    // It still fits into 32 bits, so the calls fail because no such process exists, not because of
    // the width.
    const KoInt64 none = 0x7FFFFFF0;  // above any pid the kernel hands out
    EXPECT_FALSE(KoProcess::Exists(none));
    EXPECT_EQ(KoProcess::GetMemoryUsage(none), -1);
    EXPECT_EQ(KoProcess::GetSwapUsage(none), -1);
    EXPECT_EQ(KoProcess::GetProcessName(none), nullptr);
    try {
        // Kill reports an unknown process by throwing, whereas the queries above answer with
        // false, -1 or null.
        KoProcess::Kill(none);
        FAIL();
    } catch (KoIOException* e) {
        EXPECT_EQ(e->GetCode(), KoIOExceptionCode::OperationFailed);
        KoExceptionFactory::Recycle(&e);
    }
    KoProcess ghost(none);
    char byte = 0;
    // An object can be made for an id that names no process. The address is valid in this process,
    // so the 0 comes from the id.
    EXPECT_EQ(ghost.Read64(reinterpret_cast<KoUInt64>(&byte), &byte, 1), 0);
}

namespace {
// Kills and reaps a child of the test's own at the end of the scope.
struct Sleeper {
    // The fork happens while the member is initialised, before the constructor's body runs. The
    // child sees 0, enters the loop and never returns into the test's code, while the parent goes
    // on with the child's id.
    pid_t pid = fork();
    Sleeper() {
        if (pid == 0) {
            for (;;) pause();
        }
    }
    // With WNOHANG, waitpid gives 0 while the child runs and its id once it has ended.
    bool Alive() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    ~Sleeper() {
        // After a failed fork the id is -1, and kill with -1 would signal every process the test
        // may reach.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// True only for the expected code; a Kill that returns, or throws a KoIOException with another
// code, gives false.
bool KillRefused(KoInt64 pid) {
    try {
        KoProcess::Kill(pid);
    } catch (KoIOException* e) {
        bool refused = e->GetCode() == KoIOExceptionCode::OperationFailed;
        KoExceptionFactory::Recycle(&e);
        return refused;
    }
    return false;
}
}  // namespace

// An id past the system's width names no process: cut to it, it would reach a live one.
TEST(KoProcess, IdsPastTheSystemWidthNameNoProcess) {
    Sleeper child;
    ASSERT_GT(child.pid, 0);
    // The low 32 bits are exactly the child's id, so an id cut to that width would kill the child.
    // Alive then shows that no signal reached it.
    const KoInt64 wide = (KoInt64{1} << 32) + child.pid;
    EXPECT_FALSE(KoProcess::Exists(wide));
    EXPECT_EQ(KoProcess::GetProcessName(wide), nullptr);
    EXPECT_EQ(KoProcess::GetMemoryUsage(wide), -1);
    EXPECT_TRUE(KillRefused(wide));
    EXPECT_TRUE(child.Alive());

    KoProcess self((KoInt64{1} << 32) + KoProcess::GetCurrentPID());
    char source = 'k', byte = 0;
    // Cut to 32 bits this id would be the test itself, where both addresses are valid and the copy
    // would succeed.
    EXPECT_EQ(self.Read64(reinterpret_cast<KoUInt64>(&source), &byte, 1), 0);
    EXPECT_EQ(self.Write64(reinterpret_cast<KoUInt64>(&byte), &source, 1), 0);
    EXPECT_EQ(byte, 0);
}

// Ids that a cut would turn into -1 (every process) or a negative number (a process group),
// tried only inside a pid namespace of the test's own, where every process is the test's.
TEST(KoProcess, IdsThatWouldSignalEveryProcessEndNone) {
    if (geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
    pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(77);
        // After unshare the calling process stays in its old namespace and just its later children
        // are in the new one, hence the second fork.
        pid_t first = fork();  // the namespace's first process
        if (first < 0) _exit(3);
        if (first == 0) {
            setsid();  // a group of its own, which an id cut to 0 would reach
            Sleeper other;
            if (other.pid <= 0) _exit(4);
            bool refused = true;
            // Cut to 32 signed bits these are -1, -2147483648, -2, -2147483647 and 0. Kill is
            // called before the && looks at the earlier results, so each id is tried even after
            // one was not refused.
            for (KoInt64 id : {KoInt64{0xFFFFFFFF}, KoInt64{1} << 31, KoInt64{0xFFFFFFFE},
                               KoInt64{0x80000001}, KoInt64{1} << 32})
                refused = KillRefused(id) && refused;
            // This is the first process of its namespace, so the kernel ends the sleeper along
            // with it, although _exit runs no destructor.
            _exit(!refused ? 5 : other.Alive() ? 0 : 6);
        }
        int status = 0;
        waitpid(first, &status, 0);
        // Passes the inner result outwards; an end by a signal becomes 8, which no other branch
        // uses.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 8);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls instead of waiting without limit, so that a stuck namespace fails the test after 60
    // seconds and does not hang the run.
    while (waitpid(outer, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(outer, SIGKILL);
            waitpid(outer, &status, 0);
            FAIL() << "the namespace's processes did not end";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "5: a kill not refused, 6: the other process ended";
}

TEST(KoProcess, ReadsAndWritesProcessMemory) {
    KoProcess self(KoProcess::GetCurrentPID());
    // An address above 4 GiB needs the 64-bit form.
    std::vector<char> source(64, 'a'), target(64, 0);
    std::memcpy(source.data(), "korva", 5);
    KoUInt64 at = reinterpret_cast<KoUInt64>(source.data());
    EXPECT_EQ(self.Read64(at, target.data(), 64), 1);
    EXPECT_EQ(target, source);
    // Written one byte in, the two characters replace "or": "korva" becomes "kXYva".
    EXPECT_EQ(self.Write64(at + 1, "XY", 2), 1);
    EXPECT_EQ(std::string(source.data(), 5), "kXYva");
    EXPECT_EQ(self.Read64(0, target.data(), 8), 0);  // nothing mapped there

    // The 32-bit forms reach a page mapped below 4 GiB.
    void* low = mmap(reinterpret_cast<void*>(0x30000000), 4096, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // The flag makes the call fail rather than replace an existing mapping. A kernel that does not
    // know it takes the address as a mere hint, so the result is compared too.
    if (low == MAP_FAILED || reinterpret_cast<KoUInt64>(low) != 0x30000000) GTEST_SKIP();
    std::memcpy(low, "below", 5);
    char text[6] = {};
    EXPECT_EQ(self.Read(0x30000000u, text, 5), 1);
    EXPECT_STREQ(text, "below");
    EXPECT_EQ(self.Write(0x30000001u, "EL", 2), 1);
    EXPECT_EQ(std::string(static_cast<char*>(low), 5), "bELow");
    munmap(low, 4096);
}

TEST(KoProcess, StartsAndEndsAChild) {
    // A small program of the test's own: a script that sleeps in place.
    const char* env = std::getenv("KORVA_TEST_TMP");
    std::filesystem::path dir = env ? env : "/tmp";
    std::filesystem::create_directories(dir);
    // The own id in the name keeps test runs at the same time from sharing a script.
    std::filesystem::path script = dir / ("sleeper_" + std::to_string(KoProcess::GetCurrentPID()));
    {
        // The inner scope closes the file before it is started: Linux refuses to execute a file
        // that is open for writing.
        std::ofstream f(script);
        // With exec the shell is replaced by sleep under the same id, so killing that id leaves no
        // second process behind.
        f << "#!/bin/sh\nexec sleep 60\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    KoString missing((script.string() + ".missing").c_str());
    // A program that cannot be started is reported by Create itself, as null.
    EXPECT_EQ(KoProcess::Create(&missing), nullptr);
    // A zero character would cut the path to another program.
    const std::string scriptPath = script.string();
    std::u16string cut = std::u16string(scriptPath.begin(), scriptPath.end()) + u'\0' + u"x";
    // The length is given in bytes, two for each character, which lets the zero character be part
    // of the string.
    KoString withZero(cut.data(), static_cast<KoInt64>(cut.size() * 2));
    EXPECT_EQ(KoProcess::Create(&withZero), nullptr);

    KoString path(script.string().c_str());
    KoProcess* child = KoProcess::Create(&path);
    ASSERT_NE(child, nullptr);
    KoInt64 pid = child->GetPID();
    EXPECT_NE(pid, KoProcess::GetCurrentPID());
    EXPECT_TRUE(KoProcess::Exists(pid));
    KoString* name = KoProcess::GetProcessName(pid);
    ASSERT_NE(name, nullptr);
    KoProcess::Recycle(&name);

    EXPECT_TRUE(KoProcess::Kill(pid));
    // Killed and reaped: no zombie is left behind.
    EXPECT_FALSE(KoProcess::Exists(pid));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    KoProcess::Recycle(&child);
    EXPECT_EQ(child, nullptr);

    // A child that ends by itself is reaped too.
    {
        // Rewriting keeps the file's permissions, so the script can still be executed.
        std::ofstream f(script);
        f << "#!/bin/sh\nexit 0\n";
    }
    child = KoProcess::Create(&path);
    ASSERT_NE(child, nullptr);
    pid = child->GetPID();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (KoProcess::Exists(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(KoProcess::Exists(pid));
    KoProcess::Recycle(&child);
    // The object is already recycled, so the child must be reaped without it; up to 1000 x 10 ms
    // are allowed for that.
    for (int i = 0; i < 1000 && std::filesystem::exists("/proc/" + std::to_string(pid)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    std::filesystem::remove(script);
}

// Arguments reach the program one by one, as they are: no shell splits or expands them.
TEST(KoProcess, StartsAChildWithArguments) {
    const char* env = std::getenv("KORVA_TEST_TMP");
    std::filesystem::path dir = env ? env : "/tmp";
    std::filesystem::create_directories(dir);
    // A shell would split this name at the blank and the semicolon and run the part in
    // parentheses. A file of exactly this name shows that none was involved.
    std::filesystem::path made = dir / ("a b;$(x)_" + std::to_string(KoProcess::GetCurrentPID()));
    // Anything left from an earlier run has to go, or its presence would pass for the child's
    // work.
    std::filesystem::remove(made);
    KoString touch(u"/usr/bin/touch");
    KoString arg(made.string().c_str());
    KoString* args[] = {&arg};
    KoProcess* child = KoProcess::Create(&touch, args, 1);
    ASSERT_NE(child, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(made) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(made));
    KoProcess::Recycle(&child);
    std::filesystem::remove(made);
    // A count of 1 without an argument array is refused with null.
    EXPECT_EQ(KoProcess::Create(&touch, nullptr, 1), nullptr);
}

// A program started while this thread blocks a signal (as a program watching its stop
// signals does) starts with no signal blocked.
TEST(KoProcess, AChildStartsWithNoSignalBlocked) {
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &previous);
    KoString sleep(u"/bin/sleep"), forever(u"infinity");  // until killed, however slow the run
    KoString* args[] = {&forever};
    KoProcess* child = KoProcess::Create(&sleep, args, 1);
    // The mask is restored before the first assertion, since a failing one returns at once and
    // would leave SIGTERM blocked for later tests.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_NE(child, nullptr);
    std::ifstream status("/proc/" + std::to_string(child->GetPID()) + "/status");
    // The starting text is not made of zeros, so the check also fails if no SigBlk line was found.
    std::string line, blocked = "none read";
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
    // The line holds a hexadecimal mask with one bit for each signal; nothing but zeros means that
    // none is blocked.
    EXPECT_EQ(blocked.find_first_not_of("\t 0"), std::string::npos) << blocked;
    EXPECT_TRUE(KoProcess::Kill(child->GetPID()));
    KoProcess::Recycle(&child);
}

using KoProcessFixture = ProcFixture;

TEST_F(KoProcessFixture, ListsAndNamesFromTheProcFolder) {
    File("1/stat", StatLine(1, "init", 'S'));
    // The arguments are separated by zero characters, so the length is given: 10 + 1 + 6 + 1 = 18.
    File("1/cmdline", std::string("/sbin/init\0splash\0", 18));
    File("42/stat", StatLine(42, "worker-program-", 'R'));
    // The name in the stat line is cut at 15 characters, so the full one must come from this link.
    // Only the mark at the very end is dropped; the same words in the folder's name do not matter.
    Link("42/exe", "/usr/lib/a (deleted)/worker-program-with-a-long-name (deleted)");
    File("42/status", "Name:\tworker\nVmRSS:\t    2048 kB\nVmSwap:\t      12 kB\n");
    File("77/stat", StatLine(77, "gone", 'Z'));
    File("300/stat", StatLine(300, "kworker/0:1", 'I'));
    // No memory lines, as for a kernel thread: its usage is 0, while process 1, which has no
    // status file at all, gives -1.
    File("300/status", "Name:\tkworker/0:1\n");
    // 1 + 300 + 8 = 309 characters.
    std::string longPath = "/" + std::string(300, 'p') + "/program";
    Link("self/exe", longPath);

    KoCollection* ids = KoProcess::GetIDList();
    EXPECT_EQ(Ids(ids), (std::vector<KoInt64>{1, 42, 300}));  // the zombie does not count
    KoProcess::Recycle(&ids);

    struct {
        KoInt64 pid;
        const char* name;
    } names[] = {{1, "init"}, {42, "worker-program-with-a-long-name"}, {300, "kworker/0:1"}};
    for (auto& n : names) {
        KoString* name = KoProcess::GetProcessName(n.pid);
        ASSERT_NE(name, nullptr) << n.pid;
        EXPECT_EQ(Utf8(name), n.name);
        KoProcess::Recycle(&name);
    }
    EXPECT_TRUE(KoProcess::Exists(42));
    EXPECT_FALSE(KoProcess::Exists(77));

    KoString worker("worker-program-with-a-long-name");
    EXPECT_TRUE(KoProcess::Exists(&worker));
    ids = KoProcess::GetIDByExeName(&worker);
    EXPECT_EQ(Ids(ids), (std::vector<KoInt64>{42}));
    KoProcess::Recycle(&ids);
    // Names are compared with regard to case.
    KoString upper("Init");
    EXPECT_FALSE(KoProcess::Exists(&upper));

    // The status file counts in kB of 1024 bytes: 2048 kB are 2097152 bytes.
    EXPECT_EQ(KoProcess::GetMemoryUsage(42), 2048 * 1024);
    EXPECT_EQ(KoProcess::GetSwapUsage(42), 12 * 1024);
    EXPECT_EQ(KoProcess::GetMemoryUsage(300), 0);
    EXPECT_EQ(KoProcess::GetMemoryUsage(1), -1);

    KoString* exe = KoProcess::GetCurrentExeFilePath();  // no 260-character limit
    EXPECT_EQ(Utf8(exe), longPath);
    KoProcess::Recycle(&exe);

    // A program file deleted since the start: its path, without the system's mark.
    std::filesystem::remove(root / "self/exe");
    Link("self/exe", (root / "gone/program (deleted)").string());
    exe = KoProcess::GetCurrentExeFilePath();
    EXPECT_EQ(Utf8(exe), (root / "gone/program").string());
    KoProcess::Recycle(&exe);
    // A file that is really named so keeps its name.
    File("here/program (deleted)", "");
    std::filesystem::remove(root / "self/exe");
    Link("self/exe", (root / "here/program (deleted)").string());
    exe = KoProcess::GetCurrentExeFilePath();
    EXPECT_EQ(Utf8(exe), (root / "here/program (deleted)").string());
    KoProcess::Recycle(&exe);
}

TEST_F(KoProcessFixture, UnreadableListFailsTheNameLookup) {
    // Without the folder no list can be read. Exists by name throws, since false would claim that
    // no such process runs, while the id lookup gives an empty collection and Exists by id gives
    // false.
    std::filesystem::remove_all(root);
    KoString name("anything");
    try {
        KoProcess::Exists(&name);
        FAIL();
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoExceptionCode::OperationFailed);
        KoExceptionFactory::Recycle(&e);
    }
    KoCollection* ids = KoProcess::GetIDByExeName(&name);
    EXPECT_EQ(ids->Count(), 0);
    KoProcess::Recycle(&ids);
    EXPECT_FALSE(KoProcess::Exists(static_cast<KoInt64>(1)));
    // The folder is back but empty, so the link to the running program is missing and the path
    // lookup throws.
    std::filesystem::create_directories(root);
    try {
        KoString* path = KoProcess::GetCurrentExeFilePath();
        KoProcess::Recycle(&path);
        FAIL();
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoExceptionCode::SystemError);
        KoExceptionFactory::Recycle(&e);
    }
}
