#pragma once
// Start and stop steps of subsystems that KorvaInit and KorvaDispose call in a fixed order.
// Each moves to its own subsystem's files when that subsystem is built; until then it
// has nothing to set up.

#include "korva/core/ko_types.h"
#include "korva/net/ko_json_factory.h"     // the JSON pools' start, stop and trim steps
#include "korva/net/ko_socket_internal.h"  // SocketsStartup, SocketsCleanup
#include "korva/services/ko_thread.h"      // ThreadApiInit, ThreadApiDispose

void KoHttpConstantInit();
void KoHttpConstantDispose();
void KoHttpFactoryInit();
void KoHttpFactoryDispose();
void KoHttpFactoryCollect(bool smart);
