#include "console/display/td7_dashboard.h"

#include <algorithm>
#include <cmath>

#include "console/display/ssd1306_images.h"
#include "console/display/ssd1306_simulation.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_rectangle.h"

namespace im = ssd1306;

namespace {

constexpr KoInt32 BlinkBit = 9;  // on for 512 ms, off for 512 ms
constexpr float HornAngle = 45.0f;

// Places on the display (column, page).
constexpr KoInt32 MarkerLightColumn = 16, HeadLampsColumn = 34;
constexpr KoInt32 VehicleColumn = 93, BatteryColumn = 111;
constexpr KoInt32 BatteryBlinkWidth = 35;  // the vehicle silhouette and the gauge
constexpr KoInt32 HornColumn = 61, HornWidth = 6;
constexpr KoInt32 ArcColumn = 66, ArcPage = 5;
constexpr KoInt32 ScaleColumn = 113, ScalePage = 2;
constexpr KoInt32 GearPage = 3;

// Temperature numbers end at the units cell; the sign and further digits go left of it,
// over the right part of the temperature frame, which stays dark on the number pages.
constexpr KoInt32 UnitsColumn = 46, CellWidth = 6, NumberLeft = UnitsColumn - 3 * CellWidth;
constexpr KoInt32 QuestionColumn = 44;

struct TemperatureRow {
    im::Image icon;
    KoInt32 iconColumn, iconPage;
    KoInt8 warning;
    KoInt32 numberPage;
    KoInt8 TD7DashboardView::*value;
};
// In drawing order.
constexpr TemperatureRow TemperatureRows[] = {
    {im::BatteryPack, 14, 3, TD7Dashboard::WarnTemperatureB, 2, &TD7DashboardView::temperatureB},
    {im::Chip, 15, 4, TD7Dashboard::WarnTemperatureC, 4, &TD7DashboardView::temperatureC},
    {im::Motor, 13, 5, TD7Dashboard::WarnTemperatureE, 6, &TD7DashboardView::temperatureE},
};

// The indicator values are held to their range, so that the markers stay on their scales
// (a NaN counts as 0).
float Indicator(float v) {
    if (std::isnan(v)) return 0;
    return std::clamp(v, -100.0f, 100.0f);
}

}  // namespace

bool TD7Dashboard::Draw(SSD1306_Simulation* d, KoGraphics* layer, const TD7DashboardView& view) {
    if (!d) return false;
    display = d;
    if (view.errorCount > ErrorLimit) {
        DrawErrorScreen();
        return false;
    }
    if (!view.connected || view.nowMs - view.startMs < WaitingMs) {
        DrawWaitingScreen();
        return false;
    }
    const bool background = view.state == StateStarted;
    if (background) DrawBackground();
    // The blink phase: warnings blank their icon and the missing signal shows.
    const bool blink = (view.nowMs >> BlinkBit & 1) != 0;
    DrawTopRow(layer, view);
    DrawHorn(layer, view);
    if (view.slowRows) DrawBattery(view, blink);
    DrawSignal(view, blink);
    // The frames are redrawn every frame, which erases the previous markers.
    Bitmap(im::SteeringArc, ArcColumn, ArcPage);
    Bitmap(im::ThrottleScale, ScaleColumn, ScalePage);
    DrawThrottle(view.throttle);
    DrawSteering(view.steering);
    if (view.slowRows) {
        DrawTemperatures(view, blink);
        DrawGear(view);
    }
    return background;
}

void TD7Dashboard::Glyph(const im::Image& image, KoInt32 column, KoInt32 page) {
    display->DrawGlyph(column, page, image.offset, image.width);
}

void TD7Dashboard::Bitmap(const im::Image& image, KoInt32 column, KoInt32 page) {
    display->DrawBitmap(column, page, image.offset, image.width, image.height);
}

void TD7Dashboard::Blank(KoInt32 column, KoInt32 page, KoInt32 width) {
    display->DrawGlyph(column, page, im::Blank.offset, width);
}

void TD7Dashboard::DrawErrorScreen() {
    display->Clear();
    Glyph(im::BatteryPack, 45, 4);
    Glyph(im::Cross, 62, 4);
    Glyph(im::SadFace, 76, 4);
}

void TD7Dashboard::DrawWaitingScreen() {
    display->Clear();
    Bitmap(im::Logo, 25, 2);
}

void TD7Dashboard::DrawBackground() {
    display->Clear();
    Bitmap(im::TemperatureFrame, 8, 2);
    for (const TemperatureRow& row : TemperatureRows)
        Glyph(im::Celsius, UnitsColumn + CellWidth, row.numberPage);
    Glyph(im::Vehicle, VehicleColumn, 0);
}

void TD7Dashboard::DrawTopRow(KoGraphics* layer, const TD7DashboardView& view) {
    Glyph(im::SignalBars, options.signalColumn, 0);
    if (layer && (options.markerLightArea || options.headLampsArea))
        layer->SetColor(options.areaColour);
    if (view.status & StatusMarkerLight) {
        Glyph(im::MarkerLight, MarkerLightColumn, 0);
    } else {
        Blank(MarkerLightColumn, 0, im::MarkerLight.width);
        DrawArea(layer, options.markerLightArea);
    }
    if (view.status & StatusHeadLamps) {
        Glyph(im::HeadLamps, HeadLampsColumn, 0);
    } else {
        Blank(HeadLampsColumn, 0, im::HeadLamps.width);
        DrawArea(layer, options.headLampsArea);
    }
}

// Shows where a click switches the light on.
void TD7Dashboard::DrawArea(KoGraphics* layer, const KoInt32* area) {
    if (!layer || !area) return;
    KoRectangle outline(area[0], area[1], area[2], area[3]);
    layer->Draw(&outline);
}

void TD7Dashboard::DrawHorn(KoGraphics* layer, const TD7DashboardView& view) {
    if (view.status & StatusHorn) {
        if (!layer) return;
        layer->SetColor(HornColour);
        layer->DrawCross(HornX, HornY, HornAngle);
        hornCross = true;
        return;
    }
    Blank(HornColumn, 3, HornWidth);
    Blank(HornColumn, 4, HornWidth);
    if (hornCross && layer) {
        // The same cross in the layer's clear colour gives back what was there.
        const KoUInt32 colour = layer->GetColor();
        layer->SetColor(layer->GetClearColor());
        layer->DrawCross(HornX, HornY, HornAngle);
        layer->SetColor(colour);
    }
    hornCross = false;
}

void TD7Dashboard::DrawBattery(const TD7DashboardView& view, bool blink) {
    if (view.electricity != NoReading && (view.error & WarnBattery) && blink) {
        Blank(VehicleColumn, 0, BatteryBlinkWidth);
        return;
    }
    // The blink erases the silhouette too: it comes back with the gauge.
    Glyph(im::Vehicle, VehicleColumn, 0);
    if (view.electricity == NoReading)
        Glyph(im::BatteryUnknown, BatteryColumn, 0);
    else
        // A negative level shows as its unsigned byte, which the gauge shows full.
        display->DrawBar(BatteryColumn, 0, static_cast<KoUInt8>(view.electricity));
}

void TD7Dashboard::DrawSignal(const TD7DashboardView& view, bool blink) {
    // Only 0 to 4 bars have pictures.
    const KoInt32 s = std::clamp<KoInt32>(view.signal, 0, 4);
    if (s == 0) {
        if (blink)
            Glyph(im::NoSignal, options.signalColumn, 0);
        else
            Blank(options.signalColumn, 0, im::NoSignal.width);
        return;
    }
    const KoInt32 k = (4 - s) * 2;  // the columns of the missing bars
    Blank(options.signalColumn, 0, k);
    display->DrawGlyph(options.signalColumn + k, 0, im::SignalBars.offset + k,
                       im::SignalBars.width - k);
}

void TD7Dashboard::DrawThrottle(float throttle) {
    // 0 at full forward, 89 at full reverse; 25 steps a page, 3 a row.
    const auto v = static_cast<KoInt32>((50.0f - 0.5f * Indicator(throttle)) * 0.89f);
    const KoInt32 q = v / 25, g = v % 25 / 3;
    Glyph(im::ThrottleMarker(g), ScaleColumn, ScalePage + q);
    if (g >= 5) Glyph(im::ThrottleMarkerSpill(g), ScaleColumn, ScalePage + 1 + q);
    Blank(ScaleColumn - 1, 6, 1);
    Blank(ScaleColumn - 1, 7, 1);
}

void TD7Dashboard::DrawSteering(float steering) {
    // p: 0 at full left, 42 at full right; the ring's height i from 1 (the top of the arc,
    // around the middle) to 9 (both ends), one row a step.
    const auto p = static_cast<KoInt32>(std::fabs(0.5f * Indicator(steering) + 50.0f) * 0.42f);
    KoInt32 r = 5;
    if (p <= 16)
        r = 50 - (p + 3) / 2 * 5;
    else if (p >= 26)
        r = ((p - 28) / 2 + 2) * 5;
    const KoInt32 i = r / 5, column = ArcColumn + p;
    // The ring's top sits at row i - 4 of the middle page: parts above and below it.
    if (i > 7) Glyph(im::SteeringMarker(i - 8), column, ArcPage + 2);
    if (i < 4) Glyph(im::SteeringMarker(i + 8), column, ArcPage);
    Glyph(im::SteeringMarker(i), column, ArcPage + 1);
}

void TD7Dashboard::DrawTemperatures(const TD7DashboardView& view, bool blink) {
    for (const TemperatureRow& row : TemperatureRows) {
        if ((view.error & row.warning) && blink) {
            Blank(row.iconColumn, row.iconPage, row.icon.width);
            continue;
        }
        Glyph(row.icon, row.iconColumn, row.iconPage);
        DrawTemperature(row.numberPage, view.*row.value);
    }
}

void TD7Dashboard::DrawTemperature(KoInt32 page, KoInt8 t) {
    if (t == NoReading) {
        Blank(NumberLeft, page, UnitsColumn + CellWidth - NumberLeft);
        Glyph(im::Question, QuestionColumn, page);
        return;
    }
    // Every digit, right-aligned on the units cell; below 10 degrees a leading 0.
    im::Image cells[4];
    KoInt32 n = 0;
    KoInt32 m = t < 0 ? -static_cast<KoInt32>(t) : t;
    do {
        cells[n++] = im::Digit(m % 10);
        m /= 10;
    } while (m > 0);
    if (t >= 0 && n == 1) cells[n++] = im::Digit(0);
    if (t < 0) cells[n++] = im::Minus;
    const KoInt32 first = UnitsColumn - (n - 1) * CellWidth;
    Blank(NumberLeft, page, first - NumberLeft);
    for (KoInt32 j = 0; j < n; j++) Glyph(cells[n - 1 - j], first + j * CellWidth, page);
}

void TD7Dashboard::DrawGear(const TD7DashboardView& view) {
    // B and R are drawn one column further right than D and N; the blank column clears
    // what the other pair left there.
    struct Letter {
        im::Image image;
        KoInt32 column, blankColumn;
    };
    constexpr Letter B{im::LetterB, 85, 84}, N{im::LetterN, 84, 94}, R{im::LetterR, 85, 84},
        D{im::LetterD, 84, 94};
    const Letter* letter = nullptr;
    if (view.brake > 5 && view.forwardArmed)
        letter = &B;
    else if (view.gear == 0)
        letter = &N;
    else if (view.gear == -1)
        letter = &R;
    else if (view.gear == 1)
        letter = &D;
    if (!letter) return;
    Blank(letter->blankColumn, GearPage, 1);
    Blank(letter->blankColumn, GearPage + 1, 1);
    Bitmap(letter->image, letter->column, GearPage);
}
