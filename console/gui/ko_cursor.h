#pragma once
// The mouse cursor and the primary screen, as the chosen window system shows them.

#include "korva/core/ko_types.h"

class KoCursor {
public:
    KoCursor() = delete;
    // Screen coordinates; false, with the outputs untouched, when they cannot be had.
    static bool GetPosition(KoInt32* x, KoInt32* y);
    static bool SetPosition(KoInt32 x, KoInt32 y);
    // Raises or lowers the display counter by one; the cursor shows over the toolkit's
    // windows while the counter is not negative.
    static void Show(bool on);
    static bool IsShown();
};

class KoScreen {
public:
    KoScreen() = delete;
    static KoInt32 GetWidth();  // 0 when there is no screen
    static KoInt32 GetHeight();
};
