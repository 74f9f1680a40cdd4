#pragma once
// Reading the simulated display back as a person would: dots as text art (one character
// per dot), column bytes, and frames pinned as text files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "console/display/ssd1306_simulation.h"
#include "korva/graphics/ko_pixel_block.h"

namespace display_test {

// What one dot shows at scale 2 in a block whose dots start at (x0, y0): '#' lit in the
// colour of its zone, '.' dark, '?' anything else (a wrong colour or a square of mixed
// pixels).
inline char DotAt(KoPixelBlock* block, KoInt32 x0, KoInt32 y0, KoInt32 column, KoInt32 row) {
    const KoUInt32 lit = row < SSD1306_Simulation::YellowRows ? SSD1306_Simulation::YellowDot
                                                              : SSD1306_Simulation::BlueDot;
    const KoUInt32 first = block->GetPixel(x0 + column * 2, y0 + row * 2);
    for (KoInt32 dy = 0; dy < 2; dy++)
        for (KoInt32 dx = 0; dx < 2; dx++)
            if (block->GetPixel(x0 + column * 2 + dx, y0 + row * 2 + dy) != first) return '?';
    if (first == lit) return '#';
    if (first == SSD1306_Simulation::DarkDot) return '.';
    return '?';
}

// The whole display, 64 lines of 128 characters.
inline std::string Art(KoPixelBlock* block, KoInt32 x0 = 0, KoInt32 y0 = 0) {
    std::string out;
    for (KoInt32 row = 0; row < SSD1306_Simulation::Rows; row++) {
        for (KoInt32 column = 0; column < SSD1306_Simulation::Columns; column++)
            out += DotAt(block, x0, y0, column, row);
        out += '\n';
    }
    return out;
}
inline std::string Art(SSD1306_Simulation& display) { return Art(display.GetPixelBlock()); }

// The column byte shown at (column, page): bit 0 the top dot.
inline KoByte ColumnByte(SSD1306_Simulation& display, KoInt32 column, KoInt32 page) {
    KoByte b = 0;
    for (KoInt32 bit = 0; bit < 8; bit++)
        if (DotAt(display.GetPixelBlock(), 0, 0, column, page * 8 + bit) == '#')
            b = static_cast<KoByte>(b | 1 << bit);
    return b;
}

// Text art with the rows numbered, for failure messages.
inline std::string Numbered(const std::string& art) {
    std::istringstream in(art);
    std::ostringstream out;
    std::string line;
    for (int n = 0; std::getline(in, line); n++)
        out << (n < 10 ? " " : "") << n << " " << line << "\n";
    return out.str();
}

// Compares art with the pinned file; with KORVA_WRITE_GOLDEN set the file is written
// instead (after checking the art by eye).
inline void CheckPinned(const std::string& art, const std::filesystem::path& file) {
    if (std::getenv("KORVA_WRITE_GOLDEN")) {
        std::ofstream(file, std::ios::binary) << art;
        return;
    }
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << "no pinned frame " << file << "; the frame is:\n" << Numbered(art);
    std::string pinned((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (pinned == art) return;
    std::istringstream a(art), p(pinned);
    std::string la, lp, rows;
    for (int n = 0;; n++) {
        const bool moreArt = static_cast<bool>(std::getline(a, la));
        const bool morePinned = static_cast<bool>(std::getline(p, lp));
        if (!moreArt && !morePinned) break;
        if (!moreArt) la.clear();
        if (!morePinned) lp.clear();
        if (la != lp) rows += " " + std::to_string(n);
    }
    ADD_FAILURE() << file.filename() << " differs in rows" << rows << "; the frame is:\n"
                  << Numbered(art);
}

}  // namespace display_test
