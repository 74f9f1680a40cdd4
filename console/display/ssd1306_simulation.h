#pragma once
// A monochrome 128 x 64 dot OLED module of the SSD1306 kind with a two-colour glass,
// simulated on screen. Drawing code writes column bytes into 8-row pages exactly as it
// would to the module: a cursor holds the current column and the top row of the current
// page, and each byte written sets the 8 dots of that column in the page (bit 0 the top
// one) and moves the cursor one column on. Every dot becomes a scale x scale square of
// pixels: rows 0 to 15 light yellow, rows 16 to 63 blue, and a dark dot is transparent.
//
// It comes in two forms:
// - the console form is a control with a 256 x 128 pixel block of its own, pasted into the
//   target at (3, 15) when it paints;
// - the target form draws straight into the layer it is given, at the layer's origin,
//   recording the touched areas there; it has no pixel block and paints nothing.
//
// Dots outside the 128 x 64 display change nothing, but writing still moves the cursor. A
// cursor at the ends of the 64-bit range is held there (its page to within a sixteenth of
// the range), still off the display.
// The drawing operations read the image table (ssd1306_images.h) through a 4096-byte work
// buffer: a glyph or bitmap larger than that draws nothing, and bytes past the end of the
// table read as 0.
//
// Only the render thread draws and paints the display; it has no lock of its own.

#include "console/gui/ko_control.h"

class KoPixelBlock;

class SSD1306_Simulation : public KoControl {
public:
    static constexpr KoInt32 Columns = 128;
    static constexpr KoInt32 Rows = 64;
    static constexpr KoInt32 YellowRows = 16;  // rows 0 to 15 light yellow
    static constexpr KoUInt32 YellowDot = 0xFFFCC053;
    static constexpr KoUInt32 BlueDot = 0xFF0BA4FC;
    static constexpr KoUInt32 DarkDot = 0x00000000;
    static constexpr KoInt32 WorkBufferSize = 4096;
    static constexpr KoInt32 BarWidth = 17;

    // The console form: bounds (3, 15, 256, 128), the built-in table, scale 2.
    SSD1306_Simulation();
    // The target form, drawing into target (not owned) with the table (ImageTableSize
    // bytes) at the given scale.
    SSD1306_Simulation(KoGraphics* target, const KoByte* table, KoUInt8 scale);
    ~SSD1306_Simulation() override;

    // The module's own operations.
    void SetCursor(KoInt64 column, KoInt64 page);  // cursor row := page x 8
    KoInt64 WriteByte(KoByte columnByte);          // the new cursor column
    void SetDot(KoInt32 column, KoInt32 row, bool on);
    void Clear();  // every dot dark

    // Drawing from the image table. A glyph is length bytes written from column, page on;
    // a bitmap is height / 8 pages of width bytes each, one page under the other.
    KoInt32 DrawGlyph(KoInt32 column, KoInt32 page, KoInt32 offset, KoInt32 length);  // bytes
    KoInt32 DrawBitmap(KoInt32 column, KoInt32 page, KoInt32 offset, KoInt32 width,
                       KoInt32 height);  // pages written
    // A level gauge BarWidth columns wide: the terminal nub, an end wall, a border column,
    // 12 cells, a border column and the other end wall. Of the cells, the
    // truncation of (100 - value) / 100 x 12 (single precision) next to the nub are empty
    // and the rest filled; values above 100 count as 100. Returns BarWidth.
    KoInt32 DrawBar(KoInt32 column, KoInt32 page, KoUInt8 value);

    // The console form pastes its pixels into target at (3, 15), unblended.
    void OnPaint(KoGraphics* target) override;

    KoPixelBlock* GetPixelBlock() const { return block; }  // null in the target form
    KoInt64 GetCursorColumn() const { return cursorColumn; }
    KoInt64 GetCursorRow() const { return cursorRow; }
    KoInt32 GetScale() const { return scale; }

private:
    // Sets the pixels of one dot without recording anything.
    void PaintDot(KoInt64 column, KoInt64 row, bool on);
    // The table byte at offset, 0 outside the table.
    KoByte TableByte(KoInt64 offset) const;

    KoPixelBlock* block = nullptr;  // console form: the drawn dots, owned
    KoGraphics* target = nullptr;   // target form: where the dots go, not owned
    const KoByte* table;
    // Wider than the module's own, so that no cursor far off the display wraps onto it.
    KoInt64 cursorColumn = 0;
    KoInt64 cursorRow = 0;
    KoUInt8 scale = 2;
};
