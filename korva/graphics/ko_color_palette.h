#pragma once
// A colour scale: a list of ARGB colours blended one into the next along a bar, and the
// colour at a distance along it. With n colours over a longer side of L pixels each
// segment is L / (n - 1) pixels long (integer division).
//
// A palette with fewer than two colours, or a side shorter than n - 1 pixels, has no
// segment: GetColor gives its last colour (0 when it has none) and Draw draws nothing.

#include "korva/core/ko_object.h"

class KoCollection;
class KoGraphics;
class KoPoint;
class KoSize;

class KORVA_API KoColorPalette : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ffff7

    // The colours (low 32 bits of each value, in scale order) are copied; null gives none.
    KoColorPalette(KoCollection* colors, KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height);
    KoColorPalette(KoCollection* colors, KoPoint* origin, KoSize* size);
    ~KoColorPalette() override;
    KoColorPalette(const KoColorPalette&) = delete;
    KoColorPalette& operator=(const KoColorPalette&) = delete;

    KoInt64 GetType() const override;

    // The opaque colour at that distance along the scale; a negative distance counts as 0,
    // one at or past the last segment gives the last colour as stored.
    KoUInt32 GetColor(KoInt32 value);
    // The whole scale as one-pixel lines across the bar, drawn through the layer's Draw.
    void Draw(KoGraphics* target);

private:
    void Init(KoCollection* colors, KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height);
    KoUInt32 Step() const;  // 0 when the palette has no segment
    KoUInt32 ColorAt(KoInt64 i);

    KoSize* size;
    KoPoint* origin;
    KoCollection* colors;
};
