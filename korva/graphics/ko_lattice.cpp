#include "korva/graphics/ko_lattice.h"

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics_factory.h"
#include "korva/graphics/ko_lattice_internal.h"
#include "korva/graphics/ko_raster_internal.h"
#include "korva/korva.h"
#include "korva/os/os_fork.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_file_internal.h"

using namespace korva;

const KoInt64 KoLattice::Type = 0x81fffd0;

namespace korva {

// One prepared font. The font in use holds it once, and so does each glyph, lookup or write
// that reads it; the last to let go frees its parts, so a font replaced meanwhile stays whole
// for those still reading it. A record no one holds is free, and is made again for a later
// font: records are never deleted, so a reader may still try to hold a stale one.
struct LatticeFont {
    std::atomic<int> uses{0};
    KoByte* table = nullptr;
    KoCriticalSection* lock = nullptr;  // keeps two writes of the font file apart
    std::u16string* path = nullptr;     // the font's own copy; null: none
    LatticeFont* next = nullptr;        // every record made
};

}  // namespace korva

namespace {

// Making: one thread prepares, replaces or drops the font in use, outside any lock, and
// those that need a font while there is none wait for it; the fields below are that
// thread's alone while it has the state. Readers of the font in use never wait.
enum : int { Idle, Making };
struct Fonts {
    std::atomic<int> state{Idle};
    std::atomic<LatticeFont*> current{nullptr};  // null: unprepared
    LatticeFont* made = nullptr;                 // the list of every record
    LatticeFont* making = nullptr;               // the one KoLatticeLoad fills
};
// Constant data that no code of this file's start-up sets (a constructor that an unoptimised
// build runs there would undo it): a program's static constructor may prepare the lattice
// before that.
constinit Fonts font;

// A child made while a parent thread had the state does not run that thread: it goes on
// with the font in use, or makes one afresh at its first text, leaving what that thread had
// made or was freeing.
void InChild() {
    if (font.state.load(std::memory_order_relaxed) != Making) return;
    font.making = nullptr;
    font.state.store(Idle, std::memory_order_relaxed);
}

// Waits while another thread has the state, then gives it to this thread alone.
void Take() {
    static constinit os::Once hooked;
    hooked.Call([] { os::OnFork(nullptr, nullptr, &InChild); });
    for (;;) {
        int seen = Idle;
        if (font.state.compare_exchange_weak(seen, Making, std::memory_order_acquire)) return;
        if (seen == Making) font.state.wait(Making, std::memory_order_acquire);
    }
}

void Give() {
    font.state.store(Idle, std::memory_order_release);
    font.state.notify_all();
}

void FreeParts(KoByte* table, KoCriticalSection* lock, std::u16string* path) {
    MemoryFree(table);
    delete lock;
    delete path;
}

void LetGo(LatticeFont* f) {
    // The parts are read while still held: once let go, the record may be made again.
    KoByte* table = f->table;
    KoCriticalSection* lock = f->lock;
    std::u16string* path = f->path;
    if (f->uses.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeParts(table, lock, path);
}

struct FontUse {
    static void Give(LatticeFont** f) { LetGo(*f); }
};
using FontHold = Hold<LatticeFont, FontUse>;

bool SamePath(const LatticeFont* f, const KoWChar* path) {
    if (!path) return !f->path;
    return f->path && *f->path == path;
}

KoInt32 Dots(const KoByte* record) { return record[0] * record[1]; }

// A record that can be drawn and unpacked inside its 128 bytes.
bool Readable(const KoByte* record) {
    return record[0] != 0 && record[1] != 0 && Dots(record) < MaxGlyphDots;
}

// Eight dot bytes to one record byte, the first dot as the top bit: the top bit of each byte
// that is not 0, gathered by one multiplication into the top byte (little-endian words).
KoByte PackEight(const KoByte* dots) {
    constexpr KoUInt64 Low7 = 0x7F7F7F7F7F7F7F7F;
    KoUInt64 x;
    std::memcpy(&x, dots, 8);
    KoUInt64 set = (((x & Low7) + Low7) | x) & ~Low7;
    return static_cast<KoByte>(((set >> 7) * 0x8040201008040201) >> 56);
}

// Unpacked glyph to record: header, then 8 dot bytes per packed byte, the first as the
// most significant bit. Dots past the last are 0.
void Pack(KoByte* record, const KoByte* glyph) {
    record[0] = glyph[0];
    record[1] = glyph[1];
    std::memset(record + 2, 0, GlyphRecordBytes - 2);
    KoInt32 n = Dots(glyph), i = 0;
    for (; i + 8 <= n; i += 8) record[2 + (i >> 3)] = PackEight(glyph + 2 + i);
    for (; i < n; i++)
        if (glyph[2 + i]) record[2 + (i >> 3)] |= static_cast<KoByte>(0x80 >> (i & 7));
}

// The eight dot bytes of each packed byte, its top bit first.
constexpr auto DotBytes = [] {
    std::array<std::array<KoByte, 8>, 256> bytes{};
    for (int v = 0; v < 256; v++)
        for (int b = 0; b < 8; b++) bytes[v][b] = static_cast<KoByte>((v >> (7 - b)) & 1);
    return bytes;
}();

void Unpack(KoByte* glyph, const KoByte* record) {
    glyph[0] = record[0];
    glyph[1] = record[1];
    KoInt32 packed = (Dots(record) >> 3) + 1;
    for (KoInt32 k = 0; k < packed; k++)
        std::memcpy(glyph + 2 + 8 * k, DotBytes[record[2 + k]].data(), 8);
}

void BuildBuiltIn(KoByte* table) {
    KoByte glyph[UnpackedGlyphBytes];
    for (const BuiltInGlyph& g : BuiltInGlyphs) {
        std::memset(glyph, 0, sizeof glyph);
        glyph[0] = g.width;
        glyph[1] = g.height;
        for (KoInt32 r = 0; r < g.height; r++)
            for (KoInt32 c = 0; c < g.width; c++)
                glyph[2 + r * g.width + c] = (g.rows[r] >> (g.width - 1 - c)) & 1;
        Pack(table + g.code * GlyphRecordBytes, glyph);
    }
}

// The whole table to the font file at offset 0, creating the file when it is missing.
void WriteTable(const LatticeFont* f) {
    KoString file(f->path->c_str());
    if (!KoFile::Exists(&file)) KoFile::Create(&file);
    KoFile* out = KoFile::Open(&file);
    korva::Finally close([&] { KoFile::Close(&out); });
    out->Write(0, f->table, LatticeBytes);
}

// A free record (or a new one) filled from path and held once; null when its table could not
// be made. A font file that cannot be read or made throws, and the record stays free.
LatticeFont* Make(const KoWChar* path) {
    LatticeFont* f = font.made;
    while (f && f->uses.load(std::memory_order_acquire) != 0) f = f->next;
    if (!f) {
        f = new LatticeFont;
        f->next = font.made;
        font.made = f;
    }
    f->lock = nullptr;
    f->path = nullptr;
    f->table = static_cast<KoByte*>(MemoryAllocZeroed(LatticeBytes));
    if (!f->table) return nullptr;
    font.making = f;
    try {
        f->lock = new KoCriticalSection();
        KoLatticeLoad(path);
    } catch (...) {
        FreeParts(f->table, f->lock, f->path);
        throw;
    }
    // Released: a reader that holds the record from here on sees its parts.
    f->uses.store(1, std::memory_order_release);
    return f;
}

// Makes the font from path the one in use, unless the one in use has that path (or any, for
// a first use); false when its table could not be made. The font it replaces is let go only
// once the new one is in use, and one that cannot be made leaves it in use. One thread makes
// fonts at a time; one that needs a font while there is none waits for it.
bool Prepare(const KoWChar* path, bool anyPath) {
    Take();
    korva::Finally give([] { Give(); });
    LatticeFont* old = font.current.load(std::memory_order_relaxed);
    if (old && (anyPath || SamePath(old, path))) return true;
    LatticeFont* made = Make(path);
    if (!made) return false;
    font.current.store(made, std::memory_order_release);
    if (old) LetGo(old);
    return true;
}

// Holds the font in use, preparing one without a path when there is none.
LatticeFont* Use() {
    for (;;) {
        LatticeFont* f = font.current.load(std::memory_order_acquire);
        if (!f) {
            if (!Prepare(nullptr, true)) throw KoExceptionFactory::CreateException(LastErrorCode());
            continue;
        }
        // A record no one holds is freed or being made again: look at the font in use anew.
        int uses = f->uses.load(std::memory_order_relaxed);
        while (uses != 0)
            if (f->uses.compare_exchange_weak(uses, uses + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed))
                return f;
    }
}

KoByte* Record(const LatticeFont* f, KoUInt16 code) { return f->table + code * GlyphRecordBytes; }

}  // namespace

namespace korva {

KoInt32 KoLatticeLoad(const KoWChar* path) {
    LatticeFont* f = font.making;
    std::u16string* copy = path ? new std::u16string(path) : nullptr;
    delete f->path;
    f->path = copy;
    if (path) {
        KoString file(path);
        if (KoFile::Exists(&file)) {
            // A shorter file leaves the rest of the table zero: those codes have no glyph. Only
            // a regular file: a FIFO would block the read.
            KoFile* in = OpenWholeFile(&file);
            korva::Finally close([&] { KoFile::Close(&in); });
            in->Read(0, f->table, LatticeBytes);
            return 0;
        }
        KoFile::Create(&file);
    }
    BuildBuiltIn(f->table);
    if (path) WriteTable(f);
    return 0;
}

bool IsLatticePrepared() { return font.current.load(std::memory_order_acquire) != nullptr; }
KoByte* LatticeBuffer() {
    LatticeFont* f = font.current.load(std::memory_order_acquire);
    return f ? f->table : nullptr;
}

}  // namespace korva

void KoLatticeInit(const KoWChar* path) { Prepare(path, false); }

void KoLatticeDispose() {
    Take();
    LatticeFont* old = font.current.load(std::memory_order_relaxed);
    font.current.store(nullptr, std::memory_order_release);
    Give();
    if (old) LetGo(old);
}

// Location and size come from the graphics pools: every text drawn makes a glyph cursor,
// and a text drawn every frame then allocates nothing.
KoLattice::KoLattice(KoInt32 x, KoInt32 y, KoUInt16 c)
    : location(KoGraphicsFactory::CreatePoint()), size(KoGraphicsFactory::CreateSize()) {
    Set(x, y, c);
}

KoLattice::~KoLattice() {
    dots = nullptr;
    if (held) LetGo(held);
    KoGraphicsFactory::Recycle(&location);
    KoGraphicsFactory::Recycle(&size);
}

KoInt64 KoLattice::GetType() const { return Type; }

void KoLattice::Set(KoInt32 x, KoInt32 y, KoUInt16 c) {
    if (!held || (!keepsFont && held != font.current.load(std::memory_order_acquire))) {
        LatticeFont* now = Use();
        if (held) LetGo(held);
        held = now;
    }
    const KoByte* record = Record(held, c);
    if (c == 0 || !Readable(record)) {
        c = MissingGlyphCode;
        record = Record(held, c);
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
    FontHold f(Use());
    const KoByte* record = Record(f, code);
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
    FontHold f(Use());
    Pack(Record(f, code), g);
    if (sync) Sync();
}

void KoLattice::Sync() {
    FontHold f(Use());
    if (!f->path) return;
    KoLockGuard<KoCriticalSection> hold(f->lock);
    WriteTable(f);
}
