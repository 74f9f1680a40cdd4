// The dashboard in a real window on an X server (Xvfb in the test command), as the console
// program shows it: a frameless window with the display control over the window layer.
// The pixels the server holds must be the composed frame, and the display read off the
// screen the pinned frame. Without a display the test is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "console/display/ssd1306_simulation.h"
#include "console/display/td7_dashboard.h"
#include "console/gui/ko_control_container.h"
#include "console/gui/ko_gui.h"
#include "console/gui/ko_window.h"
#include "console/gui/ko_window_backend.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_collection.h"
#include "tests/console/display/display_test_support.h"
#include "tests/console/display/td7_dashboard_scenes.h"

// Xlib last: it defines plain macro names (None, Status ...) that other headers use.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr KoInt32 Width = 256, Height = 158;
constexpr KoUInt32 BackColour = 0x2F0BA4FC;

class DashboardWindow : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("KIVRA_HEADLESS");
        if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
        KoGuiInit();
        if (korva::gui::ChooseBackend() != korva::gui::BackendKind::X11) {
            KoGuiDispose();
            GTEST_SKIP() << "no X server at DISPLAY";
        }
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override {
        if (!display) return;
        XCloseDisplay(display);
        KoGuiDispose();
    }

    // Runs the window's messages until the window is mapped (at most a minute).
    bool ShowAndWait(KoWindow* w) {
        w->Show();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(display, w->GetHandle(), &a) && a.map_state == IsViewable)
                return true;
            if (std::chrono::steady_clock::now() > until) return false;
            korva::gui::BackendOf(w)->Pump(10);
        }
    }
    std::vector<KoUInt32> ReadBack(KoWindow* w) {
        XSync(display, False);
        XImage* image = XGetImage(display, w->GetHandle(), 0, 0, Width, Height, AllPlanes, ZPixmap);
        std::vector<KoUInt32> out;
        if (!image) return out;
        for (int y = 0; y < Height; y++)
            for (int x = 0; x < Width; x++)
                out.push_back(static_cast<KoUInt32>(XGetPixel(image, x, y)));
        XDestroyImage(image);
        return out;
    }

    Display* display = nullptr;
};

// A frameless window shows its frame premultiplied: each colour byte c x a >> 8.
KoUInt32 Premultiplied(KoUInt32 p) {
    KoUInt32 a = p >> 24;
    return a << 24 | ((p >> 16 & 0xFF) * a >> 8) << 16 | ((p >> 8 & 0xFF) * a >> 8) << 8 |
           ((p & 0xFF) * a >> 8);
}

// The display as the screen shows it at (3, 15): a dot is lit when its four pixels are
// opaque and near the lit colour of its zone.
std::string ScreenArt(const std::vector<KoUInt32>& screen) {
    auto near = [](KoUInt32 p, KoUInt32 colour) {
        if (p >> 24 != 0xFF) return false;
        for (int shift = 0; shift < 24; shift += 8) {
            int a = p >> shift & 0xFF, b = colour >> shift & 0xFF;
            if (a - b > 8 || b - a > 8) return false;
        }
        return true;
    };
    std::string art;
    for (KoInt32 row = 0; row < SSD1306_Simulation::Rows; row++) {
        const KoUInt32 lit = row < SSD1306_Simulation::YellowRows ? SSD1306_Simulation::YellowDot
                                                                  : SSD1306_Simulation::BlueDot;
        for (KoInt32 column = 0; column < SSD1306_Simulation::Columns; column++) {
            int on = 0, inside = 0;
            for (int dy = 0; dy < 2; dy++)
                for (int dx = 0; dx < 2; dx++) {
                    KoInt32 x = 3 + column * 2 + dx, y = 15 + row * 2 + dy;
                    if (x >= Width) continue;  // the window cuts the display's right edge
                    inside++;
                    on += near(screen[static_cast<std::size_t>(y * Width + x)], lit) ? 1 : 0;
                }
            art += on == 0 ? '.' : on == inside ? '#' : '?';
        }
        art += '\n';
    }
    return art;
}

// The pinned frame as far as the window shows it: its last column falls outside.
std::string Visible(const std::string& art) {
    std::string out = art;
    for (KoInt32 row = 0; row < SSD1306_Simulation::Rows; row++)
        for (KoInt32 column = 0; column < SSD1306_Simulation::Columns; column++)
            if (column * 2 + 3 >= Width) out[static_cast<std::size_t>(row * 129 + column)] = '.';
    return out;
}

TEST_F(DashboardWindow, ThePresentedFrameIsTheComposedDashboard) {
    KoWindow w(Width, Height, KoWindow::Frameless);
    w.GetGraphics()->SetBackColor(BackColour);
    KoGraphics* layer = w.GetGraphics()->GetElement("window");
    layer->Fill(BackColour);
    SSD1306_Simulation simulation;
    w.GetChildren()->Add(&simulation);
    ASSERT_TRUE(ShowAndWait(&w));

    // The pinned braking state, with the horn cross on the window layer.
    TD7DashboardView view = dashboard_test::SceneView("braking");
    ASSERT_TRUE(view.status & TD7Dashboard::StatusHorn);
    TD7Dashboard dashboard;
    EXPECT_TRUE(dashboard.Draw(&simulation, layer, view));
    w.Present();

    std::vector<KoUInt32> screen = ReadBack(&w);
    ASSERT_EQ(screen.size(), static_cast<std::size_t>(Width * Height));
    KoGraphics* frame = w.GetGraphics()->GetBackground();
    int wrong = 0;
    for (int y = 0; y < Height; y++)
        for (int x = 0; x < Width; x++)
            wrong += screen[static_cast<std::size_t>(y * Width + x)] !=
                     Premultiplied(frame->GetPixel(x, y));
    EXPECT_EQ(wrong, 0) << "pixels that differ from the composed frame";
    // The horn cross shows green where no dot covers it.
    KoUInt32 centre =
        screen[static_cast<std::size_t>(TD7Dashboard::HornY * Width + TD7Dashboard::HornX)];
    EXPECT_GT(centre >> 8 & 0xFF, 0xC0u);
    EXPECT_LT(centre >> 16 & 0xFF, 0x20u);
    EXPECT_LT(centre & 0xFF, 0x20u);

    std::ifstream in(dashboard_test::Frames / "braking.txt", std::ios::binary);
    ASSERT_TRUE(in);
    std::string pinned((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string shown = ScreenArt(screen);
    EXPECT_EQ(shown, Visible(pinned)) << "on screen:\n" << display_test::Numbered(shown);
}

}  // namespace
