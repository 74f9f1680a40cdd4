#include "kivra/recorder/ko_paint.h"

#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_line.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_shape.h"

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
    shape->Clear();
    shape->Add(line, color);
    target->Draw(shape);
}
