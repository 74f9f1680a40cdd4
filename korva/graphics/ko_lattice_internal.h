#pragma once
// The font's library-internal parts: the built-in glyph rows, the font loader that
// KoLatticeInit calls, and the table the lattice reads.

#include "korva/core/ko_types.h"

namespace korva {

struct BuiltInGlyph {
    KoUInt16 code;
    KoUInt8 width;
    KoUInt8 height;
    KoUInt8 rows[13];  // top to bottom; the leftmost dot is bit width - 1
};
constexpr int BuiltInGlyphCount = 105;
extern const BuiltInGlyph BuiltInGlyphs[BuiltInGlyphCount];

constexpr KoInt64 GlyphRecordBytes = 128;
constexpr KoInt64 UnpackedGlyphBytes = 1026;
// A record holds 126 bytes of dots and the unpacker reads (dots >> 3) + 1 of them, so a
// record of this many dots or more cannot be read inside its 128 bytes: no glyph.
constexpr KoInt32 MaxGlyphDots = 1008;
constexpr KoUInt16 MissingGlyphCode = 0xA125;

// Records the path and fills the table of the font being made: from the font file when the
// path names one, otherwise from the built-in glyphs (written to a new file when a path is
// given).
KoInt32 KoLatticeLoad(const KoWChar* fontPath);

}  // namespace korva
