#pragma once
// The string pools' part of the library's start and stop, and owned strings.

#include "korva/core/ko_types.h"

// Make the pools (no effect when made); trim them fully and delete them (no effect when not
// made).
void KoStringFactoryInit();
void KoStringFactoryDispose();

class KoString;

namespace korva {
// A pooled string that its owner keeps locked with its own id for the owner's whole life,
// and gives back unlocked.
KoString* OwnedString(KoUInt64 owner);
void ReleaseString(KoUInt64 owner, KoString*& text);
}  // namespace korva
