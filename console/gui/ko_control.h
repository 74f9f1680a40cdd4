#pragma once
// A panel with text, a parent, visibility, painting and joystick hooks. A control belongs
// to at most one container at a time; deleting a control takes it out of its container
// first, so that no container keeps a link to a deleted control (an owner whose control
// another thread may be painting removes it before deleting it: see KoControlContainer).
//
// The render thread paints while other threads change the text: a text shown by painting
// is read through CopyText.

#include <atomic>
#include <mutex>

#include "console/gui/ko_panel.h"

class KoControlContainer;
class KoGraphics;
class KoString;

class KoControl : public KoPanel {
public:
    static const KoInt64 Type;  // 0x08310035

    KoControl();  // (0, 0, 30, 20)
    KoControl(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height);
    // Does not delete the children container or the children: their owners do.
    ~KoControl() override;
    KoInt64 GetType() const override;

    // Adds the x and y of every ancestor: a position relative to the parent becomes a
    // position in the window; the control's own position is not added.
    virtual void GetAbsoluteLocation(KoInt32* x, KoInt32* y);
    virtual KoString* GetText();  // owned by the control; for the thread that sets it
    virtual void SetText(KoString* text);
    virtual void SetText(const KoWChar* text);
    virtual void SetText(const char* text);  // UTF-8
    // The text as it stands, for any thread.
    void CopyText(KoString* out);
    virtual void SetVisible(bool on);
    virtual bool IsVisible();
    virtual void OnPaint(KoGraphics* target);
    // Gives this control the focus of its parent's container (nothing without a parent).
    virtual void Focus();
    virtual void OnJoystickAxis(KoJoystickEventArgs* args);
    virtual void OnJoystickButtonDown(KoJoystickEventArgs* args);
    virtual void OnJoystickButtonUp(KoJoystickEventArgs* args);

    KoControlContainer* GetChildren() const { return children; }
    KoControl* GetParent() const { return parent; }

protected:
    // Controls with children (windows, list boxes) make their container and delete it.
    void SetChildren(KoControlContainer* container) { children = container; }

private:
    friend class KoControlContainer;
    KoControlContainer* children = nullptr;
    // Written by the container under its lock, read by painting threads.
    std::atomic<KoControl*> parent{nullptr};
    std::atomic<KoControlContainer*> holder{nullptr};  // the container that lists this control
    // guards: text's content
    std::mutex textLock;
    KoString* text;
    std::atomic<bool> visible{true};
};
