#pragma once
// Start and stop steps of subsystems that KorvaInit and KorvaDispose call in a fixed order.
// Each moves to its own subsystem's files when that subsystem is built; until then it
// has nothing to set up.

#include "korva/core/ko_types.h"
#include "korva/net/ko_json_factory_internal.h"  // the JSON pools' start, stop and trim steps
#include "korva/services/ko_thread.h"  // ThreadApiInit, ThreadApiDispose
#include "korva/services/ko_thread_internal.h"

void SocketsStartup();
void SocketsCleanup();
void KoHttpConstantInit();
void KoHttpConstantDispose();
void KoHttpFactoryInit();
void KoHttpFactoryDispose();
void KoHttpFactoryCollect(bool smart);
void KoGraphicsFactoryInit();
void KoGraphicsFactoryDispose();

// The glyph font loader: records the path pointer and fills the lattice buffer.
KoInt32 KoLatticeLoad(const KoWChar* fontPath);
const KoWChar* LatticeFontPath();
