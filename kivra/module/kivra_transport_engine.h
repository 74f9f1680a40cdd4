#pragma once
// The remote-call engine a module holds while it is online, as the module uses it: start,
// stop, the method table, the engine id and the collect hook. The module engine on a UDP
// port and the hub announcements fill it in later; this base does nothing.

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoString;
class KotpMethod;
class KivraModule;

class KIVRA_API KivraTransportEngine : public KoObject {
public:
    // The module is not owned.
    explicit KivraTransportEngine(KivraModule* module);
    ~KivraTransportEngine() override;
    KivraTransportEngine(const KivraTransportEngine&) = delete;
    KivraTransportEngine& operator=(const KivraTransportEngine&) = delete;

    virtual void Start();
    virtual void Stop();
    // False when the method is not taken (the base takes none).
    virtual bool AddMethod(KotpMethod* method);
    virtual bool RemoveMethod(KotpMethod* method);
    // The engine id: the device's serial number.
    virtual void SetId(KoString* id);
    virtual void Collect();

protected:
    KivraModule* GetModule() { return module; }

private:
    KivraModule* module;
};
