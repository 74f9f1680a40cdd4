#pragma once
// Library-internal parts of the start and stop of the library.

#include "korva/korva.h"

namespace korva {
// The hooks in force; library code copies, moves and clears through these.
extern KoMemCopyFunction memCopy;
extern KoMemMoveFunction memMove;
extern KoMemCleanFunction memClean;
}  // namespace korva
