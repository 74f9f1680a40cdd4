#include "kivra/module/kivra_hub_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kivra/module/kivra_hub_client_internal.h"
#include "kivra/module/kivra_transport_engine.h"
#include "kivra/transport/ko_dp_packet.h"
#include "korva/core/ko_environment.h"
#include "tests/kivra/module/online_fixture.h"
#include "tools/cpsim/cpsim.h"

namespace {

using namespace std::chrono_literals;
using online::Bytes;

KoUInt64 Le(const Bytes& b, std::size_t at, int width) {
    KoUInt64 v = 0;
    for (int i = 0; i < width; i++) v |= static_cast<KoUInt64>(b[at + i]) << (8 * i);
    return v;
}

Bytes Slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

Bytes Id(const std::string& text) {
    Bytes id(16, 0);
    std::memcpy(id.data(), text.data(), text.size() < 16 ? text.size() : 16);
    return id;
}

void SetUrl(KivraModule& module, const std::string& url) {
    KoString text(url.c_str());
    module.SetApiUrl(&text);
}

// A hub client whose packets the test keeps: it has a pool of its own, and sending keeps
// a copy of the packet and its address.
class Capturing : public KivraHubClient {
public:
    using KivraHubClient::KivraHubClient;
    ~Capturing() override { StopTicks(); }
    KoDPPacket* AllocPacket() override { return pool ? new KoDPPacket() : nullptr; }
    void SendPacket(KoDPPacket* packet) override {
        std::lock_guard<std::mutex> guard(lock);
        sent.push_back(Bytes(packet->GetHeader(), packet->GetHeader() + packet->GetSize()));
        addresses.push_back(Bytes(packet->GetAddress(), packet->GetAddress() + 128));
        delete packet;
    }
    bool pool = true;
    std::mutex lock;
    std::vector<Bytes> sent, addresses;
};

// The checks every alive packet meets, byte by byte.
void ExpectAlive(const Bytes& p, const Bytes& senderId, KoUInt32 local, KoInt64 notBefore,
                 KoInt64 notAfter) {
    ASSERT_EQ(p.size(), 66u);
    EXPECT_EQ(Slice(p, 0, 4), (Bytes{'K', 'o', 'D', 'P'}));
    EXPECT_EQ(Slice(p, 4, 2), (Bytes{0x00, 0x05}));
    EXPECT_EQ(Slice(p, 6, 8), Bytes(8, 0));
    EXPECT_EQ(Slice(p, 14, 16), senderId);
    EXPECT_EQ(Slice(p, 30, 16), Id("KIVRAHUB00000000"));
    auto stamp = static_cast<KoInt64>(Le(p, 46, 8));
    EXPECT_GE(stamp, notBefore);
    EXPECT_LE(stamp, notAfter);
    EXPECT_EQ(Slice(p, 54, 8), Bytes(8, 0));
    EXPECT_EQ(Le(p, 62, 4), local);
}

class HubClient : public online::InFreshFolder {};

// A started module announces itself at once and then on the scheduler's grid, from its engine
// port, to the hub port of the API URL's host (the URL's own port plays no part), naming its
// device's serial number and the address that reaches the hub.
TEST_F(HubClient, AlivePacketsLeaveFromTheEnginePort) {
    pvsim::Simulator sim(moduletest::Generic(), moduletest::Config("PV00000042"), 115200);
    moduletest::SerialPorts ports(sim.Path());
    cpsim::ControlPanel panel;
    online::UdpListener hub;
    online::Module module(u"PV-GM1", 1, 115200);
    module.hubPort = hub.Port();
    SetUrl(module, panel.BaseUrl());
    KoInt64 before = KoEnvironment::GetCurrentTimestamp();
    module.Start();
    ASSERT_TRUE(module.IsDeviceConnected());

    auto first = hub.Next();
    ASSERT_TRUE(first);
    KoInt64 after = KoEnvironment::GetCurrentTimestamp();
    ExpectAlive(first->bytes, Id("PV00000042"), online::Loopback, before, after);
    EXPECT_EQ(first->from, online::Loopback);
    EXPECT_EQ(first->port, module.EnginePort());
    EXPECT_EQ(module.Engine()->GetHubAddress(), online::Loopback);

    // The scheduler's own, within the next 10000 ms. A grid point may come before the test
    // reads the clock after the first: the second is stamped no earlier than the first.
    auto second = hub.Next();
    ASSERT_TRUE(second);
    ASSERT_EQ(first->bytes.size(), 66u);
    ExpectAlive(second->bytes, Id("PV00000042"), online::Loopback,
                static_cast<KoInt64>(Le(first->bytes, 46, 8)),
                KoEnvironment::GetCurrentTimestamp());
    EXPECT_EQ(second->port, module.EnginePort());
    module.Stop();
}

// The sender id (like the engine id) holds the serial number's UTF-8 bytes, whole characters
// only, zero-filled to 16 bytes.
TEST_F(HubClient, SerialNumberIsCutToWholeCharacters) {
    struct {
        std::u16string serial;
        std::string id;
    } cases[] = {
        {u"PV000042", "PV000042"},
        {u"PV00000000000016", "PV00000000000016"},
        {u"PV000000000000017", "PV00000000000001"},
        {u"ABCDEFGHIJKLMN\u00d6", "ABCDEFGHIJKLMN\xc3\x96"},  // 14 + 2 bytes: fits
        {u"ABCDEFGHIJKLMNO\u00d6", "ABCDEFGHIJKLMNO"},        // 15 + 2: the letter goes
        {u"ABCDEFGHIJKLMN\u20ac", "ABCDEFGHIJKLMN"},          // 14 + 3
        {u"ABCDEFGHIJKLM\u20ac", "ABCDEFGHIJKLM\xe2\x82\xac"},
        {u"", ""},
    };
    KoByte hub[128];
    KoDPPacket::MakeAddress(hub, online::Loopback, 20000);
    for (const auto& c : cases) {
        online::Module module;
        module.UseSerial(c.serial);
        Capturing client(&module);
        client.SendAlive(hub);
        ASSERT_EQ(client.sent.size(), 1u);
        EXPECT_EQ(Slice(client.sent[0], 14, 16), Id(c.id)) << c.id;
        KivraModuleTransportEngine engine(&module, 0);
        Bytes engineId(16, 0xFF);
        engine.GetId(engineId.data(), 16);
        EXPECT_EQ(engineId, Id(c.id)) << c.id;
    }
}

// Started without its device, a module's engine id and announcements follow the serial number
// of a device connected later.
TEST_F(HubClient, EngineIdFollowsTheSerialNumber) {
    pvsim::Simulator sim(moduletest::Generic(), moduletest::Config("PV00000077"), 115200);
    moduletest::SerialPorts ports(sim.Path());
    online::UdpListener hub;
    online::Module module(u"PV-GM1", 0, 115200);
    module.hubPort = hub.Port();
    SetUrl(module, "http://localhost:1/api/");
    module.Start();
    auto first = hub.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(Slice(first->bytes, 14, 16), Bytes(16, 0));
    Bytes id(16, 0xFF);
    module.Engine()->GetId(id.data(), 16);
    EXPECT_EQ(id, Bytes(16, 0));

    ASSERT_TRUE(module.ConnectDevice(115200));
    module.Engine()->GetId(id.data(), 16);
    EXPECT_EQ(id, Id("PV00000077"));
    online::Caller caller;
    online::Answer answer = caller.Call(module.EnginePort(), "collect");
    EXPECT_EQ(answer.peerId, Id("PV00000077"));
    module.Engine()->Tick();
    // A scheduled announcement made before the connection may still be on its way.
    auto next = hub.Next();
    while (next && Slice(next->bytes, 14, 16) == Bytes(16, 0)) next = hub.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(Slice(next->bytes, 14, 16), Id("PV00000077"));
    module.Stop();
}

// A tick that finds no host sends nothing and leaves the hub unresolved; a later tick that
// finds one announces.
TEST_F(HubClient, UnresolvedHubIsTriedAgainOnTheNextTick) {
    online::UdpListener hub;
    online::Module module;
    module.hubPort = hub.Port();
    module.UseSerial(u"PV00000001");
    Capturing client(&module);
    client.SetHubPort(hub.Port());
    for (const char* url : {"", "   ", "http:///api/"}) {
        SetUrl(module, url);
        client.Tick();
        EXPECT_EQ(client.GetHubAddress(), 0u) << url;
    }
    EXPECT_TRUE(client.sent.empty());
    SetUrl(module, "http://127.0.0.1:8080/api/");
    client.Tick();
    EXPECT_EQ(client.GetHubAddress(), online::Loopback);
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(KoDPPacket::AddressPort(client.addresses[0].data()), hub.Port());
    // Once stored, the address stays: a new URL does not move the announcements.
    SetUrl(module, "http://198.51.100.9/api/");
    client.Tick();
    EXPECT_EQ(client.GetHubAddress(), online::Loopback);
    EXPECT_EQ(KoDPPacket::AddressValue(client.addresses[1].data()), online::Loopback);
}

// Without packets to be had (the hub client alone, or an exhausted pool) nothing is written.
TEST_F(HubClient, NoPacketNoAnnouncement) {
    online::Module module;
    SetUrl(module, "http://127.0.0.1/api/");
    KivraHubClient bare(&module);
    bare.Tick();
    EXPECT_EQ(bare.GetHubAddress(), online::Loopback);
    Capturing dry(&module);
    dry.pool = false;
    dry.Tick();
    EXPECT_TRUE(dry.sent.empty());
}

// Ticks of other threads and scheduled ones may run at once: one hub address is stored
// and every packet goes to it.
TEST_F(HubClient, TicksAtOnceStoreOneAddress) {
    online::Module module;
    module.UseSerial(u"PV00000001");
    SetUrl(module, "http://localhost/api/");
    Capturing client(&module);
    client.Start();
    std::vector<std::thread> ticks;
    for (int i = 0; i < 8; i++)
        ticks.emplace_back([&] {
            for (int k = 0; k < 20; k++) client.Tick();
        });
    for (auto& t : ticks) t.join();
    client.Stop();
    std::lock_guard<std::mutex> guard(client.lock);
    ASSERT_GE(client.sent.size(), 160u);
    for (const Bytes& address : client.addresses) {
        EXPECT_EQ(KoDPPacket::AddressValue(address.data()), online::Loopback);
        EXPECT_EQ(KoDPPacket::AddressPort(address.data()), KivraHubClient::HubPort);
    }
}

// A resolver that takes as long as the test wants: it holds each lookup until released.
struct SlowLookups {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int entered = 0, returned = 0;
    std::thread::id thread;  // of the last lookup
};
SlowLookups slow;

KoUInt32 SlowResolve(KoString*) {
    std::unique_lock<std::mutex> guard(slow.lock);
    slow.entered++;
    slow.thread = std::this_thread::get_id();
    slow.changed.notify_all();
    slow.changed.wait_for(guard, 20s, [] { return slow.released; });
    slow.returned++;
    slow.changed.notify_all();
    return online::Loopback;
}

// An engine whose announcements the test keeps.
class KeptEngine : public KivraTransportEngine {
public:
    using KivraTransportEngine::KivraTransportEngine;
    ~KeptEngine() override { StopTicks(); }
    KoDPPacket* AllocPacket() override { return new KoDPPacket(); }
    void SendPacket(KoDPPacket* packet) override {
        sent++;
        delete packet;
    }
    std::atomic<int> sent{0};
};

// A hub whose name takes seconds to look up holds neither Start nor Stop: the first
// announcement looks up on a thread other than the starting one, and a lookup that ends after
// Stop is dropped.
TEST_F(HubClient, SlowLookupHoldsNeitherStartNorStop) {
    using Clock = std::chrono::steady_clock;
    kivra::HubResolver before = kivra::SetHubResolver(&SlowResolve);
    online::Module module;
    module.UseSerial(u"PV00000001");
    SetUrl(module, "http://hub.invalid/api/");
    {
        KeptEngine engine(&module);
        Clock::time_point started = Clock::now();
        engine.Start();
        // The lookup alone lasts until released (20 s at most); a busy machine gets a margin.
        EXPECT_LT(Clock::now() - started, 5s);
        {
            std::unique_lock<std::mutex> guard(slow.lock);
            ASSERT_TRUE(slow.changed.wait_for(guard, 60s, [] { return slow.entered > 0; }));
            EXPECT_NE(slow.thread, std::this_thread::get_id());
        }
        Clock::time_point stopping = Clock::now();
        engine.Stop();
        EXPECT_LT(Clock::now() - stopping, 5s);
        {
            std::unique_lock<std::mutex> guard(slow.lock);
            slow.released = true;
            slow.changed.notify_all();
            EXPECT_TRUE(
                slow.changed.wait_for(guard, 60s, [] { return slow.returned == slow.entered; }));
        }
        EXPECT_EQ(engine.sent, 0);
        EXPECT_EQ(engine.GetHubAddress(), 0u);
    }
    kivra::SetHubResolver(before);
}

}  // namespace
