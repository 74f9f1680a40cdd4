#pragma once
// The console program's buttons: the tab of the information page (a plain button whose
// text switches between "R U V" and "X Y Z"), the two title-bar buttons (a mark in the
// window's blue, with their outline while the mouse is over them) and the five learn
// buttons over the dashboard's pictures of the controls (nothing while idle; their outline
// in orange while hovered, the gear buttons with a chevron; while learning, in the odd
// seconds, a red outline and the learnt button mask). The learn buttons draw their outline
// and chevron with a pen of their own, so the layer's current colour stays as it was.

#include <atomic>

#include "console/gui/ko_button.h"
#include "kivra/recorder/ko_paint.h"

class PV_TD7;

class PV_TD7Button : public KoButton {
public:
    enum class Kind { Tab, Minimize, Close, Learn };
    static constexpr KoUInt32 MarkColor = 0xFF0BA4FC;
    static constexpr KoUInt32 HoverColor = 0xFFFFAD18;
    static constexpr KoUInt32 LearnColor = 0xFFF55C00;

    // target: the learn target of a learn button (PV_TD7::Target).
    PV_TD7Button(PV_TD7* app, Kind kind, KoInt32 target, KoInt32 x, KoInt32 y, KoInt32 width,
                 KoInt32 height);

    void OnMouseDown(KoMouseEventArgs* args) override;
    void OnMouseEnter(KoMouseEventArgs* args) override;
    void OnMouseLeave(KoMouseEventArgs* args) override;
    void OnPaint(KoGraphics* target) override;

    // A learn button's press: learning starts (when none runs) or, when it runs for this
    // button, the mapping is stored.
    void Press();
    bool IsLearning() const { return learning; }
    void SetLearning(bool on) { learning = on; }
    bool IsHovered() const { return hovered; }
    KoInt32 GetTarget() const { return target; }

private:
    void Outline(KoGraphics* g, KoUInt32 color);
    void PaintLearn(KoGraphics* g);
    void PenOutline();
    void PenChevron();

    PV_TD7* const app;
    const Kind kind;
    const KoInt32 target;
    std::atomic<bool> hovered{false};
    std::atomic<bool> learning{false};
    KoPaint pen{nullptr, HoverColor};  // a learn button's; used by the painting thread only
};
