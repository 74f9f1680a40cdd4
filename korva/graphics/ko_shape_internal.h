#pragma once
// Layer-level drawing (library-internal): primitives added to a shape only where a
// width x height target can show them. What lands on the target, and the shape's area,
// are those of the whole primitive; the cost follows the target's size, not the
// primitive's coordinates.

#include "korva/core/ko_types.h"

class KoCircle;
class KoCrossMark;
class KoLine;
class KoRectangle;
class KoShape;

class KoShapeClipper {
public:
    static void Add(KoShape* shape, KoLine* line, KoInt32 width, KoInt32 height);
    static void Add(KoShape* shape, KoRectangle* r, KoInt32 width, KoInt32 height);
    static void Add(KoShape* shape, KoCircle* c, KoInt32 width, KoInt32 height);
    static void Add(KoShape* shape, KoCrossMark* mark, KoInt32 width, KoInt32 height);
    static void Add(KoShape* shape, KoCrossMark* mark, KoUInt32 color, KoInt32 width,
                    KoInt32 height);
};
