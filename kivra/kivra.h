#pragma once
// Start and stop of the framework library. A host brackets its use of kivra with them;
// KivraDispose aborts and awaits every library thread of the process before it ends the
// foundation library, also for hosts that started korva themselves.

#include "kivra/kivra_api.h"

// Start korva, the form layer and the built-in glyphs; 1.
KIVRA_API KoUInt8 KivraInit();
// Abort and await every library thread, then free the glyphs, the form layer and korva; 1.
KIVRA_API KoUInt8 KivraDispose();
