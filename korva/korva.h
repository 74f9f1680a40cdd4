#pragma once
// Start and stop of the library, the replaceable memory and assertion hooks, the form
// flag and the shared glyph lattice.

#include "korva/core/ko_types.h"

using KoMemCopyFunction = void (*)(void* destination, const void* source, KoInt64 count);
using KoMemMoveFunction = void (*)(void* destination, const void* source, KoInt64 count);
using KoMemCleanFunction = void (*)(void* start, KoInt64 count);
using KoAssertFunction = void (*)(bool condition);

// Start and stop are one-shot flags, not counts: the first KorvaDispose ends the library for
// every user in the process; a later KorvaInit starts it afresh.
KORVA_API bool KorvaInit();
KORVA_API bool KorvaDispose();
KORVA_API void KorvaCollect(bool smart);

// KorvaInit installs the defaults first, so hooks set before it are replaced.
KORVA_API void KorvaSetFunctionMemCopy(KoMemCopyFunction fn);
KORVA_API void KorvaSetFunctionMemMove(KoMemMoveFunction fn);
KORVA_API void KorvaSetFunctionMemClean(KoMemCleanFunction fn);
KORVA_API void KorvaSetFunctionAssert(KoAssertFunction fn);
KORVA_API void KorvaAssert(bool condition);

KORVA_API bool KoFormInit();
KORVA_API bool KoFormDispose();

// Every deliverable passes a null font path: the built-in glyphs are used. A font file that
// cannot be read or made, or is no regular file (a FIFO), throws and leaves the font in use.
KORVA_API void KoLatticeInit(const KoWChar* fontPath);
KORVA_API void KoLatticeDispose();

namespace korva {
// The library's state, for its own start-up steps and for tests.
KORVA_API bool IsStarted();
KORVA_API bool IsFormStarted();
KORVA_API bool IsLatticePrepared();
KORVA_API KoByte* LatticeBuffer();  // 8 MiB glyph table while prepared
constexpr KoInt64 LatticeBytes = 8388608;
}  // namespace korva
