// The vehicle controller API as a host program meets it: linked against libKIVRAAPI.so and
// nothing else of the system, through the installed header, with each vehicle's device the
// simulator's TD7 on a pty. Windows are real under Xvfb (the test command) and headless
// without a display.
#include "api/kivraapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/kivraapi_test_support.h"
#include "tests/port_link_support.h"
#include "tools/pvsim/pvsim.h"
#include "tools/pvsim/td7_module.h"

// Xlib last: it defines plain macro names (None, Status ...) that other headers use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using api_test::Api;
using api_test::Device;
using api_test::Eventually;
using api_test::Patience;

uint16_t FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// One GET on 127.0.0.1; the whole reply.
std::string Get(uint16_t port, const std::string& target) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval t{60, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return "";
    }
    std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    close(s);
    return reply;
}

// Drive and read every value, in both device modes: the device must see what the host set,
// held as the HTTP API holds values, and the host must read what the device has.
TEST_F(Api, DrivesAndReadsEveryValueInBothModes) {
    for (bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "sync" : "poll");
        if (sync == false) {
            TearDown();
            devices.clear();
            handles.clear();
            SetUp();
        }
        Device& dev = Add("TD7SN0001", sync);
        TD7API* h = Create();
        EXPECT_FALSE(TD7_ShowWindow(h));  // no window before the start
        EXPECT_EQ(TD7_GetElectricity(h), -127);
        EXPECT_FALSE(TD7_EnableHttpServer(h, 0));
        // A port that is taken fails and leaves no server behind: the next call may retry.
        int taken = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(taken, 1), 0);
        socklen_t len = sizeof a;
        getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
        const uint16_t port = ntohs(a.sin_port);
        EXPECT_FALSE(TD7_EnableHttpServer(h, port));
        close(taken);
        ASSERT_TRUE(TD7_EnableHttpServer(h, port));
        EXPECT_FALSE(TD7_EnableHttpServer(h, FreePort()));  // one server; the first runs on

        TD7_Start(h);
        ASSERT_TRUE(TD7_IsDeviceConnected(h));

        // The serial number: the size it needs, whole and cut short, always terminated.
        const int32_t need = TD7_GetSN(h, nullptr, 0);
        EXPECT_EQ(need, 10);
        char sn[32];
        EXPECT_EQ(TD7_GetSN(h, sn, sizeof sn), 9);
        EXPECT_STREQ(sn, "TD7SN0001");
        struct {
            int32_t size, written;
            const char* text;
        } shortCases[] = {{1, 0, ""}, {4, 3, "TD7"}, {9, 8, "TD7SN000"}, {10, 9, "TD7SN0001"}};
        for (const auto& c : shortCases) {
            char buf[16];
            std::memset(buf, 'x', sizeof buf);
            EXPECT_EQ(TD7_GetSN(h, buf, c.size), c.written) << c.size;
            EXPECT_STREQ(buf, c.text);
            EXPECT_EQ(buf[c.size], 'x') << "wrote past its size " << c.size;
        }
        EXPECT_EQ(TD7_GetSN(h, sn, 0), 0);

        // Setters: values beyond a byte saturate (never the low byte), then the vehicle
        // clamps; the gear waits for a throttle under 10.
        struct {
            const char* what;
            std::function<bool()> set;
            std::function<bool(const pvsim::Td7State&)> seen;
            std::function<bool()> read;
        } drive[] = {
            {"direction 200 steers full right", [&] { return TD7_SetDirection(h, 200); },
             [](const pvsim::Td7State& s) { return s.direction == 39; },
             [&] { return TD7_GetDirection(h) == 39; }},
            {"direction -20", [&] { return TD7_SetDirection(h, -20); },
             [](const pvsim::Td7State& s) { return s.direction == -20; },
             [&] { return TD7_GetDirection(h) == -20; }},
            {"gear 255 is first gear, not reverse", [&] { return TD7_SetGear(h, 255); },
             [](const pvsim::Td7State&) { return true; }, [&] { return TD7_GetGear(h) == 1; }},
            {"throttle 60", [&] { return TD7_SetSwitch(h, 60); },
             [](const pvsim::Td7State& s) { return s.speed == 30; },
             [&] { return TD7_GetSwitch(h) == 60; }},
            {"gear -1 at throttle 60 keeps first", [&] { return TD7_SetGear(h, -1); },
             [](const pvsim::Td7State& s) { return s.speed == 30; },
             [&] { return TD7_GetGear(h) == 1; }},
            {"brake 300 is 100", [&] { return TD7_SetBreak(h, 300); },
             [](const pvsim::Td7State& s) { return s.speed < 0; },
             [&] { return TD7_GetBreak(h) == 100; }},
            {"throttle -5 is 0", [&] { return TD7_SetSwitch(h, -5); },
             [](const pvsim::Td7State&) { return true; }, [&] { return TD7_GetSwitch(h) == 0; }},
            {"head lamps", [&] { return TD7_HeadLamps(h, true); },
             [](const pvsim::Td7State& s) { return s.HeadLamps(); }, [] { return true; }},
            {"marker light", [&] { return TD7_MarkerLight(h, true); },
             [](const pvsim::Td7State& s) { return s.MarkerLight(); }, [] { return true; }},
            {"horn", [&] { return TD7_Horn(h, true); },
             [](const pvsim::Td7State& s) { return s.Horn(); }, [] { return true; }},
            {"horn off", [&] { return TD7_Horn(h, false); },
             [](const pvsim::Td7State& s) { return !s.Horn() && s.HeadLamps(); },
             [] { return true; }},
        };
        for (const auto& d : drive) {
            SCOPED_TRACE(d.what);
            EXPECT_TRUE(d.set());
            EXPECT_TRUE(dev.WaitState(d.seen));
            EXPECT_TRUE(d.read());
        }

        // Getters: the device's values, negative ones sign-extended.
        dev.SetAp("EnginePower", -12);
        dev.SetAp("Signal", 3);
        dev.SetAp("Electricity", 55);
        dev.SetAp("Error", 4);
        dev.SetAp("TmpE", -7);
        dev.SetAp("TmpC", 41);
        dev.SetAp("TmpB", 23);
        EXPECT_TRUE(Eventually([&] {
            return TD7_GetEnginePower(h) == -12 && TD7_GetSignal(h) == 3 &&
                   TD7_GetElectricity(h) == 55 && TD7_GetError(h) == 4;
        }));
        EXPECT_TRUE(Eventually([&] {
            int32_t e = 0, c = 0, b = 0;
            TD7_GetTemperature(h, &e, &c, &b);
            return e == -7 && c == 41 && b == 23;
        }));
        int32_t only = 0;
        TD7_GetTemperature(h, nullptr, &only, nullptr);  // null outputs are skipped
        EXPECT_EQ(only, 41);

        // The HTTP API drives the same vehicle.
        std::string reply = Get(port, "/GetDirection");
        EXPECT_NE(reply.find("\"-20\""), std::string::npos) << reply;
        reply = Get(port, "/SetDirection?Value=-30");
        EXPECT_NE(reply.find("200"), std::string::npos) << reply;
        EXPECT_TRUE(dev.WaitState([](const pvsim::Td7State& s) { return s.direction == -30; }));

        // The window: shown and hidden where there is a display, refused without one.
        const bool display = getenv("DISPLAY") != nullptr;
        EXPECT_EQ(TD7_ShowWindow(h), display);
        EXPECT_EQ(TD7_HideWindow(h), display);

        TD7_Stop(h);
        EXPECT_FALSE(TD7_IsDeviceConnected(h));
        EXPECT_FALSE(TD7_SetDirection(h, 5));  // nothing sends it any more
        // The server went with the vehicle's stop only when the handle goes.
        TD7_Recycle(h);
        handles.clear();
        EXPECT_EQ(Get(port, "/GetDirection"), "");
    }
}

// A fresh device under the port name of a killed one: it gets the values the host set on the
// old one when the vehicle connects it, so setters that repeat them answer true truthfully;
// once it holds them, a repeat sends nothing (poll) or nothing but the block it has (sync).
TEST_F(Api, ReplacedDeviceGetsTheStoredValues) {
    auto holds = [](const pvsim::Td7State& s) {
        return s.direction == -20 && s.speed == 30 && s.status == 4;
    };
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "sync" : "poll");
        porttest::PortLink link;
        setenv("KORVA_SERIAL_PORTS", link.Path().c_str(), 1);
        auto a = std::make_unique<Device>("TD7SN0001", sync);
        link.PointAt(a->sim.Path());
        TD7API* h = Create();
        TD7_Start(h);
        ASSERT_TRUE(TD7_IsDeviceConnected(h));
        // The gear first: the library's vehicle takes no gear change under throttle.
        std::function<bool()> sets[] = {
            [&] { return TD7_SetDirection(h, -20); }, [&] { return TD7_SetGear(h, 1); },
            [&] { return TD7_SetSwitch(h, 60); }, [&] { return TD7_HeadLamps(h, true); }};
        for (auto& set : sets) EXPECT_TRUE(set());
        ASSERT_TRUE(a->WaitState(holds));

        a.reset();
        ASSERT_TRUE(Eventually([&] { return !TD7_IsDeviceConnected(h); }));
        Device b("TD7SN0002", sync);
        b.SetAp("Electricity", 42);
        link.PointAt(b.sim.Path());
        // Read from B: the vehicle has taken B's link into use.
        ASSERT_TRUE(Eventually([&] { return TD7_GetElectricity(h) == 42; }));
        char sn[32] = {};
        TD7_GetSN(h, sn, sizeof sn);
        EXPECT_STREQ(sn, "TD7SN0002");
        for (auto& set : sets) EXPECT_TRUE(set());
        EXPECT_EQ(TD7_GetDirection(h), -20);
        EXPECT_TRUE(b.WaitState(holds));

        b.ClearWrites();
        for (auto& set : sets) EXPECT_TRUE(set());
        const auto writes = b.Writes();
        if (!sync) {
            EXPECT_TRUE(writes.empty()) << writes.size();
        }
        for (const auto& w : writes) {
            EXPECT_EQ(w.kind, pvsim::Td7Write::Kind::Sync);
            EXPECT_EQ(w.block, (std::vector<uint8_t>{0xEC, 30, 4}));
        }
        TD7_Recycle(h);
        handles.pop_back();
    }
}

// A vehicle that never had a device holds none of its values, not even the initial ones:
// every setter answers false, before the start and while the start looks for the device.
TEST_F(Api, NoDeviceRefusesEveryValue) {
    porttest::PortLink link;  // never pointed anywhere: no device behind the name
    setenv("KORVA_SERIAL_PORTS", link.Path().c_str(), 1);
    TD7API* h = TD7_Create();
    struct {
        const char* what;
        std::function<bool()> set;
    } cases[] = {
        // Inside the dead band of the stored 0.
        {"throttle 2", [&] { return TD7_SetSwitch(h, 2); }},
        {"throttle 5", [&] { return TD7_SetSwitch(h, 5); }},
        {"brake 3", [&] { return TD7_SetBreak(h, 3); }},
        {"gear 0", [&] { return TD7_SetGear(h, 0); }},
        {"direction 0", [&] { return TD7_SetDirection(h, 0); }},
        {"throttle 0", [&] { return TD7_SetSwitch(h, 0); }},
        {"brake 0", [&] { return TD7_SetBreak(h, 0); }},
        {"head lamps off", [&] { return TD7_HeadLamps(h, false); }},
        {"marker light off", [&] { return TD7_MarkerLight(h, false); }},
        {"horn off", [&] { return TD7_Horn(h, false); }},
        {"gear 1", [&] { return TD7_SetGear(h, 1); }},
        {"throttle 50", [&] { return TD7_SetSwitch(h, 50); }},
        {"gear -1, which the throttle holds back", [&] { return TD7_SetGear(h, -1); }},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.set()) << c.what;
    auto started = StartAsync(h);
    for (const auto& c : cases) EXPECT_FALSE(c.set()) << "while starting: " << c.what;
    EXPECT_FALSE(TD7_IsDeviceConnected(h));
    EXPECT_EQ(TD7_GetGear(h), 1);  // kept for a device
    TD7_Recycle(h);
    ASSERT_EQ(started.wait_for(Patience), std::future_status::ready);
}

// Each handle drives its own device, all at once.
TEST_F(Api, SeveralVehiclesAtOnce) {
    constexpr int N = 3;
    Device* dev[N];
    for (int i = 0; i < N; i++) dev[i] = &Add("TD7SN000" + std::to_string(i + 1), i % 2 == 0);
    TD7API* h[N];
    std::future<void> started[N];
    for (int i = 0; i < N; i++) {
        h[i] = Create();
        started[i] = StartAsync(h[i]);
    }
    for (auto& s : started) ASSERT_EQ(s.wait_for(Patience), std::future_status::ready);
    for (int i = 0; i < N; i++) {
        ASSERT_TRUE(TD7_IsDeviceConnected(h[i]));
        EXPECT_TRUE(TD7_SetDirection(h[i], -10 - i));
    }
    for (int i = 0; i < N; i++) {
        char sn[32];
        TD7_GetSN(h[i], sn, sizeof sn);
        // The vehicle that found device k steers with its number.
        int k = sn[8] - '1';
        ASSERT_GE(k, 0);
        ASSERT_LT(k, N);
        EXPECT_TRUE(dev[k]->WaitState([i](const pvsim::Td7State& s) {
            return s.direction == static_cast<float>(-10 - i);
        })) << sn;
    }
}

// Every function with a null handle: false, 0 or nothing, and outputs left alone.
TEST_F(Api, NullHandles) {
    TD7_Recycle(nullptr);
    TD7_Start(nullptr);
    TD7_Stop(nullptr);
    const std::function<int32_t()> calls[] = {
        [] { return TD7_SetDirection(nullptr, 1); },
        [] { return TD7_GetDirection(nullptr); },
        [] { return TD7_SetSwitch(nullptr, 1); },
        [] { return TD7_GetSwitch(nullptr); },
        [] { return TD7_SetBreak(nullptr, 1); },
        [] { return TD7_GetBreak(nullptr); },
        [] { return TD7_SetGear(nullptr, 1); },
        [] { return TD7_GetGear(nullptr); },
        [] { return TD7_GetEnginePower(nullptr); },
        [] { return TD7_GetError(nullptr); },
        [] { return TD7_GetSignal(nullptr); },
        [] { return TD7_GetElectricity(nullptr); },
        [] { return TD7_HeadLamps(nullptr, true); },
        [] { return TD7_MarkerLight(nullptr, true); },
        [] { return TD7_Horn(nullptr, true); },
        [] { return TD7_ShowWindow(nullptr); },
        [] { return TD7_HideWindow(nullptr); },
        [] { return TD7_IsDeviceConnected(nullptr); },
        [] { return TD7_EnableHttpServer(nullptr, 8080); },
        [] {
            char b[4] = "abc";
            return TD7_GetSN(nullptr, b, 4) + (std::strcmp(b, "abc") != 0 ? 100 : 0);
        },
    };
    for (const auto& c : calls) EXPECT_EQ(c(), 0);
    int32_t e = 5;
    TD7_GetTemperature(nullptr, &e, nullptr, nullptr);
    EXPECT_EQ(e, 5);
}

// A Start that waits for a device that never answers: Recycle on another thread stops the
// vehicle, waits for Start to return and only then frees the handle.
TEST_F(Api, RecycleWhileStartBlocks) {
    pvsim::Faults silent;
    silent.silent = true;
    Device& dev = Add("TD7SN0009", true, silent);
    TD7API* h = TD7_Create();
    auto started = StartAsync(h);
    // Start is looking for the device.
    ASSERT_TRUE(dev.sim.WaitForTranscript(1, Patience));
    TD7_Recycle(h);
    ASSERT_EQ(started.wait_for(Patience), std::future_status::ready);
}

// A vehicle starts once: a second TD7_Start returns at once while the first still looks for
// a device that never answers, and one after TD7_Stop starts nothing, though the device
// answers by then.
TEST_F(Api, ASecondStartReturnsAtOnce) {
    pvsim::Faults silent;
    silent.silent = true;
    Device& dev = Add("TD7SN0011", true, silent);
    TD7API* h = Create();
    auto first = StartAsync(h);
    ASSERT_TRUE(dev.sim.WaitForTranscript(1, Patience));
    auto second = StartAsync(h);
    EXPECT_EQ(second.wait_for(Patience), std::future_status::ready);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);  // still looking
    TD7_Stop(h);
    ASSERT_EQ(first.wait_for(Patience), std::future_status::ready);

    dev.sim.SetFaults({});
    auto again = StartAsync(h);
    EXPECT_EQ(again.wait_for(Patience), std::future_status::ready);
    EXPECT_FALSE(TD7_IsDeviceConnected(h));
    EXPECT_FALSE(TD7_SetGear(h, 1));
}

// One thread drives while another recycles the handle: every call before answers as the
// vehicle does, every call after answers false or 0, and none reaches freed memory (the
// sanitizer builds would report it).
TEST_F(Api, CallsRacingARecycle) {
    Add("TD7SN0010", false);
    for (int round = 0; round < 3; round++) {
        TD7API* h = TD7_Create();
        auto started = StartAsync(h);
        ASSERT_TRUE(Eventually([&] { return TD7_IsDeviceConnected(h); })) << round;
        std::atomic<int> calls{0};
        std::atomic<bool> recycled{false};
        std::thread driver([&] {
            char sn[32];
            int32_t t = 0;
            for (int32_t v = 0; !recycled; v++) {
                TD7_SetDirection(h, v % 40);
                TD7_GetDirection(h);
                TD7_HeadLamps(h, v % 2 == 0);
                TD7_GetTemperature(h, &t, &t, &t);
                TD7_GetSN(h, sn, sizeof sn);
                TD7_ShowWindow(h);
                calls++;
            }
            EXPECT_FALSE(TD7_SetSwitch(h, 10));
            EXPECT_EQ(TD7_GetGear(h), 0);
            EXPECT_EQ(TD7_GetSN(h, nullptr, 0), 0);
            TD7_Stop(h);
            TD7_Start(h);  // returns at once
        });
        ASSERT_TRUE(Eventually([&] { return calls >= 20; }));
        TD7_Recycle(h);
        recycled = true;
        driver.join();
        ASSERT_EQ(started.wait_for(Patience), std::future_status::ready);
        TD7_Recycle(h);  // not live: left alone
    }
}

// The order many hosts use at exit: Dispose first, then Recycle. Dispose ends a blocked Start,
// and a disposed handle answers false or 0 until it is recycled. Init and Dispose repeat, and
// the library runs again after them.
TEST_F(Api, RecycleAfterDisposeAndRepeatedInit) {
    pvsim::Faults silent;
    silent.silent = true;
    Device& dev = Add("TD7SN0007", true, silent);
    TD7API* h = TD7_Create();
    auto started = StartAsync(h);
    ASSERT_TRUE(dev.sim.WaitForTranscript(1, Patience));
    EXPECT_TRUE(KIVRAAP_Dispose());
    ASSERT_EQ(started.wait_for(Patience), std::future_status::ready);
    EXPECT_FALSE(TD7_SetDirection(h, 3));
    EXPECT_EQ(TD7_GetElectricity(h), 0);
    EXPECT_EQ(TD7_GetSN(h, nullptr, 0), 0);
    TD7_Start(h);  // returns at once
    EXPECT_TRUE(KIVRAAP_Dispose());
    TD7_Recycle(h);

    EXPECT_TRUE(KIVRAAP_Init());
    EXPECT_TRUE(KIVRAAP_Init());
    devices.clear();
    Add("TD7SN0008");
    TD7API* again = Create();
    TD7_Start(again);
    EXPECT_TRUE(TD7_IsDeviceConnected(again));
    EXPECT_TRUE(TD7_SetGear(again, 1));
}

// True when something listens on 127.0.0.1 at the port.
bool Accepts(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Dispose with two live vehicles, each with its HTTP server: one never connected to, the
// other's Start waiting for a device that never answers. Dispose wakes both servers' waits,
// Start returns, and neither port takes a connection afterwards.
TEST_F(Api, DisposeEndsServersAndAWaitingStart) {
    pvsim::Faults silent;
    silent.silent = true;
    Device& dev = Add("TD7SN0011", true, silent);
    TD7API* idle = TD7_Create();
    TD7API* waiting = TD7_Create();
    uint16_t idlePort = FreePort(), waitingPort = FreePort();
    ASSERT_TRUE(TD7_EnableHttpServer(idle, idlePort));
    ASSERT_TRUE(TD7_EnableHttpServer(waiting, waitingPort));
    auto started = StartAsync(waiting);
    ASSERT_TRUE(dev.sim.WaitForTranscript(1, Patience));
    // The servers' threads are in their waits by now.
    std::this_thread::sleep_for(1s);
    auto disposed = std::async(std::launch::async, [] { return KIVRAAP_Dispose(); });
    ASSERT_EQ(disposed.wait_for(Patience), std::future_status::ready);
    EXPECT_TRUE(disposed.get());
    ASSERT_EQ(started.wait_for(Patience), std::future_status::ready);
    EXPECT_FALSE(Accepts(idlePort));
    EXPECT_FALSE(Accepts(waitingPort));
    TD7_Recycle(idle);
    TD7_Recycle(waiting);
}

// TD7_Create outside Init and Dispose gives a null handle and one line on standard error, in
// a fresh process before the first Init and after a Dispose; one racing a Dispose on another
// thread gives a working handle, an emptied one or null, and never ends the host.
TEST(ApiLife, CreateOutsideTheLibraryGivesNull) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* oneLine = "^TD7_Create: the library is not initialised[^\n]*\n$";
    EXPECT_EXIT(std::exit(TD7_Create() == nullptr ? 0 : 1), ::testing::ExitedWithCode(0), oneLine);
    EXPECT_EXIT(
        {
            if (!KIVRAAP_Init() || !KIVRAAP_Dispose()) std::exit(2);
            std::exit(TD7_Create() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), oneLine);

    unsetenv("KORVA_SERIAL_PORTS");
    for (int round = 0; round < 5; round++) {
        ASSERT_TRUE(KIVRAAP_Init());
        std::atomic<bool> disposed{false};
        std::atomic<int> creates{0};
        std::vector<TD7API*> made;
        int nulls = 0;
        std::thread creator([&] {
            // Until one create comes after the Dispose.
            for (bool after = false; !after; creates++) {
                after = disposed;
                TD7API* h = TD7_Create();
                if (h)
                    made.push_back(h);
                else
                    nulls++;
            }
        });
        while (creates < 3) std::this_thread::yield();
        EXPECT_TRUE(KIVRAAP_Dispose());
        disposed = true;
        creator.join();
        EXPECT_GE(nulls, 1) << round;
        for (TD7API* h : made) {
            EXPECT_FALSE(TD7_SetDirection(h, 3));
            EXPECT_EQ(TD7_GetGear(h), 0);
            TD7_Recycle(h);
        }
    }
}

// The calling thread, and the threads it starts, on the one core it runs on while this lives:
// the scheduler then switches threads in the middle of their steps, where several cores run
// most steps through.
class OneCore {
public:
    OneCore() {
        sched_getaffinity(0, sizeof before, &before);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCore() { sched_setaffinity(0, sizeof before, &before); }

private:
    cpu_set_t before;
};

// Eight host threads make, drive and recycle vehicles while a ninth disposes the library and
// starts it again, round after round: a recycle comes wholly before a Dispose or after it, so
// no vehicle goes after the library it was made in (the sanitizer builds would report it).
TEST(ApiLife, RecyclesRacingADispose) {
    unsetenv("KORVA_SERIAL_PORTS");
    OneCore oneCore;
    ASSERT_TRUE(KIVRAAP_Init());
    std::atomic<bool> end{false}, down{false};
    std::atomic<int> recycled{0};
    std::vector<std::thread> hosts;
    for (int i = 0; i < 8; i++)
        hosts.emplace_back([&] {
            // Behind the disposing thread on the one core: a Dispose runs on while hosts
            // stand in the middle of their recycles.
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
            while (!end) {
                // Few creates between Dispose and Init, each with its line on standard error.
                if (down) {
                    std::this_thread::yield();
                    continue;
                }
                TD7API* h = TD7_Create();
                TD7_SetGear(h, 1);
                TD7_GetDirection(h);
                TD7_Recycle(h);
                recycled++;
            }
        });
    for (int round = 0; round < 100; round++) {
        // Recycles under way in every life of the library.
        const int seen = recycled;
        if (!Eventually([&] { return recycled >= seen + 8; })) {
            ADD_FAILURE() << "no recycles in round " << round;
            break;
        }
        down = true;
        EXPECT_TRUE(KIVRAAP_Dispose());
        EXPECT_TRUE(KIVRAAP_Init());
        down = false;
    }
    end = true;
    for (auto& t : hosts) t.join();
    EXPECT_TRUE(KIVRAAP_Dispose());
}

// Dispose while host threads send requests back to back to a vehicle's server: every request
// counted by the server ends, whether it ran or met the abort, so Dispose returns, round
// after round.
TEST(ApiLife, DisposeWhileClientsSendRequests) {
    unsetenv("KORVA_SERIAL_PORTS");
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(KIVRAAP_Init());
        TD7API* h = TD7_Create();
        uint16_t port = FreePort();
        ASSERT_TRUE(TD7_EnableHttpServer(h, port));
        std::atomic<bool> end{false};
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; i++)
            clients.emplace_back([&] {
                while (!end)
                    if (!Get(port, "/GetGear").empty()) answered++;
            });
        ASSERT_TRUE(Eventually([&] { return answered >= 20; }));
        auto done = std::make_shared<std::promise<bool>>();
        auto disposed = done->get_future();
        std::thread([done] { done->set_value(KIVRAAP_Dispose()); }).detach();
        if (disposed.wait_for(Patience) != std::future_status::ready) {
            // Nothing after a hung Dispose can run.
            std::fprintf(stderr, "KIVRAAP_Dispose did not return in round %d\n", round);
            std::_Exit(1);
        }
        EXPECT_TRUE(disposed.get());
        end = true;
        for (auto& c : clients) c.join();
        TD7_Recycle(h);
    }
}

// The top-level window whose title holds text, or 0.
Window FindWindow(Display* d, const std::string& text) {
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr, found = 0;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
    for (unsigned int i = 0; i < n && !found; i++) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, children[i], XA_WM_NAME, 0, 256, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data) {
            if (std::string(reinterpret_cast<char*>(data), count).find(text) != std::string::npos)
                found = children[i];
            XFree(data);
        }
    }
    if (children) XFree(children);
    return found;
}

bool Viewable(Display* d, Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// The vehicle's own window on a real X server: titled with the serial number once connected,
// shown and hidden by the API, drawing the dashboard; closed by the user (the window
// manager's close request), the vehicle stops sending.
TEST_F(Api, WindowOnTheXServer) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
    Display* d = XOpenDisplay(nullptr);
    if (!d) GTEST_SKIP() << "no X server at DISPLAY";
    std::unique_ptr<Display, int (*)(Display*)> closer(d, XCloseDisplay);
    Device& dev = Add("TD7SN0005");
    TD7API* h = Create();
    TD7_Start(h);
    ASSERT_TRUE(TD7_IsDeviceConnected(h));
    Window w = 0;
    ASSERT_TRUE(Eventually([&] { return (w = FindWindow(d, "TD7SN0005")) != 0; }));
    EXPECT_FALSE(Viewable(d, w));  // made hidden
    ASSERT_TRUE(TD7_ShowWindow(h));
    EXPECT_TRUE(Eventually([&] { return Viewable(d, w); }));
    // The dashboard's picture: some pixel of the display area is lit.
    EXPECT_TRUE(Eventually([&] {
        XImage* image = XGetImage(d, w, 0, 0, 256, 128, AllPlanes, ZPixmap);
        if (!image) return false;
        bool lit = false;
        for (int y = 0; y < 128 && !lit; y++)
            for (int x = 0; x < 256 && !lit; x++) lit = (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
        XDestroyImage(image);
        return lit;
    }));
    ASSERT_TRUE(TD7_HideWindow(h));
    EXPECT_TRUE(Eventually([&] { return !Viewable(d, w); }));
    ASSERT_TRUE(TD7_ShowWindow(h));
    EXPECT_TRUE(Eventually([&] { return Viewable(d, w); }));

    ASSERT_TRUE(TD7_SetDirection(h, 12));
    EXPECT_TRUE(dev.WaitState([](const pvsim::Td7State& s) { return s.direction == 12; }));
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = w;
    close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &close);
    XFlush(d);
    EXPECT_TRUE(Eventually([&] { return !TD7_ShowWindow(h); }));
    EXPECT_FALSE(TD7_SetDirection(h, 20));
}

}  // namespace
