#pragma once
// The library-wide dot-matrix font: 65536 glyph records of 128 bytes, one per UTF-16 code
// unit, prepared by KoLatticeInit and freed by KoLatticeDispose. A KoLattice is one glyph
// taken from that table with a position; shapes turn glyphs and texts into points. A table
// replaced by another font, or freed, stays whole while a glyph or a text still reads it.
//
// Record: width, height (0 means no glyph), then the dots row-major, one bit each, the
// first dot in the top bit of byte 2. Unpacked form (Load and Save): 1026 bytes, width,
// height, then one byte per dot (1 set, 0 clear).

#include "korva/graphics/ko_point.h"

class KoData;
namespace korva {
struct LatticeFont;
}

class KORVA_API KoLattice : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fffd0

    KoLattice(KoInt32 x, KoInt32 y, KoUInt16 code);
    ~KoLattice() override;
    KoLattice(const KoLattice&) = delete;
    KoLattice& operator=(const KoLattice&) = delete;

    KoInt64 GetType() const override;
    // Takes the record of code at (x, y). Code 0, a code without a glyph and a record too
    // large to read take the missing glyph 0xA125 (an 8 x 8 hollow square).
    void Set(KoInt32 x, KoInt32 y, KoUInt16 code);
    KoPoint* GetLocation() const { return location; }
    KoSize* GetSize() const { return size; }
    KoInt32 GetWidth() const { return size->GetWidth(); }
    KoInt32 GetHeight() const { return size->GetHeight(); }
    KoUInt32 GetCode() const { return code; }
    // Dot i (row-major) of the record in use.
    bool GetDot(KoInt32 i) const;
    // 0 for none; a shape centres the glyph vertically on this y.
    KoInt32 GetCenterLine() const { return centerLine; }
    void SetCenterLine(KoInt32 y) { centerLine = y; }

    // A new 1026-byte buffer with the record of code as stored (no missing-glyph rule);
    // free it with Recycle.
    static KoData* Load(KoUInt16 code);
    // Unpacks into a buffer of at least 1026 bytes; returns 1026 (also for null, which
    // writes nothing). A record too large to read writes nothing.
    static KoInt64 Load(KoByte* buffer, KoUInt16 code);
    static void Recycle(KoData** glyph);
    // Packs an unpacked glyph into the record of code; a width or height above 31 is first
    // lowered to 31 in the caller's buffer. A null buffer, or one shorter than its header
    // and dots, throws ArgumentOutOfRange and nothing changes. With sync the table is then
    // written to the font file.
    static void Save(KoUInt16 code, KoData* glyph);
    static void Save(KoUInt16 code, KoData* glyph, bool sync);
    // Writes the whole table to the font file, when the font has a path.
    static void Sync();

private:
    friend class KoShape;  // draws a whole text from one font

    KoPoint* location;
    const KoByte* dots = nullptr;
    KoSize* size;
    KoUInt32 code = 0;
    KoInt32 centerLine = 0;
    // The font dots point into, held while the glyph lives; Set takes the font in use when
    // it is another, unless the glyph keeps its font.
    korva::LatticeFont* held = nullptr;
    bool keepsFont = false;
};
