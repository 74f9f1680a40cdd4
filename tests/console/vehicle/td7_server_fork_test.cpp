// The vehicle and its server in a child forked while the parent's threads use them: run in
// the unsanitized build only.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "console/vehicle/td7.h"
#include "console/vehicle/td7_server.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "tests/child_support.h"
#include "tests/console/vehicle/vehicle_fixture.h"
#include "tests/kivra/transport/inherited_socket.h"

using namespace vehicletest;
namespace fs = std::filesystem;

namespace {

// The status of one GET on a new connection, or -1.
int GetStatus(KoUInt16 port, const char* target) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    std::string request =
        std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    char head[16] = {};
    std::size_t got = 0;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        while (got < 12) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            ssize_t n = recv(fd, head + got, 12 - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    close(fd);
    return got == 12 ? atoi(head + 9) : -1;
}

// A refusal's code, 0 when nothing was thrown.
template <class F>
KoInt64 CodeOf(F&& step) {
    try {
        step();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

class TD7Fork : public ::testing::Test {
protected:
    void SetUp() override {
        const char* env = std::getenv("KORVA_TEST_TMP");
        fs::path base = env ? env : fs::temp_directory_path();
        fs::create_directories(base);
        std::string pattern = (base / "td7-fork-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        before = fs::current_path();
        fs::current_path(dir);
    }
    void TearDown() override {
        fs::current_path(before);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir, before;
};

}  // namespace

// A child made by fork drops the running vehicle and server it inherited while parent threads
// use them: the vehicle's device thread exchanges with the device and, in one row, a client
// asks the server over and over. In the child the server's start is refused, and both
// deletions end at once, waiting for none of the parent's threads; the child keeps no copy of
// the listening socket, and a vehicle and server it makes of its own answer. The parent's
// server answers on.
TEST_F(TD7Fork, AForkedChildDropsTheVehicleAndServerItInheritedAtOnce) {
    struct {
        const char* name;
        bool asking;
    } cases[] = {{"the device thread running", false}, {"requests under way", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Td7Device device(Sync(false));
        auto* vehicle = new Vehicle();
        ASSERT_TRUE(vehicle->Start());
        auto* server = new TD7Server(&vehicle->td7, 0);
        server->Start();
        KoUInt16 port = server->GetPort();
        ASSERT_EQ(GetStatus(port, "/GetGear"), 200);
        std::atomic<bool> asking{c.asking};
        std::atomic<int> asked{0};
        std::thread client([&] {
            while (asking) {
                GetStatus(port, "/SetDirection?Value=5");
                asked++;
            }
        });
        while (c.asking && asked < 3) std::this_thread::sleep_for(1ms);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (!kivra_test::HoldsListener(port)) _exit(2);
            if (CodeOf([&] { server->Start(); }) == 0) _exit(3);
            delete server;
            if (kivra_test::HoldsListener(port)) _exit(4);
            delete vehicle;
            TD7 own;
            TD7Server mine(&own, 0);
            mine.Start();
            _exit(GetStatus(mine.GetPort(), "/GetGear") == 200 ? 0 : 5);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        asking = false;
        client.join();
        EXPECT_EQ(GetStatus(port, "/GetGear"), 200);
        delete server;
        delete vehicle;
    }
}

// A vehicle that a child made by fork inherited while a parent thread was inside it: the
// device thread exchanging (sync mode), or a polling getter holding the vehicle lock while it
// waits for a device that answers nothing. In the child every setter fails at once with
// "No device connected", the polling getters give the cache, ConnectDevice finds nothing and
// DisconnectDevice returns, and the vehicle's deletion ends at once.
TEST_F(TD7Fork, AnInheritedVehicleAnswersAtOnce) {
    struct {
        const char* name;
        bool sync;
    } cases[] = {{"the device thread exchanging", true},
                 {"a getter waiting under the lock for a silent device", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Td7Device device(Sync(c.sync));
        auto* vehicle = new Vehicle();
        ASSERT_TRUE(vehicle->Start());
        std::atomic<bool> polling{!c.sync};
        std::atomic<int> polls{0};
        std::thread poller;
        if (!c.sync) {
            pvsim::Faults silent;
            silent.silent = true;
            device.sim.SetFaults(silent);
            poller = std::thread([&] {
                while (polling) {
                    polls++;
                    vehicle->td7.GetEnginePower();
                }
            });
            while (polls < 2) std::this_thread::sleep_for(1ms);
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            TD7& td7 = vehicle->td7;
            struct {
                KoUInt8 (*set)(TD7&, KoString*);
            } setters[] = {
                {[](TD7& v, KoString* f) { return v.SetDirection(5.0f, f); }},
                {[](TD7& v, KoString* f) { return v.SetSwitch(40, f); }},
                {[](TD7& v, KoString* f) { return v.SetBreak(40, f); }},
                {[](TD7& v, KoString* f) { return v.SetGear(1, f); }},
                {[](TD7& v, KoString* f) { return v.HeadLamps(true, f); }},
                {[](TD7& v, KoString* f) { return v.MarkerLight(true, f); }},
                {[](TD7& v, KoString* f) { return v.Horn(true, f); }},
            };
            for (const auto& s : setters) {
                KoString failure;
                if (s.set(td7, &failure) != 0 || !failure.Equals(u"No device connected")) _exit(2);
            }
            char e, t, b;
            td7.GetEnginePower();
            td7.GetError();
            td7.GetSignal();
            td7.GetElectricity();
            td7.GetTemperature(&e, &t, &b);
            if (td7.ConnectDevice(-1) != 0) _exit(3);
            td7.DisconnectDevice();
            delete vehicle;
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        polling = false;
        if (poller.joinable()) poller.join();
        device.sim.SetFaults(pvsim::Faults{});
        delete vehicle;
    }
}
