#pragma once
// The monthly database files of a module (its task records and a sensor's parameter queue):
// one file per local month named by six digits, holding one typed table. Opening tells
// damage apart from a file that is only out of reach for now, because a damaged file is
// moved aside for good while a healthy one that another process holds, that the process may
// not open, or that finds no descriptor left must stay where it is and be tried again later.
//
// Moved files go to a directory of the process's current directory under the current
// timestamp, with "_1", "_2"... added when that name is taken: a move never replaces a file.
//
// A damaged file is replaced in an order that a kill between any two steps cannot turn into
// a loss, nor into a record sent twice: the records it leaves out (sent already, or refused)
// are first written and flushed beside it (StagingDirectory), what it still reads is written
// to a new file there and flushed, the damaged file is moved aside, and only then is the new
// file renamed into its place. The next use of the path (FinishReplace) finishes a replace
// cut off after the move, and makes the new file again from a damaged file that still
// stands, with the same records left out.
//
// Within the process, the month files of one folder are made, appended to, moved and
// replaced under that folder's lock (MonthFolder); another process is kept out of a file by
// its lock while it is open. A file a module or process is still making is thus never met
// half made: a reader waits for the lock, and a name the database gives a file while it
// makes one is no month file's name. The files of other folders go on meanwhile: no lock of
// the whole process is held across a write, a flush or a wait for another process.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korva/core/ko_types.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_file_internal.h"

class KoChannel;
class KoDataTable;
class KoDbTable;
class KoException;
class KoString;

namespace kivra {

// "YYYYMM" of the local time at timestamp, appended to out.
void AppendMonthName(KoString* out, KoInt64 timestamp);
// Whether name (a file's name, no folder) is one AppendMonthName gives: six digits.
bool IsMonthName(KoString* name);

// The folder a spelling (separators as the system reads them; empty for the current
// directory) leads to now, where its files are reached: the same for every spelling that
// leads there (relative, absolute, through a link, its new name after a move), and taken
// anew at each use, since another current directory, a link changed or a move make the same
// spelling lead elsewhere. One stat of the spelling. A folder not made yet is its nearest
// existing parent and the rest of the spelling; one the system tells nothing of is its
// own spelling.
struct FolderId {
    korva::PathIdentity at;
    std::u16string rest;
    auto operator<=>(const FolderId&) const = default;
};
FolderId IdentifyFolder(std::u16string_view folder);

// A use of the lock of this process under which its modules make the month files of one
// folder and their tables, append rows to them, move them and replace them: the folder that
// holds path now, however it is spelt (IdentifyFolder). Held, it shows
// every file and table of the folder whole, and every row either linked in whole or not at
// all. Never held while a device, the control panel or a report is called; a holder takes
// no other folder's lock. A child made by fork has locks of its own, since a parent thread
// may have held one at the fork.
class MonthFolder {
public:
    explicit MonthFolder(KoString* path);
    ~MonthFolder();
    MonthFolder(const MonthFolder&) = delete;
    MonthFolder& operator=(const MonthFolder&) = delete;
    KoCriticalSection& Lock();
    // The folder's lock and its uses, kept by the process.
    struct Entry;

private:
    Entry* entry;
};

// The lock of the folder that holds path, for a scope.
class MonthFolderLock {
public:
    explicit MonthFolderLock(KoString* path) : folder(path), hold(folder.Lock()) {}

private:
    MonthFolder folder;
    KoLockGuard<KoCriticalSection> hold;
};

struct MonthField {
    const KoWChar* name;
    KoInt32 type;
};

// The table of a kind of month file, and what a damaged file of it hands to the new file made
// in its place: every record it still reads, in order and as stored, or, with newestOf a
// field's name, only the newest such record of each value of that field.
struct MonthTable {
    const KoWChar* name;
    std::span<const MonthField> fields;
    const KoWChar* newestOf = nullptr;
};

enum class MonthFileState {
    Ready,        // the file and its table are open
    NoTable,      // a sound file without the table: nothing recorded in it
    Damaged,      // the structure check finds the file or its table damaged
    Unavailable,  // the file could not be opened now; the failure is handed out
};

// One month file and its table. Close is where a caller hears that changes did not reach
// the disk; the destructor closes what is still open without a word, since it may run while
// another failure unwinds.
//
// Damage may lie past a sound head, where only a later read meets it: a file whose head
// opens but that shows no table, whose table cannot be opened or made, or whose reading
// fails, gets the structure check (StructureDamaged), and one that fails it is damaged,
// never taken as empty or as out of reach. The check runs only after such a failure, and
// never after a write refused for lack of room.
class MonthFile {
public:
    MonthFile() = default;
    ~MonthFile();
    MonthFile(const MonthFile&) = delete;
    MonthFile& operator=(const MonthFile&) = delete;

    // Opens an existing file and its table, under the folder's lock: a table that another
    // module of the process is making is met once it is whole. With Unavailable, *failure
    // is the exception (the caller's to recycle); with Damaged the failure is recycled here.
    MonthFileState Open(KoString* path, const KoWChar* table, KoException** failure);
    // Creates the file when missing ("Database create failed!" when that fails) and the
    // table with its fields when the file has none, then opens both; a file or table that
    // another module of the process is making is never found half made. A child made by
    // fork never waits for what its parent's threads were making at the fork. A replace of
    // the file that a kill cut off is finished first (FinishReplace). An existing file found
    // damaged is replaced (see ReplaceDamaged). True when either moved a file, with the
    // moved file's new path in movedTo (when given). Throws.
    bool OpenForAppend(KoString* path, const MonthTable& table, KoString* movedTo = nullptr);
    // Replaces the damaged file that the last Open found at path, as ReplaceDamaged does,
    // unless a module of the process has moved it or put another file in its place since:
    // that file is not the one found damaged, and stays. True when a file made anew stands
    // at path, by this call or by that module. Throws what ReplaceDamaged throws.
    bool ReplaceFound(KoString* path, const MonthTable& table, const std::vector<KoInt64>& leftOut,
                      KoString* movedTo);
    // Whether e, met while the file is open, is damage: the database's own damage codes, or
    // any other failure after which the structure check finds the file damaged.
    bool Damaged(KoException* e);

    KoChannel* Channel() const { return channel; }
    KoDbTable* Table() const { return table; }
    // Writes every change and flushes the file; false when that failed.
    bool Sync();
    // Closes the table and the file, writing every change and flushing it; both are closed
    // whatever happens. Throws the database's ERROR_LOW_DESKFREE (for lack of room) or
    // ERROR_FILE_WRITE when changes did not reach the disk.
    void Close();

    // Closes what is open, then, under the folder's lock, opens the file at path again; when
    // its open fails with damage or the structure check finds it damaged, replaces it (see
    // ReplaceDamaged) and opens the new file for appending: true then, with the moved
    // file's new path in movedTo (when given). A file another module moved and made anew
    // meanwhile is sound and stays. Throws what the replacing throws.
    bool ReplaceWhenDamaged(KoString* path, const MonthTable& table, KoString* movedTo);
    // The same, with the records named in leftOut (a row refused part way) left out.
    bool ReplaceWhenDamaged(KoString* path, const MonthTable& table, KoString* movedTo,
                            const std::vector<KoInt64>& leftOut);

private:
    // Close with its failure dropped.
    void Release();
    // Under the folder's lock: opens the file at path and its table, making what is missing.
    // False, with nothing open, for an existing file found damaged (when damage is looked
    // for); throws every other failure.
    bool OpenOrMake(KoString* path, const MonthTable& table, bool lookForDamage);
    // Under the folder's lock: replaces the damaged file at path (see ReplaceDamaged) and,
    // when a file is wanted to append to, opens the new one, made empty when the damaged
    // file read nothing. True when what it read went into a new file.
    bool Replace(KoString* path, const MonthTable& table, const std::vector<KoInt64>& leftOut,
                 bool wanted, KoString* movedTo);
    // Writes kept into a new file at staged and closes it; a file there already is one a
    // kill left, and goes. What was written of a file that failed goes too, and the failure
    // is thrown.
    static void Build(KoString* staged, const MonthTable& table, KoDataTable* kept);

    KoChannel* channel = nullptr;
    KoDbTable* table = nullptr;
    // How often the process had changed the file at the path of the last Open (Changes).
    KoInt64 found = -1;

    friend bool FinishReplace(KoString*, const MonthTable&, KoString*);
    friend bool ReplaceDamaged(KoString*, const MonthTable&, const std::vector<KoInt64>&,
                               KoString*);
};

// Moves the damaged file at path to DamagedDirectory, every byte as it was, and puts a new
// file in its place holding what the damaged one still reads of table (MonthTable), in
// order: the records met walking it from the first whose entry passes its check, whose
// record reads (RecordReads) and whose values read, up to the first entry whose links fail
// theirs, and then those linked in behind such an entry (rows appended after the damage),
// met walking back from the last up to the first that fails or was read already. A check
// that fails only at a neighbour's link leaves the node read, and links the database's
// guard refuses are followed as they stand. The records named in leftOut (already dealt
// with), and those that a replace of it cut off by a kill left out, stay out: they are
// written and flushed beside the damaged file first, and stay there until it has moved. The
// new file is written and flushed beside the damaged one (StagingDirectory) before the
// damaged one moves (see the top of this file). True when a new file was made; nothing read
// makes none, and the damaged file is only moved. A damaged file that cannot be opened for
// another reason than damage (another process holds it) stays where it is, and its failure
// is thrown. A new file that cannot take what was read (a full disk) throws, and the
// damaged file stays where it is, for a later append or walk to meet and replace. The moved
// file's new path is set in movedTo (when given), also when the call then throws.
bool ReplaceDamaged(KoString* path, const MonthTable& table, const std::vector<KoInt64>& leftOut,
                    KoString* movedTo);

// The directory beside a month file where a replace keeps what it leaves out of the new
// file (under the file's name with ".left" added) and writes the new file (".kept" added).
// Emptied, it goes, with the database's side folder in it.
inline constexpr const KoWChar* StagingDirectory = u".replacing";

// Told of a file moved aside: its path and its new path.
using MovedAsideFn = std::function<void(KoString* path, KoString* movedTo)>;

// Finishes a replace of the file at path (a file of table) that a kill cut off. Beside a
// path that holds nothing (the damaged file moved), the new file, complete, is put in place.
// Beside the damaged file still standing, the new file goes (it may be half written); when
// the replace had records to leave out, it is run again with them left out (true, the move
// in movedTo when given), or else the damaged file holds all it held and is replaced when
// its damage is met again. A note of records left out that does not read as whole records
// (only damage cuts one) names none for sure: it is taken as no note, and goes. Nothing
// staged is no failure. A file at path that another process holds leaves all as it is, and
// its open's failure is thrown. Throws what the rename, the delete or the replace throws.
bool FinishReplace(KoString* path, const MonthTable& table, KoString* movedTo = nullptr);
// FinishReplace for every replace staged in the directory's StagingDirectory, under the
// directory's lock: a walk of the directory's month files runs it first. Each move is told once
// the lock is released. The last failure is thrown once all were tried.
void FinishReplaces(KoString* directory, const MonthTable& table, const MovedAsideFn& told);
// Whether a replace of the file at path is staged and not finished (FinishReplace could not
// finish it): the file is damaged, and what it still reads goes out only through its new
// file.
bool ReplacePending(KoString* path);

// The steps of a replace, for tests that stop the process at each: the structure check of
// ReplaceWhenDamaged about to run, the damaged file read, the new file made, its records
// written and flushed, the new file closed, the damaged file moved aside, the new file in
// place. Null for none; returns the hook in force before.
enum class ReplaceStep { Checking, Read, Made, Written, Built, MovedAside, InPlace };
using ReplaceStepFn = void (*)(ReplaceStep step);
ReplaceStepFn SetReplaceStepHook(ReplaceStepFn fn);

// Whether the errors the database of channel recorded since it counted `before` of them
// (G_EN) end in a write refused for lack of room (ERROR_LOW_DESKFREE), or whether e is such
// a refusal: no sign of damage.
bool NoRoomSince(KoChannel* channel, KoInt64 before);
bool NoRoom(KoException* e);

// Damage as the database reports it: its structure errors, recorded when a node or the
// header fails its check, and a node kind or text encoding that no node is written with.
bool IsDamage(KoException* e);

// The structure check of an open database file: true when the heads of its five trees, or
// a node of their lists, of the lists below their entries or of the lists of their records
// (each entry with its record), fail the database's check, a node's link back does not name
// the node before it (or the head) or its link to its head another head, a node is met
// twice, a list does not reach the last node its head named when the walk of it began, a
// head that names no first node ends where a node would, or an entry of the directory (a
// table) heads no list of its rows. Each is damage the database refuses to take a row out
// of, or to append one to. Rows another thread of the process links in meanwhile are no
// damage. It reads every list of the file: run it only once something has failed.
bool StructureDamaged(KoChannel* channel);
// How many structure checks this process has run: tests count them.
KoInt64 StructureChecks();
// Whether the record node at record reads: it passes the database's check, or fails it only
// at a link to a neighbour in the list of every record, which no table reads it by.
bool RecordReads(KoChannel* channel, KoInt64 record);

// Makes the directory at path when it is missing; one that another module or process made
// meanwhile is no failure.
void MakeDirectory(KoString* path);

// Appends the one row of rows to the open table and flushes the file. A row that could not
// be written whole, or whose flush failed, is taken out again, and what was flushed before
// stays: a refused row is never written later. Throws the table's refusal (given a code
// when it has none), or "Database operation insert data failed!" when the row or the flush
// failed. A whole row that could not be taken out is flushed once more and the file closed:
// when either reaches the disk the row is stored and nothing is thrown. *noRoom (when given)
// is set, before the throw, to whether the row or its flush failed for lack of room.
void InsertRow(MonthFile& file, KoDataTable* rows, bool* noRoom = nullptr);

// Opens the month file at path for appending (OpenForAppend), appends the one row of rows
// and closes the file, all under the folder's lock: no module of the process moves or
// replaces the file while the row goes in, and none meets the row half linked in. A refused
// row after which the file is found damaged replaces the file as OpenForAppend does (what
// it still reads goes into the new file first, the refused row left out), and the row goes
// after it; a row refused for lack of room runs no check. One file at most is moved per
// call. A move is told once the file is closed and no lock is held, also when the call then
// throws. Throws as OpenForAppend, InsertRow and Close do.
void AppendRow(KoString* path, const MonthTable& table, KoDataTable* rows,
               const MovedAsideFn& told);

// The directories the moves go to.
inline constexpr const KoWChar* DamagedDirectory = u"BAD_SECTOR_OCCUPY";
inline constexpr const KoWChar* OutdatedDirectory = u"NORMAL_OCCUPY";

// Moves the file at path into directory (made when missing), with the commit log the
// database keeps beside it, under the folder's lock; its new path is set in movedTo when
// given. Throws what the move throws.
void MoveAside(KoString* path, const KoWChar* directory, KoString* movedTo = nullptr);

// Deletes the oldest moved files of directory (by their timestamp names) while the free
// bytes of the current directory's volume stay below wanted. Nothing to delete is no
// failure; a file that cannot be deleted throws.
void TrimOldest(const KoWChar* directory, KoUInt64 wanted);

// Free bytes of the volume that holds the current directory. Tests replace the reading;
// null puts the system's back. Returns the reading in force before.
using DiskFreeFn = KoUInt64 (*)();
DiskFreeFn SetDiskFreeSource(DiskFreeFn fn);
KoUInt64 DiskFreeBytes();

}  // namespace kivra
