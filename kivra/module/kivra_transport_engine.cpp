/*
 * Starts and stops the hub announcer and answers pings, while the method table, id, collect and
 * pong operations are stubs that refuse or ignore what they get.
 */
#include "kivra/module/kivra_transport_engine.h"

#include "kivra/transport/ko_dp_packet.h"

KivraTransportEngine::KivraTransportEngine(KivraModule* module) : KivraHubClient(module) {}
KivraTransportEngine::~KivraTransportEngine() = default;

void KivraTransportEngine::Start() { KivraHubClient::Start(); }

void KivraTransportEngine::Stop() { KivraHubClient::Stop(); }
bool KivraTransportEngine::AddMethod(KotpMethod*) { return false; }
bool KivraTransportEngine::RemoveMethod(KotpMethod*) { return false; }
void KivraTransportEngine::SetId(KoString*) {}
void KivraTransportEngine::Collect() {}
void KivraTransportEngine::OnPong(KoDPPacket*) {}

void KivraTransportEngine::OnPing(KoDPPacket* ping) {
    if (!ping) return;
    // A null from MakeAlive means there is nothing to send, so the ping goes unanswered.
    if (KoDPPacket* packet = MakeAlive(ping->GetAddress(), nullptr, 0)) SendPacket(packet);
}
