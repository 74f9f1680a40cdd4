/*
 * Paints a labelled rectangle whose fill follows the mouse. The press and release handlers only
 * switch an atomic pointer between two names the button owns. OnPaint looks the current name up in
 * the colour table and builds a fresh shape from the label and the bounds, so a switch shows at
 * the next paint.
 */
#include "console/gui/ko_button.h"

#include "console/gui/ko_gui_hold_internal.h"
#include "korva/core/ko_key_value_collection.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_color.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_rectangle.h"

const KoInt64 KoButton::Type = 0x08310038;

KoButton::KoButton(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height)
    : KoControl(x, y, width, height),
      stateColors(new KoKeyValueCollection()),
      defaultName(new KoString("DEFAULT")),
      pressedName(new KoString("MOUSE_DOWN")),
      defaultColor(new KoColor(0xFFDFDFDFu)),
      pressedColor(new KoColor(0xFFAFAFAFu)),
      current(defaultName) {
    stateColors->Add(defaultName, defaultColor);
    stateColors->Add(pressedName, pressedColor);
    SetText("button");
}

KoButton::~KoButton() {
    // The table goes first, while the names and colours entered in it still exist.
    delete stateColors;  // unlocks the colours
    delete defaultColor;
    delete pressedColor;
    delete defaultName;
    delete pressedName;
}

KoInt64 KoButton::GetType() const { return Type; }

void KoButton::OnMouseDown(KoMouseEventArgs*) { current = pressedName; }
void KoButton::OnMouseUp(KoMouseEventArgs*) { current = defaultName; }

void KoButton::OnPaint(KoGraphics* target) {
    if (!IsVisible() || !target) return;
    korva::Hold<KoShape> shape(KoGraphicsFactory::CreateShape());
    KoString label;
    // A copy taken under the text lock, since another thread may call SetText during the paint.
    CopyText(&label);
    shape->Add(&label, 0xFF000000u);
    // Centred before the rectangle joins the shape, so that only the text is moved.
    shape->MoveToCenterOf(GetBounds());
    KoUInt32 color = 0xFF000000u;
    KoObject* state = stateColors->GetElement(current.load());
    if (state && state->GetType() == KoColor::Type) {
        GetBounds()->filled = true;
        color = static_cast<KoColor*>(state)->GetValue();
    }
    // A shape paints its points last first: the rectangle added after the text lies
    // under it.
    shape->Add(GetBounds(), color);
    target->Draw(shape.get());
}
