#pragma once
// A vertical list of items with hover, focus and a selected index. The items are children
// of the list box: the container routing gives them the click, the hover and the focus,
// and paints them; the list box itself picks the selected index on a left press.

#include <atomic>
#include <mutex>

#include "console/gui/ko_control.h"

class KoListItem : public KoControl {
public:
    static const KoInt64 Type;  // 0x08310035, as every plain control

    KoListItem(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height, KoString* text);
    ~KoListItem() override;
    KoInt64 GetType() const override;

    void OnMouseEnter(KoMouseEventArgs* args) override;
    void OnMouseLeave(KoMouseEventArgs* args) override;
    void OnGotFocus(KoEventArgs* args) override;
    void OnLostFocus(KoEventArgs* args) override;
    using KoControl::SetText;
    KoString* GetText() override;  // the item's own text
    void SetText(KoString* text) override;
    // Filled in the target's colour when hovered or focused, the text then inverted.
    void OnPaint(KoGraphics* target) override;

    bool IsHighlighted() const { return hovered || focused; }
    KoInt64 GetValue() const { return value; }
    void SetValue(KoInt64 v) { value = v; }  // the owner's tag

private:
    std::atomic<KoInt64> value{0};
    std::mutex textLock;  // guards: itemText's content
    KoString* itemText;
    std::atomic<bool> hovered{false};
    std::atomic<bool> focused{false};
};

class KoListBox : public KoControl {
public:
    static const KoInt64 Type;  // 0x08350035

    KoListBox();  // (3, 15, 100, 128)
    // Removes and deletes every item, last first, then the container.
    ~KoListBox() override;
    KoInt64 GetType() const override;

    // A new item under the last one, as wide as the list box and one item height high.
    KoListItem* AddItem(KoString* text);
    KoListItem* GetItem(KoInt64 index);
    KoInt32 GetSelectedIndex() const { return selected; }

    void OnMouseDown(KoMouseEventArgs* args) override;
    void OnPaint(KoGraphics* target) override;  // the outline
    virtual void OnSelectionChanged();
    virtual KoListItem* CreateItem(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height,
                                   KoString* text);
    virtual void DestroyItem(KoListItem* item);

private:
    std::atomic<KoInt32> selected{-1};
    KoInt32 itemHeight = 15;
};
