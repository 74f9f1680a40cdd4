/*
 * Turns mouse events on a button into calls on its PV_TD7 and paints the button according to its
 * kind. OnMouseDown acts at once for the tab and the title-bar buttons and hands a learn button on
 * to Press. The event handlers only set the hovered and learning flags; OnPaint and PaintLearn
 * read them at the next paint. The tab alone keeps KoButton's painting.
 */
#include "console/app/pv_td7_button.h"

#include "console/app/pv_td7.h"
#include "console/gui/ko_event_args.h"
#include "console/gui/ko_gui_hold_internal.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_factory.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_shape.h"

PV_TD7Button::PV_TD7Button(PV_TD7* app, Kind kind, KoInt32 target, KoInt32 x, KoInt32 y,
                           KoInt32 width, KoInt32 height)
    : KoButton(x, y, width, height), app(app), kind(kind), target(target) {
    // The text doubles as the tab's state: OnMouseDown compares it with this same literal to
    // choose the next one, so both spellings must change together.
    if (kind == Kind::Tab) SetText(u"R U V");
}

void PV_TD7Button::OnMouseDown(KoMouseEventArgs* args) {
    KoButton::OnMouseDown(args);
    if (!KoMouseEventArgs::IsLeftButtonDown()) return;
    switch (kind) {
        case Kind::Tab:
            SetText(GetText()->Equals(u"R U V") ? u"X Y Z" : u"R U V");
            break;
        case Kind::Minimize:
            app->Minimize();
            break;
        case Kind::Close:
            app->Close();
            break;
        case Kind::Learn:
            Press();
            break;
    }
}

void PV_TD7Button::Press() {
    if (!learning) {
        // A refused start leaves the flag false, so the next press tries to start again instead of
        // saving.
        if (app->StartLearning(target)) learning = true;
    } else {
        // The flag falls only after SaveSettings returns, so the button keeps its learning look
        // while the mapping is stored.
        app->SaveSettings();
        learning = false;
    }
}

void PV_TD7Button::OnMouseEnter(KoMouseEventArgs* args) {
    hovered = true;
    KoButton::OnMouseEnter(args);
}

void PV_TD7Button::OnMouseLeave(KoMouseEventArgs* args) {
    hovered = false;
    KoButton::OnMouseLeave(args);
}

// The title-bar buttons draw in the layer's colour, set to their mark's.
void PV_TD7Button::Outline(KoGraphics* g, KoUInt32 color) {
    KoRectangle* b = GetBounds();
    KoRectangle r(b->GetX(), b->GetY(), b->GetWidth(), b->GetHeight());
    g->SetColor(color);
    g->Draw(&r);
}

// The learn buttons draw only through their pen, which the next paint points at its layer.
void PV_TD7Button::PenOutline() {
    KoRectangle* b = GetBounds();
    pen.DrawRectangle(b->GetX(), b->GetY(), b->GetWidth(), b->GetHeight());
}

void PV_TD7Button::PenChevron() {
    KoRectangle* b = GetBounds();
    KoInt32 x = b->GetX(), y = b->GetY(), w = b->GetWidth(), h = b->GetHeight();
    // With y 100 and h 30, top is 110 and bottom 120.
    KoInt32 top = y + h / 3, bottom = y + 2 * h / 3;
    // Gear down points down; gear up is the same mirrored.
    KoInt32 from = target == PV_TD7::TargetGearDown ? top : bottom;
    KoInt32 to = target == PV_TD7::TargetGearDown ? bottom : top;
    pen.DrawLine(x + 5, from, x + w / 2, to);
    // x + w - 6 is five pixels in from the last column, x + w - 1, matching the x + 5 of the left
    // arm.
    pen.DrawLine(x + w - 6, from, x + w / 2, to);
}

void PV_TD7Button::OnPaint(KoGraphics* g) {
    if (!IsVisible() || !g) return;
    switch (kind) {
        case Kind::Tab:
            KoButton::OnPaint(g);
            return;
        case Kind::Minimize:
            g->SetColor(MarkColor);
            // The mark has fixed coordinates while Outline follows the bounds, so moving the
            // button means changing both.
            g->DrawLine(237, 8, 243, 8);
            if (hovered) Outline(g, MarkColor);
            return;
        case Kind::Close:
            g->SetColor(MarkColor);
            g->DrawCross(253, 8, 45.0f);
            if (hovered) Outline(g, MarkColor);
            return;
        case Kind::Learn:
            PaintLearn(g);
            return;
    }
}

void PV_TD7Button::PaintLearn(KoGraphics* g) {
    const bool gear = target == PV_TD7::TargetGearUp || target == PV_TD7::TargetGearDown;
    pen.SetGraphics(g);
    if (learning) {
        // A timestamp of 5300 gives 5, odd, and draws; 6100 gives 6 and draws nothing, so the
        // outline blinks.
        if ((KoEnvironment::GetCurrentTimestamp() / 1000) % 2 == 1) {
            pen.SetColor(LearnColor);
            PenOutline();
            if (gear && GetText()->GetLength() > 0) {
                korva::Hold<KoShape> text(KoGraphicsFactory::CreateShape());
                text->Add(GetText(), HoverColor);
                text->MoveToCenterOf(GetBounds());
                g->Draw(text.get());
            }
        }
        // Returns in the even seconds too, so the hover outline never fills the gaps of the
        // blinking.
        return;
    }
    if (!hovered) return;
    pen.SetColor(HoverColor);
    PenOutline();
    if (gear) PenChevron();
}
