/*
 * Gives each argument class its type number and keeps one atomic word of pressed mouse buttons for
 * the process. The button tests read that word when called, so they tell the present state, not
 * the state when the event was made.
 */
#include "console/gui/ko_event_args.h"

#include <atomic>

const KoInt64 KoEventArgs::Type = 0x08310032;
const KoInt64 KoMouseEventArgs::Type = 0x08310033;
const KoInt64 KoKeyboardEventArgs::Type = 0x08310034;
const KoInt64 KoJoystickEventArgs::Type = 0x08310035;

KoInt64 KoEventArgs::GetType() const { return Type; }
KoInt64 KoMouseEventArgs::GetType() const { return Type; }
KoInt64 KoKeyboardEventArgs::GetType() const { return Type; }
KoInt64 KoJoystickEventArgs::GetType() const { return Type; }

namespace korva::gui {
namespace {
std::atomic<KoUInt32> buttonWord{0};
}
KoUInt32 MouseButtons() { return buttonWord.load(); }
void SetMouseButton(KoUInt32 bit, bool down) {
    // With left held (1), pressing right (2) gives 3, and releasing left then leaves 2.
    if (down)
        buttonWord.fetch_or(bit);
    else
        buttonWord.fetch_and(~bit);
}
}  // namespace korva::gui

bool KoMouseEventArgs::IsLeftButtonDown() {
    return (korva::gui::MouseButtons() & korva::gui::LeftButtonBit) != 0;
}
bool KoMouseEventArgs::IsRightButtonDown() {
    return (korva::gui::MouseButtons() & korva::gui::RightButtonBit) != 0;
}
