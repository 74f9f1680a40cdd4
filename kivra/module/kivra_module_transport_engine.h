#pragma once
// The transport engine every online module makes: the module's engine interface (with its
// hub announcer) joined to a remote-call engine on the module's UDP engine port. Remote
// calls arrive as Kotp requests over KoDP transfers and run the module's methods on the
// engine's workers; the alive packets leave from the same socket.
//
// Both bases declare start, stop, the method table, the engine id, the packet operations
// and the ping hooks: each is overridden once here, so a call through either base reaches
// the same operation.
//
// Callers: packets are taken only from loopback (127.0.0.0/8), from the hub once its
// address is resolved, and from the peers the host allows on the module
// (KivraModule::AllowRemotePeer); anything else is dropped unanswered before it reaches a
// transfer.
//
// Start: the transport (its three threads), then the hub announcer and one announcement.
// Stop: the announcer, then the transport, which answers the calls under way first.

#include "kivra/module/kivra_transport_engine.h"
#include "kivra/transport/kotp_p2p_engine.h"

class KIVRA_API KivraModuleTransportEngine : public KivraTransportEngine, public KotpP2PEngine {
public:
    // Binds the UDP port (0 takes any free one; SocketBindFailed for a taken one) and takes
    // the module's serial number as engine id.
    KivraModuleTransportEngine(KivraModule* module, KoUInt16 port);
    ~KivraModuleTransportEngine() override;
    KivraModuleTransportEngine(const KivraModuleTransportEngine&) = delete;
    KivraModuleTransportEngine& operator=(const KivraModuleTransportEngine&) = delete;
    KoInt64 GetType() const override;

    void Start() override;
    void Stop() override;
    void SendPacket(KoDPPacket* packet) override;
    KoDPPacket* AllocPacket() override;
    bool AddMethod(KotpMethod* method) override;
    bool RemoveMethod(KotpMethod* method) override;
    void SetId(KoString* id) override;
    void Collect() override;
    void OnPing(KoDPPacket* packet) override;
    void OnPong(KoDPPacket* packet) override;
    bool Accept(KoDPPacket* packet) override;

private:
    void Shutdown();
};
