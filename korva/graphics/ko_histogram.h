#pragma once
// A bar chart of a byte array on a layer, with a grid, an axis scale and a cross-hair.
// The origin is where the axes cross; bar i (of byte i) stands one pixel right of the axis
// plus i and grows upwards from it.
//
// Kept as the recorded charts draw them: the last two bytes of an array are not drawn,
// and GetValue reports byte x - ox, the bar one pixel to the left of the one under x.
//
// A grid or scale step below 1 draws nothing; a cross-hair with a scale of 0 (or one that
// is not a number) draws its lines without the coordinates.

#include "korva/core/ko_object.h"

class KoColorPalette;
class KoData;
class KoGraphics;
class KoPoint;

class KORVA_API KoHistogram : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ffff8

    // The target layer is borrowed; the origin is copied.
    KoHistogram(KoGraphics* target, KoPoint* origin);
    KoHistogram(KoGraphics* target, KoInt32 x, KoInt32 y);
    ~KoHistogram() override;
    KoHistogram(const KoHistogram&) = delete;
    KoHistogram& operator=(const KoHistogram&) = delete;

    KoInt64 GetType() const override;
    KoPoint* GetOrigin() const { return origin; }

    // Bars of the bytes in 0xFF00DC00, with grid and scale first when table is set; a
    // copy of the bytes is kept for GetValue. The palette form paints each bar pixel by
    // pixel in the palette's colour at its height, keeping no copy.
    void DrawData(KoData* data, bool table);
    void DrawData(KoData* data);
    void DrawData(KoData* data, KoColorPalette* palette);
    // Opaque black, the grid every 16 pixels and the scale.
    void DrawTable();

    void Grid();
    void Grid(KoInt32 step);
    void Grid(KoInt32 step, KoUInt32 color);

    // Axes through p with 3-pixel ticks every step pixels; labels count the ticks from p
    // and are drawn in the layer's current colour.
    void Scale();
    void Scale(KoPoint* p);
    void Scale(KoInt32 step);
    void Scale(KoPoint* p, KoInt32 step, bool xLabels, bool yLabels);
    void Scale(KoPoint* p, KoInt32 step, bool xLabels, bool yLabels, KoInt32 color);

    // A cross-hair through (x, y) with the coordinates from the origin divided by scale.
    void GetPoint(KoInt32 x, KoInt32 y);
    void GetPoint(KoGraphics* g, KoInt32 x, KoInt32 y, float scale);
    // The cross-hair and, over the kept bytes, the value of byte x - ox.
    void GetValue(KoInt32 x, KoInt32 y);
    void GetValue(KoPoint* p);

private:
    KoPoint* origin;
    KoGraphics* target;
    KoData* data = nullptr;
};
