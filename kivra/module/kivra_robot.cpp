/*
 * Passes construction, start, stop, and the creation and recycling of the transport engine and the
 * console straight to KivraModule; the direction, switch and gear calls touch no device and answer
 * 0.
 */
#include "kivra/module/kivra_robot.h"

KivraRobot::KivraRobot(const KoWChar* name, KoUInt8 connectAtStart, KoInt64 baud, KoUInt8 online)
    : KivraModule(name, connectAtStart, baud, online) {}

KivraRobot::KivraRobot(const KoWChar* name, KoInt64 baud) : KivraModule(name, baud) {}

KivraRobot::~KivraRobot() = default;

void KivraRobot::Start() { KivraModule::Start(); }
void KivraRobot::Stop() { KivraModule::Stop(); }

// The setters drop their argument, so SetGear(3) followed by GetGear() still gives 0.
KoUInt8 KivraRobot::SetDirection(KoFloat) { return 0; }
KoFloat KivraRobot::GetDirection() { return 0; }
KoUInt8 KivraRobot::SetSwitch(char) { return 0; }
char KivraRobot::GetSwitch() { return 0; }
KoUInt8 KivraRobot::SetGear(char) { return 0; }
KoInt32 KivraRobot::GetGear() { return 0; }

KoUInt16 KivraRobot::GetCtrlPort(KoString* name) { return GetEnginePort(name); }

KivraTransportEngine* KivraRobot::CreateTransportEngine(KoUInt16 port) {
    return KivraModule::CreateTransportEngine(port);
}
// Hands on the address of the caller's pointer, so KivraModule works on that pointer itself and
// not on a copy.
void KivraRobot::RecycleTransportEngine(KivraTransportEngine** engine) {
    KivraModule::RecycleTransportEngine(engine);
}
KoConsole* KivraRobot::CreateConsole() { return KivraModule::CreateConsole(); }
void KivraRobot::RecycleConsole(KoConsole** console) { KivraModule::RecycleConsole(console); }
