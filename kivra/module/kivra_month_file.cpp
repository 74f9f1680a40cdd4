#include <atomic>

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
#include "korva/db/ko_node_pd.h"
#include "korva/db/ko_table.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_file_directory.h"
#include "korva/services/ko_process.h"
#include "korva/services/ko_system.h"

using kivra::StringHold;

namespace {

KoUInt64 SystemDiskFree() { return KoSystem::GetDiskFreeBytes(u".", 0); }
std::atomic<kivra::DiskFreeFn> diskFree{&SystemDiskFree};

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

kivra::MonthFileState kivra::MonthFile::Classify(KoException* e, KoInt64 entry) {
    bool damaged = IsDamage(e);
    if (!damaged && channel && entry != 0) {
        try {
            damaged = !KoNodePD::Check(channel, entry);
        } catch (KoException* inner) {
            damaged = IsDamage(inner);
            KoExceptionFactory::Recycle(&inner);
        }
    }
    return damaged ? MonthFileState::Damaged : MonthFileState::Unavailable;
}

kivra::MonthFileState kivra::MonthFile::Open(KoString* path, const KoWChar* name,
                                             KoException** failure) {
    Release();
    *failure = nullptr;
    KoInt64 entry = 0;
    try {
        channel = KoChannel::Open(path->GetPointer());
        StringHold tableName(KoStringFactory::CreateString(name));
        entry = KoTable::Access(channel, tableName);
        if (entry == 0) return MonthFileState::NoTable;
        // An entry of the table's name that is no table is not this file's layout.
        if (!KoDbTable::IsDatatable(channel, entry)) {
            Release();
            return MonthFileState::Damaged;
        }
        table = KoDbTable::Open(channel, entry);
        return MonthFileState::Ready;
    } catch (KoException* e) {
        MonthFileState state = Classify(e, entry);
        Release();
        if (state == MonthFileState::Damaged)
            KoExceptionFactory::Recycle(&e);
        else
            *failure = e;
        return state;
    }
}

void kivra::MonthFile::OpenForAppend(KoString* path, const KoWChar* name,
                                     std::initializer_list<MonthField> fields) {
    Release();
    KoLockGuard making(&MakingLock());
    // Made by another process between the test and the making: it is opened as found.
    if (!KoFile::Exists(path) && !KoChannel::Create(path, 5, 3, false) && !KoFile::Exists(path))
        throw Failure(u"Database create failed!");
    try {
        channel = KoChannel::Open(path->GetPointer());
        if (!KoTable::Exists(channel, name)) {
            KoDbTable::Create(channel, name);
            table = KoDbTable::Open(channel, name);
            for (const MonthField& f : fields) table->FieldAdd(f.name, f.type);
        } else {
            table = KoDbTable::Open(channel, name);
        }
    } catch (KoException*) {
        Release();
        throw;
    }
}

void kivra::InsertRow(MonthFile& file, KoDataTable* rows) {
    KoInt64 stored = 0;
    KoException* refused = nullptr;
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

void kivra::MoveAside(KoString* path, const KoWChar* directory) {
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
