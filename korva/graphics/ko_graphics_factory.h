#pragma once
// The pooled factory of the graphics stack: nine pools (shapes, pixel blocks, rectangles,
// rectangle lists, sizes, arcs, lines, points, rays) made at library start and freed at
// its stop, so that per-frame drawing reuses its temporary objects. Each pool locks
// itself; the factory adds no lock.
//
// Objects other than shapes come back in the state their last user left them in:
// callers set every field they rely on. Every Recycle nulls the caller's pointer; a null
// pointer asserts false, and a locked object throws ObjectIsLocked and stays with the
// caller.

// What the factory hands out is complete here.
#include "korva/core/ko_types.h"
#include "korva/graphics/ko_circle.h"
#include "korva/graphics/ko_line.h"
#include "korva/graphics/ko_pixel_block.h"
#include "korva/graphics/ko_point.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_rectangle_collection.h"
#include "korva/graphics/ko_shape.h"

class KoJsonObject;

class KORVA_API KoGraphicsFactory {
public:
    KoGraphicsFactory() = delete;

    static KoShape* CreateShape();  // empty
    // A pooled copy: every point and colour of s added with KoShape::Add.
    static KoShape* CreateShape(KoShape* s);
    static KoPixelBlock* CreatePixelBlock();
    static KoRectangle* CreateRectangle();
    static KoRectangleCollection* CreateRectangleCollection();
    static KoSize* CreateSize();
    static KoArc* CreateArc();
    static KoLine* CreateLine();
    static KoPoint* CreatePoint();
    static KoRay* CreateRay();

    // A shape comes back empty, visible and unpadded, as a new one.
    static void Recycle(KoShape** o);
    static void Recycle(KoPixelBlock** o);
    static void Recycle(KoRectangle** o);
    static void Recycle(KoRectangleCollection** o);
    static void Recycle(KoSize** o);
    static void Recycle(KoArc** o);
    static void Recycle(KoLine** o);
    static void Recycle(KoPoint** o);
    static void Recycle(KoRay** o);
    // Gives a status object back to the JSON factory.
    static void Recycle(KoJsonObject** o);

    // Trims the shape and pixel-block pools only.
    static void Collect(bool smart);
    // {"Shape": idle shapes, "PixelBlock": idle pixel blocks}; give it back with Recycle.
    static KoJsonObject* GetStatus();
    // The idle shapes' and pixel blocks' memory.
    static KoInt64 GetMemorySize();
};
