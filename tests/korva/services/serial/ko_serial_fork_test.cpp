// Serial ports and devices across fork: a forked child holds no claim on its parent's ports,
// and a port or device it inherited is inert there: its operations are refused at once, its
// close and deletion wait for nothing and leave the parent's port and lock alone. Each test
// forks beside the simulator's thread and the device's queue worker.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string_factory.h"
#include "korva/services/serial/ko_serial.h"
#include "korva/services/serial/ko_serial_device.h"
#include "korva/services/serial/ko_serial_fun.h"
#include "tests/child_support.h"
#include "tests/korva/db/db_test_support.h"
#include "tests/korva/services/serial/recording_device.h"
#include "tests/korva/services/serial/serial_fixture.h"

using namespace serialtest;
using namespace std::chrono_literals;
using F = KoSerialFunctionCode;

namespace {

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

class KoSerialFork : public filetest::TempFolder {};

}  // namespace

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

// A port a forked child inherited, with a parent thread waiting inside a read of it at the
// fork, is not open there: every transfer is refused at once as on a closed port, and its
// close ends at once. The parent's read goes on until the line hangs up.
TEST(KoSerial, AnInheritedPortRefusesAsAClosedOne) {
    std::function<bool(KoSerial&)> refused[] = {
        [](KoSerial& p) {
            KoUInt8 b;
            return CodeOf([&] { p.ReadByte(&b); }) == KoExceptionCode::NullPointer;
        },
        [](KoSerial& p) {
            return CodeOf([&] { p.WriteByte('Q'); }) == KoExceptionCode::NullPointer;
        },
        [](KoSerial& p) {
            KoUInt8 b[4];
            return CodeOf([&] { p.Read(b, 4); }) == KoExceptionCode::NullPointer;
        },
        [](KoSerial& p) {
            const KoUInt8 b[4] = {'Q', 'Q', 'Q', 'Q'};
            return CodeOf([&] { p.Write(b, 4); }) == KoExceptionCode::NullPointer;
        },
        [](KoSerial& p) {
            KoUInt8 b[4] = {'Q', 'Q', 'Q', 'Q'};
            return p.TryRead(b, 4) == 0 && p.TryWrite(b, 4) == 0;
        },
        [](KoSerial& p) { return !p.SetBaud(9600); },
    };
    constexpr int Done = 0, FirstRefusalMissing = 10;
    pvsim::Simulator sim(Module());
    KoSerial port;
    port.Connect(sim.Path().c_str(), 115200);
    port.SetTimeout(60000);
    std::atomic<bool> reading{false};
    KoInt64 readCode = -2;
    std::thread reader([&] {
        KoUInt8 b;
        reading = true;
        readCode = CodeOf([&] { port.ReadByte(&b); });
    });
    while (!reading) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // into its wait for a byte that never comes
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        for (std::size_t i = 0; i < std::size(refused); i++)
            if (!refused[i](port)) _exit(FirstRefusalMissing + static_cast<int>(i));
        port.Close();
        _exit(Done);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(EndOf(pid), Done);
    sim.Unplug();  // the hang-up ends the read
    reader.join();
    EXPECT_EQ(readCode, KoIOExceptionCode::DeviceOperationFailed);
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

// A forked child closes or deletes the device it inherited at once: it neither waits for the
// device lock that a parent thread held at the fork in the middle of a transfer, nor for the
// call queue's worker, which runs in the parent only. The parent's device stays whole.
TEST(KoSerialDevice, AForkedChildDropsItsCopyWithoutWaiting) {
    struct Case {
        const char* name;
        bool busy;  // a parent thread is inside a transfer at the fork
        bool remove;
    };
    for (const Case& c : {Case{"idle, deleted", false, true}, Case{"busy, closed", true, false},
                          Case{"busy, deleted", true, true}}) {
        SCOPED_TRACE(c.name);
        pvsim::Simulator sim(Module());
        auto* device = new KoSerialDevice();
        device->Connect(sim.Path().c_str(), 115200);
        device->SetTimeout(60000);
        std::thread transfer;
        KoInt64 code = -1;
        if (c.busy) {
            // The device hears the first byte and never answers it.
            sim.SetFaults(pvsim::Faults{.silent = true});
            sim.ClearTranscript();
            transfer = std::thread([&] { code = CodeOf([&] { device->GetValue(1); }); });
            ASSERT_TRUE(sim.WaitForTranscript(1, 10s));
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (c.remove)
                delete device;
            else
                device->Close();
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(EndOf(pid), 0);
        if (c.busy) {
            sim.Unplug();  // the hang-up ends the transfer
            transfer.join();
            EXPECT_EQ(code, KoIOExceptionCode::DeviceOperationFailed);
            sim.Replug();
            sim.SetFaults({});
            device->Reconnect();
        }
        EXPECT_EQ(Text(device->GetSN()), "PV00000001");
        delete device;
    }
}

// Every operation of a device a forked child inherited throws NullPointer at once there: its
// port is not open in the child, and the device's lock may be held for good by a parent
// thread that was inside a transfer at the fork. The child makes a device of its own.
TEST(KoSerialDevice, AForkedChildsInheritedDeviceRefusesAtOnce) {
    KoSerialDeviceBuffer ret{};
    KoByte memory[40] = {};
    std::function<void(KoSerialDevice&)> operations[] = {
        [&](KoSerialDevice& d) { d.GetValue(1); },
        [&](KoSerialDevice& d) { d.SetValue(1, 2.0f); },
        [&](KoSerialDevice& d) { d.GetMagnification(0); },
        [&](KoSerialDevice& d) {
            KoString* key = d.GetKey(0);
            KoSerialDevice::Recycle(&key);
        },
        [&](KoSerialDevice& d) { d.IsDeviceInit(); },
        [&](KoSerialDevice& d) { d.Sync(); },
        [&](KoSerialDevice& d) {
            KoString sn("PV00000009");
            d.UpdateSN(&sn);
        },
        [&](KoSerialDevice& d) { d.FunExec(-514, KoInt32{0}, &ret); },
        [&](KoSerialDevice& d) { d.FunExecAsync(-514, nullptr, 0, &ret, 4); },
        [&](KoSerialDevice& d) { d.WriteMemory(0, memory, sizeof memory, true); },
        [&](KoSerialDevice& d) { d.ReadMemory(0, memory, sizeof memory, false); },
        [&](KoSerialDevice& d) { d.WriteData(memory, 1); },
        [&](KoSerialDevice& d) { d.ReadData(memory, 1); },
        [&](KoSerialDevice& d) { d.Reconnect(); },
        [&](KoSerialDevice& d) { d.Connect(d.GetPath()->GetPointer(), 115200); },
    };
    constexpr int Done = 0, OwnFailed = 1, FirstRefusalMissing = 10;
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "a parent thread inside a transfer" : "an idle parent");
        pvsim::Simulator sim(Module()), ownSim(Module());
        KoSerialDevice device;
        device.Connect(sim.Path().c_str(), 115200);
        device.SetTimeout(60000);
        std::thread transfer;
        if (busy) {
            sim.SetFaults(pvsim::Faults{.silent = true});
            sim.ClearTranscript();
            transfer = std::thread([&] { CodeOf([&] { device.GetValue(1); }); });
            ASSERT_TRUE(sim.WaitForTranscript(1, 10s));
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            for (std::size_t i = 0; i < std::size(operations); i++)
                if (CodeOf([&] { operations[i](device); }) != KoExceptionCode::NullPointer)
                    _exit(FirstRefusalMissing + static_cast<int>(i));
            if (!childtest::MayStartThreads) _exit(Done);  // a device starts its queue's worker
            KoSerialDevice own;
            bool works = CodeOf([&] { own.Connect(ownSim.Path().c_str(), 115200); }) == -1 &&
                         Text(own.GetSN()) == "PV00000001" &&
                         CodeOf([&] { own.GetValue(1); }) == -1;
            _exit(works ? Done : OwnFailed);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(EndOf(pid), Done);
        if (busy) {
            sim.Unplug();  // the hang-up ends the transfer
            transfer.join();
            sim.Replug();
            sim.SetFaults({});
            device.Reconnect();
        }
        EXPECT_EQ(Text(device.GetSN()), "PV00000001");
        EXPECT_EQ(CodeOf([&] { device.GetValue(1); }), -1);
    }
}

// A queued call on a device a forked child inherited throws NullPointer at once there (its
// port is not open in the child), instead of waiting for the queue's worker, which runs in
// the parent only: whether the worker idles or is inside a call at the fork.
TEST(KoSerialFun, AQueuedCallOnAnInheritedDeviceRefusesAtOnceInAChild) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "the worker inside a call" : "an idle worker");
        Logged t;
        KoSerialDevice& d = t.link.device;
        d.queuedMode = true;
        d.SetTimeout(60000);  // the held call outlasts a child that waits until its deadline
        KoSerialDeviceBuffer held{}, ret{};
        KoInt64 heldCode = -2;
        std::thread first;
        if (busy) {
            t.log->holdFirst = true;
            first = std::thread(
                [&] { heldCode = CodeOf([&] { d.FunExec(F::GetAPCount, 0, &held); }); });
            t.log->WaitEntered();
        } else {
            d.FunExec(F::GetAPValue, 0, &ret);  // the worker has run a call and waits again
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            bool refused = CodeOf([&] { d.FunExec(F::GetAPValue, 0, &ret); }) ==
                               KoExceptionCode::NullPointer &&
                           CodeOf([&] { d.FunExec(F::GetAPName, nullptr, 0, &ret, 16, 5); }) ==
                               KoExceptionCode::NullPointer;
            _exit(refused ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        if (busy) {
            t.log->Release();
            first.join();
            EXPECT_EQ(heldCode, -1);
            EXPECT_EQ(held.ints[0], 3);
        }
        d.FunExec(F::GetAPValue, 1, &ret);
        EXPECT_EQ(ret.floats[0], -3.0f);
    }
}
