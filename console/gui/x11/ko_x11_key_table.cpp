/*
 * Translates X key symbols to virtual-key codes without any changing state, so it needs no lock.
 * Letters, digits, keypad digits and function keys run consecutively in both numberings and are
 * converted by offset; the rest is looked up in a constant table. The caller picks the symbol: the
 * X11 window passes the unshifted one, except on the keypad, where it first looks the key up again
 * with its modifiers.
 */
#include "console/gui/x11/ko_x11_key_table.h"

#include <X11/keysym.h>

namespace korva::gui {

namespace {

// Several symbols may share one code, as both Shift keys do with 0x10, so the table cannot be read
// backwards.
struct KeyEntry {
    KoUInt32 keysym;
    KoInt32 virtualKey;
};

// Everything that is not a letter or a digit of the main block.
constexpr KeyEntry table[] = {
    {XK_BackSpace, 0x08},
    {XK_Tab, 0x09},
    {XK_ISO_Left_Tab, 0x09},
    {XK_Clear, 0x0C},
    {XK_Return, 0x0D},
    {XK_Pause, 0x13},
    {XK_Scroll_Lock, 0x91},
    {XK_Escape, 0x1B},
    {XK_Delete, 0x2E},
    {XK_Home, 0x24},
    {XK_Left, 0x25},
    {XK_Up, 0x26},
    {XK_Right, 0x27},
    {XK_Down, 0x28},
    {XK_Prior, 0x21},
    {XK_Next, 0x22},
    {XK_End, 0x23},
    {XK_Begin, 0x0C},
    {XK_Select, 0x29},
    {XK_Print, 0x2C},
    {XK_Execute, 0x2B},
    {XK_Insert, 0x2D},
    {XK_Menu, 0x5D},
    {XK_Help, 0x2F},
    {XK_Num_Lock, 0x90},
    {XK_Caps_Lock, 0x14},
    {XK_space, 0x20},
    {XK_Shift_L, 0x10},
    {XK_Shift_R, 0x10},
    {XK_Control_L, 0x11},
    {XK_Control_R, 0x11},
    {XK_Alt_L, 0x12},
    {XK_Alt_R, 0x12},
    {XK_Meta_L, 0x12},
    {XK_Meta_R, 0x12},
    {XK_ISO_Level3_Shift, 0x12},
    {XK_Super_L, 0x5B},
    {XK_Super_R, 0x5C},
    // Numeric keypad: with Num Lock the digits and the point, without it the movement keys.
    {XK_KP_Space, 0x20},
    {XK_KP_Tab, 0x09},
    {XK_KP_Enter, 0x0D},
    {XK_KP_Home, 0x24},
    {XK_KP_Left, 0x25},
    {XK_KP_Up, 0x26},
    {XK_KP_Right, 0x27},
    {XK_KP_Down, 0x28},
    {XK_KP_Prior, 0x21},
    {XK_KP_Next, 0x22},
    {XK_KP_End, 0x23},
    {XK_KP_Begin, 0x0C},
    {XK_KP_Insert, 0x2D},
    {XK_KP_Delete, 0x2E},
    {XK_KP_Multiply, 0x6A},
    {XK_KP_Add, 0x6B},
    {XK_KP_Separator, 0x6C},
    {XK_KP_Subtract, 0x6D},
    {XK_KP_Decimal, 0x6E},
    {XK_KP_Divide, 0x6F},
    // Punctuation of the US layout, by its unshifted symbol.
    {XK_semicolon, 0xBA},
    {XK_equal, 0xBB},
    {XK_comma, 0xBC},
    {XK_minus, 0xBD},
    {XK_period, 0xBE},
    {XK_slash, 0xBF},
    {XK_grave, 0xC0},
    {XK_bracketleft, 0xDB},
    {XK_backslash, 0xDC},
    {XK_bracketright, 0xDD},
    {XK_apostrophe, 0xDE},
    {XK_less, 0xE2},
};

}  // namespace

// The ranges are tried before the table. A shifted symbol such as XK_exclam matches neither and
// gives 0, which is why the unshifted one is needed.
KoInt32 X11KeySymToVirtualKey(KoUInt32 keysym) {
    if (keysym >= XK_a && keysym <= XK_z) return static_cast<KoInt32>(keysym - XK_a + 0x41);
    if (keysym >= XK_A && keysym <= XK_Z) return static_cast<KoInt32>(keysym - XK_A + 0x41);
    if (keysym >= XK_0 && keysym <= XK_9) return static_cast<KoInt32>(keysym - XK_0 + 0x30);
    // XK_KP_5 gives 0x65; the same key without Num Lock arrives as XK_KP_Begin and gets 0x0C from
    // the table.
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9)
        return static_cast<KoInt32>(keysym - XK_KP_0 + 0x60);
    // F1 is 0x70 and F24 is 0x87.
    if (keysym >= XK_F1 && keysym <= XK_F24) return static_cast<KoInt32>(keysym - XK_F1 + 0x70);
    for (const KeyEntry& e : table)
        if (e.keysym == keysym) return e.virtualKey;
    // The X11 window drops a key event whose code is 0.
    return 0;
}

// Membership does not promise a code: XK_KP_Equal lies in the range but has no table entry.
bool X11IsKeypadKeySym(KoUInt32 keysym) { return keysym >= XK_KP_Space && keysym <= XK_KP_Equal; }

}  // namespace korva::gui
