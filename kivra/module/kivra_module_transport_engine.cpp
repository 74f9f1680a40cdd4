/*
 * Joins the two bases: start and stop run both halves in a fixed order, packet, method, id and
 * ping calls pass straight to KotpP2PEngine, and Accept judges a packet by its sender's address
 * alone.
 */
#include "kivra/module/kivra_module_transport_engine.h"

#include "kivra/module/kivra_module.h"
#include "kivra/transport/ko_dp_packet.h"
#include "korva/core/ko_string.h"

namespace {

// 127.0.0.0/8: the first octet is the lowest byte of an address value.
bool IsLoopback(KoUInt32 address) { return (address & 0xFF) == 127; }

}  // namespace

KivraModuleTransportEngine::KivraModuleTransportEngine(KivraModule* module, KoUInt16 port)
    : KivraTransportEngine(module), KotpP2PEngine(port) {
    KoString sn;
    module->CopyApiTarget(nullptr, &sn);
    KotpP2PEngine::SetId(&sn);
}

// After an explicit Stop this runs Shutdown a second time, so both base Stop calls must bear
// repeating.
KivraModuleTransportEngine::~KivraModuleTransportEngine() { Shutdown(); }

KoInt64 KivraModuleTransportEngine::GetType() const { return KotpP2PEngine::GetType(); }

void KivraModuleTransportEngine::Start() {
    KotpP2PEngine::Start();
    KivraTransportEngine::Start();
}

void KivraModuleTransportEngine::Stop() { Shutdown(); }

// The announcer first, so that no tick sends through a transport that is going.
void KivraModuleTransportEngine::Shutdown() {
    KivraTransportEngine::Stop();
    KotpP2PEngine::Stop();
}

void KivraModuleTransportEngine::SendPacket(KoDPPacket* packet) {
    // The base must be named: an unqualified call would re-enter this override without end.
    KotpP2PEngine::SendPacket(packet);
}

KoDPPacket* KivraModuleTransportEngine::AllocPacket() { return KotpP2PEngine::AllocPacket(); }

bool KivraModuleTransportEngine::AddMethod(KotpMethod* method) {
    return KotpP2PEngine::AddMethod(method);
}

bool KivraModuleTransportEngine::RemoveMethod(KotpMethod* method) {
    return KotpP2PEngine::RemoveMethod(method);
}

void KivraModuleTransportEngine::SetId(KoString* id) { KotpP2PEngine::SetId(id); }

// Does nothing; unlike its neighbours, the call is not passed on to KotpP2PEngine.
void KivraModuleTransportEngine::Collect() {}

void KivraModuleTransportEngine::OnPing(KoDPPacket* packet) { KotpP2PEngine::OnPing(packet); }

void KivraModuleTransportEngine::OnPong(KoDPPacket* packet) { KotpP2PEngine::OnPong(packet); }

bool KivraModuleTransportEngine::Accept(KoDPPacket* packet) {
    KoUInt32 from = KoDPPacket::AddressValue(packet->GetAddress());
    if (IsLoopback(from)) return true;
    KoUInt32 hub = GetHubAddress();
    // Zero means no hub address yet; untested, a sender value of 0 would match it.
    if (hub != 0 && from == hub) return true;
    return GetModule()->IsRemotePeerAllowed(from);
}
