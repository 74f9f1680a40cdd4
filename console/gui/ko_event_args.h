#pragma once
// The arguments of toolkit events: made by the sender for one event and deleted after it.

#include "korva/core/ko_object.h"

class KoEventArgs : public KoObject {
public:
    static const KoInt64 Type;  // 0x08310032
    KoInt64 GetType() const override;
};

// A position relative to the control that receives the event. The button tests read the
// one process-wide button word that the windows keep (bit 0 left, 1 right, 2 middle).
class KoMouseEventArgs : public KoEventArgs {
public:
    static const KoInt64 Type;  // 0x08310033
    KoMouseEventArgs() = default;
    KoMouseEventArgs(KoInt32 x, KoInt32 y) : x(x), y(y) {}
    KoMouseEventArgs(const KoMouseEventArgs& other) : KoEventArgs(), x(other.x), y(other.y) {}
    KoMouseEventArgs& operator=(const KoMouseEventArgs&) = delete;
    KoInt64 GetType() const override;

    KoInt32 GetX() const { return x; }
    KoInt32 GetY() const { return y; }
    void Set(KoInt32 newX, KoInt32 newY) {
        x = newX;
        y = newY;
    }

    static bool IsLeftButtonDown();
    static bool IsRightButtonDown();

private:
    KoInt32 x = 0;
    KoInt32 y = 0;
};

class KoKeyboardEventArgs : public KoEventArgs {
public:
    static const KoInt64 Type;  // 0x08310034
    explicit KoKeyboardEventArgs(KoInt32 key = 0) : key(key) {}
    KoInt64 GetType() const override;
    KoInt32 GetKey() const { return key; }  // the virtual-key code

private:
    KoInt32 key;
};

// One change of a game controller. The six positions are raw axis positions in the order
// X, Y, Z, R, U, V; R, U, V carry the platform's V, U and R axes (see KoJoystick).
class KoJoystickEventArgs : public KoEventArgs {
public:
    static const KoInt64 Type;  // 0x08310035
    KoInt64 GetType() const override;

    KoInt32 joystickId = 0;
    KoUInt64 changedButtons = 0;  // the one bit that changed; 0 for an axis event
    KoUInt64 buttons = 0;         // every button bit
    KoInt32 X = 0, Y = 0, Z = 0, R = 0, U = 0, V = 0;
};

namespace korva::gui {
// The process-wide mouse button word, written by the windows' message handling.
constexpr KoUInt32 LeftButtonBit = 1, RightButtonBit = 2, MiddleButtonBit = 4;
KoUInt32 MouseButtons();
void SetMouseButton(KoUInt32 bit, bool down);
}  // namespace korva::gui
