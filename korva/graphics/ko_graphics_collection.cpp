/*
 * Composes a frame on a background layer from a list of other layers. Drawing on a layer only
 * leaves pending areas behind; Update gathers them from the background and the layers, fills each
 * with the back colour and pastes the visible layers in list order, so a later layer lies over an
 * earlier one. The collection owns the background but not the listed layers: removing one or
 * destroying the collection lets it go without freeing it. The edited pointer refers to the
 * background or a listed layer, and is changed whenever that layer is replaced or removed.
 */
#include "korva/graphics/ko_graphics_collection.h"

#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_key_value_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_factory.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_rectangle_collection.h"
#include "korva/graphics/ko_shape.h"
#include "korva/korva.h"

const KoInt64 KoGraphicsCollection::Type = 0x81ffff6;

namespace {
// Whole seconds, rounded down: a tick count of 12999 gives 12.
KoUInt64 Seconds() { return static_cast<KoUInt64>(KoEnvironment::GetTickCount()) / 1000; }
// The cast is unchecked, so the list must hold nothing but KoGraphics objects.
KoGraphics* LayerAt(KoKeyValueCollection* list, KoInt64 i) {
    return static_cast<KoGraphics*>(list->GetElement(i));
}
}  // namespace

KoGraphicsCollection::KoGraphicsCollection(KoInt32 w, KoInt32 h)
    : width(w), height(h), lastSecond(Seconds()) {
    // The background first: a refused size throws before anything else is made.
    background = new KoGraphics(w, h);
    layers = new KoKeyValueCollection();
    key = KoStringFactory::CreateString();
    // Editing starts on the background, until LayerEdit picks a listed layer.
    edited = background;
    key->SetDisposable(GetObjectID(), false);
}

KoGraphicsCollection::~KoGraphicsCollection() {
    delete background;
    // Emptying the list releases the layers but does not delete them; they remain the caller's to
    // free.
    layers->Clear();
    delete layers;
    key->SetDisposable(GetObjectID(), true);
    KoStringFactory::Recycle(&key);
}

KoInt64 KoGraphicsCollection::GetType() const { return Type; }

bool KoGraphicsCollection::SetKey(KoString* text) {
    key->Set(text);
    return true;
}

// The fill also records the whole background as pending, so the next Update recomposes the full
// frame.
void KoGraphicsCollection::FillBickColor() { background->Fill(backColor); }

// Paints nothing by itself: the area only waits in the background's pending list for the next
// Update.
void KoGraphicsCollection::Refersh() { background->GetPendingAreas()->Add(0, 0, width, height); }

void KoGraphicsCollection::Refersh(KoRectangle* r) {
    if (r) background->GetPendingAreas()->Add(r);
}

void KoGraphicsCollection::Refersh(KoRectangleCollection* list) {
    if (!list) return;
    KoRectangleCollection* pending = background->GetPendingAreas();
    for (KoInt64 i = 0; i < list->GetLength(); i++)
        pending->Add(list->GetElementLocation(i), list->GetElementSize(i));
}

void KoGraphicsCollection::NewSize(KoInt32 w, KoInt32 h) {
    if (w == width && h == height) return;
    // The background goes first, so a refused size throws while the layers and the stored width
    // and height are still the old ones.
    background->NewSize(w, h);
    for (KoInt64 i = 0; i < layers->Count(); i++) LayerAt(layers, i)->NewSize(w, h);
    width = w;
    height = h;
}

// The layer list ---------------------------------------------------------------------------

KoGraphics* KoGraphicsCollection::AddNew(KoGraphics* layer) {
    // Korva exceptions are thrown as pointers, hence the catch by pointer. The layer was made at
    // the frame's size, so a refusal comes from listing it, and it is not in the list when it is
    // deleted.
    try {
        return Add(layer);
    } catch (KoException*) {
        delete layer;  // the caller never saw it
        throw;
    }
}

KoGraphics* KoGraphicsCollection::Add(const char* k) {
    KoString text(k);
    auto* layer = new KoGraphics(width, height, &text);
    // This records the whole layer as drawn, but Add empties both area lists afterwards, so the
    // layer still counts as blank.
    layer->Fill(0x00000000u);
    return AddNew(layer);
}

KoGraphics* KoGraphicsCollection::Add(KoString* k) {
    auto* layer = new KoGraphics(width, height, k);
    return AddNew(layer);
}

KoGraphics* KoGraphicsCollection::Add(KoGraphics* layer) {
    if (!layer) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    // Listing comes first: a refused key throws before the caller's layer has been resized or lost
    // its areas. NewSize may record the whole layer, so the lists can be emptied only after it.
    layers->Add(layer->GetKey(), layer);
    layer->NewSize(width, height);
    // An added layer shows nothing until something is drawn on it: it never showed in this
    // frame, so there is nothing to recompose either.
    layer->GetDrawnAreas()->Clear();
    layer->GetPendingAreas()->Clear();
    return layer;
}

void KoGraphicsCollection::SetElement(KoGraphics* layer) {
    if (!layer) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    if (layer->GetKey()->GetLength() == 0)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    // A layer with an equal key is replaced at its own index, which keeps its place in the
    // painting order. Unlike in Add, the new layer keeps its size and its areas.
    KoInt64 i = ExactIndex(layer->GetKey());
    if (i < 0) {
        Add(layer);
        return;
    }
    // The list locks the new layer before it releases the old one.
    KoGraphics* old = LayerAt(layers, i);
    layers->SetElement(i, layer);
    // The old layer is the caller's to free now: editing goes on with the one under its key.
    if (edited == old) edited = layer;
}

// Compares with the key each layer has now, so a layer renamed through SetKey is found under its
// new name.
KoInt64 KoGraphicsCollection::ExactIndex(KoString* k) {
    if (!k) return -1;
    for (KoInt64 i = 0; i < layers->Count(); i++)
        if (LayerAt(layers, i)->GetKey()->Equals(k)) return i;
    return -1;
}

// Looks for this very object, whatever its key.
KoInt64 KoGraphicsCollection::IndexOf(KoGraphics* layer) {
    for (KoInt64 i = 0; i < layers->Count(); i++)
        if (LayerAt(layers, i) == layer) return i;
    return -1;
}

KoGraphics* KoGraphicsCollection::GetElement(KoString* k) {
    KoInt64 i = ExactIndex(k);
    return i < 0 ? nullptr : LayerAt(layers, i);
}
KoGraphics* KoGraphicsCollection::GetElement(const char* k) {
    KoString text(k);
    return GetElement(&text);
}
KoGraphics* KoGraphicsCollection::GetElement(const KoWChar* k) {
    KoString text(k);
    return GetElement(&text);
}

KoInt64 KoGraphicsCollection::GetElementIndex(KoString* k) { return ExactIndex(k); }
KoInt64 KoGraphicsCollection::GetElementIndex(const char* k) {
    KoString text(k);
    return ExactIndex(&text);
}
KoInt64 KoGraphicsCollection::GetElementIndex(const KoWChar* k) {
    KoString text(k);
    return ExactIndex(&text);
}
KoInt64 KoGraphicsCollection::GetElementIndex(KoGraphics* layer) {
    // The search goes by key, so a different layer with an equal key gives the index of the listed
    // one. RemoveElement with a layer works the same way.
    return layer ? ExactIndex(layer->GetKey()) : -1;
}

bool KoGraphicsCollection::RemoveElement(KoString* k) {
    KoInt64 i = ExactIndex(k);
    if (i < 0) return false;
    KoGraphics* layer = LayerAt(layers, i);
    layers->RemoveElement(i);
    // The caller may delete the layer after this, so editing must not go on pointing at it. No
    // area is recorded: its picture stays in the frame until that place is recomposed, for example
    // after Refersh.
    if (edited == layer) edited = nullptr;
    return true;
}
bool KoGraphicsCollection::RemoveElement(KoGraphics* layer) {
    return layer && RemoveElement(layer->GetKey());
}
bool KoGraphicsCollection::RemoveElement(const char* k) {
    KoString text(k);
    return RemoveElement(&text);
}
bool KoGraphicsCollection::RemoveElement(const KoWChar* k) {
    KoString text(k);
    return RemoveElement(&text);
}

void KoGraphicsCollection::MoveElement(KoString* k, KoInt64 n) {
    if (!k) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    layers->MoveElement(k, n);
}
void KoGraphicsCollection::MoveElement(const char* k, KoInt64 n) {
    if (!k) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    KoString text(k);
    MoveElement(&text, n);
}
void KoGraphicsCollection::MoveElement(const KoWChar* k, KoInt64 n) {
    if (!k) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    KoString text(k);
    MoveElement(&text, n);
}
void KoGraphicsCollection::MoveElement(KoGraphics* layer, KoInt64 n) {
    // A null layer or one not in the list gives -1 and is ignored, whereas a null key throws.
    KoInt64 i = IndexOf(layer);
    if (i >= 0) layers->MoveElement(i, n);
}

// The top is the start of the list, which is painted first and so lies beneath the others. With 4
// layers the move is -4, more than any index needs.
void KoGraphicsCollection::MoveElementToTheTop(KoString* k) { MoveElement(k, -layers->Count()); }
void KoGraphicsCollection::MoveElementToTheTop(const KoWChar* k) {
    MoveElement(k, -layers->Count());
}
void KoGraphicsCollection::MoveElementToTheTop(const char* k) { MoveElement(k, -layers->Count()); }
void KoGraphicsCollection::MoveElementToTheTop(KoGraphics* layer) {
    MoveElement(layer, -layers->Count());
}
// The end of the list is painted last, so the layer ends up over the others.
void KoGraphicsCollection::MoveElementToTheBottom(KoString* k) { MoveElement(k, layers->Count()); }
void KoGraphicsCollection::MoveElementToTheBottom(const KoWChar* k) {
    MoveElement(k, layers->Count());
}
void KoGraphicsCollection::MoveElementToTheBottom(const char* k) {
    MoveElement(k, layers->Count());
}
void KoGraphicsCollection::MoveElementToTheBottom(KoGraphics* layer) {
    MoveElement(layer, layers->Count());
}

KoInt64 KoGraphicsCollection::Count() { return layers->Count(); }

void KoGraphicsCollection::Recycle(KoGraphics** layer) {
    if (!layer || !*layer) return KorvaAssert(false);
    // Layers are deleted, not pooled, and the caller's pointer is set to null. The layer must have
    // left the list before this.
    delete *layer;
    *layer = nullptr;
}

bool KoGraphicsCollection::LayerEdit(KoString* k) {
    KoInt64 i = k ? layers->GetIndex(k) : -1;
    // An unknown or null key leaves no layer under editing; it does not fall back to the previous
    // one or to the background.
    edited = i < 0 ? nullptr : LayerAt(layers, i);
    return edited != nullptr;
}

bool KoGraphicsCollection::MarkEdit(KoString* k) {
    // Only tells whether the edited layer has such a mark; nothing is selected.
    return edited && k && edited->MarkGet(k) != nullptr;
}

// Composition ----------------------------------------------------------------------------

void KoGraphicsCollection::Update() { Update(true); }

void KoGraphicsCollection::Update(bool recompose) {
    if (recompose) {
        KoRectangleCollection* areas = KoGraphicsFactory::CreateRectangleCollection();
        // The list is pooled, so it is emptied before use.
        areas->Clear();
        areas->plain = false;
        KoRectangleCollection* backgroundPending = background->GetPendingAreas();
        areas->Add(backgroundPending);
        // Emptied once its areas are copied, because the fills and pastes below record into this
        // same list.
        backgroundPending->Clear();
        KoInt64 n = layers->Count();
        for (KoInt64 i = 0; i < n; i++) {
            KoGraphics* layer = LayerAt(layers, i);
            // Marks are redrawn before the pending areas are taken, since drawing them adds areas.
            // Hidden layers are handled as well, so their lists do not pile up.
            layer->Update();
            areas->Add(layer->GetPendingAreas());
            layer->GetPendingAreas()->Clear();
        }
        KoRectangle* r = KoGraphicsFactory::CreateRectangle();
        KoSize* size = KoGraphicsFactory::CreateSize();
        for (KoInt64 k = 0; k < areas->GetLength(); k++) {
            r->SetLocation(areas->GetElementLocation(k));
            r->SetSize(areas->GetElementSize(k));
            // Each area starts again from the back colour. Where two areas overlap, the second
            // pass therefore rebuilds the pixels instead of laying translucent layers on twice.
            background->Fill(r, backColor);
            for (KoInt64 i = 0; i < n; i++) {
                KoGraphics* layer = LayerAt(layers, i);
                // A layer drawn on only at (0, 0, 10, 10) is skipped for an area at (50, 50, 20,
                // 20).
                if (!layer->GetVisable() || !layer->GetDrawnAreas()->Intersects(r)) continue;
                // A layer put in by SetElement or resized by its owner may differ from the
                // frame: its pixels are read at its own size, and the paste stops at its edge.
                size->Set(layer->GetWidth(), layer->GetHeight());
                // The same rectangle serves for the layer and the frame, as both share one origin.
                // An opaque paste would cover the layers below.
                background->Paste(r, size, layer->GetPointer(), false);
            }
        }
        KoGraphicsFactory::Recycle(&r);
        KoGraphicsFactory::Recycle(&size);
        KoGraphicsFactory::Recycle(&areas);
    }
    KoUInt64 seconds = Seconds();
    // The rate is worked out at most once a second: 120 frames over 2 seconds give 60. The present
    // call is counted only at the end, so it belongs to the next interval.
    if (seconds > lastSecond) {
        KoUInt64 elapsed = seconds - lastSecond;
        fps = frames > elapsed ? frames / elapsed : 0;
        frames = 0;
        lastSecond = seconds;
    }
    // Drawn after the layers are composed, so the number lies over them.
    if (showFPS) {
        KoShape* text = KoGraphicsFactory::CreateShape();
        KoString* digits = KoStringFactory::CreateString();
        digits->Append(fps);
        text->Add(10, 10, digits, 0x00FFAD19);
        KoStringFactory::Recycle(&digits);
        background->Draw(text);
        KoGraphicsFactory::Recycle(&text);
    }
    // Composing has recorded its own fills and pastes as pending; left there, they would make the
    // next Update compose the same places again. Without recomposing, the areas are kept for the
    // next full Update.
    if (recompose) background->GetPendingAreas()->Clear();
    frames++;
}
