#pragma once
// Start and stop steps of the graphics pools, called by KorvaInit and KorvaDispose.

// Makes the nine pools once.
void KoGraphicsFactoryInit();
// Empties the shape and pixel-block pools, then deletes all nine; nothing when not made.
void KoGraphicsFactoryDispose();
