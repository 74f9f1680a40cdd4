// The learn buttons as they paint on the window's layer: nothing while idle, their outline
// in orange while hovered (the gear buttons with a chevron pointing their way), the red
// outline in the odd seconds while learning. They paint with their own colours and leave
// the layer's current colour, which the list box and the information page draw in, alone.

#include "console/app/pv_td7_button.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console/app/pv_td7.h"
#include "console/gui/ko_event_args.h"
#include "korva/core/ko_environment.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_rectangle.h"

namespace {

using Art = std::vector<std::string>;

constexpr KoUInt32 Ink = 0xFF123456;  // the layer's colour before the button paints

// The button painted on a fresh layer, over its bounds and a margin of one pixel: '#' where
// it painted in `color`, '?' in any other colour, '.' untouched.
Art Paint(PV_TD7Button* button, KoUInt32 color) {
    KoGraphics layer(262, 143);
    layer.Fill(0x00000000u);
    layer.SetColor(Ink);
    button->OnPaint(&layer);
    EXPECT_EQ(layer.GetColor(), Ink);
    KoRectangle* b = button->GetBounds();
    Art art;
    for (KoInt32 y = b->GetY() - 1; y <= b->GetY() + b->GetHeight(); y++) {
        std::string row;
        for (KoInt32 x = b->GetX() - 1; x <= b->GetX() + b->GetWidth(); x++) {
            KoUInt32 p = layer.GetPixel(x, y);
            row += p == 0 ? '.' : p == color ? '#' : '?';
        }
        art.push_back(row);
    }
    return art;
}

// A w x h button's art when it paints nothing.
Art Blank(KoInt32 w, KoInt32 h) {
    return Art(static_cast<std::size_t>(h + 2), std::string(static_cast<std::size_t>(w + 2), '.'));
}
// Its outline, and the art `inside` the outline from row `first` of the bounds on.
Art Outline(KoInt32 w, KoInt32 h, KoInt32 first = 0, const Art& inside = {}) {
    Art art = Blank(w, h);
    for (KoInt32 y = 0; y < h; y++) {
        std::string& row = art[static_cast<std::size_t>(y + 1)];
        for (KoInt32 x = 0; x < w; x++) {
            bool edge = x == 0 || y == 0 || x == w - 1 || y == h - 1;
            if (edge) row[static_cast<std::size_t>(x + 1)] = '#';
        }
    }
    for (std::size_t i = 0; i < inside.size(); i++) {
        std::string& row = art[static_cast<std::size_t>(first) + i + 1];
        for (std::size_t x = 0; x < inside[i].size(); x++)
            if (inside[i][x] == '#') row[x + 2] = '#';
    }
    return art;
}

// The chevrons of the 29 x 25 gear buttons, rows 7 to 16 of the bounds; pinned as the line
// rasteriser draws them (not quite mirror images).
const Art GearUpChevron = {
    "...........................",  //
    "............###............",  //
    "...........#...#...........",  //
    "..........#.....#..........",  //
    ".........#.......#.........",  //
    "........#.........#........",  //
    ".......#...........#.......",  //
    "......#.............#......",  //
    ".....#...............#.....",  //
    "....#.................#....",  //
};
const Art GearDownChevron = {
    "....#......................",  //
    ".....#...............##....",  //
    "......#.............#......",  //
    ".......#...........#.......",  //
    "........#.........#........",  //
    ".........#.......#.........",  //
    "..........#.....#..........",  //
    "...........#...#...........",  //
    "............#.#............",  //
    ".............#.............",  //
};

struct Placement {
    KoInt32 target, x, y, w, h;
};
// As the application places them.
constexpr Placement Steering{PV_TD7::TargetSteering, 137, 101, 88, 30};
constexpr Placement Throttle{PV_TD7::TargetThrottle, 228, 44, 17, 36};
constexpr Placement Brake{PV_TD7::TargetBrake, 228, 79, 17, 36};
constexpr Placement GearUp{PV_TD7::TargetGearUp, 196, 66, 29, 25};
constexpr Placement GearDown{PV_TD7::TargetGearDown, 137, 66, 29, 25};

class LearnButton {
public:
    explicit LearnButton(const Placement& p)
        : button(nullptr, PV_TD7Button::Kind::Learn, p.target, p.x, p.y, p.w, p.h) {}
    void Hover(bool on) {
        KoMouseEventArgs args(1, 1);
        if (on) {
            button.OnMouseEnter(&args);
        } else {
            button.OnMouseLeave(&args);
        }
    }
    PV_TD7Button* get() { return &button; }

private:
    PV_TD7Button button;
};

TEST(PV_TD7Button, LearnButtonsShowTheirOutlineAndChevronOnlyWhileHovered) {
    struct {
        const char* name;
        Placement where;
        Art hovered;
    } cases[] = {
        {"steering", Steering, Outline(88, 30)},
        {"throttle", Throttle, Outline(17, 36)},
        {"brake", Brake, Outline(17, 36)},
        {"gear up", GearUp, Outline(29, 25, 7, GearUpChevron)},
        {"gear down", GearDown, Outline(29, 25, 7, GearDownChevron)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LearnButton button(c.where);
        EXPECT_EQ(Paint(button.get(), PV_TD7Button::HoverColor), Blank(c.where.w, c.where.h));
        button.Hover(true);
        EXPECT_EQ(Paint(button.get(), PV_TD7Button::HoverColor), c.hovered);
        // The same pen paints again, on another layer.
        EXPECT_EQ(Paint(button.get(), PV_TD7Button::HoverColor), c.hovered);
        button.Hover(false);
        EXPECT_EQ(Paint(button.get(), PV_TD7Button::HoverColor), Blank(c.where.w, c.where.h));
    }
}

// The flash follows the clock's seconds: a paint counts only when the second did not change
// around it.
TEST(PV_TD7Button, LearningFlashesTheRedOutlineInTheOddSeconds) {
    LearnButton button(Throttle);
    button.get()->SetLearning(true);
    button.Hover(true);  // learning shows no chevron or hover outline
    bool seen[2] = {false, false};
    for (int tries = 0; tries < 1000 && !(seen[0] && seen[1]); tries++) {
        KoInt64 before = KoEnvironment::GetCurrentTimestamp() / 1000;
        Art art = Paint(button.get(), PV_TD7Button::LearnColor);
        if (KoEnvironment::GetCurrentTimestamp() / 1000 != before) continue;
        bool odd = before % 2 == 1;
        EXPECT_EQ(art, odd ? Outline(17, 36) : Blank(17, 36)) << "second " << before;
        seen[odd] = true;
        if (!seen[!odd]) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(seen[0] && seen[1]);
}

}  // namespace
