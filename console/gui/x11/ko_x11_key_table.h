#pragma once
// Toolkit-internal: X key symbols as the virtual-key codes the toolkit's handlers use
// (the codes of the Windows keyboard: 0x41 for A, 0x0D for Enter, 0x60 to 0x69 for the
// numeric pad digits ...). Letters map by their unshifted symbol, so a and A are both
// 0x41; the keypad maps by the symbol that Num Lock selects.

#include "korva/core/ko_types.h"

namespace korva::gui {

// 0 for a symbol that has no code.
KoInt32 X11KeySymToVirtualKey(KoUInt32 keysym);
// Symbols of the numeric keypad, whose meaning depends on Num Lock.
bool X11IsKeypadKeySym(KoUInt32 keysym);

}  // namespace korva::gui
