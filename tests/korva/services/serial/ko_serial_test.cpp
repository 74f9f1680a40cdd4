/*
 * Exercises the serial port class on a pseudo-terminal with a simulated device at the other end.
 * Most exchanges send 'Q', which the device answers with a single 0 byte, so a test knows how many
 * bytes will come back. The plain calls report trouble by throwing, whereas the Try calls return
 * 0, and several tests check both on the same port. Time-outs are set very short where one is
 * expected and very long where the call must return without waiting for it.
 */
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

// Each 'Q' brings one byte back, so sending n of these leaves exactly n bytes to read.
const uint8_t ClearParams[10] = {'Q', 'Q', 'Q', 'Q', 'Q', 'Q', 'Q', 'Q', 'Q', 'Q'};

// Waits until the host side of the line holds n unread bytes, seen through a second
// descriptor of the same tty.
bool WaitForWaiting(const std::string& path, int n) {
    // O_NOCTTY keeps the tty from becoming the test's controlling terminal, and O_NONBLOCK keeps
    // the open from waiting on the line.
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int waiting = 0;
    // Asks about once a millisecond, for at least 30 s before giving up. FIONREAD only counts the
    // bytes, so they stay there for the port to read.
    for (int i = 0; i < 30000 && waiting < n; i++) {
        if (ioctl(fd, FIONREAD, &waiting) != 0) break;
        if (waiting < n) usleep(1000);
    }
    close(fd);
    // Equality, not "at least": a surplus byte is a failure too.
    return waiting == n;
}

}  // namespace

TEST(KoSerial, StartsClosed) {
    KoSerial port;
    EXPECT_EQ(port.GetTimeout(), 2000);
    EXPECT_EQ(port.GetPath()->GetLength(), 0);
    uint8_t b = 0;
    EXPECT_EQ(CodeOf([&] { port.ReadByte(&b); }), KoExceptionCode::NullPointer);
    EXPECT_EQ(CodeOf([&] { port.WriteByte(b); }), KoExceptionCode::NullPointer);
    // On a closed port the Try calls report nothing moved, where the plain ones above throw.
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
    // Copying char by char is enough, as a path such as "/dev/pts/7" is plain ASCII.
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
        // Starts as 0xFF, so the 0 checked below must have come from the device.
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
    // 38400 and 57600 are common rates but not accepted here, and 115201 shows that a near value
    // is not rounded.
    for (KoInt64 rate : {0, 38400, 57600, 115201, -1}) {
        KoSerial port;
        EXPECT_EQ(CodeOf([&] { port.Connect(sim.Path().c_str(), rate); }),
                  KoExceptionCode::InvalidArgument)
            << rate;
        // A refused rate must leave the port closed, so reading fails just as on a port never
        // connected.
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
    // The earlier refusal leaves the second object usable, and closing the first gives up its
    // hold.
    EXPECT_EQ(CodeOf([&] { second.Connect(sim.Path().c_str(), 115200); }), -1);
    // Connecting an open port again lets go of the old one first.
    EXPECT_EQ(CodeOf([&] { second.Connect(sim.Path().c_str(), 9600); }), -1);

    KoSerial none;
    std::string message;
    EXPECT_EQ(CodeOf([&] { none.Connect("/dev/korva-no-such-port", 115200); }, &message),
              KoIOExceptionCode::DeviceOpenFailed);
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    // The cast picks the KoString overload; a bare nullptr would fit several.
    EXPECT_EQ(CodeOf([&] { none.Connect(static_cast<KoString*>(nullptr), 115200); }),
              KoExceptionCode::NullPointer);
}

TEST(KoSerial, ReadTimesOutWhenTooFewArrive) {
    pvsim::Simulator sim(Module());
    KoSerial port;
    port.Connect(sim.Path().c_str(), 115200);
    port.SetTimeout(100);
    // Three requests bring three answers, so the fourth byte of the read below never comes.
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
    // Far longer than the 10 s bound below, so a TryRead that waited for it would be noticed.
    port.SetTimeout(30000);
    EXPECT_EQ(port.TryWrite(ClearParams, 10), 10);
    ASSERT_TRUE(WaitForWaiting(sim.Path(), 10));
    uint8_t in[16];
    EXPECT_EQ(port.TryRead(in, 4), 4);
    // Asks for 16 and gets the 6 left of 10: a short result, not an error.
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
    // Drops whatever the exchange at the wrong rate may have left, so that the next byte read is
    // the answer to the new 'Q'.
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
    // Twice the 30 s bound below: an error within that bound shows the hang-up itself was noticed,
    // not the time-out.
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
    // The list is split at colons and empty pieces are dropped, so "::/dev/pts/7::" yields one
    // path and an empty value none.
    for (const auto& c : cases) {
        setenv("KORVA_SERIAL_PORTS", c.value, 1);
        KoList<KoString>* list = KoSerial::GetDeviceList();
        std::vector<std::string> got;
        for (KoInt64 i = 0; i < list->Count(); i++) got.push_back(Text(list->GetElement(i)));
        EXPECT_EQ(got, c.paths) << c.value;
        // Takes the address of the pointer, because it also sets the caller's pointer to null.
        KoSerial::Recycle(&list);
        EXPECT_EQ(list, nullptr);
    }
    unsetenv("KORVA_SERIAL_PORTS");
    KoList<KoString>* host = KoSerial::GetDeviceList();
    // With the variable unset the ports come from the host. There may be none, and then the loop
    // checks nothing.
    for (KoInt64 i = 0; i < host->Count(); i++)
        EXPECT_EQ(Text(host->GetElement(i)).rfind("/dev/tty", 0), 0u);
    KoSerial::Recycle(&host);

    // A null argument gives an empty collection rather than a null pointer, and it has to be
    // recycled like the others.
    KoStringCollection* empty = KoSerial::GetDeviceList(nullptr);
    EXPECT_EQ(empty->Count(), 0);
    KoSerial::Recycle(&empty);
    EXPECT_EQ(empty, nullptr);
}
