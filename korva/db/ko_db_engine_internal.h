#pragma once
// Library-internal: the engine behind KoDatabase. Byte and address access with the write
// checks, node layout, links, contents, recognition and structure checks, the rollback
// journal, and the crash-safe write-back of the file. Not locked: KoDatabase holds the
// lock around every call.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "korva/core/ko_types.h"

class KoCollection;
class KoFile;
class KoFileBuffer;

// Tests lower the highest address of newly opened engines with this (0: the format's).
extern KoInt64 KoDbTestHighestAddress;
// Tests lower the cache of newly opened engines with this (0: 20 MiB), so that blocks are
// written back before a commit.
extern KoInt64 KoDbTestCacheLimit;
// Tests stop a Sync here, after the blocks were written back and before the file is
// flushed, to play a crash in the middle of a write-back.
extern void (*KoDbTestAfterWriteBack)();
// Tests stop a Sync here, after the log reached the disk and before the changed bytes of
// the last commit's file are written in place.
extern void (*KoDbTestAfterLog)();
// Tests stop a Create here, after its file is laid out and the path found free, and before
// the file is put in place, to play another maker that wins the path meanwhile.
extern void (*KoDbTestBeforePlace)();

// Empties a kept map; a map that grew large is given back whole, since clearing keeps
// (and zeroes) all its buckets, which a write in every step would pay for each time.
template <class Map>
void KoDbForget(Map& map) {
    if (map.empty()) return;
    if (map.bucket_count() > 1024)
        Map().swap(map);
    else
        map.clear();
}

class KoDbEngine {
public:
    static constexpr KoByte MarkHd = 0x5E;
    static constexpr KoByte MarkData = 0x26;

    // Lays out a new version-5 file at path through a temporary file renamed into place.
    // False when the file exists or a write failed; a file that cannot be made throws.
    static bool Create(const std::string& path, KoInt32 addressMode, bool journal);
    // Opens an existing file: takes the process lock (retrying briefly, or once without
    // waitForLock), rolls back an unfinished write-back, checks the header and attaches the
    // journal. Null with *error set when the file is damaged or held; the file layer's
    // exceptions pass on.
    static KoDbEngine* Open(const std::string& path, KoInt64* error, bool waitForLock = true);
    // Renames a closed file, never over an existing one, with its side files: those that
    // still hold a commit follow it under the new name, spent ones are removed. 0 or errno.
    static int Rename(const std::string& from, const std::string& to);
    // Writes back, flushes and closes. False when something did not reach the disk.
    bool Close();
    // Closes the file and the log and touches nothing else: a forked child's copy of its
    // parent's engine, which a parent thread may have been changing at the fork.
    void CloseDescriptors();
    ~KoDbEngine();

    // Write-back of every change as one step (see Sync in ko_database.h).
    bool Sync(bool release);

    // Error record. Every error also counts for the thread whose call recorded it (over
    // all files), so that a step can be judged by what it did while other threads work
    // on the same file and move its count.
    void Record(KoInt64 code);
    KoInt64 lastError = 0;
    KoInt64 errorCount = 0;
    struct ThreadErrors {
        KoInt64 count = 0;
        KoInt64 writes = 0;  // of them, refused or failed writes
        KoInt64 last = 0;    // the code of the newest
    };
    // A write-back or flush that failed with the system's error (0 when not known):
    // ERROR_LOW_DESKFREE for lack of room (ENOSPC, EFBIG, EDQUOT), else ERROR_FILE_WRITE.
    void RecordWriteFailure(int systemError);
    static ThreadErrors& Mine();
    // What a step that must leave no trace saves and puts back.
    struct ErrorState {
        KoInt64 lastError, errorCount;
        ThreadErrors mine;
    };
    ErrorState SaveErrors() const { return {lastError, errorCount, Mine()}; }
    void RestoreErrors(const ErrorState& saved) {
        lastError = saved.lastError;
        errorCount = saved.errorCount;
        Mine() = saved.mine;
    }
    bool checkParam = true;
    bool writeProtect = false;

    KoInt64 A = 8;
    KoInt64 highest = 0x7FFFFFFFFFFFFFFF;
    KoInt64 version = 5;
    KoInt64 addressMode = 3;
    KoInt64 fileMode = 3;
    KoInt64 length = 30;  // the database length: the last byte any node holds
    KoInt64 MemoryUsed();

    // Bytes and addresses. Reads outside the file give 0. Writes pass the write checks;
    // false when refused. Logged address writes are journaled first. A damaged file can hold
    // any 64-bit address: one beyond FarthestAddr either way reads as that bound, so that the
    // steps taken from it stay defined and still lead outside the file.
    static constexpr KoInt64 FarthestAddr = KoInt64{1} << 61;
    KoByte Byte(KoInt64 p);
    KoInt64 Addr(KoInt64 p);
    void ReadBytes(KoInt64 p, KoByte* out, KoInt64 n);  // as n calls of Byte
    bool WriteBytes(KoInt64 p, const void* bytes, KoInt64 n);
    bool PutAddr(KoInt64 p, KoInt64 value, bool logged);
    bool PutLength() {  // the database length at 16, written directly
        ++quiet;
        bool ok = PutAddr(16, length, false);
        --quiet;
        return ok;
    }
    bool Valid(KoInt64 a) const { return a >= 9 && a <= length; }
    bool RunLengthRepeats(KoInt64 p, KoInt64 n);  // the checks' test of a run's length
    // Set by every refused write; primitives clear it first and report by it.
    bool refused = false;

    // Layout.
    KoInt64 NewHead(KoInt64 prev);
    KoInt64 AppendNode(KoInt64 head, KoInt64 kind, const void* data, KoInt64 n);
    // An entry node leading to record, with a new empty list head for its children when
    // asked, linked at the end of head as the last step: no reader meets it half made, and
    // a refused write leaves it in no list.
    KoInt64 AppendEntry(KoInt64 head, KoInt64 record, bool children);
    KoInt64 ListHeadOfTree(KoInt64 tree);

    // Fields.
    KoInt64 EndOf(KoInt64 x) { return Addr(x + 1 + 2 * A); }
    KoInt64 FirstOf(KoInt64 head) { return Addr(head + 1 + A); }
    KoInt64 NextOf(KoInt64 x) { return Addr(EndOf(x) - A); }
    KoInt64 LastEndOf(KoInt64 head);  // end mark of the last node, 0 when empty
    KoInt64 ReadHd(KoInt64 mode, KoInt64 address, KoInt64 selector);
    KoInt64 ReadData(KoInt64 mode, KoInt64 address, KoInt64 selector);
    KoInt64 ReadField(KoInt64 x, KoInt64 selector);
    KoInt64 SetField(KoInt64 x, KoInt64 selector, KoInt64 value);

    // Lists: every walk is bounded, so that damaged links cannot loop; a walk cut short
    // records BAD_STRUCT.
    KoInt64 WalkLimit() const { return length / 16 + 2; }
    bool ListNodes(KoInt64 head, std::vector<KoInt64>& out);
    // The nodes after a list's first one (a table's records after "TYPES"), as ListNodes
    // lists them: the first n in list order for n >= 0, the last -n from the last
    // backwards for n < 0. Only those are walked in a sound list.
    bool ListEnd(KoInt64 head, KoInt64 n, std::vector<KoInt64>& out);
    bool WalkBelow(KoInt64 head, std::vector<KoInt64>& out);
    KoInt64 NodeAt(KoInt64 head, KoInt64 n);
    KoInt64 TreeOf(KoInt64 x);
    void Join(KoInt64 p, KoInt64 n);
    void ResetHead(KoInt64 x);
    void Unlink(KoInt64 x) { Join(Addr(x + 1), NextOf(x)); }
    bool Delete(KoInt64 x, KoInt64 command);
    void DeletePd(KoInt64 x);
    void DeleteLd(KoInt64 x);
    void Move(KoInt64 x, KoInt64 k);
    KoInt64 MoveTo(KoInt64 x, KoInt64 head);

    // Change tracking for what is kept above the bytes (slot lists here, a table's fields
    // in the table layer). Every write to a byte that existed when something was last
    // kept (at or below watchFloor) advances the generation, except three kinds whose
    // effect the keepers follow themselves: the database length, a run's data address
    // (contents are read anew every time, and a table compares the addresses it read) and
    // a node linked in at the end of its list (AppendNode extends a kept slot list).
    KoInt64 generation = 0;
    KoInt64 watchFloor = 0;
    int quiet = 0;  // above 0 while one of those three is written
    void Watch() { watchFloor = length; }
    // Records whose contents something above keeps: replacing those counts as a change.
    bool KeepRecord(KoInt64 record);
    bool IsKept(KoInt64 record) const { return keptRecords.count(record) != 0; }

    // Contents. RunAt gives the position p of the byte run of a content or entry node or
    // the content slot of a record; the data is checked against the file and its node.
    KoInt64 RunAt(KoInt64 x, KoInt64 selector, bool create, KoInt64* kind);
    // The content nodes of a record's slot list (its LD_LDS head), kept between calls
    // while the generation holds; null when the list is damaged.
    const std::vector<KoInt64>* SlotNodes(KoInt64 lds);
    bool RunData(KoInt64 p, KoInt64* q, KoInt64* n);
    KoInt64 ReadRun(KoInt64 p, void* buffer);
    bool ReplaceRun(KoInt64 p, const void* source, KoInt64 n, bool followed);
    KoInt64 EraseRun(KoInt64 p);

    // Recognition and checks.
    KoInt64 Recognise(KoInt64 mode, KoInt64 a);
    KoInt64 RecogniseAnew(KoInt64 mode, KoInt64 a);
    bool CheckObject(KoInt64 mode, KoInt64 a, KoInt64 selector);
    KoInt64 StructCheck(KoInt64 mode, KoInt64 a);
    bool IsRecordFrame(KoInt64 x);

    // Journal.
    bool rbOn = false;
    KoInt64 J = 0, W = 0, W0 = 0, M = 0;
    void Attach();
    bool BuildJournal();
    void Journal(KoInt64 p, KoInt64 value);
    bool RbOn();
    KoInt64 Mark();
    bool Rollback(KoInt64 t);
    KoInt64 WritePositionState();
    KoInt64 MarkList(KoCollection* out);
    KoInt64 MarksBack(KoInt64 max, KoCollection* out);

private:
    KoDbEngine() = default;
    bool LayOut(bool journal);
    // AppendNode's two steps: the node laid out behind the database length (its end mark
    // in *end), then linked at the end of head.
    KoInt64 PlaceNode(KoInt64 head, KoInt64 kind, const void* data, KoInt64 n, KoInt64* end);
    bool LinkLast(KoInt64 head, KoInt64 x, KoInt64 end, bool logged);
    void ReadSafely(KoInt64 p, KoByte* out, KoInt64 n);
    friend class KoDbBlock;
    // Crash-safe write-back (see ko_db_engine.cpp).
    void NoteChange(KoInt64 p, KoInt64 n);
    void HoldChunks(KoInt64 from, KoInt64 to, const KoByte* base);
    void LayHeldChunks(KoInt64 from, KoInt64 to, KoByte* at);
    int WriteLog(KoInt64 before);  // 0 or errno
    // The system error of the file's newest failed write or flush, taken (0 for none).
    int TakeFileError();
    static bool SpendLog(std::int32_t fd);
    void KeepAhead();
    bool ApplyHeld();
    int EmptyLog();  // 0 or errno
    static bool RecoverPreImages(const std::string& path);
    static bool RecoverLog(const std::string& path);
    static std::string SidePath(const std::string& path);
    static std::string LogPath(const std::string& path);

    std::set<KoInt64> keptRecords;  // only grows, up to a bound
    // Kinds recognised from the first mark of nodes that existed at the last keep (at or
    // below watchFloor): data nodes, whose kind no followed write can change (a content
    // node's new run address is checked again). List heads are recognised anew.
    std::unordered_map<KoInt64, KoInt64> knownKinds;
    KoInt64 knownKindsGeneration = 0;
    std::unordered_map<KoInt64, std::vector<KoInt64>> slotLists;  // by LD_LDS head
    KoInt64 slotListsGeneration = 0;

    std::string path;
    KoFile* file = nullptr;
    KoFileBuffer* buffer = nullptr;
    KoInt32 lockFd = -1;
    KoInt32 logFd = -1;
    // Crash safety: the end of the last commit's nodes (its database length + 1) and that
    // length; the 64-byte chunks before that end changed since, and the bytes of those
    // whose block was written back already (laid over the file when read again).
    KoInt64 syncedSize = 0;
    KoInt64 committedLength = 0;
    std::set<KoInt64> changedChunks;
    std::map<KoInt64, std::vector<KoByte>> heldChunks;
    bool creating = false;    // laying out a new file
    bool dirty = false;       // bytes written since the last commit
    bool logPending = false;  // the log holds bytes not yet flushed in the file
};
