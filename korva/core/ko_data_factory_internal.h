#pragma once
// The data pools' part of the library's start and stop.

// Make the pools (no effect when made); trim them fully and delete them (no effect when not
// made).
void KoDataFactoryInit();
void KoDataFactoryDispose();
