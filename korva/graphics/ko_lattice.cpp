#include "korva/graphics/ko_lattice.h"

#include <cstring>
#include <string>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics_factory.h"
#include "korva/graphics/ko_lattice_internal.h"
#include "korva/graphics/ko_raster_internal.h"
#include "korva/korva.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_file.h"

using namespace korva;

const KoInt64 KoLattice::Type = 0x81fffd0;

namespace {

struct Font {
    bool ready = false;
    KoByte* table = nullptr;
    KoCriticalSection* lock = nullptr;
    std::u16string* path = nullptr;  // the font's own copy; null: none
};
// Constant data that no code of this file's start-up sets (a constructor that an unoptimised
// build runs there would undo it): a program's static constructor may prepare the lattice
// before that.
constinit Font font;

bool SamePath(const KoWChar* path) {
    if (!path) return !font.path;
    return font.path && *font.path == path;
}

KoInt32 Dots(const KoByte* record) { return record[0] * record[1]; }

// A record that can be drawn and unpacked inside its 128 bytes.
bool Readable(const KoByte* record) {
    return record[0] != 0 && record[1] != 0 && Dots(record) < MaxGlyphDots;
}

// Unpacked glyph to record: header, then 8 dot bytes per packed byte, the first as the
// most significant bit. Dots past the last are 0.
void Pack(KoByte* record, const KoByte* glyph) {
    record[0] = glyph[0];
    record[1] = glyph[1];
    std::memset(record + 2, 0, GlyphRecordBytes - 2);
    KoInt32 n = Dots(glyph);
    for (KoInt32 i = 0; i < n; i++)
        if (glyph[2 + i]) record[2 + (i >> 3)] |= static_cast<KoByte>(0x80 >> (i & 7));
}

void Unpack(KoByte* glyph, const KoByte* record) {
    glyph[0] = record[0];
    glyph[1] = record[1];
    KoInt32 packed = (Dots(record) >> 3) + 1;
    for (KoInt32 k = 0; k < packed; k++)
        for (KoInt32 b = 0; b < 8; b++) glyph[2 + 8 * k + b] = (record[2 + k] >> (7 - b)) & 1;
}

void BuildBuiltIn() {
    KoByte glyph[UnpackedGlyphBytes];
    for (const BuiltInGlyph& g : BuiltInGlyphs) {
        std::memset(glyph, 0, sizeof glyph);
        glyph[0] = g.width;
        glyph[1] = g.height;
        for (KoInt32 r = 0; r < g.height; r++)
            for (KoInt32 c = 0; c < g.width; c++)
                glyph[2 + r * g.width + c] = (g.rows[r] >> (g.width - 1 - c)) & 1;
        Pack(font.table + g.code * GlyphRecordBytes, glyph);
    }
}

// The whole table to the font file at offset 0, creating the file when it is missing.
void WriteTable() {
    KoString file(font.path->c_str());
    if (!KoFile::Exists(&file)) KoFile::Create(&file);
    KoFile* f = KoFile::Open(&file);
    korva::Finally close([&] { KoFile::Close(&f); });
    f->Write(0, font.table, LatticeBytes);
}

void EnsureReady() {
    if (!font.ready) KoLatticeInit(nullptr);
    if (!font.ready) throw KoExceptionFactory::CreateException(LastErrorCode());
}

}  // namespace

namespace korva {

KoInt32 KoLatticeLoad(const KoWChar* path) {
    std::u16string* copy = path ? new std::u16string(path) : nullptr;
    delete font.path;
    font.path = copy;
    if (path) {
        KoString file(path);
        if (KoFile::Exists(&file)) {
            // A shorter file leaves the rest of the table zero: those codes have no glyph.
            KoFile* f = KoFile::Open(&file, KoFileOptions::Read);
            korva::Finally close([&] { KoFile::Close(&f); });
            f->Read(0, font.table, LatticeBytes);
            return 0;
        }
        KoFile::Create(&file);
    }
    BuildBuiltIn();
    if (path) WriteTable();
    return 0;
}

KoByte* GlyphRecord(KoUInt16 code) {
    EnsureReady();
    return font.table + code * GlyphRecordBytes;
}

bool IsLatticePrepared() { return font.ready; }
KoByte* LatticeBuffer() { return font.table; }

}  // namespace korva

void KoLatticeInit(const KoWChar* path) {
    if (font.ready && !SamePath(path)) KoLatticeDispose();
    if (font.ready) return;
    if (!font.table) font.table = static_cast<KoByte*>(MemoryAllocZeroed(LatticeBytes));
    if (!font.table) return;
    font.lock = new KoCriticalSection();
    try {
        KoLatticeLoad(path);
    } catch (...) {
        // A font file that cannot be read or made leaves the font unprepared.
        delete font.lock;
        font.lock = nullptr;
        MemoryFree(font.table);
        font.table = nullptr;
        throw;
    }
    font.ready = true;
}

void KoLatticeDispose() {
    if (!font.ready) return;
    MemoryFree(font.table);
    font.table = nullptr;
    delete font.lock;
    font.lock = nullptr;
    font.ready = false;
}

// Location and size come from the graphics pools: every text drawn makes a glyph cursor,
// and a text drawn every frame then allocates nothing.
KoLattice::KoLattice(KoInt32 x, KoInt32 y, KoUInt16 c)
    : location(KoGraphicsFactory::CreatePoint()), size(KoGraphicsFactory::CreateSize()) {
    Set(x, y, c);
}

KoLattice::~KoLattice() {
    dots = nullptr;
    KoGraphicsFactory::Recycle(&location);
    KoGraphicsFactory::Recycle(&size);
}

KoInt64 KoLattice::GetType() const { return Type; }

void KoLattice::Set(KoInt32 x, KoInt32 y, KoUInt16 c) {
    const KoByte* record = GlyphRecord(c);
    if (c == 0 || !Readable(record)) {
        c = MissingGlyphCode;
        record = GlyphRecord(c);
    }
    location->Set(x, y);
    // A missing glyph that is itself unreadable (a damaged font file) draws nothing.
    if (Readable(record))
        size->Set(record[0], record[1]);
    else
        size->Set(0, 0);
    dots = record + 2;
    code = c;
}

bool KoLattice::GetDot(KoInt32 i) const { return (dots[i >> 3] >> (7 - (i & 7))) & 1; }

KoData* KoLattice::Load(KoUInt16 code) {
    auto* glyph = new KoData(UnpackedGlyphBytes);
    Load(glyph->GetPointer(), code);
    return glyph;
}

KoInt64 KoLattice::Load(KoByte* buffer, KoUInt16 code) {
    if (!buffer) return UnpackedGlyphBytes;
    const KoByte* record = GlyphRecord(code);
    if (Dots(record) < MaxGlyphDots) Unpack(buffer, record);
    return UnpackedGlyphBytes;
}

void KoLattice::Recycle(KoData** glyph) {
    if (!glyph || !*glyph) return KorvaAssert(false);
    delete *glyph;
    *glyph = nullptr;
}

void KoLattice::Save(KoUInt16 code, KoData* glyph) { Save(code, glyph, true); }

void KoLattice::Save(KoUInt16 code, KoData* glyph, bool sync) {
    if (!glyph || glyph->GetSize() < 2)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    KoByte* g = glyph->GetPointer();
    KoByte w = g[0] > 31 ? 31 : g[0], h = g[1] > 31 ? 31 : g[1];
    if (glyph->GetSize() < 2 + static_cast<KoInt64>(w) * h)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    g[0] = w;
    g[1] = h;
    Pack(GlyphRecord(code), g);
    if (sync) Sync();
}

void KoLattice::Sync() {
    EnsureReady();
    if (!font.path) return;
    KoLockGuard<KoCriticalSection> hold(font.lock);
    WriteTable();
}
