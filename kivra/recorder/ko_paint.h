#pragma once
// A small line painter: draws lines on a layer in one colour, reusing its own shape.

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

private:
    KoLine* line;
    KoRectangle* rectangle;
    KoShape* shape;
    KoGraphics* target;
    KoUInt32 color;
    KoString* text;
};
