/*
 * Paints a joystick axis as a vertical bar with its texts. OnPaint turns the stored value into a
 * fill height, places the marker and number at the top of the fill, and then leaves out a range
 * limit that the number would overlap.
 */
#include "console/gui/ko_axle.h"

#include <string>

#include "console/gui/ko_gui_hold_internal.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_rectangle.h"

const KoInt64 KoAxle::Type = 0x08310035;

namespace {

// A text laid out at (0, 0), measured, then moved where it belongs and drawn.
class Text {
public:
    Text(KoString* text, KoUInt32 color) : shape(KoGraphicsFactory::CreateShape()) {
        shape->Add(0, 0, text, color);
    }
    Text(KoUInt32 number, KoUInt32 color) : shape(KoGraphicsFactory::CreateShape()) {
        KoString digits(std::to_string(number).c_str());
        shape->Add(0, 0, &digits, color);
    }
    KoInt32 Width() const { return shape->GetWidth(); }
    KoInt32 Height() const { return shape->GetHeight(); }
    void DrawAt(KoGraphics* target, KoInt32 x, KoInt32 y) { target->Draw(x, y, shape.get()); }

private:
    korva::Hold<KoShape> shape;
};

}  // namespace

KoAxle::KoAxle(KoInt32 x, KoUInt32 minimum, KoUInt32 maximum, KoString* text, KoUInt32 color)
    : x(x),
      maximum(maximum),
      minimum(minimum),
      color(color),
      label(KoStringFactory::CreateString(text)) {}

KoAxle::~KoAxle() { KoStringFactory::Recycle(&label); }

KoInt64 KoAxle::GetType() const { return Type; }

KoInt32 KoAxle::FillHeight(KoUInt32 v, KoUInt32 min, KoUInt32 max) {
    if (max == min) return 0;
    float share = static_cast<float>(v - min) / static_cast<float>(max - min);
    float h = share * static_cast<float>(Height);
    // In the range the share lies in 0..1, so h does too (0..Height).
    return static_cast<KoInt32>(h);
}

void KoAxle::OnPaint(KoGraphics* target) {
    if (!target) return;
    // Read once, because SetValue may change the atomic during painting and the fill, its position
    // and the number must agree.
    const KoUInt32 v = value;
    korva::Hold<KoShape> gauge(KoGraphicsFactory::CreateShape());
    KoRectangle outline(x, Y, Width, Height);
    gauge->Add(&outline, color, false);
    target->Draw(gauge.get());

    bool valueDrawn = minimum <= v && v <= maximum;
    KoInt32 valueTop = 0, valueBottom = 0;
    if (valueDrawn) {
        KoInt32 h = FillHeight(v, minimum, maximum);
        // y grows downward, so the bar starts at 110 - h and ends at the outline's bottom: h = 20
        // gives top 90, with the texts at 84.
        KoInt32 top = Y + Height - h;
        korva::Hold<KoShape> fill(KoGraphicsFactory::CreateShape());
        KoRectangle bar(x, top, Width, h);
        fill->Add(&bar, color, true);
        target->Draw(fill.get());
        KoString less("<");
        Text(&less, color).DrawAt(target, x + 10, top - 6);
        Text number(v, color);
        // Subtracting the measured width aligns the number's right edge 2 pixels left of the
        // outline, whatever its digit count.
        number.DrawAt(target, x - number.Width() - 2, top - 6);
        valueTop = top - 6;
        valueBottom = valueTop + number.Height();
    }

    Text name(label, color);
    name.DrawAt(target, x + Width / 2 - name.Width() / 2, Y + Height);

    Text low(minimum, color);
    KoInt32 lowTop = Y + Height - low.Height();
    // With texts 12 pixels high the minimum starts at 98 and the number ends at 116 - h, so the
    // minimum is left out when h is below 18.
    if (!(valueDrawn && valueBottom > lowTop)) low.DrawAt(target, x - 2 - low.Width(), lowTop);

    Text high(maximum, color);
    // The same test at the top: the maximum ends at 42 and the number starts at 104 - h, so it is
    // left out when h is above 62.
    if (!(valueDrawn && valueTop < Y + high.Height())) high.DrawAt(target, x - 2 - high.Width(), Y);
}
