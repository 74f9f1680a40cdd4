#pragma once
// The small web API every online module serves on its web port, as the module uses it: an
// HTTP server engine that the module starts, collects and stops. Its pages ("/" and
// "/status") are filled in later; until then it answers what the engine answers by itself.

#include "kivra/kivra_api.h"
#include "korva/net/ko_http_server_engine.h"

class KivraModule;

class KIVRA_API KivraModuleAPI : public KoHttpServerEngine {
public:
    // One worker thread; the report (the module's reporter) gets the server's failures.
    // Neither the module nor the report is owned.
    KivraModuleAPI(KivraModule* module, KoString* name, KoErrorReport* report, KoUInt16 port);
    ~KivraModuleAPI() override;

    // The module's stop hook; the server itself stops when it is deleted.
    virtual void Stop();

protected:
    KivraModule* GetModule() { return module; }
    KoString* GetName() { return name; }

private:
    KivraModule* module;
    KoString* name;  // a copy, locked with the API's id
};
