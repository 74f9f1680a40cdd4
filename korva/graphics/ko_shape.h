#pragma once
// A shape: the integer points of primitives and dot-matrix texts, each with an optional
// ARGB colour, kept with a bounding area and a reference location. A pixel block or a
// layer paints the points.
//
// Colours: the list may be shorter than the points (those have no colour). A coloured
// Add after uncoloured points pads the list with the no-colour mark 0x00FFFFFF and sets
// the padded flag; while it is set, the mark is painted in the target's colour, and with
// it clear an explicit 0x00FFFFFF is painted as it is (transparent white).

#include "korva/core/ko_object.h"

class KoCircle;
class KoCollection;
class KoCrossMark;
class KoLattice;
class KoLine;
class KoPoint;
class KoPointCollection;
class KoRectangle;
class KoSize;
class KoString;

class KORVA_API KoShape : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ffff1
    static constexpr KoUInt32 NoColor = 0x00FFFFFF;

    KoShape();
    explicit KoShape(KoString* text);  // the text at (0, 0)
    // With false the point list keeps each point once (until a text is added).
    explicit KoShape(bool duplicates);
    explicit KoShape(KoPointCollection* points);  // the points, without an area
    // A copy; its area takes in one pixel beyond other's bottom-right corner.
    explicit KoShape(KoShape* other);
    ~KoShape() override;
    KoShape(const KoShape&) = delete;
    KoShape& operator=(const KoShape&) = delete;

    KoInt64 GetType() const override;

    // Empties points and colours, gives the area back and puts the location at (0, 0);
    // the padded flag stays.
    void Clear();
    // Clear, then a copy of the points, without an area.
    void Set(KoPointCollection* points);

    // Adding. The coloured forms follow the colour rule; the others add points without a
    // colour. Lines are clamped to non-negative coordinates.
    void Add(KoPoint* p);
    void Add(KoPoint* p, KoUInt32 color);
    void Add(KoUInt64 packed);
    void Add(KoLine* line);
    void Add(KoLine* line, KoUInt32 color);
    // The line through both points, drawn across the whole size (points may fall outside).
    void Add(KoLine* line, KoSize* size);
    void Add(KoCrossMark* mark);
    void Add(KoCrossMark* mark, KoUInt32 color);
    void Add(KoRectangle* r);  // filled or outline as its filled flag says
    void Add(KoRectangle* r, KoUInt32 color);
    void Add(KoRectangle* r, KoUInt32 color, bool filled);
    void Add(KoCircle* c);  // disc or outline as its filled flag says
    void Add(KoCircle* c, KoUInt32 color);
    void Add(KoLattice* glyph);
    void Add(KoLattice* glyph, KoUInt32 color);
    // A text in the dot-matrix font, its first line's top-left at (x, y); CR LF ends a
    // line. Turns the duplicate rule off for the rest of the shape's life.
    void Add(KoInt32 x, KoInt32 y, KoString* text);
    void Add(KoInt32 x, KoInt32 y, KoString* text, KoUInt32 color);
    void Add(KoString* text);
    void Add(KoString* text, KoUInt32 color);
    void Add(KoShape* other);  // all points and colours of other

    // Every point gets the colour; the padded flag is not changed.
    void Fill(KoUInt32 color);
    // Removes one point (colours and area stay); outside the list MemoryInaccessible.
    void RemovePoint(KoInt64 index);

    void SetLocation(KoInt32 x, KoInt32 y);  // moves nothing
    void SetLocation(KoPoint* p);
    // Moves every point and the area so that the location becomes (x, y).
    void MoveTo(KoInt32 x, KoInt32 y);
    void MoveTo(KoPoint* p);  // null does nothing
    void Center(KoRectangle* r);
    void MoveToCenterOf(KoRectangle* r);

    KoRectangle* GetArea() const { return area; }  // owned; null while empty
    KoInt32 GetWidth() const;
    KoInt32 GetHeight() const;
    KoPoint* GetLocation() const { return location; }
    KoPointCollection* GetPoints() const { return points; }  // owned
    KoCollection* GetColors() const { return colors; }       // owned
    bool IsPadded() const { return padded; }
    bool IsVisible() const { return visible; }
    void SetVisible(bool on) { visible = on; }

    // A caller that took the area gives it back: the pointer is nulled, the shape keeps it.
    void Recycle(KoRectangle** r);
    // Back to the graphics pool.
    static void Recycle(KoShape** s);
    // New pooled shapes with the intersection or union of the point lists, no colours and
    // no area.
    static KoShape* Intersection(KoShape* a, KoShape* b);
    static KoShape* Union(KoShape* a, KoShape* b);
    // Index of the nearest point (ties: the lowest); an empty shape throws
    // MemoryInaccessible.
    KoInt32 MinDistancePoint(KoPoint* p);

private:
    friend class KoGraphicsFactory;
    friend class KoPixelBlock;
    friend class KoShapeClipper;

    // The target a primitive is made for: points that cannot land on it are left out, while
    // the area stays that of the whole primitive. Off: every point.
    struct Target {
        bool on;
        KoInt64 width;
        KoInt64 height;
    };
    static constexpr Target Anywhere{false, 0, 0};

    void Init();
    void ResetForPool();
    void GiveAreaBack();
    void IncludePoint(KoInt32 x, KoInt32 y);
    void IncludeRect(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h);
    // The colour rule after a primitive took the list from `before` points to its count.
    void ColorAfter(KoInt64 before, KoUInt32 color);
    void AddLine(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2, Target target = Anywhere);
    void AddLineAcross(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2, KoInt32 w, KoInt32 h);
    void AddRectangle(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h, bool fill,
                      Target target = Anywhere);
    void AddCircle(KoInt32 cx, KoInt32 cy, KoInt32 r, bool fill, Target target = Anywhere);
    void AddText(KoInt32 x, KoInt32 y, const KoWChar* text, KoInt64 length);
    // Pads the colour list to the point count for drawing; sets padded when it grew.
    void PadColorsForDrawing();

    KoRectangle* area = nullptr;
    KoPointCollection* points;
    KoCollection* colors;
    bool padded = false;
    bool visible = true;
    KoPoint* location;
};
