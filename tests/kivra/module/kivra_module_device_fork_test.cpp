// The module's device search beside a port that another process holds: the holder is a
// child forked while the simulator's threads run, so these run in the unsanitized build.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kivra/module/kivra_discovery_internal.h"
#include "kivra/module/kivra_module.h"
#include "tests/child_support.h"
#include "tests/kivra/module/module_fixture.h"

using namespace moduletest;

namespace {

// A path's lock held by a child process until this is destroyed (or for at most 60 s).
class LockedByAnotherProcess {
public:
    explicit LockedByAnotherProcess(const std::string& path) {
        int locked[2], release[2];
        if (pipe(locked) != 0 || pipe(release) != 0) return;
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            close(locked[0]);
            close(release[1]);
            int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
            if (write(locked[1], "l", 1) != 1) _exit(2);
            char c;
            (void)!read(release[0], &c, 1);  // ends when the parent closes its end
            _exit(0);
        }
        close(locked[1]);
        close(release[0]);
        char c;
        held = pid > 0 && read(locked[0], &c, 1) == 1;
        close(locked[0]);
        releaseFd = release[1];
    }
    // Lets go of the lock: the child ends and its descriptor with it.
    int Release() {
        if (releaseFd >= 0) close(releaseFd);
        releaseFd = -1;
        int end = pid > 0 ? childtest::EndOf(pid, std::chrono::steady_clock::now() + 60s) : -1;
        pid = -1;
        return end;
    }
    ~LockedByAnotherProcess() { Release(); }

    bool held = false;

private:
    pid_t pid = -1;
    int releaseFd = -1;
};

// A fresh folder under the temporary directory, removed with what it holds.
struct Scratch {
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kivra-ports-XXXXXX");
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

}  // namespace

// Ports listed that cannot be had for good (no such path, a folder, a plain file) are passed
// over at once; only a port whose lock another process holds is waited for, and only for a
// moment: the search waits for that one port alone, at most the 50 pauses of 10 ms that half
// a second holds (waiting half a second for each would take some 600). Counted, not timed:
// a loaded machine stretches every step of a search, but adds no wait.
TEST(KivraModuleDevice, PortsThatCannotBeHadCostTheSearchLittle) {
    Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    std::filesystem::create_directory(scratch.path + "/folder");
    std::filesystem::create_directory(scratch.path + "/folder2");
    std::ofstream(scratch.path + "/plain") << "no terminal";
    pvsim::Simulator held(Generic("PV-GM2A1"));
    LockedByAnotherProcess lock(held.Path());
    ASSERT_TRUE(lock.held);
    std::string obstacles = "korva-no-such-port:";
    for (int i = 0; i < 8; i++) obstacles += scratch.path + "/absent" + std::to_string(i) + ":";
    obstacles += scratch.path + "/folder:" + scratch.path + "/folder2:" + scratch.path +
                 "/plain:" + held.Path() + ":";

    struct {
        KoInt64 baud;   // the module's
        uint32_t rate;  // the device's
    } cases[] = {{115200, 115200}, {-1, 2000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        pvsim::Simulator sim(Generic(), Config(), c.rate);
        SerialPorts ports(obstacles + sim.Path());
        TestModule module(u"PV-GM1", 0, c.baud, 0);
        module.Start();
        KoInt64 waited = kivra::HeldPortsWaitedFor(), pauses = kivra::HeldPortPauses();
        EXPECT_TRUE(module.ConnectDevice(c.baud));
        EXPECT_EQ(kivra::HeldPortsWaitedFor() - waited, 1);
        EXPECT_LE(kivra::HeldPortPauses() - pauses, 50);
    }
}

// A port that another process holds for a moment is still waited for: the search takes the
// device once the lock is let go.
TEST(KivraModuleDevice, APortAnotherProcessHoldsAMomentIsWaitedFor) {
    pvsim::Simulator sim(Generic(), Config(), 115200);
    SerialPorts ports(sim.Path());
    TestModule module(u"PV-GM1", 0, 115200, 0);
    module.Start();
    LockedByAnotherProcess lock(sim.Path());
    ASSERT_TRUE(lock.held);
    bool found = false;
    std::thread search([&] { found = module.ConnectDevice(115200); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lock.Release(), 0);
    search.join();
    EXPECT_TRUE(found);
}
