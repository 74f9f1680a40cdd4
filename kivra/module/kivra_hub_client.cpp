#include "kivra/module/kivra_hub_client.h"

#include <condition_variable>
#include <cstring>
#include <string>

#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_hub_client_internal.h"
#include "kivra/module/kivra_module.h"
#include "kivra/transport/ko_dp_packet.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/net/ko_datagram.h"
#include "korva/net/ko_http.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_url.h"
#include "korva/services/ko_process.h"
#include "korva/services/ko_task.h"
#include "korva/services/ko_task_scheduler.h"
#include "korva/services/ko_thread.h"

namespace {

using W = KoDPWire;

constexpr const char* HubId = "KIVRAHUB00000000";
constexpr KoInt64 LocalAddressAt = W::HeaderSize;  // 62
constexpr KoInt32 SchedulerPollMs = 10;

KoUInt32 SystemResolve(KoString* host) {
    KoIPAddress* ip = KoHttp::GetHostByName(host);
    KoUInt32 value = ip->GetValue();
    KoHttp::Recycle(&ip);
    return value;
}

std::atomic<kivra::HubResolver> resolver{nullptr};

}  // namespace

kivra::HubResolver kivra::SetHubResolver(HubResolver r) { return resolver.exchange(r); }

// One lookup, shared by its thread and the ticks that wait for it; whoever is last frees it.
struct kivra::HubLookup {
    std::u16string host;
    HubResolver resolve = nullptr;
    std::mutex lock;
    // guards: everything below
    std::condition_variable ended;
    bool done = false;
    bool ok = false;
    bool cancelled = false;  // the client stopped: its ticks wait no more
    KoUInt32 value = 0;
};

namespace {

// The lookup's thread: it touches nothing of the client, which may be gone when it ends.
void RunLookup(void* argument) {
    std::unique_ptr<std::shared_ptr<kivra::HubLookup>> held(
        static_cast<std::shared_ptr<kivra::HubLookup>*>(argument));
    kivra::HubLookup& lookup = **held;
    bool ok = false;
    KoUInt32 value = 0;
    try {
        KoString host(lookup.host.data(), static_cast<KoInt64>(lookup.host.size() * 2));
        value = lookup.resolve(&host);
        ok = true;
    } catch (KoException* e) {
        kivra::Drop(e);
    }
    std::lock_guard<std::mutex> guard(lookup.lock);
    lookup.done = true;
    lookup.ok = ok;
    lookup.value = value;
    lookup.ended.notify_all();
}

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
    : process(KoProcess::GetCurrentPID()),
      module(module),
      aliveTask(new KivraHubClientTaskAlive(this)),
      firstTask(new KivraHubClientTaskAlive(this)),
      scheduler(new KoTaskScheduler()),
      lookup(new std::shared_ptr<kivra::HubLookup>()) {
    aliveTask->SetInterval(AliveInterval);
    scheduler->AddTask(aliveTask);
    scheduler->AddTask(firstTask);
}

// In a forked child a parent thread may have been inside a tick, the scheduler or a lookup:
// all is left as it is.
KivraHubClient::~KivraHubClient() {
    if (Inherited()) return;
    StopTicks();
    scheduler->RemoveTask(firstTask);
    scheduler->RemoveTask(aliveTask);
    delete scheduler;
    delete firstTask;
    delete aliveTask;
    delete lookup;
}

// The first announcement runs on the scheduler's thread too, so that a slow lookup never
// holds the starting thread.
void KivraHubClient::Start() {
    if (Inherited()) throw KoExceptionFactory::CreateTaskException(256);
    firstTask->SetExecTime(KoEnvironment::GetCurrentTimestamp());
    scheduler->Start();
}

void KivraHubClient::Stop() { StopTicks(); }

bool KivraHubClient::Inherited() const { return process != KoProcess::GetCurrentPID(); }

// The scheduler's thread leaves its status at Dispose when it ends, after any tick; a tick
// waiting for a lookup leaves at once. In a forked child neither thread runs: nothing is
// waited for.
void KivraHubClient::StopTicks() {
    if (Inherited()) return;
    {
        std::lock_guard<std::mutex> guard(lookupLock);
        stopped = true;
        if (kivra::HubLookup* under = lookup->get()) {
            std::lock_guard<std::mutex> wake(under->lock);
            under->cancelled = true;
            under->ended.notify_all();
        }
    }
    scheduler->Stop();
    while (!(scheduler->GetStatus() & TaskSchedulerDispose)) KoThread::Sleep(SchedulerPollMs);
}

void KivraHubClient::SendPacket(KoDPPacket*) {}

KoDPPacket* KivraHubClient::AllocPacket() { return nullptr; }

void KivraHubClient::SetHubPort(KoUInt16 port) {
    std::lock_guard<std::mutex> guard(hubLock);
    hubPort = port;
}

// Ticks at once may each look up; the first to end stores, the others take what it stored.
bool KivraHubClient::Resolve(KoByte* address) {
    {
        std::lock_guard<std::mutex> guard(hubLock);
        if (resolved) {
            std::memcpy(address, hubAddress, sizeof hubAddress);
            return true;
        }
    }
    KoString url;
    module->CopyApiTarget(&url, nullptr);
    if (KoString::IsNullOrWhiteSpace(&url)) return false;
    KoUInt32 value = 0;
    try {
        KoUrl parsed(&url);
        if (!LookUp(parsed.GetHost(), &value)) return false;  // the next tick tries again
    } catch (KoException* e) {
        kivra::Drop(e);
        return false;
    }
    std::lock_guard<std::mutex> guard(hubLock);
    if (!resolved) {
        // The URL's own port plays no part: the hub listens on its port of its host.
        KoDPPacket::MakeAddress(hubAddress, value, hubPort);
        resolved = true;
        hubValue = value;
    }
    std::memcpy(address, hubAddress, sizeof hubAddress);
    return true;
}

bool KivraHubClient::LookUp(KoString* host, KoUInt32* value) {
    std::u16string text;
    if (host)
        text.assign(reinterpret_cast<const char16_t*>(host->GetPointer()),
                    static_cast<std::size_t>(host->GetLength()));
    std::shared_ptr<kivra::HubLookup> mine;
    {
        std::lock_guard<std::mutex> guard(lookupLock);
        if (stopped) return false;
        if (!*lookup || (*lookup)->host != text) {
            auto made = std::make_shared<kivra::HubLookup>();
            made->host = text;
            kivra::HubResolver chosen = resolver.load();
            made->resolve = chosen ? chosen : &SystemResolve;
            auto* given = new std::shared_ptr<kivra::HubLookup>(made);
            KoInt64 thread = KoThread::Create(&RunLookup, given);
            if (!thread) {
                delete given;
                return false;
            }
            KoThread::Close(thread);
            *lookup = made;
        }
        mine = *lookup;
    }
    bool ok = false;
    {
        korva::AbortListener abort(mine->lock, mine->ended);
        std::unique_lock<std::mutex> guard(mine->lock);
        mine->ended.wait(
            guard, [&] { return mine->done || mine->cancelled || KoThread::IsThreadsAbort(); });
        if (!mine->done) return false;
        ok = mine->ok;
        *value = mine->value;
    }
    // A failed lookup is made anew by the next tick.
    std::lock_guard<std::mutex> guard(lookupLock);
    if (*lookup == mine) lookup->reset();
    return ok;
}

void KivraHubClient::Tick() {
    // A lookup would wait for a lock or a lookup of the parent's threads.
    if (Inherited()) return;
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
