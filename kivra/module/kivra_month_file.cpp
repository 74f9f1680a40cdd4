#include <atomic>
#include <memory>
#include <unordered_set>
#include <vector>

#include "kivra/module/kivra_failure_internal.h"
#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_month_file_internal.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_environment.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_db_table.h"
#include "korva/db/ko_node_hd.h"
#include "korva/db/ko_node_pd.h"
#include "korva/db/ko_table.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_file_directory.h"
#include "korva/services/ko_process.h"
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

// Names tried for one move before giving up: far more than one timestamp ever collects.
constexpr KoInt64 MoveNameAttempts = 1000;

// guards: making the month files and tables, so that no module of the process finds one
// half made. Another process is kept out of a file by its lock while it is open.
struct Making {
    explicit Making(KoInt64 pid) : pid(pid) {}
    const KoInt64 pid;
    KoCriticalSection lock;
};
std::atomic<Making*> making{nullptr};

// The lock of this process. A child made by fork gets one of its own, since a parent thread
// may have held the parent's at the fork; the copy it inherited is left as it is.
KoCriticalSection& MakingLock() {
    const KoInt64 pid = KoProcess::GetCurrentPID();
    Making* now = making.load();
    while (!now || now->pid != pid) {
        auto* fresh = new Making(pid);
        if (making.compare_exchange_strong(now, fresh)) return fresh->lock;
        delete fresh;
    }
    return now->lock;
}

}  // namespace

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
        std::vector<KoInt64> lists;
        for (KoInt64 tree = TreeCount; tree >= 1; tree--) lists.push_back(channel->G_TA(tree));
        // Every list head and list node met so far: one met again is a loop in the links.
        std::unordered_set<KoInt64> met;
        while (!lists.empty()) {
            KoInt64 head = lists.back();
            lists.pop_back();
            if (head <= 0 || !met.insert(head).second) return true;
            if (channel->G_T(1, head) != Sel(Info::TABLE_HD) || channel->CK(1, head) != 0)
                return true;
            // New nodes go after the last one the head names, which the walk must meet.
            // Read first: another module of the process may link nodes in meanwhile, always
            // after it.
            KoInt64 last = KoNodeHD::GetLast(channel, head);
            bool lastMet = last == 0;
            // The walk stops at the first link that leads to no node: the check of the node
            // before it finds that link.
            std::unique_ptr<KoCollection> nodes(KoNodeHD(channel, head).GetAddrCollection(false));
            for (KoInt64 i = 0; i < nodes->Count(); i++) {
                KoInt64 node = static_cast<KoInt64>(nodes->GetElement(i));
                if (!met.insert(node).second || channel->CK(1, node) != 0) return true;
                if (channel->G_T(1, node) == Sel(Info::DATA_PD)) {
                    if (channel->CK(1, KoNodePD::GetLD(channel, node)) != 0) return true;
                    if (KoInt64 below = KoNodePD::GetHD(channel, node)) lists.push_back(below);
                }
                lastMet = lastMet || node == last;
            }
            if (!lastMet) return true;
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

bool kivra::MonthFile::OpenForAppend(KoString* path, const KoWChar* name,
                                     std::initializer_list<MonthField> fields, KoString* movedTo) {
    Release();
    KoLockGuard making(&MakingLock());
    for (bool moved = false;; moved = true) {
        bool made = false;
        if (!KoFile::Exists(path)) {
            made = KoChannel::Create(path, 5, 3, false);
            // Made by another process between the test and the making: opened as found.
            if (!made && !KoFile::Exists(path)) throw Failure(u"Database create failed!");
        }
        KoException* failure = nullptr;
        bool damaged = false;
        try {
            channel = KoChannel::Open(path->GetPointer());
            if (KoTable::Exists(channel, name)) {
                table = KoDbTable::Open(channel, name);
                return moved;
            }
            // A file found without the table is one whose making was cut off, or one whose
            // table lies in damage that its head does not show.
            damaged = !made && !moved && StructureDamaged(channel);
            if (!damaged) {
                KoDbTable::Create(channel, name);
                table = KoDbTable::Open(channel, name);
                for (const MonthField& f : fields) table->FieldAdd(f.name, f.type);
                return moved;
            }
        } catch (KoException* e) {
            failure = e;
            damaged = !moved && Damaged(e);
        }
        Release();
        if (!damaged) throw failure;
        kivra::Drop(failure);
        MoveAside(path, DamagedDirectory, movedTo);
    }
}

bool kivra::MonthFile::MoveAsideWhenDamaged(KoString* path, KoString* movedTo) {
    Release();
    KoLockGuard making(&MakingLock());
    bool damaged = false;
    try {
        channel = KoChannel::Open(path->GetPointer());
        damaged = StructureDamaged(channel);
    } catch (KoException* e) {
        damaged = IsDamage(e);
        kivra::Drop(e);
    }
    Release();
    if (damaged) MoveAside(path, DamagedDirectory, movedTo);
    return damaged;
}

void kivra::InsertRow(MonthFile& file, KoDataTable* rows) {
    KoInt64 stored = 0;
    KoException* refused = nullptr;
    // The handle a refused earlier try left names nothing of this file.
    rows->Rows->GetRow(0)->recordHandle = 0;
    try {
        stored = file.Table()->Insert(rows);
    } catch (KoException* e) {
        refused = e;
    }
    if (stored == 1 && file.Sync()) return;
    // A record begun before the failure holds part of the row: it must not be read later.
    KoInt64 partial = static_cast<KoInt64>(rows->Rows->GetRow(0)->recordHandle);
    if (partial != 0 && stored != 1) {
        try {
            file.Table()->DataRemove(partial);
        } catch (KoException* e) {
            kivra::Drop(e);
        }
        file.Sync();
    }
    if (refused) throw Coded(refused);
    throw Failure(u"Database operation insert data failed!");
}

namespace {

// AppendRow without the word about a moved file.
void Append(KoString* path, const KoWChar* name, std::initializer_list<kivra::MonthField> fields,
            KoDataTable* rows, KoString* movedTo) {
    kivra::MonthFile file;
    bool moved = file.OpenForAppend(path, name, fields, movedTo);
    for (;;) {
        KoException* refused = nullptr;
        try {
            kivra::InsertRow(file, rows);
            file.Close();
            return;
        } catch (KoException* e) {
            refused = e;
        }
        // Refused where damage lies past what the open read: the row goes to a new file.
        if (moved || !file.MoveAsideWhenDamaged(path, movedTo)) throw refused;
        kivra::Drop(refused);
        file.OpenForAppend(path, name, fields, movedTo);
        moved = true;
    }
}

}  // namespace

void kivra::AppendRow(KoString* path, const KoWChar* name, std::initializer_list<MonthField> fields,
                      KoDataTable* rows, const MovedAsideFn& told) {
    KoString movedTo;
    try {
        Append(path, name, fields, rows, &movedTo);
    } catch (KoException*) {
        if (movedTo.GetLength() > 0) told(path, &movedTo);
        throw;
    }
    if (movedTo.GetLength() > 0) told(path, &movedTo);
}

void kivra::MoveAside(KoString* path, const KoWChar* directory, KoString* movedTo) {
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
        if (KoFile::Exists(target.get())) continue;
        try {
            // Its commit log goes along (or, spent, away): nothing stays under the old name.
            KoChannel::Rename(path, target.get());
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
