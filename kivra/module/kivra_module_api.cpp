#include "kivra/module/kivra_module_api.h"

#include "kivra/module/kivra_hold_internal.h"

KivraModuleAPI::KivraModuleAPI(KivraModule* module, KoString* moduleName, KoErrorReport* report,
                               KoUInt16 port)
    : KoHttpServerEngine(KoHttpServerEfficiencyOptions::KoHttpServerEfficiencyLow, report, port),
      module(module),
      name(kivra::OwnedString(GetObjectID())) {
    name->Set(moduleName);
}

KivraModuleAPI::~KivraModuleAPI() {
    KoHttpServerEngine::Stop();
    kivra::ReleaseString(GetObjectID(), name);
}

void KivraModuleAPI::Stop() {}
