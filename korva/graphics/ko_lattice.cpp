#include "korva/graphics/ko_lattice.h"

#include <atomic>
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
#include "korva/os/os_fork.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_file.h"

using namespace korva;

const KoInt64 KoLattice::Type = 0x81fffd0;

namespace {

// Making: one thread prepares or frees the font, outside any lock, and the others wait for
// it; the fields below are that thread's alone until it sets Ready or Unprepared.
enum : int { Unprepared, Making, Ready };
struct Font {
    std::atomic<int> state{Unprepared};
    KoByte* table = nullptr;
    KoCriticalSection* lock = nullptr;
    std::u16string* path = nullptr;  // the font's own copy; null: none
};
// Constant data that no code of this file's start-up sets (a constructor that an unoptimised
// build runs there would undo it): a program's static constructor may prepare the lattice
// before that.
constinit Font font;

// A child made while a parent thread had the font does not run that thread: it starts the
// font afresh at its first text, leaving what that thread had made or was freeing.
void InChild() {
    if (font.state.load(std::memory_order_relaxed) != Making) return;
    font.table = nullptr;
    font.lock = nullptr;
    font.path = nullptr;
    font.state.store(Unprepared, std::memory_order_relaxed);
}

// Waits while another thread has the font, then gives it to this thread alone (Making),
// unless it is ready and ready will do; returns what it was.
int Take(bool readyWillDo) {
    static constinit os::Once hooked;
    hooked.Call([] { os::OnFork(nullptr, nullptr, &InChild); });
    for (;;) {
        int seen = font.state.load(std::memory_order_acquire);
        if (seen == Making)
            font.state.wait(Making, std::memory_order_acquire);
        else if ((seen == Ready && readyWillDo) ||
                 font.state.compare_exchange_weak(seen, Making, std::memory_order_acquire))
            return seen;
    }
}

void Give(int state) {
    font.state.store(state, std::memory_order_release);
    font.state.notify_all();
}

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

// Frees the font taken by this thread; the path stays, as a later preparation replaces it.
void Free() {
    MemoryFree(font.table);
    font.table = nullptr;
    delete font.lock;
    font.lock = nullptr;
}

// Prepares the font from path, unless it is ready with that path (or with any, for a first
// use), freeing first one of another path; false when its table could not be made. One
// thread prepares; those that come meanwhile wait for it, and find it ready.
bool Prepare(const KoWChar* path, bool anyPath) {
    if (Take(anyPath) == Ready) {
        if (anyPath) return true;  // not taken
        if (SamePath(path)) {
            Give(Ready);
            return true;
        }
        Free();
    }
    font.table = static_cast<KoByte*>(MemoryAllocZeroed(LatticeBytes));
    if (!font.table) {
        Give(Unprepared);
        return false;
    }
    try {
        font.lock = new KoCriticalSection();
        KoLatticeLoad(path);
    } catch (...) {
        // A font file that cannot be read or made leaves the font unprepared.
        Free();
        Give(Unprepared);
        throw;
    }
    Give(Ready);
    return true;
}

void EnsureReady() {
    if (font.state.load(std::memory_order_acquire) != Ready && !Prepare(nullptr, true))
        throw KoExceptionFactory::CreateException(LastErrorCode());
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

bool IsLatticePrepared() { return font.state.load(std::memory_order_acquire) == Ready; }
KoByte* LatticeBuffer() { return IsLatticePrepared() ? font.table : nullptr; }

}  // namespace korva

void KoLatticeInit(const KoWChar* path) { Prepare(path, false); }

void KoLatticeDispose() {
    if (font.state.load(std::memory_order_acquire) == Unprepared) return;
    if (Take(false) == Ready) Free();
    Give(Unprepared);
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
