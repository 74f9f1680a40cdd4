#pragma once
// A ruler over an address range, drawn on two layers of a compositor: "DwLayer" holds the
// frame, the end addresses and the marked ranges; "Marks", painted over it, holds the
// begin, end and mouse markers, the selected range and the labels. The ruler sits at
// (W / 8, H / 5 x 2) with the size (W / 8 x 6, H / 5) of a W x H compositor.
//
// The layers stay in the compositor when the ruler is deleted: whoever owns the
// compositor takes them out (keys "DwLayer" and "Marks") and frees them.
//
// Addresses end below 0xFF000000: the length is cut so that begin + length stays there. A
// ruler of length 0 (or of width 0) places everything at its left end and draws no
// ranges.

#include "korva/core/ko_object.h"

class KoGraphics;
class KoGraphicsCollection;
class KoPoint;
class KoShape;
class KoSize;
class KoString;

class KORVA_API KoLinearGraph : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ffff9

    KoLinearGraph(KoGraphicsCollection* compositor, KoUInt32 begin, KoUInt32 length);
    ~KoLinearGraph() override;
    KoLinearGraph(const KoLinearGraph&) = delete;
    KoLinearGraph& operator=(const KoLinearGraph&) = delete;

    KoInt64 GetType() const override;
    KoPoint* GetOrigin() const { return origin; }
    KoSize* GetSize() const { return size; }

    // The selected range; the markers are placed against the range last drawn by Reset.
    KoUInt32 GetBegin() const { return begin; }
    void SetBegin(KoUInt32 b);
    KoUInt32 GetLength() const { return length; }
    void SetLength(KoUInt32 n);

    KoUInt32 PixelToLength(KoUInt32 px) const;
    KoUInt32 LengthToPixel(KoUInt32 n) const;

    // Moves the mouse marker to x (kept on the ruler) and labels the address under it.
    void SetMousePoint(KoInt32 x);
    // Coloured ranges on the ruler, labelled with the name and their end address.
    void Mark(KoUInt32 start, KoUInt32 count, KoUInt32 color, KoString* name);
    void Mark(KoUInt32 start, KoUInt32 count, KoUInt32 color);
    void Mark(KoUInt32 address, KoUInt32 color, KoString* name);

    // Redraws the ruler for the current range, which becomes the shown one.
    void Reset();
    // Asks the compositor to refresh the ruler and the markers.
    void Update();

private:
    KoShape* Marker(const KoWChar* key);
    void Select(bool withEnd);
    // Pixel offset of an address in the shown range: trunc (sw x offset / shown length).
    KoInt32 ShownPixel(KoUInt64 offset) const;
    // Left edge of an address on the current range, relative to the ruler's x.
    KoInt32 RangePixel(KoUInt32 address) const;
    void Label(KoString* name, KoInt64 number, KoInt32 x, KoInt32 y, KoUInt32 color);

    KoGraphicsCollection* compositor;
    KoPoint* origin;
    KoSize* size;
    KoGraphics* marks = nullptr;
    KoGraphics* ruler = nullptr;
    KoUInt32 begin = 0;
    KoUInt32 length = 0;
    KoUInt32 shownBegin = 0;
    KoUInt32 shownLength = 0;
    KoUInt32 selectionColor = 0x8F8F8F00;
};
