#pragma once
// A labelled rectangle with a fill colour per state: "DEFAULT" while idle, "MOUSE_DOWN"
// between a press and its release. The text (black, centred) is drawn over the fill. The
// bounds are painted as they stand, relative to the parent.

#include <atomic>

#include "console/gui/ko_control.h"

class KoColor;
class KoKeyValueCollection;

class KoButton : public KoControl {
public:
    static const KoInt64 Type;  // 0x08310038

    KoButton(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height);
    ~KoButton() override;
    KoInt64 GetType() const override;

    void OnMouseDown(KoMouseEventArgs* args) override;
    void OnMouseUp(KoMouseEventArgs* args) override;
    void OnPaint(KoGraphics* target) override;

    // State name to KoColor; owned. A state whose entry is not a KoColor paints an
    // outline in black.
    KoKeyValueCollection* GetStateColors() const { return stateColors; }
    KoString* GetState() const { return current; }

private:
    KoKeyValueCollection* stateColors;
    KoString* defaultName;
    KoString* pressedName;
    KoColor* defaultColor;
    KoColor* pressedColor;
    std::atomic<KoString*> current;  // one of the two names; read by the painting thread
};
