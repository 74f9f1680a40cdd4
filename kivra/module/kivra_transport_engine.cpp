#include "kivra/module/kivra_transport_engine.h"

KivraTransportEngine::KivraTransportEngine(KivraModule* module) : module(module) {}
KivraTransportEngine::~KivraTransportEngine() = default;

void KivraTransportEngine::Start() {}
void KivraTransportEngine::Stop() {}
bool KivraTransportEngine::AddMethod(KotpMethod*) { return false; }
bool KivraTransportEngine::RemoveMethod(KotpMethod*) { return false; }
void KivraTransportEngine::SetId(KoString*) {}
void KivraTransportEngine::Collect() {}
