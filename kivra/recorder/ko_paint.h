#pragma once
// A small pen: draws lines (and, in the console program, rectangles) on a layer in one
// colour, reusing its own shape. The points carry the colour: the layer's own stays as it was.

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoGraphics;
class KoLine;
class KoRectangle;
class KoShape;
class KoString;

class KIVRA_API KoPaint : public KoObject {
public:
    // The layer is borrowed; null draws nothing.
    KoPaint(KoGraphics* target, KoUInt32 color);
    ~KoPaint() override;
    KoPaint(const KoPaint&) = delete;
    KoPaint& operator=(const KoPaint&) = delete;

    void DrawLine(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2);

#ifdef KIVRA_CONSOLE_EDITION
    // Only the console program's edition has these: its buttons keep one pen and point it
    // at the layer and colour of each paint. The library does not export them.
    void SetGraphics(KoGraphics* target);  // borrowed; null draws nothing
    void SetColor(KoUInt32 argb);
    // The outline of the rectangle at (x, y) of that size.
    void DrawRectangle(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height);
#endif

private:
    KoLine* line;
    KoRectangle* rectangle;
    KoShape* shape;
    KoGraphics* target;
    KoUInt32 color;
    KoString* text;
};
