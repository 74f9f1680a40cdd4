/*
 * Keeps a column of text items and tracks which one is selected. AddItem places a new item by the
 * current item count, has CreateItem build it and hands it to the child container, which lists it
 * from then on. A left press is tested against the bounds of the listed items, and each change of
 * index is announced through OnSelectionChanged. Items hold their own text and highlight flags and
 * paint themselves, while the list box paints just its outline.
 */
#include "console/gui/ko_list_box.h"

#include <vector>

#include "console/gui/ko_control_container.h"
#include "console/gui/ko_event_args.h"
#include "console/gui/ko_gui_hold_internal.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_rectangle.h"

const KoInt64 KoListItem::Type = 0x08310035;
const KoInt64 KoListBox::Type = 0x08350035;

// The item keeps a string of its own, made from the argument, and locks it under its object ID.
// The destructor must unlock with the same ID before it recycles the string.
KoListItem::KoListItem(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height, KoString* text)
    : KoControl(x, y, width, height), itemText(KoStringFactory::CreateString(text)) {
    itemText->SetDisposable(KoControl::GetObjectID(), false);
}

KoListItem::~KoListItem() {
    itemText->SetDisposable(KoControl::GetObjectID(), true);
    KoStringFactory::Recycle(&itemText);
}

KoInt64 KoListItem::GetType() const { return Type; }
void KoListItem::OnMouseEnter(KoMouseEventArgs*) { hovered = true; }
void KoListItem::OnMouseLeave(KoMouseEventArgs*) { hovered = false; }
void KoListItem::OnGotFocus(KoEventArgs*) { focused = true; }
void KoListItem::OnLostFocus(KoEventArgs*) { focused = false; }
KoString* KoListItem::GetText() { return itemText; }
// Changes the content and leaves the pointer as it is, so a pointer from GetText stays valid for
// the item's lifetime.
void KoListItem::SetText(KoString* text) {
    std::lock_guard<std::mutex> g(textLock);
    itemText->Set(text);
}

void KoListItem::OnPaint(KoGraphics* target) {
    if (!target) return;
    KoInt32 dx = 0, dy = 0;
    GetAbsoluteLocation(&dx, &dy);
    KoRectangle* b = GetBounds();
    KoInt32 x = b->GetX() + dx, y = b->GetY() + dy;
    bool lit = IsHighlighted();
    KoRectangle area(x, y, b->GetWidth(), b->GetHeight());
    area.filled = lit;
    target->Draw(&area);
    KoUInt32 c = target->GetColor();
    // Painted from a copy: another thread may set the text meanwhile.
    KoString label;
    {
        std::lock_guard<std::mutex> g(textLock);
        label.Set(itemText);
    }
    korva::Hold<KoShape> text(KoGraphicsFactory::CreateShape());
    // Inverts the colour bits but forces full alpha, since a plain inversion of an opaque colour
    // would be fully transparent: 0xFF00FF00 becomes 0xFFFF00FF.
    text->Add(x, y + 2, &label, lit ? (~c | 0xFF000000u) : c);
    target->Draw(text.get());
}

KoListBox::KoListBox() : KoControl(3, 15, 100, 128) { SetChildren(new KoControlContainer(this)); }

// Each item leaves the container before it is deleted, so the container never lists a dead one.
// The children pointer is cleared before the container itself goes.
KoListBox::~KoListBox() {
    KoControlContainer* items = GetChildren();
    while (KoControl* item = items->RemoveLast())
        KoListBox::DestroyItem(static_cast<KoListItem*>(item));
    SetChildren(nullptr);
    delete items;
}

KoInt64 KoListBox::GetType() const { return Type; }

KoListItem* KoListBox::AddItem(KoString* text) {
    KoControlContainer* items = GetChildren();
    KoInt32 n;
    {
        // Under the lock: another thread may be removing items.
        KoLockGuard<KoCriticalSection> g(items->lock);
        n = static_cast<KoInt32>(items->Count());
    }
    // The count gives the row: with three items listed, the new one starts at y = 3 * 15 = 45.
    KoListItem* item = CreateItem(0, n * itemHeight, GetBounds()->GetWidth(), itemHeight, text);
    try {
        items->Add(item);
    } catch (...) {
        // The container did not take the item, so nothing else would free it.
        DestroyItem(item);
        throw;
    }
    return item;
}

KoListItem* KoListBox::GetItem(KoInt64 index) {
    return static_cast<KoListItem*>(GetChildren()->GetElement(index));
}

void KoListBox::OnMouseDown(KoMouseEventArgs* args) {
    if (!KoMouseEventArgs::IsLeftButtonDown()) return;
    // One walk under the items' lock, which keeps a listed item from being deleted; the
    // handler runs after it, as it may change the list.
    std::vector<KoInt32> hits;
    {
        KoControlContainer* items = GetChildren();
        KoLockGuard<KoCriticalSection> g(items->lock);
        KoInt32 i = 0;
        for (KoObject* o = items->GetFirst(); o; o = KoContainer::GetNext(o), i++)
            if (static_cast<KoControl*>(o)->GetBounds()->Intersects(args->GetX(), args->GetY()))
                hits.push_back(i);
    }
    // A point may hit several items; they are selected in list order and the last one stays. An
    // item that is already selected raises no event.
    for (KoInt32 i : hits) {
        if (i == selected) continue;
        selected = i;
        OnSelectionChanged();
    }
}

void KoListBox::OnPaint(KoGraphics* target) {
    if (!IsVisible() || !target) return;
    KoInt32 dx = 0, dy = 0;
    GetAbsoluteLocation(&dx, &dy);
    KoRectangle* b = GetBounds();
    KoRectangle outline(b->GetX() + dx, b->GetY() + dy, b->GetWidth(), b->GetHeight());
    target->Draw(&outline);
}

void KoListBox::OnSelectionChanged() {}

KoListItem* KoListBox::CreateItem(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height,
                                  KoString* text) {
    return new KoListItem(x, y, width, height, text);
}

void KoListBox::DestroyItem(KoListItem* item) { delete item; }
