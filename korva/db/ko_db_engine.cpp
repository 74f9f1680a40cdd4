#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_memory.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_db_engine_internal.h"
#include "korva/os/os_file.h"
#include "korva/os/os_file_lock.h"
#include "korva/os/os_process.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_file_buffer.h"
#include "korva/services/ko_file_internal.h"
#include "korva/services/ko_thread.h"

using Info = KoDatabaseInfo;

KoInt64 KoDbTestHighestAddress = 0;
KoInt64 KoDbTestCacheLimit = 0;
void (*KoDbTestAfterWriteBack)() = nullptr;
void (*KoDbTestAfterLog)() = nullptr;
void (*KoDbTestBeforePlace)() = nullptr;

namespace {

constexpr KoInt64 MemoryLimit = 0x1400000;  // 20 MiB
constexpr KoInt64 BlockSize = 0x200000;     // 2 MiB
constexpr KoInt64 ChunkSize = 64;           // granularity of the saved pre-images
constexpr char SideFolder[] = ".kodb";
constexpr char SideMagic[8] = {'K', 'O', 'D', 'B', 'P', 'R', 'E', '1'};
constexpr char LogMagic[8] = {'K', 'O', 'D', 'B', 'L', 'O', 'G', '1'};
constexpr KoInt64 LogPage = 4096;
// The zero bytes kept past the database length: at least AheadMin, added AheadStep (or an
// eighth of the file) at a time.
constexpr KoInt64 AheadMin = 16384;
constexpr KoInt64 AheadStep = 65536;
// Constant-initialised, so no first use takes a guard that a forked child could inherit held.
const KoByte AheadZeros[AheadStep] = {};
// How long an open waits for another process to let go of the file.
constexpr int LockAttempts = 40;
constexpr int LockPauseMs = 25;

void PutLe(std::vector<KoByte>& out, KoUInt64 v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<KoByte>(v >> (8 * i)));
}

template <int Width>
KoUInt64 GetLeFixed(const KoByte* p) {
    KoUInt64 v = 0;
    for (int i = 0; i < Width; ++i) v |= static_cast<KoUInt64>(p[i]) << (8 * i);
    return v;
}

// The two address widths unrolled: the compiler makes each one load.
KoUInt64 GetLe(const KoByte* p, int width) {
    if (width == 8) return GetLeFixed<8>(p);
    if (width == 4) return GetLeFixed<4>(p);
    KoUInt64 v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<KoUInt64>(p[i]) << (8 * i);
    return v;
}

KoUInt64 Fnv1a(const KoByte* p, std::size_t n) {
    KoUInt64 h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

std::string DirectoryOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes the side folder when missing; a new one reaches the disk with its directory. 0 or
// errno.
int MakeSideFolder(const std::string& folder) {
    korva::os::PathKind kind;
    if (int e = korva::os::PathStat(folder, &kind)) return e;
    if (kind != korva::os::PathKind::Missing) return 0;
    int e = korva::os::DirectoryCreate(folder);
    if (e == EEXIST) return 0;  // made meanwhile by another open
    return e != 0 ? e : korva::os::DirectorySync(DirectoryOf(folder));
}

// Reads a whole small file through the platform layer; false when it is missing.
bool ReadWhole(const std::string& path, std::vector<KoByte>& out) {
    std::int32_t fd = -1;
    if (korva::os::FileOpen(path, true, false, &fd) != 0) return false;
    std::int64_t size = 0, moved = 0;
    bool ok = korva::os::FileSize(fd, &size) == 0 && size >= 0 && size < (KoInt64{1} << 32);
    if (ok) {
        out.resize(static_cast<std::size_t>(size));
        ok = korva::os::FileRead(fd, 0, out.data(), size, &moved) == 0 && moved == size;
    }
    korva::os::FileClose(fd);
    return ok;
}

// A run of (offset, length, bytes) pieces from `at` to `end` of a log or side file: every piece
// lies within the first `size` bytes of the database file and the run fills the space exactly.
struct Piece {
    KoUInt64 offset, n;
    std::size_t at;
};
bool ReadPieces(const std::vector<KoByte>& bytes, std::size_t at, std::size_t end, KoUInt64 count,
                KoUInt64 size, std::vector<Piece>& pieces) {
    for (KoUInt64 i = 0; i < count; ++i) {
        if (end - at < 16) return false;
        KoUInt64 offset = GetLe(bytes.data() + at, 8), n = GetLe(bytes.data() + at + 8, 8);
        at += 16;
        if (n > end - at || offset > size || n > size - offset) return false;
        pieces.push_back({offset, n, at});
        at += static_cast<std::size_t>(n);
    }
    return at == end;
}

// Writes the pieces into the file, cuts it to `size` (bytes past it were never committed)
// and flushes it.
bool ApplyPieces(std::int32_t fd, const std::vector<KoByte>& bytes,
                 const std::vector<Piece>& pieces, KoUInt64 size) {
    bool ok = true;
    for (const Piece& piece : pieces) {
        std::int64_t moved = 0;
        ok = ok &&
             korva::os::FileWrite(fd, static_cast<KoInt64>(piece.offset), bytes.data() + piece.at,
                                  static_cast<KoInt64>(piece.n), &moved) == 0;
    }
    return ok && korva::os::FileTruncate(fd, static_cast<KoInt64>(size)) == 0 &&
           korva::os::FileSync(fd) == 0;
}

}  // namespace

// A block that saves the pre-images of the file before its bytes reach the file, loads
// its pages from the file when they are first used, and writes back only the pages it
// changed: an open reads a few pages, and a change at the head and one at the tail of a
// block do not rewrite all that lies between.
class KoDbBlock : public KoFileBlock {
public:
    KoDbBlock(KoFile* file, KoDbEngine* engine) : KoFileBlock(file), file(file), engine(engine) {}
    void Set(KoInt64 id, KoInt64 at, KoInt64 n) override {
        if (n != size) {
            // Pages are read from the file when first used (Load): the block's memory
            // needs no zero fill, which would cost more than the few pages an open reads.
            KoByte* fresh = n > 0 ? static_cast<KoByte*>(korva::MemoryAlloc(n)) : nullptr;
            if (n > 0 && !fresh)
                throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
            if (data) KoMemory::RecycleBuffer(data);
            data = fresh;
            size = n;
        }
        KoBlock::Set(id, at, n);
        // Bytes past the file's end at this moment read as zero, as a whole load gives.
        fileEnd = n > 0 ? file->GetSize() : 0;
        changed.assign(static_cast<std::size_t>((size + PageSize - 1) / PageSize), 0);
        loaded.assign(changed.size(), 0);
    }
    // The bytes at absolute offset p when all n (at most a page) lie in this block and were
    // read in already; null otherwise. The engine's reads of fields take this road.
    const KoByte* Peek(KoInt64 p, KoInt64 n) const {
        KoInt64 off = p - position;
        if (off < 0 || n > PageSize || off > size - n) return nullptr;
        if (!loaded[static_cast<std::size_t>(off / PageSize)] ||
            !loaded[static_cast<std::size_t>((off + n - 1) / PageSize)])
            return nullptr;
        return data + off;
    }
    KoInt64 Read(KoInt64 offset, void* buffer, KoInt64 bufferOffset, KoInt64 length) override {
        if (offset >= 0 && length >= 0 && length <= size - offset) Load(offset, length);
        return KoBlock::Read(offset, buffer, bufferOffset, length);
    }
    KoInt64 Write(KoInt64 offset, const void* buffer, KoInt64 bufferOffset,
                  KoInt64 length) override {
        // A clean block has no changed pages, whatever a discard left behind.
        if (!modified) changed.assign(changed.size(), 0);
        if (offset >= 0 && length >= 0 && length <= size - offset) Load(offset, length);
        KoInt64 done = KoBlock::Write(offset, buffer, bufferOffset, length);
        if (length > 0 && !changed.empty())
            for (KoInt64 page = offset / PageSize; page <= (offset + length - 1) / PageSize; ++page)
                changed[static_cast<std::size_t>(page)] = 1;
        return done;
    }
    bool Sync() override {
        if (!modified) return true;
        KoInt64 start = 0, length = 0;
        KoByte* bytes = nullptr;
        GetModifyPosition(&start, &bytes, &length);
        KoInt64 low = start - position, high = low + length, page = 0, pages = 0;
        pages = static_cast<KoInt64>(changed.size());
        if (pages == 0) return KoFileBlock::Sync();
        // The bytes the last commit left in the file stay as they are until the next
        // commit: the changed ones among them go to the engine, which holds them (and
        // lays them over the file when they are read again). New bytes behind them are
        // reached by nothing in the file yet and are written back at once.
        KoInt64 held = engine ? engine->syncedSize - position : 0;
        // Runs of changed pages, cut to the modified range; KoFile::Write throws unless
        // every byte was taken, and the block stays modified then.
        while (page < pages) {
            if (!changed[static_cast<std::size_t>(page)]) {
                ++page;
                continue;
            }
            KoInt64 first = page;
            while (page < pages && changed[static_cast<std::size_t>(page)]) ++page;
            KoInt64 from = std::max(low, first * PageSize), to = std::min(high, page * PageSize);
            if (from < held && to > from) {
                engine->HoldChunks(position + from, position + std::min(to, held), data - position);
                from = std::min(to, held);
            }
            if (to > from) file->Write(position + from, data + from, to - from);
        }
        Reset();
        changed.assign(changed.size(), 0);
        return true;
    }
    // Copies n bytes at absolute offset p when they all lie in this block.
    bool ReadIfInside(KoInt64 p, KoByte* out, KoInt64 n) {
        if (p < position || n > size || p - position > size - n) return false;
        Load(p - position, n);
        std::memcpy(out, data + (p - position), static_cast<std::size_t>(n));
        return true;
    }
    bool WriteIfInside(KoInt64 p, const void* bytes, KoInt64 n) {
        if (p < position || n > size || p - position > size - n) return false;
        Write(p - position, bytes, 0, n);
        return true;
    }

private:
    // Reads the pages of [offset, offset + length) that were not read yet.
    void Load(KoInt64 offset, KoInt64 length) {
        if (length <= 0) return;
        for (KoInt64 page = offset / PageSize; page <= (offset + length - 1) / PageSize; ++page) {
            if (loaded[static_cast<std::size_t>(page)]) continue;
            KoInt64 from = page * PageSize, to = std::min(size, from + PageSize);
            KoInt64 at = position + from;
            KoInt64 want = at >= fileEnd ? 0 : std::min(to - from, fileEnd - at);
            if (want > 0 && file->Read(at, data + from, want) != want)
                throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
            if (want < to - from)
                std::memset(data + from + want, 0, static_cast<std::size_t>(to - from - want));
            if (engine) engine->LayHeldChunks(at, at + (to - from), data + from);
            loaded[static_cast<std::size_t>(page)] = 1;
        }
    }

    static constexpr KoInt64 PageSize = 16384;
    KoFile* file;
    KoDbEngine* engine;
    std::vector<KoByte> changed;  // per page, since the last write-back
    std::vector<KoByte> loaded;   // per page, read from the file since Set
    KoInt64 fileEnd = 0;
};

namespace {

class DbFileBuffer : public KoFileBuffer {
public:
    DbFileBuffer(KoFile* file, KoDbEngine* engine)
        : KoFileBuffer(file, KoDbTestCacheLimit > 0 ? KoDbTestCacheLimit : MemoryLimit, BlockSize),
          file(file),
          engine(engine) {}

    // Most reads and writes of the engine land in one of the two blocks it used last (the
    // end of the file, where nodes are added, and the older block it links them from):
    // those skip the lookup.
    const KoByte* Peek(KoInt64 p, KoInt64 n) const {
        const KoByte* at = last ? last->Peek(p, n) : nullptr;
        return at || !prior ? at : prior->Peek(p, n);
    }
    void FastRead(KoInt64 p, KoByte* out, KoInt64 n) {
        if (last && last->ReadIfInside(p, out, n)) return;
        if (prior && prior->ReadIfInside(p, out, n)) return;
        Read(p, out, n);
    }
    void FastWrite(KoInt64 p, const void* bytes, KoInt64 n) {
        if (last && last->WriteIfInside(p, bytes, n)) return;
        if (prior && prior->WriteIfInside(p, bytes, n)) return;
        Write(p, bytes, n);
    }
    KoBlock* GetBlockByOffset(KoInt64 offset) override {
        KoBlock* block = KoFileBuffer::GetBlockByOffset(offset);
        if (block != last) {
            prior = last;
            last = static_cast<KoDbBlock*>(block);
        }
        return block;
    }
    // Eviction and collection may free or reuse the remembered blocks.
    void RemoveBlock() override {
        last = prior = nullptr;
        KoFileBuffer::RemoveBlock();
    }
    bool Collect() override {
        last = prior = nullptr;
        return KoFileBuffer::Collect();
    }

protected:
    KoBlock* NewBlock() override { return new KoDbBlock(file, engine); }

private:
    KoFile* file;
    KoDbEngine* engine;
    KoDbBlock* last = nullptr;
    KoDbBlock* prior = nullptr;
};

}  // namespace

// ---- error record and bytes

void KoDbEngine::Record(KoInt64 code) {
    lastError = code;
    ++errorCount;
    ThreadErrors& mine = Mine();
    ++mine.count;
    mine.last = code;
    if (code == Info::WRITE_ERROR_WRITEPROTECT || code == Info::WRITE_FAILED ||
        code == Info::ERROR_FILE_WRITE || code == Info::ERROR_LOW_DESKFREE)
        ++mine.writes;
}

void KoDbEngine::RecordWriteFailure(int systemError) {
    Record(korva::os::NoRoom(systemError) ? Info::ERROR_LOW_DESKFREE : Info::ERROR_FILE_WRITE);
}

int KoDbEngine::TakeFileError() { return file ? KoFileAccess::TakeWriteError(file) : 0; }

KoDbEngine::ThreadErrors& KoDbEngine::Mine() {
    thread_local ThreadErrors mine;
    return mine;
}

KoInt64 KoDbEngine::MemoryUsed() { return buffer ? buffer->GetMemorySizeUsed() : 0; }

void KoDbEngine::ReadSafely(KoInt64 p, KoByte* out, KoInt64 n) {
    // Primitives report by result: a block that cannot be loaded (or an eviction that
    // cannot write back) reads as zero and is recorded.
    try {
        static_cast<DbFileBuffer*>(buffer)->FastRead(p, out, n);
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        std::memset(out, 0, static_cast<std::size_t>(n));
        Record(Info::ERROR_FILE_READ);
    }
}

KoByte KoDbEngine::Byte(KoInt64 p) {
    // Damaged links can name any offset: only the file's own range is read.
    if (p < 0 || p > length + 4 * A + 2) return 0;
    if (const KoByte* at = static_cast<DbFileBuffer*>(buffer)->Peek(p, 1)) return *at;
    KoByte b = 0;
    ReadSafely(p, &b, 1);
    return b;
}

void KoDbEngine::ReadBytes(KoInt64 p, KoByte* out, KoInt64 n) {
    if (n <= 0) return;
    if (p >= 0 && p <= length + 4 * A + 2 - (n - 1)) {
        if (n <= 64)
            if (const KoByte* at = static_cast<DbFileBuffer*>(buffer)->Peek(p, n)) {
                std::memcpy(out, at, static_cast<std::size_t>(n));
                return;
            }
        try {
            static_cast<DbFileBuffer*>(buffer)->FastRead(p, out, n);
            return;
        } catch (KoException* e) {
            // Byte by byte below: each byte that cannot be read is recorded on its own.
            KoExceptionFactory::Recycle(&e);
        }
    }
    for (KoInt64 i = 0; i < n; ++i) out[i] = Byte(p + i);
}

KoInt64 KoDbEngine::Addr(KoInt64 p) {
    if (p < 0 || p > length + 4 * A + 2) return 0;
    KoByte bytes[8] = {};
    const KoByte* at = static_cast<DbFileBuffer*>(buffer)->Peek(p, A);
    if (!at) {
        ReadSafely(p, bytes, A);
        at = bytes;
    }
    auto stated = static_cast<KoInt64>(GetLe(at, static_cast<int>(A)));
    return std::clamp(stated, -FarthestAddr, FarthestAddr);
}

bool KoDbEngine::WriteBytes(KoInt64 p, const void* bytes, KoInt64 n) {
    if (n <= 0) return true;
    if (writeProtect || p < 0 || p > highest - n) {
        // The highest address ends writing for good; every refusal is recorded.
        writeProtect = true;
        refused = true;
        Record(Info::WRITE_ERROR_WRITEPROTECT);
        return false;
    }
    if (quiet == 0 && p <= watchFloor) ++generation;
    try {
        NoteChange(p, n);
        static_cast<DbFileBuffer*>(buffer)->FastWrite(p, bytes, n);
    } catch (KoException* e) {
        // A block evicted on the way could not be written back: the write is reported.
        KoExceptionFactory::Recycle(&e);
        refused = true;
        RecordWriteFailure(TakeFileError());
        return false;
    }
    dirty = true;
    return true;
}

bool KoDbEngine::PutAddr(KoInt64 p, KoInt64 value, bool logged) {
    if (logged) Journal(p, value);
    KoByte bytes[8];
    for (int i = 0; i < A; ++i)
        bytes[i] = static_cast<KoByte>(static_cast<KoUInt64>(value) >> (8 * i));
    return WriteBytes(p, bytes, A);
}

// ---- crash-safe write-back
//
// A commit (Sync) makes the file hold the new state in two flushes (of data and size, as a
// reader needs them; file times are not flushed):
//   1. every changed block is written back: bytes past the last commit's database length
//      go to the file, where no node of that commit reaches them; changed bytes of the
//      last commit's nodes are held by the engine. The file is flushed, which also makes
//      the bytes that the last commit wrote in place durable.
//   2. the held bytes are written to the log beside the file (".kodb/NAME.log") with a
//      checksum, and the log is flushed: this is the commit point.
// The held bytes are then written in place, without a flush of their own: the log holds
// them until the next commit's first flush has made them durable, and only then is it
// overwritten. An open replays a whole log (a torn one was never relied on). Closing
// flushes the file and marks the log spent, so that a closed file needs nothing beside it.
//
// Neither flush should change a file's size or allocation, which would make the system
// commit its own journal as well: the log is rewritten in place at a size kept in whole
// pages, and the data file is kept ahead of its database length by zero bytes that are
// written (and flushed) once in a while, so that new nodes overwrite bytes already there.

std::string KoDbEngine::SidePath(const std::string& path) {
    return DirectoryOf(path) + "/" + SideFolder + "/" + NameOf(path) + ".pre";
}

std::string KoDbEngine::LogPath(const std::string& path) {
    return DirectoryOf(path) + "/" + SideFolder + "/" + NameOf(path) + ".log";
}

void KoDbEngine::NoteChange(KoInt64 p, KoInt64 n) {
    if (p >= syncedSize) return;
    KoInt64 last = std::min(p + n, syncedSize) - 1;
    for (KoInt64 c = p / ChunkSize * ChunkSize; c <= last; c += ChunkSize) changedChunks.insert(c);
}

void KoDbEngine::HoldChunks(KoInt64 from, KoInt64 to, const KoByte* base) {
    for (auto c = changedChunks.lower_bound(from / ChunkSize * ChunkSize);
         c != changedChunks.end() && *c < to; ++c) {
        KoInt64 n = std::min(ChunkSize, syncedSize - *c);
        heldChunks[*c].assign(base + *c, base + *c + n);
    }
}

void KoDbEngine::LayHeldChunks(KoInt64 from, KoInt64 to, KoByte* at) {
    for (auto c = heldChunks.lower_bound(from / ChunkSize * ChunkSize);
         c != heldChunks.end() && c->first < to; ++c) {
        KoInt64 begin = std::max(from, c->first);
        KoInt64 end = std::min(to, c->first + static_cast<KoInt64>(c->second.size()));
        if (end > begin)
            std::memcpy(at + (begin - from), c->second.data() + (begin - c->first),
                        static_cast<std::size_t>(end - begin));
    }
}

// Log: magic, its own length L, the database length before and after the commit, the
// file's size, the count, then (offset, length, bytes) per held chunk, then an FNV-1a
// checksum of all that, ending at L; zero bytes after it up to a whole page.
int KoDbEngine::WriteLog(KoInt64 before) {
    std::vector<KoByte> out(LogMagic, LogMagic + 8);
    PutLe(out, 0, 8);  // the length, below
    PutLe(out, static_cast<KoUInt64>(before), 8);
    PutLe(out, static_cast<KoUInt64>(length), 8);
    PutLe(out, static_cast<KoUInt64>(buffer->GetFileSize()), 8);
    PutLe(out, heldChunks.size(), 8);
    for (auto& [offset, bytes] : heldChunks) {
        PutLe(out, static_cast<KoUInt64>(offset), 8);
        PutLe(out, bytes.size(), 8);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    KoUInt64 total = out.size() + 8;
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<KoByte>(total >> (8 * i));
    PutLe(out, Fnv1a(out.data(), out.size()), 8);
    out.resize((out.size() + LogPage - 1) / LogPage * LogPage, 0);
    if (logFd < 0) {
        // Made once per open; a new file and folder reach the disk with their folder.
        std::string folder = DirectoryOf(path) + "/" + SideFolder, log = LogPath(path);
        if (int e = MakeSideFolder(folder)) return e;
        korva::os::PathKind kind;
        if (int e = korva::os::PathStat(log, &kind)) return e;
        if (kind == korva::os::PathKind::Missing) {
            if (int e = korva::os::FileCreate(log)) return e;
            if (int e = korva::os::DirectorySync(folder)) return e;
        }
        if (int e = korva::os::FileOpen(log, true, true, &logFd)) return e;
    }
    std::int64_t moved = 0;
    KoInt64 n = static_cast<KoInt64>(out.size());
    if (int e = korva::os::FileWrite(logFd, 0, out.data(), n, &moved)) return e;
    if (moved != n) return EIO;
    return korva::os::FileDataSync(logFd);
}

// A log whose magic is gone is never applied: marking it spent keeps its size.
bool KoDbEngine::SpendLog(std::int32_t fd) {
    static const KoByte zero[8] = {};
    std::int64_t moved = 0;
    return korva::os::FileWrite(fd, 0, zero, 8, &moved) == 0 && moved == 8;
}

bool KoDbEngine::RecoverLog(const std::string& path) {
    std::vector<KoByte> bytes;
    std::string log = LogPath(path);
    // A spent log (or none) has nothing to give.
    if (!ReadWhole(log, bytes) || bytes.size() < 8 || std::memcmp(bytes.data(), LogMagic, 8) != 0)
        return true;
    std::int32_t fd = -1;
    if (korva::os::FileOpen(path, true, true, &fd) != 0) return false;
    // Checked whole before a byte of it is applied, and only for the file it was written
    // for: the database length must stand before or after that commit.
    std::int64_t fileSize = 0;
    KoByte header[24] = {};
    std::int64_t got = 0;
    KoUInt64 total = bytes.size() >= 16 ? GetLe(bytes.data() + 8, 8) : 0;
    bool valid = korva::os::FileSize(fd, &fileSize) == 0 && total >= 56 && total <= bytes.size() &&
                 std::memcmp(bytes.data(), LogMagic, 8) == 0 &&
                 GetLe(bytes.data() + total - 8, 8) == Fnv1a(bytes.data(), total - 8) &&
                 korva::os::FileRead(fd, 0, header, 24, &got) == 0 && got == 24;
    KoUInt64 before = valid ? GetLe(bytes.data() + 16, 8) : 0;
    KoUInt64 after = valid ? GetLe(bytes.data() + 24, 8) : 0;
    KoUInt64 size = valid ? GetLe(bytes.data() + 32, 8) : 0;
    if (valid) {
        KoUInt64 stored = header[1] == 3 ? GetLe(header + 16, 8) : GetLe(header + 16, 4);
        valid = (stored == before || stored == after) && size <= static_cast<KoUInt64>(fileSize);
    }
    std::vector<Piece> pieces;
    valid = valid && ReadPieces(bytes, 48, static_cast<std::size_t>(total) - 8,
                                GetLe(bytes.data() + 40, 8), size, pieces);
    bool ok = !valid || ApplyPieces(fd, bytes, pieces, size);
    korva::os::FileClose(fd);
    if (!ok) return false;
    // Applied (or foreign, or torn): spent, so that it is never applied again.
    std::int32_t lf = -1;
    if (korva::os::FileOpen(log, false, true, &lf) != 0) return false;
    ok = SpendLog(lf) && korva::os::FileSync(lf) == 0;
    korva::os::FileClose(lf);
    return ok;
}

bool KoDbEngine::RecoverPreImages(const std::string& path) {
    // Side files of pre-images, as the engine wrote them before it kept a log: the bytes
    // a crashed write-back changed, put back.
    std::string side = SidePath(path);
    std::vector<KoByte> bytes;
    if (!ReadWhole(side, bytes)) return true;
    std::int32_t fd = -1;
    if (korva::os::FileOpen(path, true, true, &fd) != 0) return false;
    // The side file is checked whole before a byte of it is applied: a torn or foreign
    // one was never relied on, since nothing was written back before it was complete.
    std::int64_t fileSize = 0;
    bool valid = korva::os::FileSize(fd, &fileSize) == 0 && bytes.size() >= 32 &&
                 std::memcmp(bytes.data(), SideMagic, 8) == 0 &&
                 GetLe(bytes.data() + bytes.size() - 8, 8) == Fnv1a(bytes.data(), bytes.size() - 8);
    KoUInt64 size = valid ? GetLe(bytes.data() + 8, 8) : 0;
    valid = valid && size <= static_cast<KoUInt64>(fileSize);
    std::vector<Piece> pieces;
    valid =
        valid && ReadPieces(bytes, 24, bytes.size() - 8, GetLe(bytes.data() + 16, 8), size, pieces);
    bool ok = !valid || ApplyPieces(fd, bytes, pieces, size);
    korva::os::FileClose(fd);
    if (!ok) return false;
    if (korva::os::FileDelete(side) != 0) return false;
    return korva::os::DirectorySync(DirectoryOf(side)) == 0;
}

bool KoDbEngine::ApplyHeld() {
    try {
        for (auto& [offset, bytes] : heldChunks)
            file->Write(offset, bytes.data(), static_cast<KoInt64>(bytes.size()));
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        return false;
    }
    return true;
}

bool KoDbEngine::Sync(bool release) {
    if (!dirty) {
        // Nothing to flush: a read-only session costs no disk flush.
        if (release) buffer->Collect();
        return true;
    }
    bool ok = true;
    TakeFileError();  // one left from an earlier failure tells nothing of this one
    int error = 0;
    try {
        ok = release ? buffer->Collect() : buffer->Sync();
        if (ok) KeepAhead();
        if (KoDbTestAfterWriteBack) KoDbTestAfterWriteBack();
        if (ok) KoFileAccess::DataSync(file);
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        ok = false;
    }
    KoInt64 before = committedLength;
    if (ok && !heldChunks.empty()) {
        error = WriteLog(before);
        ok = error == 0;
        if (ok) logPending = true;
        if (ok && KoDbTestAfterLog) KoDbTestAfterLog();
        ok = ok && ApplyHeld();
    }
    if (!ok) {
        RecordWriteFailure(error != 0 ? error : TakeFileError());
        return false;
    }
    heldChunks.clear();
    changedChunks.clear();
    dirty = false;
    syncedSize = length + 1;
    committedLength = length;
    return true;
}

void KoDbEngine::KeepAhead() {
    // A file being made is laid out exactly: its first commit after opening starts this.
    if (creating) return;
    // Written back, every block is clean: the zero bytes go past all the file holds.
    KoInt64 size = buffer->GetFileSize(), need = length + 1 + AheadMin;
    if (size >= need) return;
    KoInt64 target = (need + std::max(AheadStep, need / 8) + 4095) / 4096 * 4096;
    // No node reaches past the highest address: nor do the zero bytes.
    target = std::min(target, highest);
    for (KoInt64 at = size; at < target; at += AheadStep)
        file->Write(at, AheadZeros, std::min(AheadStep, target - at));
}

int KoDbEngine::EmptyLog() {
    if (!logPending) return 0;
    // The bytes the last commit wrote in place reach the disk; then the log has nothing
    // left to give and is emptied (an emptying lost to a crash replays the same bytes).
    TakeFileError();
    int error = 0;
    try {
        KoFileAccess::DataSync(file);
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        error = TakeFileError();
        if (error == 0) error = EIO;
    }
    if (error == 0 && !SpendLog(logFd)) error = EIO;
    if (error == 0) logPending = false;
    return error;
}

// ---- lifecycle

KoDbEngine::~KoDbEngine() {
    if (buffer) {
        try {
            KoFileBuffer::Close(&buffer);
        } catch (KoException* e) {
            KoExceptionFactory::Recycle(&e);
        }
    }
    if (logFd >= 0) korva::os::FileClose(logFd);
    korva::os::FileLockRelease(lockFd);
}

bool KoDbEngine::Close() {
    bool ok = Sync(true);
    if (ok) {
        int error = EmptyLog();
        if (error != 0) RecordWriteFailure(error);
        ok = error == 0;
    }
    try {
        KoFileBuffer::Close(&buffer);  // closes the file as well
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        if (ok) RecordWriteFailure(0);
        ok = false;
    }
    file = nullptr;
    return ok;
}

void KoDbEngine::CloseDescriptors() {
    if (file) KoFile::Close(&file);
    if (logFd >= 0) korva::os::FileClose(logFd);
    logFd = -1;
    lockFd = -1;  // closed at the fork
}

namespace {

KoFile* OpenFile(const std::string& path) {
    KoString* name = KoStringFactory::CreateString(path.c_str());
    try {
        KoFile* f = KoFile::Open(name);
        KoStringFactory::Recycle(&name);
        return f;
    } catch (KoException*) {
        KoStringFactory::Recycle(&name);
        throw;
    }
}

}  // namespace

bool KoDbEngine::Create(const std::string& path, KoInt32 addressMode, bool journal) {
    korva::os::PathKind kind;
    if (korva::os::PathStat(path, &kind) != 0 || kind != korva::os::PathKind::Missing) return false;
    // Laid out beside the target and renamed into place, so that no reader ever meets a
    // half-made file and an existing file is never replaced. The serial is shared by every
    // thread that makes a file.
    static std::atomic<KoInt64> serial{0};
    std::string temp;
    for (int attempt = 0;; ++attempt) {
        temp = path + "." + std::to_string(korva::os::CurrentProcessId()) + "." +
               std::to_string(++serial) + ".new";
        int e = korva::os::FileCreate(temp);
        if (e == 0) break;
        if (e != EEXIST || attempt > 100) korva::ThrowIO(KoIOExceptionCode::OperationFailed, e);
    }
    KoDbEngine engine;
    engine.creating = true;
    engine.path = temp;
    engine.A = addressMode == 3 ? 8 : 4;
    engine.highest = addressMode == 3 ? 0x7FFFFFFFFFFFFFFF : 0xFFFFFFFF;
    engine.addressMode = addressMode;
    engine.fileMode = addressMode == 3 ? 3 : 2;
    bool ok = false;
    try {
        engine.file = OpenFile(temp);
        engine.buffer = new DbFileBuffer(engine.file, nullptr);
        ok = engine.LayOut(journal) && engine.Close();
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        ok = false;
    }
    // Another maker of the same path may have put its file in place meanwhile: ours would
    // be refused by the rename anyway.
    if (ok && (korva::os::PathStat(path, &kind) != 0 || kind != korva::os::PathKind::Missing))
        ok = false;
    if (ok && KoDbTestBeforePlace) KoDbTestBeforePlace();
    // Put in place under its file lock, so that no open of the path comes before the side
    // files a removed file of that name left are gone (they would be replayed onto this
    // one). Only the maker whose rename won removes them: a loser's file never stood at the
    // path, and what is there now belongs to the winner.
    std::int32_t lockFd = -1;
    bool placed = ok && korva::os::FileLockAcquire(temp, &lockFd) == 0 &&
                  korva::os::FileRename(temp, path) == 0;
    if (placed) {
        korva::os::FileDelete(SidePath(path));
        korva::os::FileDelete(LogPath(path));
    }
    korva::os::FileLockRelease(lockFd);
    if (!placed) korva::os::FileDelete(temp);
    return placed && korva::os::DirectorySync(DirectoryOf(path)) == 0;
}

namespace {

// Whether a side file starts with its magic: a spent log (or a torn or foreign side file)
// has nothing that an open would apply.
bool HoldsCommit(const std::string& path, const char (&magic)[8]) {
    std::int32_t fd = -1;
    if (korva::os::FileOpen(path, true, false, &fd) != 0) return false;
    char head[8] = {};
    std::int64_t got = 0;
    bool holds = korva::os::FileRead(fd, 0, head, 8, &got) == 0 && got == 8 &&
                 std::memcmp(head, magic, 8) == 0;
    korva::os::FileClose(fd);
    return holds;
}

}  // namespace

int KoDbEngine::Rename(const std::string& from, const std::string& to) {
    korva::os::PathKind kind;
    if (int e = korva::os::PathStat(to, &kind)) return e;
    if (kind != korva::os::PathKind::Missing) return EEXIST;
    struct Side {
        std::string from, to;
        bool holds, carried;
    } sides[] = {{SidePath(from), SidePath(to), HoldsCommit(SidePath(from), SideMagic), false},
                 {LogPath(from), LogPath(to), HoldsCommit(LogPath(from), LogMagic), false}};
    // Nothing under the new name belongs to a file yet, and would be replayed onto this one.
    for (const Side& s : sides) korva::os::FileDelete(s.to);
    // What an open would still apply goes first, so that the file is never found without it.
    int e = 0;
    for (Side& s : sides) {
        if (e != 0 || !s.holds) continue;
        e = MakeSideFolder(DirectoryOf(s.to));
        if (e == 0) e = korva::os::FileRename(s.from, s.to);
        s.carried = e == 0;
        if (e == 0) e = korva::os::DirectorySync(DirectoryOf(s.to));
    }
    if (e == 0) e = korva::os::FileRename(from, to);
    if (e != 0) {
        for (const Side& s : sides)
            if (s.carried) korva::os::FileRename(s.to, s.from);
        return e;
    }
    // Spent: nothing of them belongs to any file now.
    for (const Side& s : sides)
        if (!s.holds) korva::os::FileDelete(s.from);
    return 0;
}

bool KoDbEngine::LayOut(bool journal) {
    KoByte header[31] = {};
    header[0] = 5;
    header[1] = static_cast<KoByte>(addressMode);
    header[2] = static_cast<KoByte>(fileMode);
    if (!WriteBytes(0, header, 31)) return false;
    length = 30;
    if (!PutAddr(16, 30, false)) return false;
    // Main list head at 31, then five tree heads hung from five address nodes.
    if (NewHead(0) != 31) return false;
    KoInt64 trees[5];
    for (KoInt64& t : trees)
        if (!(t = NewHead(0))) return false;
    for (KoInt64 t : trees) {
        KoInt64 ad = AppendNode(31, Info::DATA_AD, nullptr, 0);
        if (ad < 0 || !PutAddr(ad + 1 + 3 * A, t, false) || !PutAddr(t + 1, ad, false))
            return false;
    }
    return !journal || BuildJournal();
}

KoDbEngine* KoDbEngine::Open(const std::string& path, KoInt64* error, bool waitForLock) {
    *error = Info::BAD_STRUCT;
    std::int32_t lockFd = -1;
    int e = 0;
    for (int attempt = 0; attempt < LockAttempts; ++attempt) {
        e = korva::os::FileLockAcquire(path, &lockFd);
        if (e != EWOULDBLOCK || !waitForLock) break;
        KoThread::Sleep(LockPauseMs);
    }
    if (e == EWOULDBLOCK) {
        *error = Info::ERR_FILE_ACCESS;
        return nullptr;
    }
    if (e != 0) korva::ThrowIO(KoIOExceptionCode::OperationFailed, e);
    KoDbEngine* engine = new KoDbEngine();
    engine->lockFd = lockFd;
    engine->path = path;
    try {
        if (!RecoverPreImages(path) || !RecoverLog(path)) {
            *error = Info::ERR_FILE_ACCESS;
            delete engine;
            return nullptr;
        }
        engine->file = OpenFile(path);
        engine->buffer = new DbFileBuffer(engine->file, engine);
    } catch (KoException*) {
        if (engine->file && !engine->buffer) KoFile::Close(&engine->file);
        delete engine;
        throw;
    }
    KoDbEngine& d = *engine;
    KoInt64 size = d.buffer->GetFileSize();
    KoByte h[3] = {};
    if (size >= 3) d.buffer->Read(0, h, 3);
    d.version = h[0];
    d.addressMode = h[1];
    d.fileMode = h[2];
    bool ok = (h[0] == 1 || h[0] == 4 || h[0] == 5 || h[0] == 9) && h[1] >= 1 && h[1] <= 3 &&
              h[2] >= 1 && h[2] <= 3 && !(h[0] == 1 && (h[1] == 3 || h[2] == 3));
    if (ok) {
        d.A = h[1] == 3 ? 8 : 4;
        d.highest = h[1] == 3 ? 0x7FFFFFFFFFFFFFFF : 0xFFFFFFFF;
        if (KoDbTestHighestAddress > 0) d.highest = KoDbTestHighestAddress;
        // The stored length must lie inside the file, or every check would read beyond it.
        d.length = size - 1;
        KoInt64 stored = d.Addr(16);
        if (h[0] == 5 || h[0] == 9) {
            ok = size >= 31 && stored >= 30 && stored < size;
            d.length = stored;
        }
    }
    if (ok) {
        KoInt64 main = h[0] == 1 ? 61 : h[0] == 4 ? 9 : 31;
        ok = d.Byte(main) == MarkHd && d.Recognise(1, main) == Info::TABLE_HD &&
             (h[0] != 1 || d.Byte(25) == MarkHd);
    }
    if (!ok) {
        delete engine;
        return nullptr;
    }
    // Older layouts are read, never written: their trees do not sit where this engine
    // writes them.
    if (h[0] == 1 || h[0] == 4) d.writeProtect = true;
    if (h[0] == 5 || h[0] == 9) d.Attach();
    d.committedLength = d.length;
    d.syncedSize = d.length + 1;
    *error = 0;
    return engine;
}
