#include "korva/services/serial/ko_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "korva/core/ko_object_collection.h"
#include "tests/child_support.h"
#include "tests/korva/db/db_test_support.h"
#include "tests/korva/services/serial/serial_fixture.h"

using namespace serialtest;
using namespace std::chrono_literals;

namespace {

const uint8_t ClearParams[10] = {'Q', 'Q', 'Q', 'Q', 'Q', 'Q', 'Q', 'Q', 'Q', 'Q'};

// Waits until the host side of the line holds n unread bytes, seen through a second
// descriptor of the same tty.
bool WaitForWaiting(const std::string& path, int n) {
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int waiting = 0;
    for (int i = 0; i < 30000 && waiting < n; i++) {
        if (ioctl(fd, FIONREAD, &waiting) != 0) break;
        if (waiting < n) usleep(1000);
    }
    close(fd);
    return waiting == n;
}

// The descriptors of this process open on path.
std::set<int> DescriptorsOf(const std::string& path) {
    std::set<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code e;
        if (std::filesystem::read_symlink(entry.path(), e) == path)
            out.insert(std::stoi(entry.path().filename().string()));
    }
    return out;
}

// Fills every free descriptor number up to n, so that freeing one of them again decides
// the number of the process's next open.
bool FillUpTo(int n, std::set<int>& fillers) {
    for (;;) {
        int d = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (d < 0) return false;
        if (d > n) {
            close(d);
            return true;
        }
        fillers.insert(d);
    }
}

// The one number of a set that is no longer open in this process.
int ClosedOf(const std::set<int>& numbers) {
    int closed = -1;
    for (int fd : numbers)
        if (fcntl(fd, F_GETFD) < 0) closed = closed < 0 ? fd : -2;
    return closed;
}

using childtest::EndOf;

}  // namespace

TEST(KoSerial, StartsClosed) {
    KoSerial port;
    EXPECT_EQ(port.GetTimeout(), 2000);
    EXPECT_EQ(port.GetPath()->GetLength(), 0);
    uint8_t b = 0;
    EXPECT_EQ(CodeOf([&] { port.ReadByte(&b); }), KoExceptionCode::NullPointer);
    EXPECT_EQ(CodeOf([&] { port.WriteByte(b); }), KoExceptionCode::NullPointer);
    EXPECT_EQ(port.TryRead(&b, 1), 0);
    EXPECT_EQ(port.TryWrite(&b, 1), 0);
    EXPECT_FALSE(port.SetBaud(9600));
    port.RecvBufferClean();
    port.Close();
}

TEST(KoSerial, ConnectNamesAndPaths) {
    pvsim::Simulator sim(Module());
    const std::string path = sim.PtyPath();  // the pty itself: "pts/N" is a name under /dev
    ASSERT_EQ(path.rfind("/dev/", 0), 0u);
    const std::string plain = path.substr(5);  // "pts/N" is opened from /dev
    std::u16string wide(path.begin(), path.end());
    std::function<void(KoSerial&)> connects[] = {
        [&](KoSerial& p) { p.Connect(plain.c_str(), 115200); },
        [&](KoSerial& p) { p.Connect(path.c_str(), 115200); },
        [&](KoSerial& p) { p.Connect(wide.c_str(), 115200); },
        [&](KoSerial& p) {
            KoString name(plain.c_str());
            p.Connect(&name, 115200);
        },
    };
    for (auto& connect : connects) {
        KoSerial port;
        connect(port);
        EXPECT_EQ(Text(port.GetPath()), path);
        uint8_t answer = 0xFF;
        port.WriteByte('Q');
        port.ReadByte(&answer);
        EXPECT_EQ(answer, 0);
    }
}

TEST(KoSerial, Rates) {
    pvsim::Simulator sim(Module());
    for (KoInt64 rate : {2400, 4800, 9600, 19200, 115200, 230400, 460800, 921600, 2000000}) {
        KoSerial port;
        EXPECT_EQ(CodeOf([&] { port.Connect(sim.Path().c_str(), rate); }), -1) << rate;
    }
    for (KoInt64 rate : {0, 38400, 57600, 115201, -1}) {
        KoSerial port;
        EXPECT_EQ(CodeOf([&] { port.Connect(sim.Path().c_str(), rate); }),
                  KoExceptionCode::InvalidArgument)
            << rate;
        uint8_t b;
        EXPECT_EQ(CodeOf([&] { port.ReadByte(&b); }), KoExceptionCode::NullPointer);
    }
}

TEST(KoSerial, OpenFailures) {
    pvsim::Simulator sim(Module());
    KoSerial first, second;
    first.Connect(sim.Path().c_str(), 115200);
    // The port is held exclusively.
    EXPECT_EQ(CodeOf([&] { second.Connect(sim.Path().c_str(), 115200); }),
              KoIOExceptionCode::DeviceOpenFailed);
    first.Close();
    EXPECT_EQ(CodeOf([&] { second.Connect(sim.Path().c_str(), 115200); }), -1);
    // Connecting an open port again lets go of the old one first.
    EXPECT_EQ(CodeOf([&] { second.Connect(sim.Path().c_str(), 9600); }), -1);

    KoSerial none;
    std::string message;
    EXPECT_EQ(CodeOf([&] { none.Connect("/dev/korva-no-such-port", 115200); }, &message),
              KoIOExceptionCode::DeviceOpenFailed);
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    EXPECT_EQ(CodeOf([&] { none.Connect(static_cast<KoString*>(nullptr), 115200); }),
              KoExceptionCode::NullPointer);
}

// Of the ways an open fails, only a lock that another holder has (another port object or
// another process) is told apart: it is the one that passes. The thrown code stays the
// same for every cause, and the next Connect forgets it.
TEST(KoSerial, AnOpenRefusedByAnotherHoldersLockIsToldApart) {
    pvsim::Simulator sim(Module()), other(Module());
    std::string scratch = (std::filesystem::temp_directory_path() / "korva-serial-XXXXXX");
    ASSERT_NE(mkdtemp(scratch.data()), nullptr);
    std::string plain = scratch + "/plain";
    { std::ofstream(plain) << "no terminal"; }
    KoSerial holder;
    holder.Connect(sim.Path().c_str(), 115200);

    // Another process locks the other device until the pipe closes.
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    int locked[2];
    ASSERT_EQ(pipe(locked), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(release[1]);
        close(locked[0]);
        int fd = open(other.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || write(locked[1], "l", 1) != 1) _exit(1);
        char c;
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(release[0]);
    close(locked[1]);
    char c;
    ASSERT_EQ(read(locked[0], &c, 1), 1);
    close(locked[0]);

    struct {
        const char* what;
        std::string path;
        KoInt64 code;
        bool held;
    } cases[] = {
        {"another port object", sim.Path(), KoIOExceptionCode::DeviceOpenFailed, true},
        {"no such path", "/dev/korva-no-such-port", KoIOExceptionCode::DeviceOpenFailed, false},
        {"another process", other.Path(), KoIOExceptionCode::DeviceOpenFailed, true},
        {"a folder", scratch, KoIOExceptionCode::DeviceOpenFailed, false},
        {"another process again", other.Path(), KoIOExceptionCode::DeviceOpenFailed, true},
        {"no terminal", plain, KoIOExceptionCode::DeviceOperationFailed, false},
    };
    KoSerial port;
    for (const auto& c : cases) {
        EXPECT_EQ(CodeOf([&] { port.Connect(c.path.c_str(), 115200); }), c.code) << c.what;
        EXPECT_EQ(port.IsHeldElsewhere(), c.held) << c.what;
    }
    close(release[1]);
    EXPECT_EQ(EndOf(pid), 0);
    EXPECT_EQ(CodeOf([&] { port.Connect(other.Path().c_str(), 115200); }), -1);
    EXPECT_FALSE(port.IsHeldElsewhere());
    std::filesystem::remove_all(scratch);
}

// A forked child holds no claim on its parent's port: it has no descriptor of it, and the
// parent closes the port and opens it again at once while the child lives. The child's
// close of the port it inherited leaves alone a descriptor of its own that took its number.
TEST(KoSerial, AForkedChildKeepsNoHoldOnThePort) {
    pvsim::Simulator sim(Module());
    KoSerial port;
    const std::set<int> before = DescriptorsOf(sim.PtyPath());
    port.Connect(sim.Path().c_str(), 115200);
    int number = -1;
    for (int fd : DescriptorsOf(sim.PtyPath()))
        if (!before.count(fd)) number = fd;
    ASSERT_GE(number, 0);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    enum : int { Done, KeptThePort, OwnClosed, NoGate };
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (fcntl(number, F_GETFD) >= 0) _exit(KeptThePort);
        close(gate[1]);
        char c;
        // Touches nothing until the parent opened the port again.
        if (read(gate[0], &c, 1) != 1 || dup2(gate[0], number) != number) _exit(NoGate);
        port.Close();
        _exit(fcntl(number, F_GETFD) >= 0 ? Done : OwnClosed);
    }
    ASSERT_GT(pid, 0);
    close(gate[0]);
    port.Close();
    KoInt64 code = CodeOf([&] { port.Connect(sim.Path().c_str(), 115200); });
    EXPECT_EQ(write(gate[1], "g", 1), 1);
    close(gate[1]);
    EXPECT_EQ(code, -1);  // nothing thrown
    EXPECT_EQ(EndOf(pid), Done);
}

class KoSerialFork : public filetest::TempFolder {};

// A forked child's copies of its parent's locked descriptors are closed at the fork, so the
// child's own port or database lock may get such a number again. Its close of the port and
// channel it inherited then leaves them alone: its port still answers, and another process
// can neither lock that port nor open that file. Each order: the child's own port takes the
// inherited port's number and its database lock the channel's, or the other way round.
TEST_F(KoSerialFork, AChildsCloseOfWhatItInheritedLeavesItsOwnPortAndFile) {
    for (bool portOnPort : {true, false}) {
        SCOPED_TRACE(portOnPort ? "own port on the port's number"
                                : "own file on the port's number");
        pvsim::Simulator inheritedSim(Module()), ownSim(Module());
        const std::string tag = portOnPort ? "a" : "b";
        const std::string parentFile = At(tag + "-parent.db"), ownFile = At(tag + "-own.db");
        ASSERT_TRUE(dbtest::Create(parentFile, 3, false));
        ASSERT_TRUE(dbtest::Create(ownFile, 3, false));
        const std::string parentKey = filetest::fs::canonical(parentFile).string();
        const std::string ownKey = filetest::fs::canonical(ownFile).string();

        KoSerial port;
        port.Connect(inheritedSim.Path().c_str(), 115200);
        KoChannel* channel = dbtest::Open(parentFile);
        const std::set<int> portNumbers = DescriptorsOf(inheritedSim.PtyPath());
        const std::set<int> fileNumbers = DescriptorsOf(parentKey);

        int ready[2], end[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(end), 0);
        enum : int { Done, NotClosedAtFork, NotReused, PortFailed, FileFailed, NoEnd };
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(end[1]);
            // The lock descriptors: closed at the fork, the channel's file itself is not.
            const int portNumber = ClosedOf(portNumbers), lockNumber = ClosedOf(fileNumbers);
            if (portNumber < 0 || lockNumber < 0) _exit(NotClosedAtFork);
            std::set<int> fillers;
            if (!FillUpTo(std::max(portNumber, lockNumber), fillers)) _exit(NotReused);
            auto nextOpenGets = [&](int n) { return fillers.erase(n) == 1 && close(n) == 0; };
            KoSerial own;
            KoChannel* ownChannel = nullptr;
            auto openPort = [&](int n) {
                return nextOpenGets(n) &&
                       CodeOf([&] { own.Connect(ownSim.Path().c_str(), 115200); }) == -1 &&
                       DescriptorsOf(ownSim.PtyPath()).count(n) == 1;
            };
            auto openFile = [&](int n) {
                return nextOpenGets(n) &&
                       CodeOf([&] { ownChannel = dbtest::Open(ownFile); }) == -1 &&
                       DescriptorsOf(ownKey).count(n) == 1;
            };
            bool reused = portOnPort ? openPort(portNumber) && openFile(lockNumber)
                                     : openFile(portNumber) && openPort(lockNumber);
            if (!reused) _exit(NotReused);
            port.Close();
            KoChannel::Close(&channel);

            uint8_t answer = 0xFF;
            if (CodeOf([&] { own.WriteByte('Q'); }) != -1 ||
                CodeOf([&] { own.ReadByte(&answer); }) != -1 || answer != 0)
                _exit(PortFailed);
            KoInt64 rec = ownChannel->P_D(ownChannel->G_TA(4), dbtest::Info::DATA_LD);
            KoInt64 value = 7;
            if (rec <= 0 || ownChannel->P_C(rec, 1, &value, sizeof value) != 1) _exit(FileFailed);
            ownChannel->COLLECT();
            char c = 1;
            if (write(ready[1], &c, 1) != 1 || read(end[0], &c, 1) != 1) _exit(NoEnd);
            KoChannel::Close(&ownChannel);
            _exit(Done);
        }
        ASSERT_GT(pid, 0);
        close(ready[1]);
        close(end[0]);
        char c = 0;
        pollfd p{ready[0], POLLIN, 0};
        bool childReady = poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1;
        EXPECT_TRUE(childReady);
        if (childReady) {
            // Another process, here the parent, is kept out of what the child holds.
            int probe = open(ownSim.PtyPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE(probe, 0);
            EXPECT_TRUE(probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
            if (probe >= 0) close(probe);
            KoSerial other;
            EXPECT_EQ(CodeOf([&] { other.Connect(ownSim.Path().c_str(), 115200); }),
                      KoIOExceptionCode::DeviceOpenFailed);
            KoChannel* intruder = nullptr;
            EXPECT_EQ(filetest::CodeOf([&] { intruder = dbtest::Open(ownFile); }),
                      KoInt64(dbtest::Info::ERR_FILE_ACCESS));
            if (intruder) KoChannel::Close(&intruder);
            EXPECT_EQ(write(end[1], "g", 1), 1);
        }
        close(end[1]);
        close(ready[0]);
        EXPECT_EQ(EndOf(pid), Done);

        // The parent's own port and file are its own still.
        uint8_t answer = 0xFF;
        port.WriteByte('Q');
        EXPECT_EQ(port.ReadByte(&answer), 1);
        EXPECT_EQ(answer, 0);
        EXPECT_GT(channel->P_D(channel->G_TA(4), dbtest::Info::DATA_LD), 0);
        KoChannel::Close(&channel);
    }
}

TEST(KoSerial, ReadTimesOutWhenTooFewArrive) {
    pvsim::Simulator sim(Module());
    KoSerial port;
    port.Connect(sim.Path().c_str(), 115200);
    port.SetTimeout(100);
    EXPECT_EQ(port.Write(ClearParams, 3), 3);
    uint8_t in[4] = {};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CodeOf([&] { port.Read(in, 4); }), KoIOExceptionCode::OperationTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // Nothing of the failed read stays pending: the next exchange is clean.
    in[0] = 0xFF;
    port.WriteByte('Q');
    EXPECT_EQ(port.ReadByte(in), 1);
    EXPECT_EQ(in[0], 0);
}

TEST(KoSerial, TryReadTakesWhatIsWaiting) {
    pvsim::Simulator sim(Module());
    KoSerial port;
    port.Connect(sim.Path().c_str(), 115200);
    port.SetTimeout(30000);
    EXPECT_EQ(port.TryWrite(ClearParams, 10), 10);
    ASSERT_TRUE(WaitForWaiting(sim.Path(), 10));
    uint8_t in[16];
    EXPECT_EQ(port.TryRead(in, 4), 4);
    EXPECT_EQ(port.TryRead(in, 16), 6);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.TryRead(in, 16), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // never waits the time-out

    // Whatever waits is dropped.
    port.TryWrite(ClearParams, 2);
    ASSERT_TRUE(WaitForWaiting(sim.Path(), 2));
    port.RecvBufferClean();
    EXPECT_EQ(port.TryRead(in, 16), 0);
}

TEST(KoSerial, SetBaudProgramsTheLine) {
    // This device answers at 9600 only.
    pvsim::Simulator sim(Module(), {}, 9600);
    KoSerial port;
    port.SetTimeout(100);
    port.Connect(sim.Path().c_str(), 115200);
    uint8_t answer = 0xFF;
    port.WriteByte('Q');
    EXPECT_EQ(CodeOf([&] { port.ReadByte(&answer); }), KoIOExceptionCode::OperationTimeout);
    EXPECT_TRUE(port.SetBaud(9600));
    port.RecvBufferClean();
    port.WriteByte('Q');
    EXPECT_EQ(port.ReadByte(&answer), 1);
    EXPECT_EQ(answer, 0);
    // Reconnect keeps the rate it was given last.
    port.Reconnect();
    port.WriteByte('Q');
    EXPECT_EQ(port.ReadByte(&answer), 1);
    port.Close();
    EXPECT_FALSE(port.SetBaud(4800));
}

TEST(KoSerial, HangUpIsADeviceError) {
    pvsim::Simulator sim(Module());
    KoSerial port;
    port.Connect(sim.Path().c_str(), 115200);
    port.SetTimeout(60000);
    sim.Unplug();
    uint8_t b = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CodeOf([&] { port.ReadByte(&b); }), KoIOExceptionCode::DeviceOperationFailed);
    EXPECT_EQ(CodeOf([&] { port.WriteByte('Q'); }), KoIOExceptionCode::DeviceOperationFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(port.TryWrite(&b, 1), 0);
    EXPECT_EQ(port.TryRead(&b, 1), 0);
}

TEST(KoSerial, DeviceListFromTheEnvironment) {
    struct {
        const char* value;
        std::vector<std::string> paths;
    } cases[] = {
        {"/dev/ttyUSB1:/dev/ttyACM0", {"/dev/ttyUSB1", "/dev/ttyACM0"}},
        {"", {}},
        {"::/dev/pts/7::", {"/dev/pts/7"}},
    };
    for (const auto& c : cases) {
        setenv("KORVA_SERIAL_PORTS", c.value, 1);
        KoList<KoString>* list = KoSerial::GetDeviceList();
        std::vector<std::string> got;
        for (KoInt64 i = 0; i < list->Count(); i++) got.push_back(Text(list->GetElement(i)));
        EXPECT_EQ(got, c.paths) << c.value;
        KoSerial::Recycle(&list);
        EXPECT_EQ(list, nullptr);
    }
    unsetenv("KORVA_SERIAL_PORTS");
    KoList<KoString>* host = KoSerial::GetDeviceList();
    for (KoInt64 i = 0; i < host->Count(); i++)
        EXPECT_EQ(Text(host->GetElement(i)).rfind("/dev/tty", 0), 0u);
    KoSerial::Recycle(&host);

    KoStringCollection* empty = KoSerial::GetDeviceList(nullptr);
    EXPECT_EQ(empty->Count(), 0);
    KoSerial::Recycle(&empty);
    EXPECT_EQ(empty, nullptr);
}
