#pragma once
// The remote-call engine a module holds while it is online, as the module uses it: start,
// stop, the method table, the engine id and the collect hook, on top of the hub announcer.
// This base answers no calls and has no packets, so its announcements go nowhere; the
// module's own engine (KivraModuleTransportEngine) fills every operation in.

#include "kivra/module/kivra_hub_client.h"

class KoString;
class KotpMethod;

class KIVRA_API KivraTransportEngine : public KivraHubClient {
public:
    // The module is not owned.
    explicit KivraTransportEngine(KivraModule* module);
    ~KivraTransportEngine() override;
    KivraTransportEngine(const KivraTransportEngine&) = delete;
    KivraTransportEngine& operator=(const KivraTransportEngine&) = delete;

    // The hub announcer's start, with one announcement due at once on its thread; Stop
    // stops the announcer.
    void Start() override;
    void Stop() override;
    // False when the method is not taken (the base takes none).
    virtual bool AddMethod(KotpMethod* method);
    virtual bool RemoveMethod(KotpMethod* method);
    // The engine id: the device's serial number (UTF-8, whole characters within 16 bytes).
    virtual void SetId(KoString* id);
    virtual void Collect();
    // A ping arrived in packet: the base answers the sender with a ping of its own that
    // names the module's serial number; the module's engine leaves pings to the transport.
    virtual void OnPing(KoDPPacket* packet);
    virtual void OnPong(KoDPPacket* packet);
};
