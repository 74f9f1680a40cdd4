// The dashboard: whole frames for chosen states against pinned text art (frames/), the
// screens' precedence, the background drawn once per start, no leftovers when one state
// follows another, and the readings as a person reads them off the display.
#include "console/display/td7_dashboard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "console/display/ssd1306_images.h"
#include "console/display/ssd1306_simulation.h"
#include "korva/graphics/ko_graphics.h"
#include "tests/console/display/display_test_support.h"
#include "tests/console/display/td7_dashboard_scenes.h"

using display_test::Art;
using display_test::ColumnByte;
using namespace dashboard_test;

namespace {

std::string Draw(const TD7DashboardView& view) {
    SSD1306_Simulation display;
    KoGraphics layer(256, 158);
    TD7Dashboard dashboard;
    dashboard.Draw(&display, &layer, view);
    return Art(display);
}

TEST(TD7DashboardTest, FramesMatchTheirPinnedImages) {
    for (const Scene& s : Scenes()) {
        SCOPED_TRACE(s.name);
        display_test::CheckPinned(Draw(s.view), Frames / (std::string(s.name) + ".txt"));
    }
}

TEST(TD7DashboardTest, EveryAreaIsOverwrittenWhenTheStateChanges) {
    // Any state drawn over any other (background drawn once) looks as if drawn alone.
    std::vector<Scene> scenes = Scenes();
    for (const Scene& a : scenes)
        for (const Scene& b : scenes) {
            if (b.view.error != 0) continue;  // a blinking warning keeps the old number
            SSD1306_Simulation display;
            KoGraphics layer(256, 158);
            TD7Dashboard dashboard;
            dashboard.Draw(&display, &layer, a.view);
            TD7DashboardView next = b.view;
            if (a.view.connected && a.view.errorCount <= TD7Dashboard::ErrorLimit)
                next.state = TD7Dashboard::StateDrawn;
            dashboard.Draw(&display, &layer, next);
            EXPECT_EQ(Art(display), Draw(b.view)) << a.name << " then " << b.name;
        }
}

TEST(TD7DashboardTest, TheScreensTakePrecedenceInOrder) {
    const std::string waiting = Draw(Scenes()[0].view), error = Draw(Scenes()[1].view);
    struct {
        const char* what;
        bool connected;
        KoInt32 errorCount;
        KoInt64 sinceStart;
        const std::string* screen;  // null: the dashboard
    } cases[] = {
        {"errors while connected", true, 6, 5000, &error},
        {"errors while waiting", false, 6, 5000, &error},
        {"five errors", true, 5, 5000, nullptr},
        {"not connected", false, 0, 5000, &waiting},
        {"connected within 2000 ms", true, 0, 1999, &waiting},
        {"connected after 2000 ms", true, 0, 2000, nullptr},
    };
    for (auto& c : cases) {
        TD7DashboardView v = Running();
        v.connected = c.connected;
        v.errorCount = c.errorCount;
        v.startMs = 100000;
        v.nowMs = v.startMs + c.sinceStart;
        std::string shown = Draw(v);
        if (c.screen)
            EXPECT_EQ(shown, *c.screen) << c.what;
        else
            EXPECT_TRUE(shown != waiting && shown != error) << c.what;
    }
}

TEST(TD7DashboardTest, TheBackgroundIsDrawnOncePerStart) {
    SSD1306_Simulation display;
    TD7Dashboard dashboard;
    TD7DashboardView v = Running();
    EXPECT_TRUE(dashboard.Draw(&display, nullptr, v));
    // The temperature frame's left edge and a degree label.
    EXPECT_NE(ColumnByte(display, 10, 3), 0);
    EXPECT_NE(ColumnByte(display, 52, 2), 0);
    v.state = TD7Dashboard::StateDrawn;
    display.Clear();
    EXPECT_FALSE(dashboard.Draw(&display, nullptr, v));
    EXPECT_EQ(ColumnByte(display, 10, 3), 0);
    EXPECT_EQ(ColumnByte(display, 52, 2), 0);
    // Waiting and error screens never report it.
    v.state = TD7Dashboard::StateStarted;
    v.connected = false;
    EXPECT_FALSE(dashboard.Draw(&display, nullptr, v));
    v.connected = true;
    v.errorCount = 6;
    EXPECT_FALSE(dashboard.Draw(&display, nullptr, v));
}

// The characters of a temperature on its page: cells of 6 columns from column 28 to 51,
// each a digit, a minus or blank; or the question mark at column 44.
std::string Number(SSD1306_Simulation& d, KoInt32 page) {
    auto matches = [&](KoInt32 column, const ssd1306::Image& im) {
        for (KoInt32 i = 0; i < 6; i++)
            if (ColumnByte(d, column + i, page) != ssd1306::ImageTable()[im.offset + i])
                return false;
        return true;
    };
    bool blank = true;
    for (KoInt32 c = 28; c < 52; c++) blank &= ColumnByte(d, c, page) == 0 || (c >= 44 && c < 50);
    if (blank && matches(44, ssd1306::Question)) return "?";
    std::string text;
    for (KoInt32 column = 28; column < 52; column += 6) {
        bool known = false;
        for (KoInt32 digit = 0; digit < 10 && !known; digit++)
            if (matches(column, ssd1306::Digit(digit))) {
                text += static_cast<char>('0' + digit);
                known = true;
            }
        if (!known && matches(column, ssd1306::Minus)) {
            text += '-';
            known = true;
        }
        if (!known && !matches(column, ssd1306::Image{ssd1306::Blank.offset, 6, 8}))
            return "unreadable";
    }
    return text;
}

TEST(TD7DashboardTest, TemperaturesShowEveryDigit) {
    struct {
        KoInt8 t;
        const char* shown;
    } cases[] = {{25, "25"},     {5, "05"},      {0, "00"},    {-7, "-7"},
                 {-15, "-15"},   {-99, "-99"},   {100, "100"}, {127, "127"},
                 {-100, "-100"}, {-128, "-128"}, {-127, "?"}};
    SSD1306_Simulation d;
    TD7Dashboard dashboard;
    TD7DashboardView v = Running();
    dashboard.Draw(&d, nullptr, v);
    v.state = TD7Dashboard::StateDrawn;
    // Each row in turn, one value after the other on the same display: a shorter number
    // leaves nothing of a longer one.
    struct {
        KoInt8 TD7DashboardView::*value;
        KoInt32 page;
    } rows[] = {{&TD7DashboardView::temperatureB, 2},
                {&TD7DashboardView::temperatureC, 4},
                {&TD7DashboardView::temperatureE, 6}};
    for (auto& row : rows)
        for (auto& c : cases) {
            v.*row.value = c.t;
            dashboard.Draw(&d, nullptr, v);
            EXPECT_EQ(Number(d, row.page), c.shown) << int(c.t) << " on page " << row.page;
        }
}

// The top row's signal part (columns 0 to 14).
std::string SignalArt(const TD7DashboardView& v) {
    std::string art = Draw(v), out;
    for (KoInt32 row = 0; row < 8; row++)
        out += art.substr(static_cast<std::size_t>(row * 129), 15) + "\n";
    return out;
}

TEST(TD7DashboardTest, SignalsOutsideZeroToFourShowAsTheNearestEnd) {
    struct {
        KoInt8 signal, shownAs;
    } cases[] = {{5, 4}, {127, 4}, {-1, 0}, {-2, 0}, {-3, 0}, {-128, 0}};
    for (KoInt64 now : {BlinkOff, BlinkOn})
        for (auto& c : cases) {
            TD7DashboardView v = Running(), as = Running();
            v.nowMs = as.nowMs = now;
            v.signal = c.signal;
            as.signal = c.shownAs;
            EXPECT_EQ(SignalArt(v), SignalArt(as)) << "signal " << int(c.signal);
        }
    // One to four bars: the bar columns from the right.
    std::string bars[5];
    for (KoInt8 s = 1; s <= 4; s++) {
        TD7DashboardView v = Running();
        v.signal = s;
        bars[s] = SignalArt(v);
    }
    for (KoInt8 s = 1; s < 4; s++) EXPECT_NE(bars[s], bars[s + 1]);
}

// Whether the ring of the steering marker sits with its top-left dot at (column, row).
bool RingAt(const std::string& art, KoInt32 column, KoInt32 row) {
    static const char* const ring[] = {".###.", "#...#", "#...#", "#...#", ".###."};
    for (KoInt32 r = 0; r < 5; r++)
        if (art.substr(static_cast<std::size_t>((row + r) * 129 + column), 5) != ring[r])
            return false;
    return true;
}

TEST(TD7DashboardTest, TheSteeringMarkerRunsAlongTheArc) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct {
        float steering;
        KoInt32 p, i;  // column offset on the arc; height, 1 at the top
    } cases[] = {{0, 21, 1},  {-100, 0, 9}, {100, 42, 9}, {-50, 10, 4},
                 {50, 31, 3}, {nan, 21, 1}, {250, 42, 9}, {-1000, 0, 9}};
    for (auto& c : cases) {
        TD7DashboardView v = Running();
        v.steering = c.steering;
        EXPECT_TRUE(RingAt(Draw(v), 66 + c.p, 44 + c.i)) << "steering " << c.steering;
    }
}

TEST(TD7DashboardTest, TheThrottleMarkerRunsDownTheScale) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct {
        float throttle;
        KoInt32 top;  // the marker box's top row
    } cases[] = {{0, 30}, {100, 16}, {-100, 44}, {50, 23}, {nan, 30}, {-400, 44}, {400, 16}};
    for (auto& c : cases) {
        TD7DashboardView v = Running();
        v.throttle = c.throttle;
        std::string art = Draw(v);
        std::vector<KoInt32> rows, expected;
        for (KoInt32 row = 8; row < 64; row++)  // below the battery gauge
            if (art[static_cast<std::size_t>(row * 129 + 114)] == '#') rows.push_back(row);
        for (KoInt32 row = c.top; row < c.top + 4; row++) expected.push_back(row);
        EXPECT_EQ(rows, expected) << "throttle " << c.throttle;
    }
}

TEST(TD7DashboardTest, TheHornCrossIsDrawnOnTheLayerAndTakenAway) {
    SSD1306_Simulation display;
    KoGraphics layer(256, 158);
    TD7Dashboard dashboard;
    TD7DashboardView v = Running();
    dashboard.Draw(&display, &layer, v);
    // Something left in the horn's patch of the display goes while the horn is off.
    display.SetCursor(61, 3);
    display.WriteByte(0xFF);
    v.state = TD7Dashboard::StateDrawn;
    v.status = TD7Dashboard::StatusHorn;
    dashboard.Draw(&display, &layer, v);
    EXPECT_EQ(layer.GetPixel(TD7Dashboard::HornX, TD7Dashboard::HornY), TD7Dashboard::HornColour);
    EXPECT_EQ(ColumnByte(display, 61, 3), 0xFF);
    v.status = 0;
    dashboard.Draw(&display, &layer, v);
    EXPECT_EQ(ColumnByte(display, 61, 3), 0);
    for (KoInt32 y = 0; y < 158; y++)
        for (KoInt32 x = 0; x < 256; x++)
            ASSERT_EQ(layer.GetPixel(x, y), layer.GetClearColor()) << x << "," << y;
}

TEST(TD7DashboardTest, WarningsBlinkTheirIconAndKeepTheNumber) {
    struct {
        KoInt8 warning;
        KoInt32 iconColumn, iconPage, numberPage;
    } cases[] = {{TD7Dashboard::WarnTemperatureB, 14, 3, 2},
                 {TD7Dashboard::WarnTemperatureC, 15, 4, 4},
                 {TD7Dashboard::WarnTemperatureE, 13, 5, 6}};
    for (auto& c : cases) {
        SSD1306_Simulation d;
        TD7Dashboard dashboard;
        TD7DashboardView v = Running();
        v.temperatureB = v.temperatureC = v.temperatureE = 30;
        dashboard.Draw(&d, nullptr, v);
        v.state = TD7Dashboard::StateDrawn;
        v.error = c.warning;
        v.temperatureB = v.temperatureC = v.temperatureE = 31;
        v.nowMs = BlinkOn;
        dashboard.Draw(&d, nullptr, v);
        EXPECT_EQ(ColumnByte(d, c.iconColumn + 2, c.iconPage), 0) << "icon blanked";
        EXPECT_EQ(Number(d, c.numberPage), "30") << "number kept";
        v.nowMs = BlinkOn + 512;
        dashboard.Draw(&d, nullptr, v);
        EXPECT_NE(ColumnByte(d, c.iconColumn + 2, c.iconPage), 0) << "icon back";
        EXPECT_EQ(Number(d, c.numberPage), "31");
    }
    // The battery blinks together with the vehicle beside it, and both come back.
    SSD1306_Simulation d;
    TD7Dashboard dashboard;
    TD7DashboardView v = Running();
    v.electricity = 50;
    dashboard.Draw(&d, nullptr, v);
    const std::string before = Art(d);
    v.state = TD7Dashboard::StateDrawn;
    v.error = TD7Dashboard::WarnBattery;
    v.nowMs = BlinkOn;
    dashboard.Draw(&d, nullptr, v);
    for (KoInt32 column = 93; column < 128; column++) EXPECT_EQ(ColumnByte(d, column, 0), 0);
    v.nowMs = BlinkOn + 512;
    dashboard.Draw(&d, nullptr, v);
    EXPECT_EQ(Art(d), before);
}

TEST(TD7DashboardTest, TheGearLetterFollowsGearAndBraking) {
    struct {
        KoInt32 gear;
        KoInt8 brake;
        bool armed;
        ssd1306::Image letter;
        KoInt32 column;
    } cases[] = {
        {0, 0, false, ssd1306::LetterN, 84},  {1, 0, false, ssd1306::LetterD, 84},
        {-1, 0, false, ssd1306::LetterR, 85}, {1, 6, true, ssd1306::LetterB, 85},
        {1, 5, true, ssd1306::LetterD, 84},   {1, 60, false, ssd1306::LetterD, 84},
        {-1, 60, true, ssd1306::LetterB, 85}, {0, 100, true, ssd1306::LetterB, 85},
    };
    for (auto& c : cases) {
        SSD1306_Simulation d;
        TD7Dashboard dashboard;
        TD7DashboardView v = Running();
        v.gear = c.gear;
        v.brake = c.brake;
        v.forwardArmed = c.armed;
        dashboard.Draw(&d, nullptr, v);
        for (KoInt32 page = 0; page < 2; page++)
            for (KoInt32 i = 0; i < 10; i++)
                EXPECT_EQ(ColumnByte(d, c.column + i, 3 + page),
                          ssd1306::ImageTable()[c.letter.offset + page * 10 + i])
                    << "gear " << c.gear << " brake " << int(c.brake);
    }
}

}  // namespace

// The API library's form of the same frame: the signal one column further left, the click
// areas of unlit lights outlined on the layer, and the slow rows only when asked for.
TEST(TD7DashboardTest, TheLibraryFormMovesTheSignalAndOutlinesTheClickAreas) {
    static constexpr KoInt32 markerArea[4] = {32, 0, 30, 16}, lampsArea[4] = {68, 0, 20, 16};
    TD7DashboardOptions o;
    o.signalColumn = 0;
    o.markerLightArea = markerArea;
    o.headLampsArea = lampsArea;
    SSD1306_Simulation console, library;
    KoGraphics consoleLayer(256, 158), libraryLayer(256, 158);
    TD7Dashboard consoleForm, libraryForm(o);
    TD7DashboardView v = Running();
    v.signal = 4;
    v.status = TD7Dashboard::StatusMarkerLight;
    consoleForm.Draw(&console, &consoleLayer, v);
    libraryForm.Draw(&library, &libraryLayer, v);
    for (KoInt32 c = 0; c < 13; c++)
        EXPECT_EQ(ColumnByte(library, c, 0), ColumnByte(console, c + 1, 0)) << "column " << c;
    // Only the unlit head lamps show their area; the console form draws none.
    EXPECT_EQ(libraryLayer.GetPixel(68, 0), o.areaColour);
    EXPECT_EQ(libraryLayer.GetPixel(87, 15), o.areaColour);
    EXPECT_EQ(libraryLayer.GetPixel(32, 0), libraryLayer.GetClearColor());
    EXPECT_EQ(consoleLayer.GetPixel(68, 0), consoleLayer.GetClearColor());

    // Without the slow rows the gear letter and the battery gauge stay as they were.
    SSD1306_Simulation paced;
    TD7Dashboard pacedForm(o);
    v.slowRows = false;
    pacedForm.Draw(&paced, nullptr, v);
    EXPECT_EQ(ColumnByte(paced, 85, 3), 0);
    EXPECT_EQ(ColumnByte(paced, 111, 0), 0);
    v.slowRows = true;
    v.state = TD7Dashboard::StateDrawn;
    pacedForm.Draw(&paced, nullptr, v);
    EXPECT_EQ(ColumnByte(paced, 85, 3), ColumnByte(library, 85, 3));
    EXPECT_NE(ColumnByte(paced, 111, 0), 0);
}
