#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kivra/module/kivra_failure_internal.h"
#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_month_file_internal.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_db_access_internal.h"
#include "korva/db/ko_db_table.h"
#include "korva/db/ko_node_hd.h"
#include "korva/db/ko_node_pd.h"
#include "korva/db/ko_table.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_file_directory.h"
#include "korva/services/ko_path.h"
#include "korva/services/ko_process.h"
#include "korva/services/ko_process_internal.h"
#include "korva/services/ko_system.h"

using kivra::StringHold;
using Info = KoDatabaseInfo;

namespace {

constexpr KoInt64 Sel(KoUInt64 selector) { return static_cast<KoInt64>(selector); }

// The lists every database file starts with, numbered from 1.
constexpr KoInt64 TreeCount = 5;

KoUInt64 SystemDiskFree() { return KoSystem::GetDiskFreeBytes(u".", 0); }
std::atomic<kivra::DiskFreeFn> diskFree{&SystemDiskFree};

std::atomic<KoInt64> structureChecks{0};

std::atomic<kivra::ReplaceStepFn> replaceStep{nullptr};
void Step(kivra::ReplaceStep step) {
    if (kivra::ReplaceStepFn fn = replaceStep.load()) fn(step);
}

// The suffixes of a new file in the staging directory and of the records its replace leaves
// out: no name the database gives its own files while it makes one ends with either.
constexpr const KoWChar* StagedSuffix = u".kept";
constexpr const KoWChar* LeftSuffix = u".left";

// Names tried for one move before giving up: far more than one timestamp ever collects.
constexpr KoInt64 MoveNameAttempts = 1000;

// The lists of a record: its content slots and the three trees of entries that lead to it.
constexpr KoUInt64 RecordLists[] = {Info::LD_LDS, Info::LD_TREE_A, Info::LD_TREE_R,
                                    Info::LD_TREE_S};

}  // namespace

// The lock of one folder's month files, with the count of its uses.
struct kivra::MonthFolder::Entry {
    explicit Entry(FolderId key) : key(std::move(key)) {}
    const FolderId key;
    // guards: making, appending to, moving and replacing the folder's month files, and its
    // staging directory. Another process is kept out of a file by its lock while it is open.
    KoCriticalSection lock;
    KoInt64 users = 0;
};

namespace {

struct Making {
    explicit Making(KoInt64 process) : process(process) {}
    const KoInt64 process;
    // guards: folders, changes and naming. A leaf, held for their work only: never while a
    // folder's lock is waited for.
    std::mutex lock;
    // The folders in use, by IdentifyFolder.
    std::map<kivra::FolderId, std::unique_ptr<kivra::MonthFolder::Entry>> folders;
    // How often the process moved a file from each path or put one there.
    std::unordered_map<std::u16string, KoInt64> changes;
    // The names moves of the process are moving files to now.
    std::unordered_set<std::u16string> naming;
};
std::atomic<Making*> making{nullptr};

// The state of this process. A child made by fork gets one of its own, since a parent thread
// may have held a lock of the parent's at the fork; the copy it inherited is left as it is.
Making& Made() { return korva::OfThisProcess(making); }

std::u16string Key(KoString* path) {
    return std::u16string(path->GetPointer(), static_cast<std::size_t>(path->GetLength()));
}

// Under the lock of path's folder.
KoInt64 Changes(KoString* path) {
    Making& m = Made();
    std::lock_guard<std::mutex> hold(m.lock);
    auto it = m.changes.find(Key(path));
    return it == m.changes.end() ? 0 : it->second;
}
void Changed(KoString* path) {
    Making& m = Made();
    std::lock_guard<std::mutex> hold(m.lock);
    m.changes[Key(path)]++;
}

// A name a move takes, kept from the process's other moves until this is gone: a rename
// clears the side files under the new name first, which may be those another move of a file
// of another folder has just carried there.
struct Naming {
    explicit Naming(KoString* target) : key(Key(target)) {
        Making& m = Made();
        std::lock_guard<std::mutex> hold(m.lock);
        taken = m.naming.insert(key).second;
    }
    ~Naming() {
        if (!taken) return;
        Making& m = Made();
        std::lock_guard<std::mutex> hold(m.lock);
        m.naming.erase(key);
    }
    Naming(const Naming&) = delete;
    Naming& operator=(const Naming&) = delete;
    const std::u16string key;
    bool taken = false;
};

// The uses of folders this thread has now, each with its folder as path gave it: a use within
// another of the same folder (an append opens the file, finishes a replace, moves it) finds
// the folder without identifying it again.
thread_local std::vector<std::pair<std::u16string, kivra::MonthFolder::Entry*>> inUse;

std::u16string FolderText(KoString* path) {
    std::u16string text = Key(path);
    std::size_t end = text.find_last_of(u"/\\|");
    return text.substr(0, end == std::u16string::npos ? 0 : end + 1);
}

}  // namespace

kivra::FolderId kivra::IdentifyFolder(std::u16string_view folder) {
    auto separator = [](KoWChar c) { return c == u'/' || c == u'\\' || c == u'|'; };
    const FolderId own{{}, std::u16string(folder)};
    std::u16string_view head = folder;
    FolderId id;
    for (;;) {
        while (head.size() > 1 && separator(head.back())) head.remove_suffix(1);
        std::u16string_view at = head.empty() ? std::u16string_view(u".") : head;
        korva::PathFound found =
            korva::IdentifyPath(at.data(), static_cast<KoInt64>(at.size()), &id.at);
        if (found == korva::PathFound::Yes) return id;
        if (found == korva::PathFound::Unknown) return own;
        // Not made yet: the folder it would be made in, with its name after.
        if (head.empty() || (head.size() == 1 && separator(head[0]))) return own;
        std::size_t cut = head.find_last_of(u"/\\|");
        std::u16string_view name = cut == head.npos ? head : head.substr(cut + 1);
        head = cut == head.npos ? std::u16string_view() : head.substr(0, cut + 1);
        if (name != u".") id.rest.insert(0, std::u16string(u"/").append(name));
    }
}

kivra::MonthFolder::MonthFolder(KoString* path) {
    std::u16string text = FolderText(path);
    entry = nullptr;
    for (auto& [folder, used] : inUse)
        if (folder == text) entry = used;
    FolderId key = entry ? FolderId() : IdentifyFolder(text);
    Making& m = Made();
    std::lock_guard<std::mutex> hold(m.lock);
    if (!entry) {
        auto found = m.folders.find(key);
        if (found == m.folders.end()) {
            auto made = std::make_unique<Entry>(key);
            found = m.folders.emplace(std::move(key), std::move(made)).first;
        }
        entry = found->second.get();
    }
    inUse.emplace_back(std::move(text), entry);
    entry->users++;
}

kivra::MonthFolder::~MonthFolder() {
    for (auto use = inUse.rbegin(); use != inUse.rend(); ++use)
        if (use->second == entry) {
            inUse.erase(std::next(use).base());
            break;
        }
    // Freed with its last use, once the registry's lock is released.
    std::unique_ptr<Entry> last;
    Making& m = Made();
    std::lock_guard<std::mutex> hold(m.lock);
    if (--entry->users > 0) return;
    auto found = m.folders.find(entry->key);
    last = std::move(found->second);
    m.folders.erase(found);
}

KoCriticalSection& kivra::MonthFolder::Lock() { return entry->lock; }

bool kivra::IsDamage(KoException* e) {
    auto* db = dynamic_cast<KoDatabaseException*>(e);
    if (!db) return false;
    KoInt64 code = db->GetCode();
    return code == KoDatabaseExceptionCode::UnknownNodeType ||
           code == KoDatabaseExceptionCode::UnknownStringEncoding ||
           (code >= static_cast<KoInt64>(KoDatabaseInfo::BAD_STRUCT) &&
            code <= static_cast<KoInt64>(KoDatabaseInfo::CHAR_ERROR));
}

bool kivra::StructureDamaged(KoChannel* channel) {
    structureChecks++;
    try {
        // Every entry of the directory is a table (or a folder of them) and heads the list of
        // what it holds: one without that list has lost it, and its rows with it.
        const KoInt64 directory = channel->G_TA(Sel(Info::TREESSN));
        // Each list head with whether the check of the record whose content slots it lists
        // checks its nodes already.
        std::vector<std::pair<KoInt64, bool>> lists;
        for (KoInt64 tree = TreeCount; tree >= 1; tree--)
            lists.emplace_back(channel->G_TA(tree), false);
        // Every list head and list node met so far: one met again is a loop in the links.
        std::unordered_set<KoInt64> met;
        std::vector<KoInt64> nodes;
        while (!lists.empty()) {
            auto [head, slots] = lists.back();
            lists.pop_back();
            if (head <= 0 || !met.insert(head).second) return true;
            // Each node's link back names the end of the node before it (the head, for the
            // first), its link to its head names its head, and the walk reaches the last
            // node the head names, which no node's own check compares: the database refuses
            // to take out a node whose links name another place, and to append to a list
            // whose head does not name its last node.
            nodes.clear();
            if (KoDbAccess::ListLinked(channel, head, nodes) != 1) return true;
            if (slots) continue;
            for (KoInt64 node : nodes) {
                if (!met.insert(node).second || channel->CK(1, node) != 0) return true;
                if (channel->G_T(1, node) != Sel(Info::DATA_PD)) continue;
                // Its record is checked in the list of every record (tree 4), which an
                // entry's own check finds it linked in.
                KoInt64 record = KoNodePD::GetLD(channel, node);
                KoInt64 below = KoNodePD::GetHD(channel, node);
                if (below == 0 && head == directory) return true;
                if (below) lists.emplace_back(below, false);
                for (KoUInt64 list : RecordLists)
                    lists.emplace_back(channel->G_A(record, Sel(list)), list == Info::LD_LDS);
            }
        }
        return false;
    } catch (KoException* e) {
        // A read refused on the way is the database's damage; any other failure (no memory
        // left) tells nothing about the file.
        bool damaged = IsDamage(e);
        KoExceptionFactory::Recycle(&e);
        return damaged;
    }
}

KoInt64 kivra::StructureChecks() { return structureChecks.load(); }

bool kivra::RecordReads(KoChannel* channel, KoInt64 record) {
    KoInt64 check = channel->CK(1, record);
    return check == 0 || check == static_cast<KoInt64>(Info::PREV_ERROR) ||
           check == static_cast<KoInt64>(Info::NEXT_ERROR);
}

void kivra::MakeDirectory(KoString* path) {
    if (KoFileDirectory::Exists(path)) return;
    try {
        KoFileDirectory::Create(path);
    } catch (KoException* e) {
        // Another module or process may have made it meanwhile.
        if (!KoFileDirectory::Exists(path)) throw;
        KoExceptionFactory::Recycle(&e);
    }
}

bool kivra::IsMonthName(KoString* name) {
    if (name->GetLength() != 6) return false;
    for (KoInt64 i = 0; i < 6; i++)
        if (name->GetPointer()[i] < u'0' || name->GetPointer()[i] > u'9') return false;
    return true;
}

void kivra::AppendMonthName(KoString* out, KoInt64 timestamp) {
    KoDateTime at(timestamp);
    out->Append(at.GetYear());
    if (at.GetMonth() < 10) out->Append(u"0");
    out->Append(at.GetMonth());
}

kivra::MonthFile::~MonthFile() { Release(); }

void kivra::MonthFile::Close() {
    if (table) KoDbTable::Close(&table);
    if (channel) KoChannel::Close(&channel);
}

void kivra::MonthFile::Release() {
    try {
        Close();
    } catch (KoException* e) {
        kivra::Drop(e);
    }
}

bool kivra::MonthFile::Sync() { return channel && channel->SYNC() == 0; }

bool kivra::MonthFile::Damaged(KoException* e) {
    return IsDamage(e) || (channel && StructureDamaged(channel));
}

kivra::MonthFileState kivra::MonthFile::Open(KoString* path, const KoWChar* name,
                                             KoException** failure) {
    Release();
    *failure = nullptr;
    MonthFolderLock making(path);
    found = Changes(path);
    try {
        channel = KoChannel::Open(path->GetPointer());
        StringHold tableName(KoStringFactory::CreateString(name));
        KoInt64 entry = KoTable::Access(channel, tableName);
        // Without the table a file is sound and holds nothing, or its table lies in damage
        // that its head does not show. An entry of the table's name that is no table is not
        // this file's layout.
        if ((entry == 0 && StructureDamaged(channel)) ||
            (entry != 0 && !KoDbTable::IsDatatable(channel, entry))) {
            Release();
            return MonthFileState::Damaged;
        }
        if (entry == 0) return MonthFileState::NoTable;
        table = KoDbTable::Open(channel, entry);
        return MonthFileState::Ready;
    } catch (KoException* e) {
        // Past a head that opened, any failure gets the structure check.
        bool damaged = Damaged(e);
        Release();
        if (damaged)
            KoExceptionFactory::Recycle(&e);
        else
            *failure = e;
        return damaged ? MonthFileState::Damaged : MonthFileState::Unavailable;
    }
}

bool kivra::NoRoomSince(KoChannel* channel, KoInt64 before) {
    return channel && channel->G_EN() != before &&
           channel->G_LE() == static_cast<KoInt64>(Info::ERROR_LOW_DESKFREE);
}

bool kivra::NoRoom(KoException* e) {
    auto* db = dynamic_cast<KoDatabaseException*>(e);
    return db && db->GetCode() == static_cast<KoInt64>(Info::ERROR_LOW_DESKFREE);
}

bool kivra::MonthFile::OpenOrMake(KoString* path, const MonthTable& spec, bool lookForDamage) {
    bool made = false;
    if (!KoFile::Exists(path)) {
        made = KoChannel::Create(path, 5, 3, false);
        // Made by another process between the test and the making: opened as found.
        if (!made && !KoFile::Exists(path)) throw Failure(u"Database create failed!");
    }
    lookForDamage = lookForDamage && !made;
    KoInt64 errors = 0;
    try {
        channel = KoChannel::Open(path->GetPointer());
        errors = channel->G_EN();
        if (KoTable::Exists(channel, spec.name)) {
            table = KoDbTable::Open(channel, spec.name);
            return true;
        }
        // A file found without the table is one whose making was cut off, or one whose
        // table lies in damage that its head does not show.
        if (lookForDamage && StructureDamaged(channel)) {
            Release();
            return false;
        }
        KoDbTable::Create(channel, spec.name);
        table = KoDbTable::Open(channel, spec.name);
        for (const MonthField& f : spec.fields) table->FieldAdd(f.name, f.type);
        return true;
    } catch (KoException* e) {
        bool damaged = lookForDamage && !NoRoomSince(channel, errors) && Damaged(e);
        Release();
        if (!damaged) throw;
        kivra::Drop(e);
        return false;
    }
}

namespace {

// The bytes of a value, as a key.
std::string Bytes(KoData* value) {
    if (!value || value->GetSize() <= 0) return {};
    auto* at = reinterpret_cast<const char*>(value->GetPointer());
    return std::string(at, at + value->GetSize());
}

// Whether an entry's check failed only at its record's place in the list of every record,
// which the record's neighbour there names: the record itself is judged by RecordReads.
bool RecordUnplaced(KoInt64 check) { return check == static_cast<KoInt64>(Info::PD_LD_DELETED); }

// Reads the records of one open table into kept (whose columns are spec's fields): from the
// first along the links, each whose entry passes its check, whose record reads
// (RecordReads) and whose values all read. An entry that fails only the check of the node
// its link leads to is sound itself: it is read, and the walk ends there, as at any other
// entry that fails, at a record met twice, or at a failure. Rows linked in behind where that
// walk ended (appended after the damage) are read too: walking back from the last record up
// to one already met or one whose entry fails other than at a link to a neighbour, and put
// after the others in their order.
void ReadRecords(KoChannel* channel, KoDbTable* table, const kivra::MonthTable& spec,
                 const std::vector<KoInt64>& leftOut, KoDataTable* kept) {
    std::vector<KoInt64> fields;
    for (const kivra::MonthField& f : spec.fields) {
        KoInt64 i = table->GetFieldIndex(f.name);
        // Values of another type would not be the values the records were written with.
        if (i == 0 || table->GetFieldType(i) != f.type) return;
        fields.push_back(i);
    }
    std::unordered_set<KoInt64> met, left(leftOut.begin(), leftOut.end());
    auto take = [&](KoInt64 row) {
        if (left.count(row) != 0 || !kivra::RecordReads(channel, KoNodePD::GetLD(channel, row)))
            return;
        std::vector<kivra::Hold<KoData>> values(fields.size());
        try {
            for (std::size_t i = 0; i < fields.size(); i++)
                values[i].reset(table->DataGetValue(row, fields[i]));
        } catch (KoException* e) {
            kivra::Drop(e);
            return;
        }
        KoDataRow* copy = kept->Rows->NewRow();
        // A value never set stays unset.
        for (std::size_t i = 0; i < fields.size(); i++)
            if (values[i]->GetSize() > 0)
                copy->SetElement(static_cast<KoInt64>(i), values[i].get());
    };
    try {
        for (KoInt64 row = table->DataGetFirst(); row > 0 && met.insert(row).second;
             row = table->DataGetNext(row)) {
            KoInt64 check = channel->CK(1, row);
            bool last = check == static_cast<KoInt64>(Info::NEXT_ERROR);
            if (check != 0 && !last && !RecordUnplaced(check)) break;
            take(row);
            if (last) break;
        }
    } catch (KoException* e) {
        kivra::Drop(e);  // what was read before stays read; the rows behind are looked for
    }
    std::vector<KoInt64> behind;
    try {
        for (KoInt64 row = table->DataGetLast(); row > 0 && met.insert(row).second;
             row = table->DataGetPrev(row)) {
            // Reached by the link back of the row after it: a failing link ahead (to what
            // the walk from the first could not pass) leaves it sound, and so does a failing
            // link back, which ends the walk after it.
            KoInt64 check = channel->CK(1, row);
            bool first = check == static_cast<KoInt64>(Info::PREV_ERROR);
            if (check != 0 && check != static_cast<KoInt64>(Info::NEXT_ERROR) && !first &&
                !RecordUnplaced(check))
                break;
            behind.push_back(row);
            if (first) break;
        }
    } catch (KoException* e) {
        kivra::Drop(e);  // those met so far are read
    }
    for (auto row = behind.rbegin(); row != behind.rend(); ++row) take(*row);
}

// What the damaged file open on channel (null: none) still reads of spec's table
// (ReplaceDamaged), as rows of its fields; null when nothing.
std::unique_ptr<KoDataTable> ReadKept(KoChannel* channel, const kivra::MonthTable& spec,
                                      const std::vector<KoInt64>& leftOut) {
    auto read = std::make_unique<KoDataTable>();
    for (const kivra::MonthField& f : spec.fields) read->Columns->Add(f.name, f.type);
    KoDbTable* table = nullptr;
    try {
        if (channel) {
            table = KoDbTable::Open(channel, spec.name);
            ReadRecords(channel, table, spec, leftOut, read.get());
        }
    } catch (KoException* e) {
        kivra::Drop(e);  // what was read before stays read
    }
    // Only read: closing writes nothing.
    try {
        if (table) KoDbTable::Close(&table);
    } catch (KoException* e) {
        kivra::Drop(e);
    }
    if (read->Rows->Count() == 0) return nullptr;
    if (!spec.newestOf) return read;

    // The newest record of each value of the field: the last of them in order.
    KoInt64 key = read->Columns->GetIndex(spec.newestOf);
    std::vector<bool> newest(static_cast<std::size_t>(read->Rows->Count()));
    std::unordered_set<std::string> seen;
    for (KoInt64 r = read->Rows->Count() - 1; r >= 0; r--)
        newest[static_cast<std::size_t>(r)] =
            seen.insert(Bytes(read->Rows->GetRow(r)->GetElement(key))).second;
    auto kept = std::make_unique<KoDataTable>();
    for (const kivra::MonthField& f : spec.fields) kept->Columns->Add(f.name, f.type);
    for (KoInt64 r = 0; r < read->Rows->Count(); r++) {
        if (!newest[static_cast<std::size_t>(r)]) continue;
        KoDataRow* from = read->Rows->GetRow(r);
        KoDataRow* to = kept->Rows->NewRow();
        for (KoInt64 c = 0; c < kept->Columns->Count(); c++)
            if (KoData* value = from->GetElement(c)) to->SetElement(c, value);
    }
    return kept;
}

// A database file open only to be read, closed at the end of the scope; closing writes
// nothing.
class ReadOnly {
public:
    ReadOnly() = default;
    ~ReadOnly() { Close(); }
    ReadOnly(const ReadOnly&) = delete;
    ReadOnly& operator=(const ReadOnly&) = delete;
    void Close() {
        try {
            if (channel) KoChannel::Close(&channel);
        } catch (KoException* e) {
            kivra::Drop(e);
        }
        channel = nullptr;
    }
    KoChannel* channel = nullptr;
};

// StagingDirectory beside the month file at path.
KoString* StagingOf(KoString* path) {
    StringHold dir(KoPath::GetDirectory(path));
    KoString* staging = KoStringFactory::CreateString(dir.get());
    if (staging->GetLength() > 0) staging->Append(u"/");
    staging->Append(kivra::StagingDirectory);
    return staging;
}

// What a replace of the month file at path stages: in StagingDirectory beside it, under its
// name and suffix.
KoString* StagedPath(KoString* path, const KoWChar* suffix) {
    StringHold name(KoPath::GetName(path));
    KoString* staged = StagingOf(path);
    staged->Append(u"/");
    staged->Append(name.get());
    staged->Append(suffix);
    return staged;
}

// A replace leaves the staging directory, and the database's side folder in it, once they
// hold nothing: under the folder's lock, no replace of the process is under way there. A
// replace another process begins meanwhile fails to stage its file, and leaves the damaged
// one in place for its next try.
void Tidy(KoString* staging) {
    if (!KoFileDirectory::Exists(staging)) return;
    try {
        korva::SplitHold folders(KoFileDirectory::GetFiles(staging, false, true));
        for (KoInt64 i = 0; i < folders->Count(); i++)
            KoFileDirectory::Delete(folders->GetElement(i));
        KoFileDirectory::Delete(staging);
    } catch (KoException* e) {
        kivra::Drop(e);  // something is staged there still
    }
}

struct CloseFile {
    static void Give(KoFile** f) { KoFile::Close(f); }
};

// Whether a note of records left out stands at marker: only a file is one, not a folder or
// a link that leads nowhere.
bool Noted(KoString* marker) { return KoFile::Exists(marker) && !KoFileDirectory::Exists(marker); }

// The records a replace of a damaged file leaves out, as the file at marker holds them: one
// little-endian address of 8 bytes each. None without the note, and none from a note that
// does not read as whole records: only damage (a file-system check that cut it) makes one,
// and any record it named may be lost from it.
std::vector<KoInt64> LeftOut(KoString* marker) {
    std::vector<KoInt64> records;
    if (!Noted(marker)) return records;
    kivra::Hold<KoData> bytes;
    {
        kivra::Hold<KoFile, CloseFile> file(KoFile::Open(marker, KoFileOptions::Read));
        bytes.reset(file->ReadToEnd());
    }
    if (bytes->GetSize() % 8 != 0) return records;
    const auto* at = static_cast<const KoByte*>(bytes->GetPointer());
    for (KoInt64 i = 0; i + 8 <= bytes->GetSize(); i += 8) {
        KoUInt64 record = 0;
        for (int b = 0; b < 8; b++) record |= static_cast<KoUInt64>(at[i + b]) << (8 * b);
        records.push_back(static_cast<KoInt64>(record));
    }
    return records;
}

// Adds what a replace cut off by a kill left out to leftOut, and when anything is to be left
// out, writes it whole to marker and flushes it: from now on a kill leaves it where the next
// use of the path finds it. Throws what the write throws (the replace does not begin).
std::vector<KoInt64> KeepLeftOut(KoString* marker, const std::vector<KoInt64>& leftOut) {
    std::vector<KoInt64> records = LeftOut(marker);
    std::unordered_set<KoInt64> known(records.begin(), records.end());
    const std::size_t before = records.size();
    for (KoInt64 record : leftOut)
        if (known.insert(record).second) records.push_back(record);
    if (records.size() == before) return records;
    std::vector<KoByte> bytes;
    for (KoInt64 record : records)
        for (int b = 0; b < 8; b++)
            bytes.push_back(static_cast<KoByte>(static_cast<KoUInt64>(record) >> (8 * b)));
    StringHold dir(KoPath::GetDirectory(marker));
    kivra::MakeDirectory(dir);
    KoFile::Replace(marker, bytes.data(), static_cast<KoInt64>(bytes.size()));
    return records;
}

}  // namespace

void kivra::MonthFile::Build(KoString* staged, const MonthTable& spec, KoDataTable* kept) {
    StringHold dir(KoPath::GetDirectory(staged));
    MakeDirectory(dir);
    // Left by a replace that a kill cut off while the damaged file still stood.
    if (KoFile::Exists(staged)) KoFile::Delete(staged);
    MonthFile file;
    KoException* refused = nullptr;
    try {
        file.OpenOrMake(staged, spec, false);
        Step(ReplaceStep::Made);
        // One flush for all of them.
        if (file.table->Insert(kept) == kept->Rows->Count() && file.Sync()) {
            Step(ReplaceStep::Written);
            file.Close();
            Step(ReplaceStep::Built);
            return;
        }
    } catch (KoException* e) {
        refused = Coded(e);
    }
    file.Release();
    try {
        if (KoFile::Exists(staged)) KoFile::Delete(staged);
    } catch (KoException* e) {
        kivra::Drop(e);  // dropped by the next replace or the next start
    }
    throw refused ? refused : Failure(u"Database operation insert data failed!");
}

bool kivra::MonthFile::Replace(KoString* path, const MonthTable& spec,
                               const std::vector<KoInt64>& leftOut, bool wanted,
                               KoString* movedTo) {
    Release();
    StringHold staged(StagedPath(path, StagedSuffix));
    StringHold left(StagedPath(path, LeftSuffix));
    bool made = false;
    {
        // Held open until it is moved: no other process uses it, or drops the new file
        // beside it as one a kill left, meanwhile.
        ReadOnly damaged;
        try {
            damaged.channel = KoChannel::Open(path->GetPointer());
            // Read as it stands: a link the database's guard refuses (a list head whose last
            // node's link to it fails) is followed all the same, and each record judged by
            // its own nodes' checks.
            damaged.channel->CheckParam(false);
        } catch (KoException* e) {
            // Out of reach for now (held, no descriptor left): not to be moved unread.
            if (!IsDamage(e)) throw;
            kivra::Drop(e);
        }
        // Kept beside it until it has moved: a restart that meets it again, rather than the
        // new file, leaves out what was sent or refused all the same.
        std::vector<KoInt64> out = KeepLeftOut(left, leftOut);
        std::unique_ptr<KoDataTable> kept = ReadKept(damaged.channel, spec, out);
        Step(ReplaceStep::Read);
        // Written and flushed before the damaged file moves: a kill, or a disk without room
        // for it, leaves the damaged file where it was, holding all it held.
        if (kept) Build(staged, spec, kept.get());
        MoveAside(path, DamagedDirectory, movedTo);
        Step(ReplaceStep::MovedAside);
        // Gone with the damaged file; before the new file is in place, where it would leave
        // out records of that file.
        if (!out.empty()) KoFile::Delete(left);
        made = kept != nullptr;
    }
    if (made) {
        // Cut off before this, the next use of the path puts it in place (FinishReplace).
        KoChannel::Rename(staged, path);
        Changed(path);
        Step(ReplaceStep::InPlace);
    }
    Tidy(StringHold(StagingOf(path)));
    // A file another process made meanwhile is taken as found.
    if (wanted) OpenOrMake(path, spec, false);
    return made;
}

bool kivra::MonthFile::OpenForAppend(KoString* path, const MonthTable& spec, KoString* movedTo) {
    Release();
    MonthFolderLock making(path);
    bool moved = FinishReplace(path, spec, movedTo);
    if (OpenOrMake(path, spec, !moved)) return moved;
    Replace(path, spec, {}, true, movedTo);
    return true;
}

bool kivra::MonthFile::ReplaceFound(KoString* path, const MonthTable& spec,
                                    const std::vector<KoInt64>& leftOut, KoString* movedTo) {
    Release();
    MonthFolderLock making(path);
    if (Changes(path) != found) return KoFile::Exists(path);
    return Replace(path, spec, leftOut, false, movedTo);
}

bool kivra::MonthFile::ReplaceWhenDamaged(KoString* path, const MonthTable& spec,
                                          KoString* movedTo) {
    return ReplaceWhenDamaged(path, spec, movedTo, {});
}

bool kivra::MonthFile::ReplaceWhenDamaged(KoString* path, const MonthTable& spec, KoString* movedTo,
                                          const std::vector<KoInt64>& leftOut) {
    Release();
    MonthFolderLock making(path);
    bool damaged = false;
    try {
        channel = KoChannel::Open(path->GetPointer());
        Step(ReplaceStep::Checking);
        damaged = StructureDamaged(channel);
    } catch (KoException* e) {
        damaged = IsDamage(e);
        kivra::Drop(e);
    }
    Release();
    if (damaged) Replace(path, spec, leftOut, true, movedTo);
    return damaged;
}

bool kivra::ReplaceDamaged(KoString* path, const MonthTable& spec,
                           const std::vector<KoInt64>& leftOut, KoString* movedTo) {
    MonthFile file;
    MonthFolderLock making(path);
    return file.Replace(path, spec, leftOut, false, movedTo);
}

bool kivra::FinishReplace(KoString* path, const MonthTable& spec, KoString* movedTo) {
    MonthFolderLock making(path);
    StringHold staged(StagedPath(path, StagedSuffix));
    StringHold left(StagedPath(path, LeftSuffix));
    const bool built = KoFile::Exists(staged.get()), noted = Noted(left);
    if (!built && !noted) return false;
    if (!KoFile::Exists(path)) {
        // Cut off once the damaged file was moved: what it left out went with it, and the
        // new file holds all it read.
        if (noted) KoFile::Delete(left);
        if (built) {
            KoChannel::Rename(staged, path);
            Changed(path);
        }
        Tidy(StringHold(StagingOf(path)));
        return false;
    }
    // Cut off while the damaged file still stood: it holds all it held, and the new file
    // beside it may be half made. A replace that another process runs holds the file.
    {
        ReadOnly held;
        try {
            held.channel = KoChannel::Open(path->GetPointer());
        } catch (KoException* e) {
            if (!IsDamage(e)) throw;
            kivra::Drop(e);  // a file that does not open is never read into a new one
        }
    }
    if (built) KoFile::Delete(staged);
    if (!noted || LeftOut(left).empty()) {
        // Replaced when its damage is met again: nothing of it went out meanwhile, or what
        // did is no longer known (a note that does not read is taken as none, and goes).
        if (noted) KoFile::Delete(left);
        Tidy(StringHold(StagingOf(path)));
        return false;
    }
    // It holds records that were sent or refused: made again now, before a walk or an
    // append reads them again.
    MonthFile file;
    file.Replace(path, spec, {}, false, movedTo);
    return true;
}

void kivra::FinishReplaces(KoString* directory, const MonthTable& spec, const MovedAsideFn& told) {
    StringHold staging(KoStringFactory::CreateString(directory));
    staging->Append(u"/");
    staging->Append(StagingDirectory);
    if (!KoFileDirectory::Exists(staging.get())) return;
    std::vector<std::pair<std::u16string, std::u16string>> moves;
    KoException* last = nullptr;
    {
        // The lock of the folder that holds the staging directory.
        MonthFolderLock making(staging);
        korva::SplitHold files(KoFileDirectory::GetFiles(staging, true, false));
        std::vector<std::u16string> done;
        for (KoInt64 i = 0; i < files->Count(); i++) {
            StringHold name(KoPath::GetName(files->GetElement(i)));
            // What the database, or a whole-file write, leaves of a file it was making when a
            // kill came is neither.
            KoInt64 own = -1;
            for (const KoWChar* suffix : {StagedSuffix, LeftSuffix}) {
                StringHold end(KoStringFactory::CreateString(suffix));
                if (name->EndWith(end.get()) && name->GetLength() > end->GetLength())
                    own = name->GetLength() - end->GetLength();
            }
            if (own < 0) continue;
            StringHold path(KoStringFactory::CreateString(directory));
            path->Append(u"/");
            StringHold month(name->SubString(0, own));
            path->Append(month.get());
            if (std::find(done.begin(), done.end(), Key(path)) != done.end()) continue;
            done.push_back(Key(path));
            KoString movedTo;
            try {
                FinishReplace(path, spec, &movedTo);
            } catch (KoException* e) {
                kivra::Drop(last);
                last = e;
            }
            if (movedTo.GetLength() > 0) moves.emplace_back(Key(path), Key(&movedTo));
        }
        Tidy(staging);
    }
    for (auto& [from, to] : moves) {
        KoString path(from.c_str()), movedTo(to.c_str());
        told(&path, &movedTo);
    }
    if (last) throw last;
}

bool kivra::ReplacePending(KoString* path) {
    StringHold left(StagedPath(path, LeftSuffix));
    return Noted(left);
}

kivra::ReplaceStepFn kivra::SetReplaceStepHook(ReplaceStepFn fn) {
    return replaceStep.exchange(fn);
}

void kivra::InsertRow(MonthFile& file, KoDataTable* rows, bool* noRoom) {
    KoInt64 stored = 0;
    KoException* refused = nullptr;
    // The handle a refused earlier try left names nothing of this file.
    rows->Rows->GetRow(0)->recordHandle = 0;
    KoInt64 errors = file.Channel()->G_EN();
    try {
        stored = file.Table()->Insert(rows);
    } catch (KoException* e) {
        refused = e;
    }
    if (stored == 1 && file.Sync()) return;
    // Judged by the row and its flush, not by what taking it out meets.
    if (noRoom) *noRoom = NoRoomSince(file.Channel(), errors);
    // A record begun before the failure holds part of the row, and a whole one whose flush
    // failed would reach the disk with a later flush: either is taken out again.
    KoInt64 record = static_cast<KoInt64>(rows->Rows->GetRow(0)->recordHandle);
    if (record != 0) {
        bool removed = false;
        try {
            removed = file.Table()->DataRemove(record);
        } catch (KoException* e) {
            kivra::Drop(e);
        }
        if (!removed) {
            // Stored after all when a flush or the close gets it to the disk; a close that
            // fails leaves nothing of it to be written later.
            bool kept = stored == 1 && file.Sync();
            try {
                file.Close();
                kept = kept || stored == 1;
            } catch (KoException* e) {
                kivra::Drop(e);
            }
            if (kept) {
                kivra::Drop(refused);
                return;
            }
        } else {
            file.Sync();
        }
    }
    if (refused) throw Coded(refused);
    throw Failure(u"Database operation insert data failed!");
}

namespace {

// AppendRow without the word about a moved file.
void Append(KoString* path, const kivra::MonthTable& spec, KoDataTable* rows, KoString* movedTo) {
    // Taken before the file opens, so that it is closed before the lock goes.
    kivra::MonthFolderLock making(path);
    kivra::MonthFile file;
    bool moved = file.OpenForAppend(path, spec, movedTo);
    for (;;) {
        KoException* refused = nullptr;
        bool noRoom = false;
        try {
            kivra::InsertRow(file, rows, &noRoom);
        } catch (KoException* e) {
            refused = e;
        }
        if (!refused) {
            try {
                file.Close();
                return;
            } catch (KoException* e) {
                refused = e;
                noRoom = kivra::NoRoom(e);
            }
        }
        // Refused where damage lies past what the open read: what the file still reads and
        // the row go to a new file, the row only once, after the others, whatever of it the
        // damaged file kept. A disk without room tells nothing of the file.
        bool replaced = false;
        std::vector<KoInt64> row;
        if (KoUInt64 record = rows->Rows->GetRow(0)->recordHandle)
            row.push_back(static_cast<KoInt64>(record));
        try {
            replaced = !moved && !noRoom && file.ReplaceWhenDamaged(path, spec, movedTo, row);
        } catch (KoException*) {
            kivra::Drop(refused);
            throw;
        }
        if (!replaced) throw refused;
        kivra::Drop(refused);
        moved = true;
    }
}

}  // namespace

void kivra::AppendRow(KoString* path, const MonthTable& spec, KoDataTable* rows,
                      const MovedAsideFn& told) {
    KoString movedTo;
    try {
        Append(path, spec, rows, &movedTo);
    } catch (KoException*) {
        if (movedTo.GetLength() > 0) told(path, &movedTo);
        throw;
    }
    if (movedTo.GetLength() > 0) told(path, &movedTo);
}

void kivra::MoveAside(KoString* path, const KoWChar* directory, KoString* movedTo) {
    MonthFolderLock making(path);
    StringHold dir(KoStringFactory::CreateString(directory));
    MakeDirectory(dir);
    KoInt64 stamp = KoEnvironment::GetCurrentTimestamp();
    StringHold target(KoStringFactory::CreateString());
    for (KoInt64 n = 0; n < MoveNameAttempts; n++) {
        target->Set(dir.get());
        target->Append(u"/");
        target->Append(stamp);
        if (n > 0) {
            target->Append(u"_");
            target->Append(n);
        }
        Naming name(target);
        if (!name.taken || KoFile::Exists(target.get())) continue;
        try {
            // Its commit log goes along (or, spent, away): nothing stays under the old name.
            KoChannel::Rename(path, target.get());
            Changed(path);
            if (movedTo) movedTo->Set(target.get());
            return;
        } catch (KoException* e) {
            // Taken between the test and the move: the next name. Any other failure stays.
            if (!KoFile::Exists(target.get())) throw;
            KoExceptionFactory::Recycle(&e);
        }
    }
    throw Failure(u"No free name to move the file to", KoIOExceptionCode::OperationFailed);
}

void kivra::TrimOldest(const KoWChar* directory, KoUInt64 wanted) {
    if (DiskFreeBytes() >= wanted) return;
    StringHold dir(KoStringFactory::CreateString(directory));
    if (!KoFileDirectory::Exists(dir.get())) return;
    // Sorted by name: the timestamps of the moves, oldest first.
    korva::SplitHold files(KoFileDirectory::GetFiles(dir, true, false));
    for (KoInt64 i = 0; i < files->Count(); i++) {
        KoFile::Delete(files->GetElement(i));
        if (DiskFreeBytes() >= wanted) return;
    }
}

kivra::DiskFreeFn kivra::SetDiskFreeSource(DiskFreeFn fn) {
    return diskFree.exchange(fn ? fn : &SystemDiskFree);
}

KoUInt64 kivra::DiskFreeBytes() { return diskFree.load()(); }
