#pragma once
// A named drawing layer: a pixel block that remembers where it has been drawn on. Each
// drawing, filling, pasting and pixel-setting operation records the touched rectangle as
// an update area before it paints, so that the compositor recomposes only those places.
// Marks are shapes the layer owns and draws on itself again whenever it has pending areas,
// which keeps markers and labels on top.
//
// Fill (x, y, w, h, argb), Bright, Smooth, Mosaic and RotateThis are the pixel block's
// own and record nothing: a caller using them records the area with UpdateAreaInclude.

#include "korva/graphics/ko_pixel_block.h"

class KoCircle;
class KoCrossMark;
class KoKeyValueCollection;
class KoLine;
class KoPoint;
class KoRectangleCollection;
class KoRectangles;
class KoStringCollection;

class KORVA_API KoGraphics : public KoPixelBlock {
public:
    static const KoInt64 Type;  // 0x81ffff5

    KoGraphics(KoInt32 width, KoInt32 height);  // an empty key
    KoGraphics(KoInt32 width, KoInt32 height, KoString* key);
    // Frees the marks' shapes; the layer must not be listed by a compositor any more.
    ~KoGraphics() override;
    KoGraphics(const KoGraphics&) = delete;
    KoGraphics& operator=(const KoGraphics&) = delete;

    KoInt64 GetType() const override;
    KoString* GetKey() const { return key; }  // owned
    bool SetKey(KoString* text);
    bool SetKey(const KoWChar* text);
    bool GetVisable() const { return visible; }
    void SetVisable(bool on) { visible = on; }
    // A new size (width, height) that the caller deletes.
    KoSize* GetSize() const;
    KoInt64 GetPointerInt64() const;
    KoInt64 GetPointerIntPtr() const;
    KoInt32 GetPointerKoInt32() const;  // the pixel at (0, 0)
    // Scales the pixels to the new size and records the whole layer as drawn and pending,
    // with what was drawn before also pending; the same size changes nothing. Always true.
    bool NewSize(KoInt32 width, KoInt32 height);

    // Records one rectangle, cut to the layer, in the pending and the drawn areas. A zero
    // width or height records nothing; a negative one throws ArgumentOutOfRange.
    void UpdateAreaInclude(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h);
    KoUInt32 GetClearColor() const { return clearColor; }
    void SetClearColor(KoUInt32 argb) { clearColor = argb; }
    // Rectangles drawn since the last Clear, and those changed since the compositor last
    // took them (owned).
    KoRectangleCollection* GetDrawnAreas() const { return drawn; }
    KoRectangleCollection* GetPendingAreas() const { return pending; }
    // Free for the owner's own use; the layer never reads it.
    bool changed = true;

    // Pixels and fills, each recording its area first.
    using KoPixelBlock::Fill;
    void SetPixel(KoInt32 x, KoInt32 y) override;
    void SetPixel(KoInt32 x, KoInt32 y, KoUInt32 argb) override;
    void SetPixel(KoPoint* p);
    KoUInt32 GetPixel(KoInt32 x, KoInt32 y) override;
    void Fill(KoUInt32 argb) override;
    void Fill(KoUInt8 r, KoUInt8 g, KoUInt8 b);
    void Fill(KoRectangle* r, KoUInt32 argb);
    void Fill(KoRectangleCollection* list, KoUInt32 argb);
    bool Paste(KoInt32 x, KoInt32 y, KoPixelBlock* block, bool opaque) override;
    bool Paste(KoRectangle* r, KoSize* s, void* pixels, bool opaque) override;
    // Repaints every drawn area with the clear colour (recording them as pending) and
    // forgets them: erases exactly what was drawn since the last Clear. A clear colour that
    // is not transparent (alpha above 0) is content: the areas stay drawn.
    void Clear() override;

    // Drawing in the current colour, through the virtual Draw (KoShape*).
    void Draw(KoShape* shape) override;
    void Draw(KoInt32 x, KoInt32 y, KoShape* shape);  // a moved copy; the shape stays
    void Draw(KoLine* line);
    void Draw(KoRectangle* r);
    void Draw(KoCircle* c);
    void Draw(KoCrossMark* mark);
    void Draw(KoInt32 x, KoInt32 y, KoString* text);
    void Draw(KoInt32 x, KoInt32 y, const char* text);  // UTF-8
    void Draw(KoInt32 x, KoInt32 y, KoInt64 n);         // decimal
    void Draw(KoPoint* p, KoString* text);
    void Draw(KoRectangles* grid);  // every cell, row by row
    void DrawLine(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2);
    void DrawCross(KoInt32 x, KoInt32 y);  // size 5
    void DrawCross(KoInt32 x, KoInt32 y, KoUInt32 argb);
    void DrawCross(KoInt32 x, KoInt32 y, float angle);
    void DrawCrossRed(KoInt32 x, KoInt32 y);
    void DrawCrossGreen(KoInt32 x, KoInt32 y);
    void DrawCrossBlue(KoInt32 x, KoInt32 y);
    // Red, green, blue in turn; the new current colour.
    KoUInt32 SetColorRound();

    // Marks: shapes under unique keys (ignoring case), drawn in list order. Add and Set
    // throw KeyIsBad for an empty key, KeyIsExists for a present one (Add), ObjectIsLocked
    // for a shape held elsewhere.
    void MarkAdd(KoString* key, KoShape* shape);
    void MarkAdd(const KoWChar* key, KoShape* shape);
    // Replaces and moves the mark to the end; the old shape is handed back (the caller
    // deletes it), or null when the key was new.
    KoShape* MarkSet(KoString* key, KoShape* shape);
    KoShape* MarkSet(const KoWChar* key, KoShape* shape);
    KoShape* MarkGet(KoString* key);
    KoShape* MarkGet(const KoWChar* key);
    // The first mark whose area holds the point.
    KoShape* MarkGet(KoInt32 x, KoInt32 y);
    KoShape* MarkGet(KoPoint* p);
    KoString* MarkToKey(KoShape* shape);
    KoInt64 GetIndex(KoString* key);  // -1 when absent; null throws NullPointer
    KoInt64 GetIndex(const KoWChar* key);
    KoInt64 MarkCount();
    KoStringCollection* MarkGetKeys();  // owned by the layer
    void MarkRemove(KoString* key);     // frees the shape
    void MarkRemove(const KoWChar* key);
    void MarkMoveUp(KoString* key);  // towards the end: drawn later
    void MarkMoveUp(const KoWChar* key);
    void MarkMoveDown(KoString* key);
    void MarkMoveDown(const KoWChar* key);
    void MarkMoveLast(KoString* key);
    void MarkMoveLast(const KoWChar* key);
    void MarkMoveFirst(KoString* key);
    void MarkMoveFirst(const KoWChar* key);
    // Redraws the visible marks when the layer has pending areas.
    void Update();

private:
    void Init();
    // The part of a rectangle inside the layer; false when none is.
    bool CutToLayer(KoInt32* x, KoInt32* y, KoInt32* w, KoInt32* h) const;
    void DrawTemporary(KoShape* shape);
    void MarkMove(KoString* key, KoInt64 steps);

    KoRectangleCollection* drawn;
    KoRectangleCollection* pending;
    KoUInt32 clearColor = 0x00000000;
    KoString* key;
    KoKeyValueCollection* marks;
    bool visible = true;
    KoUInt32 colorCounter = 0;
};
