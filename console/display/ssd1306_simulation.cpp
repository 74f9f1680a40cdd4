/*
 * Turns column bytes into squares of coloured pixels, either in a pixel block it owns or in a
 * layer handed to it. Glyphs, bitmaps and the gauge all go through SetCursor and WriteByte, which
 * reach the pixels through PaintDot, the one place where dots are cut to the display. Whether
 * target is set decides the form throughout. Update areas are recorded by the callers of PaintDot,
 * once per byte or single dot.
 */
#include "console/display/ssd1306_simulation.h"

#include <algorithm>
#include <limits>

#include "console/display/ssd1306_images.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_pixel_block.h"

namespace {

constexpr KoInt32 PaintX = 3, PaintY = 15;
constexpr KoInt32 BarCells = 12;
// Gauge column bytes: the nub (rows 2 to 5), a wall, a border (top and bottom row only)
// and a filled cell (border plus rows 2 to 5).
constexpr KoByte BarNub = 0x3C, BarWall = 0xFF, BarBorder = 0x81, BarFilled = 0xBD;

// The row is counted in dots, before scaling: 15 is the last yellow one, 16 the first blue one.
KoUInt32 LitColour(KoInt32 row) {
    return row < SSD1306_Simulation::YellowRows ? SSD1306_Simulation::YellowDot
                                                : SSD1306_Simulation::BlueDot;
}

}  // namespace

SSD1306_Simulation::SSD1306_Simulation()
    : KoControl(PaintX, PaintY, Columns * 2, Rows * 2),
      block(new KoPixelBlock(Columns * 2, Rows * 2)),
      table(ssd1306::ImageTable()) {
    // The destructor reverses this with the same object id before it deletes the block.
    block->SetDisposable(GetObjectID(), false);
}

SSD1306_Simulation::SSD1306_Simulation(KoGraphics* target, const KoByte* table, KoUInt8 scale)
    : KoControl(0, 0, Columns * scale, Rows * scale), target(target), table(table), scale(scale) {}

SSD1306_Simulation::~SSD1306_Simulation() {
    if (block) {
        block->SetDisposable(GetObjectID(), true);
        delete block;
    }
}

void SSD1306_Simulation::SetCursor(KoInt64 column, KoInt64 page) {
    // Held so that the row and the rows of a byte below it stay representable; a page that
    // far off draws nothing either way.
    constexpr KoInt64 PageLimit = std::numeric_limits<KoInt64>::max() / 16;
    cursorColumn = column;
    // Clamping comes before the multiplication, so the product stays within about half the 64-bit
    // range and adding 8 in WriteByte cannot overflow.
    cursorRow = std::clamp(page, -PageLimit, PageLimit) * 8;
}

KoInt64 SSD1306_Simulation::WriteByte(KoByte columnByte) {
    for (KoInt32 bit = 7; bit >= 0; bit--)
        PaintDot(cursorColumn, cursorRow + bit, columnByte >> bit & 1);
    // Page 7 gives rows 56 to 64 and is recorded as one area; page 8 gives 64 to 64, which is
    // empty, so nothing is recorded.
    const KoInt64 top = std::max<KoInt64>(cursorRow, 0);
    const KoInt64 bottom = std::min<KoInt64>(cursorRow + 8, Rows);
    if (target && cursorColumn >= 0 && cursorColumn < Columns && top < bottom)
        target->UpdateAreaInclude(static_cast<KoInt32>(cursorColumn * scale),
                                  static_cast<KoInt32>(top * scale), scale,
                                  static_cast<KoInt32>((bottom - top) * scale));
    // A cursor at the end of the range stays there, off the display.
    if (cursorColumn < std::numeric_limits<KoInt64>::max()) ++cursorColumn;
    return cursorColumn;
}

void SSD1306_Simulation::SetDot(KoInt32 column, KoInt32 row, bool on) {
    PaintDot(column, row, on);
    if (target && column >= 0 && column < Columns && row >= 0 && row < Rows)
        target->UpdateAreaInclude(column * scale, row * scale, scale, scale);
}

void SSD1306_Simulation::PaintDot(KoInt64 column, KoInt64 row, bool on) {
    // This check must precede the narrowing casts below: past it, column times scale is at most
    // 127 x 255, well within 32 bits.
    if (column < 0 || column >= Columns || row < 0 || row >= Rows) return;
    KoPixelBlock* pixels = target ? static_cast<KoPixelBlock*>(target) : block;
    // The block's own fill: it cuts to the block and records no update area.
    pixels->KoPixelBlock::Fill(static_cast<KoInt32>(column * scale),
                               static_cast<KoInt32>(row * scale), scale, scale,
                               on ? LitColour(row) : DarkDot);
}

void SSD1306_Simulation::Clear() {
    if (target)
        target->Fill(DarkDot);
    else
        block->Fill(DarkDot);
}

// The offset is 64-bit so that a start near the 32-bit limit plus an index cannot wrap back into
// the table.
KoByte SSD1306_Simulation::TableByte(KoInt64 offset) const {
    if (offset < 0 || offset >= ssd1306::ImageTableSize) return 0;
    return table[offset];
}

KoInt32 SSD1306_Simulation::DrawGlyph(KoInt32 column, KoInt32 page, KoInt32 offset,
                                      KoInt32 length) {
    // A refused length returns before SetCursor, so the cursor stays where it was.
    if (length < 0 || length > WorkBufferSize) return 0;
    SetCursor(column, page);
    for (KoInt32 i = 0; i < length; i++) WriteByte(TableByte(static_cast<KoInt64>(offset) + i));
    return length;
}

KoInt32 SSD1306_Simulation::DrawBitmap(KoInt32 column, KoInt32 page, KoInt32 offset, KoInt32 width,
                                       KoInt32 height) {
    if (width < 0 || height < 0) return 0;
    // Only whole pages count: a height of 20 draws 2 pages, and one below 8 draws none.
    const KoInt32 pages = height / 8;
    if (static_cast<KoInt64>(pages) * width > WorkBufferSize) return 0;
    // Runs on across pages without a reset, as the table stores them back to back; only the cursor
    // returns to the left column.
    KoInt64 at = offset;
    for (KoInt32 i = 0; i < pages; i++) {
        SetCursor(column, static_cast<KoInt64>(page) + i);
        for (KoInt32 c = 0; c < width; c++) WriteByte(TableByte(at++));
    }
    return pages;
}

KoInt32 SSD1306_Simulation::DrawBar(KoInt32 column, KoInt32 page, KoUInt8 value) {
    SetCursor(column, page);
    WriteByte(BarNub);
    WriteByte(BarWall);
    WriteByte(BarBorder);
    const KoUInt8 v = std::min<KoUInt8>(value, 100);
    // Truncating rounds in favour of filled cells: 50 leaves 6 empty, 1 leaves 11 (from 11.88),
    // and 92 already leaves 0 (from 0.96), so the gauge looks full from there on.
    const auto empty = static_cast<KoInt32>(static_cast<float>(100 - v) / 100.0f * BarCells);
    for (KoInt32 i = 0; i < BarCells; i++) WriteByte(i < empty ? BarBorder : BarFilled);
    WriteByte(BarBorder);
    WriteByte(BarWall);
    return BarWidth;
}

// The target form has no block, so painting it does nothing; its dots are already in the layer.
void SSD1306_Simulation::OnPaint(KoGraphics* into) {
    if (block && into) into->Paste(PaintX, PaintY, block, true);
}
