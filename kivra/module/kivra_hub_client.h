#pragma once
// The hub announcer of an online module: every 10000 ms (and once at start) one KoDP alive
// packet to UDP port 20000 of the host named in the module's API URL. The packet carries the
// module's serial number as sender id, "KIVRAHUB00000000" as receiver id and the local
// address of the interface that reaches the hub. It leaves through the module's transport
// engine, which supplies the two packet operations this class leaves empty, so that its
// source port is the engine port.
//
// Alive packet (66 bytes, little-endian): "KoDP", type 0x0500, 8 zero bytes, the sender id
// (the serial number in UTF-8, cut to whole characters within 16 bytes, zero-filled), the
// receiver id, the local time (ms since 0001-01-01) at 46, 0 at 54 (a ping), the local IPv4
// address at 62 (octets in the order of the dotted text; zero when no route is known).
//
// The hub address is resolved once, by the first tick that finds a resolvable host, and
// then stays; ticks that find none send nothing and try again next time. The lookup runs on
// a thread of its own, which a tick waits for until Stop: a lookup that ends after Stop is
// dropped, so Stop never waits for the resolver. Nothing is expected back from the hub.
//
// The client belongs to the process that made it. A child made by fork runs none of its
// threads (the scheduler's and the lookups'), which may have held its locks at the fork: a
// client the child inherited is inert there. Start throws KoTaskException 256 (as for a
// started scheduler), a tick announces nothing, and Stop and the deletion end at once,
// take none of its locks and leave the scheduler, the tasks and the lookup as they are.

#include <atomic>
#include <memory>
#include <mutex>

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoDPPacket;
class KoString;
class KoTaskScheduler;
class KivraHubClientTaskAlive;
class KivraModule;
namespace kivra {
struct HubLookup;
}

class KIVRA_API KivraHubClient : public KoObject {
public:
    static constexpr KoUInt16 HubPort = 20000;
    static constexpr KoInt64 AliveInterval = 10000;  // ms
    static constexpr KoInt64 AliveSize = 66;

    // The module is not owned. The alive task is listed at once; its first scheduled run
    // falls on the next multiple of 10000 ms of the local clock.
    explicit KivraHubClient(KivraModule* module);
    // Stops the scheduler and waits for a tick under way (not for a lookup).
    ~KivraHubClient() override;
    KivraHubClient(const KivraHubClient&) = delete;
    KivraHubClient& operator=(const KivraHubClient&) = delete;

    // The scheduler's start, with one announcement due at once on its thread; Stop returns
    // once no tick runs any more, without waiting for a lookup under way.
    virtual void Start();
    virtual void Stop();
    // Hands a filled packet over (the taker owns it); the hub client alone drops it.
    virtual void SendPacket(KoDPPacket* packet);
    // A zeroed packet, or null when there is none (the hub client alone has none): then
    // nothing is sent.
    virtual KoDPPacket* AllocPacket();

    // Resolves the hub once and sends one alive packet to it. After Stop an unresolved hub
    // is not looked up any more.
    void Tick();
    // Builds and sends one alive packet to the 128-byte socket address.
    void SendAlive(const KoByte* address);

    // The hub's UDP port; 20000 unless a test or a hub elsewhere asks for another. Takes
    // effect for an address not yet resolved.
    void SetHubPort(KoUInt16 port);
    // The hub's IPv4 value (first octet in the lowest byte), 0 until resolved. Takes no
    // lock, so that the transport may ask under its own.
    KoUInt32 GetHubAddress() const { return hubValue; }

protected:
    KivraModule* GetModule() { return module; }
    // Ends the lookups' waits, stops the scheduler and waits until its thread has left; for
    // the destructors.
    void StopTicks();
    // A filled alive packet to the address (66 bytes; the receiver id, when given, is 16
    // bytes), or null when AllocPacket has none.
    KoDPPacket* MakeAlive(const KoByte* address, const char* receiverId, KoUInt32 local);

private:
    // The hub address from the module's API URL, resolved once; false while the host does
    // not resolve, and after Stop until it has.
    bool Resolve(KoByte* address);
    // The host's value from a lookup shared by the ticks that wait for it; false when it
    // failed or Stop came first.
    bool LookUp(KoString* host, KoUInt32* value);
    // Not the process that made the client: a forked child, where its threads do not run.
    bool Inherited() const;

    const KoInt64 process;  // the one that made the client
    KivraModule* module;
    KivraHubClientTaskAlive* aliveTask;
    KivraHubClientTaskAlive* firstTask;  // the announcement due at Start
    KoTaskScheduler* scheduler;
    // Never held while waiting for a lookup.
    std::mutex lookupLock;
    // guards: lookup, stopped
    // The one under way, shared with its thread; held apart, so that a forked child's
    // deletion can leave it as a parent thread may have left it.
    std::shared_ptr<kivra::HubLookup>* lookup;
    bool stopped = false;
    // Taken by ticks and SetHubPort for a moment: never while reading the module's URL or
    // waiting for a lookup, never under a lock of the transport.
    std::mutex hubLock;
    // guards: resolved, hubAddress, hubPort
    bool resolved = false;
    KoByte hubAddress[128] = {};
    KoUInt16 hubPort = HubPort;
    std::atomic<KoUInt32> hubValue{0};
};
