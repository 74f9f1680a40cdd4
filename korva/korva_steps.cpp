#include "korva/korva_steps.h"

// Subsystems still to come: graphics pools.
void KoGraphicsFactoryInit() {}
void KoGraphicsFactoryDispose() {}

namespace {
const KoWChar* fontPath = nullptr;
}

// The built-in glyphs come with the graphics subsystem; until then the table stays zeroed.
KoInt32 KoLatticeLoad(const KoWChar* path) {
    fontPath = path;
    return 0;
}

const KoWChar* LatticeFontPath() { return fontPath; }
