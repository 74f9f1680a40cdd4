#include "kivra/module/kivra_module_transport_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "kivra/transport/ko_dp_packet.h"
#include "korva/net/ko_ip_address.h"
#include "tests/kivra/module/online_fixture.h"

namespace {

using namespace std::chrono_literals;
using online::Bytes;

KoUInt32 Ip(const char* text) { return KoIPAddress(text).GetValue(); }

void SetUrl(KivraModule& module, const std::string& url) {
    KoString text(url.c_str());
    module.SetApiUrl(&text);
}

// A packet as it arrives from the address.
bool Accepts(KivraModuleTransportEngine& engine, KoUInt32 from) {
    KoDPPacket packet;
    KoDPPacket::MakeAddress(packet.GetAddress(), from, 40000);
    return engine.Accept(&packet);
}

// The first IPv4 address of an interface that is up and not loopback; 0 when there is none.
KoUInt32 OwnAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    KoUInt32 found = 0;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !(i->ifa_flags & IFF_LOOPBACK) &&
            (i->ifa_flags & IFF_UP))
            found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    freeifaddrs(list);
    return found;
}

class TransportEngine : public online::InFreshFolder {};

// Callers are loopback, the hub once resolved, and the peers the host allows.
TEST_F(TransportEngine, OnlyAllowedPeersReachTheEngine) {
    online::Module module;
    SetUrl(module, "http://198.51.100.7:8080/api/");
    KivraModuleTransportEngine engine(&module, 0);
    EXPECT_TRUE(Accepts(engine, Ip("127.0.0.1")));
    EXPECT_TRUE(Accepts(engine, Ip("127.3.2.1")));
    EXPECT_FALSE(Accepts(engine, Ip("198.51.100.7")));  // not resolved yet
    engine.Tick();
    EXPECT_EQ(engine.GetHubAddress(), Ip("198.51.100.7"));
    EXPECT_TRUE(Accepts(engine, Ip("198.51.100.7")));

    struct {
        const char* address;
        bool accepted;
    } strangers[] = {{"198.51.100.8", false}, {"10.0.0.1", false}, {"0.0.0.0", false}};
    for (const auto& s : strangers)
        EXPECT_EQ(Accepts(engine, Ip(s.address)), s.accepted) << s.address;
    module.AllowRemotePeer(Ip("198.51.100.8"));
    EXPECT_TRUE(Accepts(engine, Ip("198.51.100.8")));
    EXPECT_FALSE(Accepts(engine, Ip("10.0.0.1")));
    module.ClearRemotePeers();
    EXPECT_FALSE(Accepts(engine, Ip("198.51.100.8")));
    EXPECT_TRUE(Accepts(engine, Ip("127.0.0.1")));
}

// End to end: a caller whose datagrams come from one of the host's own non-loopback
// addresses is not answered until the host allows it.
TEST_F(TransportEngine, AStrangerGetsNoAnswerUntilAllowed) {
    KoUInt32 own = OwnAddress();
    if (own == 0) GTEST_SKIP() << "no non-loopback interface";
    online::Module module;
    module.Start();
    online::Caller caller;
    online::Answer refused = caller.Call(module.EnginePort(), {{"method", "collect"}}, own, 5s);
    EXPECT_FALSE(refused.arrived);
    module.AllowRemotePeer(own);
    online::Answer allowed = caller.Call(module.EnginePort(), {{"method", "collect"}}, own);
    EXPECT_TRUE(allowed.arrived);
    EXPECT_EQ(allowed.Get("return"), "ok");
    module.Stop();
}

// Each operation is overridden once for both bases: through either, the same engine acts.
TEST_F(TransportEngine, BothBasesReachTheSameOperations) {
    online::Module module;
    auto* engine = new KivraModuleTransportEngine(&module, 0);
    KivraTransportEngine* asModule = engine;
    KoDPP2PEngine* asTransport = engine;
    KivraHubClient* asHub = engine;
    asModule->Start();
    EXPECT_TRUE(engine->IsRunning());
    KoDPPacket* packet = asHub->AllocPacket();
    ASSERT_NE(packet, nullptr);
    engine->RecyclePacket(packet);

    KoString id(u"PV00000099");
    asModule->SetId(&id);
    Bytes got(16, 0);
    engine->GetId(got.data(), 16);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 10), "PV00000099");

    asTransport->Stop();
    EXPECT_FALSE(engine->IsRunning());
    asModule->Stop();  // twice is harmless
    delete asModule;
}

// The base engine answers a ping with an alive packet of its own, naming the module's serial
// number; it has no packets of itself, so only a subclass with packets sends it.
TEST_F(TransportEngine, BasePingAnswerNamesTheSerialNumber) {
    class Pinged : public KivraTransportEngine {
    public:
        using KivraTransportEngine::KivraTransportEngine;
        ~Pinged() override { StopTicks(); }
        KoDPPacket* AllocPacket() override { return new KoDPPacket(); }
        void SendPacket(KoDPPacket* packet) override {
            sent = Bytes(packet->GetHeader(), packet->GetHeader() + packet->GetSize());
            to = KoDPPacket::AddressPort(packet->GetAddress());
            delete packet;
        }
        Bytes sent;
        KoUInt16 to = 0;
    };
    online::Module module;
    module.UseSerial(u"PV00000055");
    Pinged engine(&module);
    KoDPPacket ping;
    KoDPPacket::MakeAddress(ping.GetAddress(), online::Loopback, 41234);
    engine.OnPing(&ping);
    ASSERT_EQ(engine.sent.size(), 66u);
    EXPECT_EQ(std::string(engine.sent.begin(), engine.sent.begin() + 4), "KoDP");
    EXPECT_EQ(engine.sent[4], 0x00);
    EXPECT_EQ(engine.sent[5], 0x05);
    EXPECT_EQ(std::string(engine.sent.begin() + 14, engine.sent.begin() + 24), "PV00000055");
    EXPECT_EQ(Bytes(engine.sent.begin() + 30, engine.sent.begin() + 46), Bytes(16, 0));
    EXPECT_EQ(Bytes(engine.sent.begin() + 54, engine.sent.end()), Bytes(12, 0));
    EXPECT_EQ(engine.to, 41234);
    // The bare base has no packets: nothing is written.
    KivraTransportEngine bare(&module);
    bare.OnPing(&ping);
}

}  // namespace
