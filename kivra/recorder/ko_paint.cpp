#include "kivra/recorder/ko_paint.h"

#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_line.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_shape.h"

namespace {

// Each draw is one figure alone, in the pen's colour. The layer draws it, so that only the
// points it can show are made; it lends its current colour to the pen for that draw.
template <class Figure>
void DrawAlone(KoGraphics* target, Figure* figure, KoUInt32 color) {
    const KoUInt32 own = target->GetColor();
    target->SetColor(color);
    try {
        target->Draw(figure);
    } catch (...) {
        target->SetColor(own);
        throw;
    }
    target->SetColor(own);
}

}  // namespace

KoPaint::KoPaint(KoGraphics* t, KoUInt32 c)
    : line(new KoLine(0, 0, 0, 0)),
      rectangle(new KoRectangle()),
      shape(new KoShape()),
      target(t),
      color(c),
      text(KoStringFactory::CreateString()) {}

KoPaint::~KoPaint() {
    delete rectangle;
    delete line;
    delete shape;
    KoStringFactory::Recycle(&text);
}

void KoPaint::DrawLine(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2) {
    if (!target) return;
    line->Set(x1, y1, x2, y2);
    DrawAlone(target, line, color);
}

#ifdef KIVRA_CONSOLE_EDITION
void KoPaint::SetGraphics(KoGraphics* t) { target = t; }

void KoPaint::SetColor(KoUInt32 argb) { color = argb; }

void KoPaint::DrawRectangle(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height) {
    if (!target) return;
    rectangle->Set(x, y, width, height);
    DrawAlone(target, rectangle, color);
}
#endif
