#pragma once
// An integer rectangle: a packed location and a packed size. The overlap test works on
// centres in single precision, so rectangles that only touch overlap; the dirty-area
// lists and the compositor rely on that.

#include "korva/graphics/ko_point.h"

class KORVA_API KoRectangle : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fffe0

    KoRectangle() = default;
    explicit KoRectangle(KoRectangle* other);  // location and size; not the filled flag
    KoRectangle(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height);

    KoInt64 GetType() const override;
    KoInt32 GetX() const { return korva::Low(location); }
    KoInt32 GetY() const { return korva::High(location); }
    KoInt32 GetWidth() const { return korva::Low(size); }
    KoInt32 GetHeight() const { return korva::High(size); }
    KoUInt64 GetLocationUInt64() const { return location; }
    KoUInt64 GetSizeUInt64() const { return size; }
    void Set(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height);
    void SetLocation(KoInt32 x, KoInt32 y) { location = korva::Pack(x, y); }
    void SetLocation(KoUInt64 packed) { location = packed; }
    void SetSize(KoInt32 width, KoInt32 height) { size = korva::Pack(width, height); }
    void SetSize(KoUInt64 packed) { size = packed; }
    // Location and size; the filled flag is not compared.
    bool Equals(KoRectangle* other) const;

    // Point tests: x <= px <= x + w - 1 and the same for y (32-bit wrap-around).
    static bool Intersects(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h, KoInt32 px, KoInt32 py);
    bool Intersects(KoInt32 px, KoInt32 py) const;
    bool Intersects(KoPoint* p) const;
    // Overlap tests, touching edges included.
    static bool Intersects(KoInt32 x1, KoInt32 y1, KoInt32 w1, KoInt32 h1, KoInt32 x2, KoInt32 y2,
                           KoInt32 w2, KoInt32 h2);
    bool Intersects(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h) const;
    bool Intersects(KoRectangle* other) const;

    // Grow to take in a point, or both corners of a rectangle (top-left first). An empty
    // rectangle is not special: (5, 5) into (0, 0, 0, 0) gives (0, 0, 6, 6).
    static void Include(KoInt32* x, KoInt32* y, KoInt32* w, KoInt32* h, KoInt32 px, KoInt32 py);
    static void Include(KoInt32* x, KoInt32* y, KoInt32* w, KoInt32* h, KoInt32 x2, KoInt32 y2,
                        KoInt32 w2, KoInt32 h2);
    void Include(KoInt32 px, KoInt32 py);
    void Include(KoPoint* p);
    void Include(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h);
    void Include(KoRectangle* other);

    // Set by the caller before handing the rectangle to a shape: filled instead of outline.
    bool filled = false;

private:
    KoUInt64 location = 0;
    KoUInt64 size = 0;
};
