#include "kivra/module/kivra_hub_client.h"

#include <cstring>

#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_module.h"
#include "kivra/transport/ko_dp_packet.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/net/ko_datagram.h"
#include "korva/net/ko_http.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_url.h"
#include "korva/services/ko_task.h"
#include "korva/services/ko_task_scheduler.h"
#include "korva/services/ko_thread.h"

namespace {

using W = KoDPWire;

constexpr const char* HubId = "KIVRAHUB00000000";
constexpr KoInt64 LocalAddressAt = W::HeaderSize;  // 62
constexpr KoInt32 SchedulerPollMs = 10;

}  // namespace

// The periodic announcement; the hub client is not owned.
class KivraHubClientTaskAlive : public KoTask {
public:
    explicit KivraHubClientTaskAlive(KivraHubClient* client) : client(client) {}
    void Execute() override { client->Tick(); }

private:
    KivraHubClient* client;
};

KivraHubClient::KivraHubClient(KivraModule* module)
    : module(module),
      aliveTask(new KivraHubClientTaskAlive(this)),
      scheduler(new KoTaskScheduler()) {
    aliveTask->SetInterval(AliveInterval);
    scheduler->AddTask(aliveTask);
}

KivraHubClient::~KivraHubClient() {
    StopTicks();
    scheduler->RemoveTask(aliveTask);
    delete scheduler;
    delete aliveTask;
}

void KivraHubClient::Start() { scheduler->Start(); }

void KivraHubClient::Stop() { StopTicks(); }

// The scheduler's thread leaves its status at Dispose when it ends, after any tick.
void KivraHubClient::StopTicks() {
    scheduler->Stop();
    while (!(scheduler->GetStatus() & TaskSchedulerDispose)) KoThread::Sleep(SchedulerPollMs);
}

void KivraHubClient::SendPacket(KoDPPacket*) {}

KoDPPacket* KivraHubClient::AllocPacket() { return nullptr; }

void KivraHubClient::SetHubPort(KoUInt16 port) {
    std::lock_guard<std::mutex> guard(hubLock);
    hubPort = port;
}

// The two ticks at start (the starting thread's and a scheduled one) meet here: the first
// one resolves and stores, the other waits and takes what was stored.
bool KivraHubClient::Resolve(KoByte* address) {
    std::lock_guard<std::mutex> guard(hubLock);
    if (!resolved) {
        KoString url;
        module->CopyApiTarget(&url, nullptr);
        if (KoString::IsNullOrWhiteSpace(&url)) return false;
        try {
            KoUrl parsed(&url);
            KoIPAddress* ip = KoHttp::GetHostByName(parsed.GetHost());
            KoUInt32 value = ip->GetValue();
            KoHttp::Recycle(&ip);
            // The URL's own port plays no part: the hub listens on its port of its host.
            KoDPPacket::MakeAddress(hubAddress, value, hubPort);
            resolved = true;
            hubValue = value;
        } catch (KoException* e) {
            kivra::Drop(e);  // not resolved now; the next tick tries again
            return false;
        }
    }
    std::memcpy(address, hubAddress, sizeof hubAddress);
    return true;
}

void KivraHubClient::Tick() {
    KoByte address[KoDPPacket::AddressSize];
    if (Resolve(address)) SendAlive(address);
}

void KivraHubClient::SendAlive(const KoByte* address) {
    if (!address) return;
    KoUInt32 local = 0;
    KoDatagram::LocalAddressToward(KoDPPacket::AddressValue(address),
                                   KoDPPacket::AddressPort(address), &local);
    if (KoDPPacket* packet = MakeAlive(address, HubId, local)) SendPacket(packet);
}

KoDPPacket* KivraHubClient::MakeAlive(const KoByte* address, const char* receiverId,
                                      KoUInt32 local) {
    // Everything that may fail comes before a packet is taken, so none is lost.
    KoString sn;
    module->CopyApiTarget(nullptr, &sn);
    KoByte senderId[W::IdSize] = {};
    KoEncoding::GetBytes(KoEncodingType::ANSI, &sn, senderId, W::IdSize);
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();

    KoDPPacket* packet = AllocPacket();
    if (!packet) return nullptr;
    packet->SetSize(AliveSize);
    KoByte* h = packet->GetHeader();
    std::memset(h, 0, AliveSize);
    std::memcpy(h, "KoDP", 4);
    W::Put(h, W::TypeAt, static_cast<KoUInt16>(KoDPPacketType::Alive), 2);
    std::memcpy(h + W::SenderIdAt, senderId, W::IdSize);
    if (receiverId) std::memcpy(h + W::ReceiverIdAt, receiverId, W::IdSize);
    W::Put(h, W::TransferIdAt, static_cast<KoUInt64>(now), 8);
    W::Put(h, W::FieldAt, 0, 8);  // a ping
    W::Put(h, LocalAddressAt, local, 4);
    packet->SetAddress(address);
    return packet;
}
