#pragma once
// The layer compositor: a background frame and an ordered list of layers of its size.
// Drawing on a layer records update areas; Update gathers them and recomposes only those
// rectangles of the background, from the back colour and the visible layers in list order
// (the first painted lowest), blending each layer by its alpha. It also counts frames per
// second on the monotonic clock.
//
// The compositor creates layers by key but does not own them: their creator takes them out
// (RemoveElement) and frees them (Recycle) before destroying the compositor. Listed layers
// are locked by the list. Layer lookups by key are exact (case-sensitive), while keys are
// unique ignoring case.

#include "korva/core/ko_object.h"

class KoGraphics;
class KoKeyValueCollection;
class KoRectangle;
class KoRectangleCollection;
class KoString;

class KORVA_API KoGraphicsCollection : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ffff6

    KoGraphicsCollection(KoInt32 width, KoInt32 height);
    // Deletes the background and releases the listed layers without freeing them.
    ~KoGraphicsCollection() override;
    KoGraphicsCollection(const KoGraphicsCollection&) = delete;
    KoGraphicsCollection& operator=(const KoGraphicsCollection&) = delete;

    KoInt64 GetType() const override;
    KoGraphics* GetBackground() const { return background; }  // the composed frame (owned)
    KoInt32 GetWidth() const { return width; }
    KoInt32 GetHeight() const { return height; }
    KoString* GetKey() const { return key; }
    bool SetKey(KoString* text);
    KoUInt32 GetBackColor() const { return backColor; }
    void SetBackColor(KoUInt32 argb) { backColor = argb; }  // at the next recomposition

    // Marks the whole frame to be recomposed (by filling it with the back colour).
    void FillBickColor();
    // Records areas to recompose, without cutting them to the frame.
    void Refersh();
    void Refersh(KoRectangle* r);
    void Refersh(KoRectangleCollection* list);
    // Resizes the background and every layer, each of which then shows its scaled pixels
    // and is pending whole.
    void NewSize(KoInt32 width, KoInt32 height);

    // A new layer of the compositor's size under a copy of the key, listed last (topmost)
    // and handed to the caller, who frees it. The text form also fills it with 0x00000000.
    // A refused key (empty: KeyIsBad; present: KeyIsExists) frees the new layer and throws.
    KoGraphics* Add(const char* key);
    KoGraphics* Add(KoString* key);
    // Resizes the layer (emptying its area lists) and lists it last under its own key.
    KoGraphics* Add(KoGraphics* layer);
    // Puts the layer in place of the one listed under exactly its key (that one is
    // unlisted, not freed), locking it as every listed layer; otherwise Add. An empty key
    // throws ArgumentOutOfRange.
    void SetElement(KoGraphics* layer);
    KoGraphics* GetElement(const char* key);
    KoGraphics* GetElement(const KoWChar* key);
    KoGraphics* GetElement(KoString* key);
    KoInt64 GetElementIndex(const char* key);
    KoInt64 GetElementIndex(const KoWChar* key);
    KoInt64 GetElementIndex(KoString* key);
    KoInt64 GetElementIndex(KoGraphics* layer);
    // Unlists the layer with exactly that key (not freed); false when there is none.
    bool RemoveElement(KoGraphics* layer);
    bool RemoveElement(const char* key);
    bool RemoveElement(const KoWChar* key);
    bool RemoveElement(KoString* key);
    // n places towards the end (painted later) or -n towards the start, stopping at the
    // ends. Keys here ignore case; a null key throws NullPointer.
    void MoveElement(const char* key, KoInt64 n);
    void MoveElement(const KoWChar* key, KoInt64 n);
    void MoveElement(KoString* key, KoInt64 n);
    void MoveElement(KoGraphics* layer, KoInt64 n);
    // To the first place (painted first, under all others) or the last (over all others).
    void MoveElementToTheTop(const char* key);
    void MoveElementToTheTop(KoString* key);
    void MoveElementToTheTop(const KoWChar* key);
    void MoveElementToTheTop(KoGraphics* layer);
    void MoveElementToTheBottom(const char* key);
    void MoveElementToTheBottom(KoString* key);
    void MoveElementToTheBottom(const KoWChar* key);
    void MoveElementToTheBottom(KoGraphics* layer);
    KoInt64 Count();
    // Frees a layer (unlist it first); null asserts false.
    static void Recycle(KoGraphics** layer);

    bool LayerEdit(KoString* key);  // ignoring case; none: null and false
    bool MarkEdit(KoString* key);

    void ShowFPS(bool on) { showFPS = on; }
    KoUInt64 GetFPS() const { return fps; }
    // Recomposes the pending areas (with recompose), measures and counts the frame.
    void Update(bool recompose);
    void Update();

private:
    KoInt64 ExactIndex(KoString* key);
    KoInt64 IndexOf(KoGraphics* layer);
    KoGraphics* AddNew(KoGraphics* layer);

    bool showFPS = false;
    KoGraphics* edited;
    KoKeyValueCollection* layers;
    KoString* key;
    KoUInt32 backColor = 0xFF000000;
    KoGraphics* background;
    KoInt32 width;
    KoInt32 height;
    KoUInt64 frames = 0;
    KoUInt64 lastSecond;
    KoUInt64 fps = 0;
};
