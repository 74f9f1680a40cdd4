/*
 * Checks the translation of X11 key symbols into Windows-style virtual key codes, and the separate
 * question of which symbols belong to the numeric pad. Both are plain functions of the symbol, so
 * no display or window is needed.
 */
#include "console/gui/x11/ko_x11_key_table.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace {

TEST(X11KeyTable, KeySymbolsBecomeVirtualKeys) {
    // Several symbols may share one code: both cases of a letter, the left and right Shift, or End
    // on the pad and off it. Runs are consecutive, so XK_KP_9 is 0x60 + 9 = 0x69 and XK_F24 is
    // 0x70 + 23 = 0x87. A symbol without a code gives 0.
    struct {
        KoUInt32 keysym;
        KoInt32 virtualKey;
    } cases[] = {
        {XK_a, 0x41},
        {XK_A, 0x41},
        {XK_z, 0x5A},
        {XK_0, 0x30},
        {XK_9, 0x39},
        {XK_KP_0, 0x60},
        {XK_KP_1, 0x61},
        {XK_KP_9, 0x69},
        {XK_KP_End, 0x23},
        {XK_KP_Decimal, 0x6E},
        {XK_KP_Add, 0x6B},
        {XK_KP_Subtract, 0x6D},
        {XK_KP_Multiply, 0x6A},
        {XK_KP_Divide, 0x6F},
        {XK_KP_Enter, 0x0D},
        {XK_Return, 0x0D},
        {XK_Escape, 0x1B},
        {XK_BackSpace, 0x08},
        {XK_Tab, 0x09},
        {XK_space, 0x20},
        {XK_Left, 0x25},
        {XK_Up, 0x26},
        {XK_Right, 0x27},
        {XK_Down, 0x28},
        {XK_Prior, 0x21},
        {XK_Next, 0x22},
        {XK_Home, 0x24},
        {XK_End, 0x23},
        {XK_Insert, 0x2D},
        {XK_Delete, 0x2E},
        {XK_F1, 0x70},
        {XK_F12, 0x7B},
        {XK_F24, 0x87},
        {XK_Shift_L, 0x10},
        {XK_Shift_R, 0x10},
        {XK_Control_L, 0x11},
        {XK_Alt_L, 0x12},
        {XK_Caps_Lock, 0x14},
        {XK_comma, 0xBC},
        {XK_period, 0xBE},
        {XK_semicolon, 0xBA},
        {XK_apostrophe, 0xDE},
        {XK_slash, 0xBF},
        {XK_minus, 0xBD},
        {XK_equal, 0xBB},
        {XK_bracketleft, 0xDB},
        {XK_backslash, 0xDC},
        {XK_grave, 0xC0},
        {XK_Num_Lock, 0x90},
        {XK_Pause, 0x13},
        {XK_Super_L, 0x5B},
        {XK_Menu, 0x5D},
        // Symbols without a code.
        {XK_exclam, 0},
        {XK_udiaeresis, 0},
        {0, 0},
        {0xFFFFFF, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(korva::gui::X11KeySymToVirtualKey(c.keysym), c.virtualKey)
            << std::hex << c.keysym;
}

TEST(X11KeyTable, OnlyTheNumericPadDependsOnNumLock) {
    EXPECT_TRUE(korva::gui::X11IsKeypadKeySym(XK_KP_1));
    // With Num Lock off, the pad's 1 key reports XK_KP_End, so both of its symbols must count as
    // pad keys. The separate End key and the digit row have symbols of their own and must not.
    EXPECT_TRUE(korva::gui::X11IsKeypadKeySym(XK_KP_End));
    EXPECT_FALSE(korva::gui::X11IsKeypadKeySym(XK_End));
    EXPECT_FALSE(korva::gui::X11IsKeypadKeySym(XK_1));
}

}  // namespace
