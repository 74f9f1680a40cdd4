#pragma once
// A vertical gauge for one joystick axis: an 11 x 80 outline at (x, 30) filled from the
// bottom in proportion to the value, with the value, the range and a label beside it, all
// in the gauge's colour. It paints at its own place, ignores the control's bounds and
// visibility, and is painted by its owner rather than through a container.

#include <atomic>

#include "console/gui/ko_control.h"

class KoAxle : public KoControl {
public:
    static const KoInt64 Type;  // 0x08310035, as every plain control
    static constexpr KoInt32 Y = 30, Width = 11, Height = 80;

    KoAxle(KoInt32 x, KoUInt32 minimum, KoUInt32 maximum, KoString* label, KoUInt32 color);
    ~KoAxle() override;
    KoInt64 GetType() const override;

    void SetValue(KoUInt32 v) { value = v; }
    KoUInt32 GetValue() const { return value; }
    // A value outside the range draws no fill, marker or value. An empty range (minimum
    // equal to maximum) draws no fill either, only the marker and the value at the bottom.
    void OnPaint(KoGraphics* target) override;
    // The fill height for a value in the range.
    static KoInt32 FillHeight(KoUInt32 value, KoUInt32 minimum, KoUInt32 maximum);

private:
    const KoInt32 x;
    std::atomic<KoUInt32> value{0};
    const KoUInt32 maximum, minimum;
    const KoUInt32 color;
    KoString* label;
};
