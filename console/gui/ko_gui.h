#pragma once
// Start and stop of the GUI toolkit, shared by the console program and the API library.

// KorvaInit, KoFormInit, the window registry, the glyph lattice; true.
bool KoGuiInit();
// Aborts every thread and waits for them, frees the lattice, the form layer, the window
// registry and the desktop's connection, then KorvaDispose; true.
bool KoGuiDispose();
// With the fallback on, windows are made headless when no display can be opened, instead
// of failing with "create window failed". The API library turns it on; the console
// program leaves it off and gets headless windows only with KIVRA_HEADLESS=1.
void KoGuiSetHeadlessFallback(bool on);
