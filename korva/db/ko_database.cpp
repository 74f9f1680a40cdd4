#include "korva/db/ko_database.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_data.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_db_access_internal.h"
#include "korva/db/ko_db_engine_internal.h"
#include "korva/db/ko_db_sys_info.h"
#include "korva/korva.h"
#include "korva/os/os_file_lock.h"
#include "korva/os/os_fork.h"
#include "korva/os/os_process.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_file_internal.h"

using Info = KoDatabaseInfo;

const KoInt64 KoDatabase::Type = 0x81ffffd;

// One engine per file in a process, keyed by the resolved path: two opens of one file
// must share one cache, or each would overwrite the other's changes.
//
// The mutex guards the list and the users' counts only: it is never held while a file is
// opened or closed or another lock is waited for, so the fork's hook takes it and a child
// gets a whole list. An entry without a database is being opened or closed by a thread of
// the process that made it; opens of its file in that process wait for the end.
struct KoDatabaseRegistry {
    struct Entry {
        KoDatabase* db;
        KoInt64 process;
    };
    struct Shared {
        std::mutex m;
        std::condition_variable changed;  // an entry's open or close ended
        std::map<std::string, Entry> open;
    };
    static Shared& S() {
        static constinit Shared* s = nullptr;
        static constinit korva::os::Once made;
        made.Call([] {
            s = new Shared;
            korva::os::OnFork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
        });
        return *s;
    }
    static void BeforeFork() { S().m.lock(); }
    static void AfterForkInParent() { S().m.unlock(); }
    static void AfterForkInChild() {
        Shared& s = S();
        // Its waiters were threads the child does not run.
        new (&s.changed) std::condition_variable();
        s.m.unlock();  // taken by this thread before the fork
    }
    static void Drop(const std::string& key) {
        Shared& s = S();
        {
            std::lock_guard<std::mutex> hold(s.m);
            s.open.erase(key);
        }
        s.changed.notify_all();
    }
};

namespace {

using Guard = KoLockGuard<KoCriticalSection>;

// The database's lock. Every operation takes it, so that a forked child's copy of a
// database its parent opened refuses them all at once: the file is the parent's, and a
// parent thread may have held the lock at the fork.
class DbLock : public KoCriticalSection {
public:
    void Lock() override {
        if (process != korva::os::CurrentProcessId())
            throw KoExceptionFactory::CreateDatabaseException(Info::ERR_FILE_ACCESS);
        KoCriticalSection::Lock();
    }

private:
    const KoInt64 process = korva::os::CurrentProcessId();
};

// Primitives start with a clean refusal flag and report by it.
struct Op {
    Op(KoCriticalSection* lock, KoDbEngine* engine) : guard(lock), d(*engine) { d.refused = false; }
    Guard guard;
    KoDbEngine& d;
};

bool IsHead(KoDbEngine& d, KoInt64 a) { return d.Recognise(1, a) == Info::TABLE_HD; }
bool IsNode(KoDbEngine& d, KoInt64 a) { return d.Recognise(1, a) != Info::ISNOTHING; }

// A failed precondition: BAD_STRUCT and the failure result.
bool Precondition(KoDbEngine& d, bool holds) {
    if (!d.checkParam || holds) return true;
    d.Record(Info::BAD_STRUCT);
    return false;
}

}  // namespace

KoDatabase::KoDatabase(KoDbEngine* e)
    : engine(e), lock(new DbLock()), process(korva::os::CurrentProcessId()) {}

KoDatabase::~KoDatabase() {
    delete engine;
    delete lock;
}

KoInt64 KoDatabase::GetType() const { return Type; }

bool KoDatabase::Create(KoString* path) { return Create(path, 5, 3, true); }

bool KoDatabase::Create(KoString* path, KoInt32 version, KoInt32 addressMode, bool journal) {
    if (version != 5 || addressMode < 1 || addressMode > 3) return false;
    return KoDbEngine::Create(korva::SystemPath(path), addressMode, journal);
}

KoDatabase* KoDatabase::Open(KoString* path) {
    std::string name = korva::SystemPath(path);
    std::string key;
    if (int e = korva::os::PathResolve(name, &key))
        korva::ThrowIO(KoIOExceptionCode::OperationFailed, e);
    const KoInt64 me = korva::os::CurrentProcessId();
    auto& s = KoDatabaseRegistry::S();
    bool parents = false;
    {
        std::unique_lock<std::mutex> hold(s.m);
        for (auto found = s.open.find(key); found != s.open.end(); found = s.open.find(key)) {
            // A forked child finds its parent's files in its copy of this list, opened or on
            // their way, as they were at the fork: the file lock tells whether the parent
            // holds one still (the child's copies of the lock descriptors were closed at the
            // fork), and the entry is the child's own from here on.
            parents = found->second.process != me;
            if (parents) break;
            if (KoDatabase* db = found->second.db) {
                ++db->users;
                return db;
            }
            s.changed.wait(hold);
        }
        s.open[key] = {nullptr, me};
    }
    KoDatabase* db = nullptr;
    KoInt64 error = 0;
    try {
        // One attempt for a file the parent had: no wait for a process that may hold it
        // for as long as it runs.
        KoDbEngine* engine = KoDbEngine::Open(key, &error, !parents);
        if (engine) {
            try {
                db = new KoDatabase(engine);
            } catch (...) {
                delete engine;
                throw;
            }
        }
    } catch (...) {
        KoDatabaseRegistry::Drop(key);
        throw;
    }
    if (!db) {
        KoDatabaseRegistry::Drop(key);
        throw KoExceptionFactory::CreateDatabaseException(static_cast<KoUInt64>(error));
    }
    {
        std::lock_guard<std::mutex> hold(s.m);
        s.open[key].db = db;
    }
    s.changed.notify_all();
    return db;
}

void KoDatabase::Close(KoDatabase** database) {
    if (!database || !*database) return KorvaAssert(false);
    KoDatabase* db = *database;
    *database = nullptr;
    const bool inherited = db->process != korva::os::CurrentProcessId();
    auto& s = KoDatabaseRegistry::S();
    std::string key;
    {
        std::lock_guard<std::mutex> hold(s.m);
        if (--db->users > 0) return;
        for (auto it = s.open.begin(); it != s.open.end(); ++it)
            if (it->second.db == db) {
                key = it->first;
                // Kept, without its database, until the file is closed: an open of it
                // meanwhile would be refused by the lock still held.
                if (inherited)
                    s.open.erase(it);
                else
                    it->second.db = nullptr;
                break;
            }
    }
    // A forked child's close of its parent's file leaves the file to the parent: a
    // write-back or the journal's end from here would cut into the parent's work. It takes no
    // lock, since a parent thread may have held the database's at the fork, and it closes
    // the child's copies of the descriptors only: the engine a parent thread may have been
    // changing is left as it is.
    if (inherited) {
        db->engine->CloseDescriptors();
        return;
    }
    KoInt64 failure = 0;
    {
        Guard guard(db->lock);
        // A close that fails records why last: lack of room, or another write failure.
        if (!db->engine->Close())
            failure = db->engine->lastError == static_cast<KoInt64>(Info::ERROR_LOW_DESKFREE)
                          ? Info::ERROR_LOW_DESKFREE
                          : Info::ERROR_FILE_WRITE;
    }
    delete db;
    KoDatabaseRegistry::Drop(key);
    // Changes that did not reach the disk are reported, after everything was freed.
    if (failure != 0)
        throw korva::Frame(KoExceptionFactory::CreateDatabaseException(failure), "KoDatabase",
                           "Close");
}

bool KoDatabase::Sync() {
    Guard guard(lock);
    return engine->Sync(false);
}

bool KoDatabase::Collect() {
    Guard guard(lock);
    return engine->Sync(true);
}

KoDbSysInfo* KoDatabase::GetSysInfo() {
    Guard guard(lock);
    auto* info = new KoDbSysInfo();
    info->DatabaseVersion = engine->version;
    info->AddrMode = engine->addressMode;
    info->WriteProtect = engine->writeProtect ? 1 : 0;
    info->Rollback = engine->rbOn ? 1 : 0;
    info->FileMode = engine->fileMode;
    return info;
}

void KoDatabase::Recycle(KoDbSysInfo** info) {
    if (!info || !*info) return KorvaAssert(false);
    delete *info;
    *info = nullptr;
}

void KoDatabase::ConsoleLock() { lock->Lock(); }
void KoDatabase::ConsoleUnlock() { lock->Unlock(); }

void KoDatabase::CheckParam(bool on) {
    Guard guard(lock);
    engine->checkParam = on;
}

bool KoDatabase::CheckParam() {
    Guard guard(lock);
    return engine->checkParam;
}

KoInt64 KoDatabase::G_AS() { return engine->A; }

KoInt64 KoDatabase::G_WS() {
    Guard guard(lock);
    return engine->writeProtect ? 1 : 0;
}

KoInt64 KoDatabase::G_EN() {
    Guard guard(lock);
    return engine->errorCount;
}

KoInt64 KoDatabase::G_LE() {
    Guard guard(lock);
    return engine->lastError;
}

KoInt64 KoDatabase::G_TA(KoInt64 tree) {
    Op op(lock, engine);
    return op.d.ListHeadOfTree(tree);
}

KoInt64 KoDatabase::P_D(KoInt64 head, KoInt64 kind) {
    Op op(lock, engine);
    if (!Precondition(op.d, IsHead(op.d, head))) return -1;
    KoInt64 x = op.d.AppendNode(head, kind, nullptr, 0);
    return op.d.refused ? -1 : x;
}

KoInt64 KoDatabase::P_HD(KoUInt64 entry) {
    Op op(lock, engine);
    KoInt64 pd = static_cast<KoInt64>(entry);
    if (op.d.checkParam && op.d.Recognise(1, pd) != Info::DATA_PD) return -1;
    KoInt64 head = op.d.NewHead(pd);
    if (!head || !op.d.PutAddr(pd + 1 + 4 * op.d.A, head, true)) return -1;
    return head;
}

KoInt64 KoDatabase::P_HDF() {
    Op op(lock, engine);
    return op.d.NewHead(0);
}

KoInt64 KoDatabase::G_A(KoInt64 node, KoInt64 selector) {
    Op op(lock, engine);
    if (op.d.checkParam && !op.d.CheckObject(1, node, selector)) {
        op.d.Record(Info::BAD_STRUCT);
        throw korva::Frame(KoExceptionFactory::CreateDatabaseException(Info::BAD_STRUCT),
                           "KoDatabase", "G_A", korva::Arg("KoInt64", node),
                           korva::Arg("KoInt64", selector));
    }
    return op.d.ReadField(node, selector);
}

KoInt64 KoDatabase::G_HD_A(KoInt64 mode, KoInt64 address, KoInt64 selector) {
    Op op(lock, engine);
    if (mode != 1 && mode != 2) {
        op.d.Record(Info::BAD_PARAMETER);
        return 0;
    }
    return op.d.ReadHd(mode, address, selector);
}

KoInt64 KoDatabase::P_A(KoInt64 node, KoInt64 selector, KoInt64 value) {
    Op op(lock, engine);
    if (!Precondition(op.d, IsNode(op.d, node))) return 0;
    return op.d.SetField(node, selector, value) && !op.d.refused ? 1 : 0;
}

KoInt64 KoDatabase::G_C(KoInt64 node, KoInt64 selector, void* buffer) {
    Op op(lock, engine);
    KoInt64 kind = 0;
    KoInt64 p = op.d.RunAt(node, selector, false, &kind);
    if (p < 0) {
        op.d.Record(Info::BAD_STRUCT);
        return -1;
    }
    if (p == 0) return 0;
    return op.d.ReadRun(p, buffer);
}

KoUInt64 KoDatabase::G_C_L(KoInt64 node, KoUInt64 selector) {
    Op op(lock, engine);
    KoInt64 kind = 0;
    KoInt64 p = op.d.RunAt(node, static_cast<KoInt64>(selector), false, &kind);
    if (p < 0) {
        op.d.Record(Info::BAD_STRUCT);
        return static_cast<KoUInt64>(-1);
    }
    KoInt64 q = 0, n = 0;
    if (p == 0 || !op.d.RunData(p, &q, &n)) return 0;
    return static_cast<KoUInt64>(n);
}

KoInt64 KoDatabase::P_C(KoInt64 node, KoUInt64 selector, const void* source, KoUInt64 length) {
    Op op(lock, engine);
    KoInt64 kind = 0;
    KoInt64 p = op.d.RunAt(node, static_cast<KoInt64>(selector), true, &kind);
    if (p < 0) {
        op.d.Record(kind == Info::DATA_PD || kind == Info::DATA_CD ? Info::BAD_PARAMETER
                                                                   : Info::BAD_STRUCT);
        return -1;
    }
    if (p == 0 || length > static_cast<KoUInt64>(op.d.highest)) {
        if (p != 0) op.d.Record(Info::WRITE_ERROR_WRITEPROTECT);
        return 0;
    }
    // New contents of a record that nothing keeps are followed by reading them anew;
    // every other replacement counts as a change.
    bool followed = kind == Info::DATA_LD && !op.d.IsKept(node);
    bool ok = op.d.ReplaceRun(p, source, static_cast<KoInt64>(length), followed);
    return ok && !op.d.refused ? 1 : 0;
}

KoInt64 KoDatabase::E_C(KoInt64 node, KoInt64 selector) {
    Op op(lock, engine);
    KoInt64 kind = 0;
    KoInt64 p = op.d.RunAt(node, selector, false, &kind);
    if (p < 0) {
        op.d.Record(Info::BAD_STRUCT);
        return -1;
    }
    return p == 0 ? 0 : op.d.EraseRun(p);
}

KoInt64 KoDatabase::ERASE(KoInt64 address, KoInt64 n) {
    Op op(lock, engine);
    if (address < 0 || n < 0 || n > op.d.length + 1 - address) {
        op.d.Record(Info::BAD_PARAMETER);
        return 0;
    }
    KoByte zero = 0;
    for (KoInt64 i = 0; i < n; ++i)
        if (!op.d.WriteBytes(address + i, &zero, 1)) return i;
    return n;
}

bool KoDatabase::D_DATA(KoInt64 node, KoInt64 command) {
    Op op(lock, engine);
    if (!Precondition(op.d, IsNode(op.d, node))) return false;
    return op.d.Delete(node, command) && !op.d.refused;
}

KoInt64 KoDatabase::MV(KoInt64 node, KoInt64 places) {
    Op op(lock, engine);
    if (!Precondition(op.d, IsNode(op.d, node))) return -1;
    op.d.Move(node, places);
    return op.d.refused ? -1 : 0;
}

KoInt64 KoDatabase::MT(KoInt64 node, KoInt64 head) {
    Op op(lock, engine);
    if (!Precondition(op.d, IsNode(op.d, node) && IsHead(op.d, head))) return -1;
    KoInt64 x = op.d.MoveTo(node, head);
    return op.d.refused ? -1 : x;
}

KoInt64 KoDatabase::G_CN(KoInt64 address, KoInt64 command, KoInt64 argument) {
    Op op(lock, engine);
    KoDbEngine& d = op.d;
    std::vector<KoInt64> nodes;
    switch (command) {
        case Info::HD_NODE_COUNT:
            if (!Precondition(d, IsHead(d, address))) return -1;
            d.ListNodes(address, nodes);
            return static_cast<KoInt64>(nodes.size());
        case Info::HD_NODE_COUNT_ALL:
            if (!Precondition(d, IsHead(d, address))) return -1;
            d.WalkBelow(address, nodes);
            return static_cast<KoInt64>(nodes.size());
        case Info::HD_NODE_SN: {
            KoInt64 kind = d.Recognise(1, address);
            if (!Precondition(d, (kind & ~KoInt64{0xFFFF}) == Info::TYPE_DATA)) return -1;
            KoInt64 n = 1, p = d.Addr(address + 1), limit = d.WalkLimit();
            while (d.Byte(p) == KoDbEngine::MarkData && --limit >= 0) {
                ++n;
                p = d.Addr(d.Addr(p - 2 * d.A) + 1);
            }
            return n;
        }
        case Info::SN_GET_DATA_FROM_HD: {
            if (!Precondition(d, IsHead(d, address))) return -1;
            KoInt64 x = argument >= 1 ? d.NodeAt(address, argument) : 0;
            if (x && !d.CheckObject(1, x, Info::DATA_THIS)) d.Record(Info::BAD_STRUCT);
            return x;
        }
        case Info::LD_LDS_COUNT: {
            if (!Precondition(d, d.Recognise(1, address) == Info::DATA_LD)) return -1;
            KoInt64 lds = d.Addr(d.EndOf(address) - 6 * d.A);
            if (!d.Valid(lds) || d.Byte(lds) != KoDbEngine::MarkHd) return 0;
            d.ListNodes(lds, nodes);
            return static_cast<KoInt64>(nodes.size());
        }
        default:
            d.Record(Info::BAD_PARAMETER);
            return -1;
    }
}

KoInt64 KoDatabase::G_AL(KoInt64 command, KoInt64 address, KoCollection* collection) {
    Op op(lock, engine);
    KoDbEngine& d = op.d;
    if (!collection) return 0;
    std::vector<KoInt64> nodes;
    switch (command) {
        case Info::ADDRESSARRAYCOPY_ALL_PD_FROM_HD:
            if (!IsHead(d, address)) {
                d.Record(Info::BAD_PARAMETER);
                return -1;
            }
            d.WalkBelow(address, nodes);
            break;
        case Info::ADDRESSARRAYCOPY_PD_FROM_HD:
            if (d.checkParam && !IsHead(d, address)) return -1;
            d.ListNodes(address, nodes);
            break;
        case Info::ADDRESSARRAYCOPY_SHNAPSHOTS:
            return d.MarkList(collection);
        case Info::ADDRESSARRAYCOPY_ROLLBACKMARKS:
            return d.MarksBack(address, collection);
        default:
            d.Record(Info::BAD_PARAMETER);
            return -1;
    }
    for (KoInt64 x : nodes) collection->Push(static_cast<KoUInt64>(x));
    return -1;
}

KoInt64 KoDatabase::A_G(KoInt64 head, KoInt64, void*, KoInt64, KoCollection*) {
    Op op(lock, engine);
    Precondition(op.d, IsHead(op.d, head));
    return 0;
}

KoInt64 KoDatabase::G_T(KoInt64 mode, KoInt64 address) {
    Op op(lock, engine);
    return op.d.Recognise(mode, address);
}

KoInt64 KoDatabase::CK(KoInt64 mode, KoInt64 address) {
    Op op(lock, engine);
    return op.d.StructCheck(mode, address);
}

bool KoDatabase::RB_ON() {
    Op op(lock, engine);
    return op.d.RbOn();
}

bool KoDatabase::RB_OFF() {
    Op op(lock, engine);
    op.d.rbOn = false;
    return true;
}

KoInt64 KoDatabase::AD_TS() {
    Op op(lock, engine);
    return op.d.Mark();
}

bool KoDatabase::AB_CB(KoInt64 position) {
    Op op(lock, engine);
    return op.d.Rollback(position);
}

KoInt64 KoDatabase::G_WPS() {
    Op op(lock, engine);
    return op.d.WritePositionState();
}

// ---- roads of the node and table layers

namespace {

// A one-step read that meets anything unusual leaves no trace and lets the caller take
// the public road, which records and reports it as before.
struct Attempt {
    explicit Attempt(KoDbEngine& d) : d(d), saved(d.SaveErrors()), count(d.errorCount) {}
    KoInt64 Fail() {
        d.RestoreErrors(saved);
        return -2;
    }
    KoDbEngine& d;
    KoDbEngine::ErrorState saved;
    KoInt64 count;
};

KoInt64 ReadRunInto(KoDbEngine& d, Attempt& attempt, KoInt64 node, KoInt64 selector, KoData* out) {
    KoInt64 kind = 0;
    KoInt64 p = d.RunAt(node, selector, false, &kind);
    KoInt64 q = 0, n = 0;
    if (p < 0 || d.errorCount != attempt.count) return attempt.Fail();
    if (p == 0) {
        out->NewSize(0);
        return 0;
    }
    if (!d.RunData(p, &q, &n)) return attempt.Fail();
    out->NewSize(n);
    if (out->GetSize() != n) return attempt.Fail();
    if (n > 0) d.ReadBytes(q, out->GetPointer(), n);
    return d.errorCount == attempt.count ? n : attempt.Fail();
}

}  // namespace

KoInt64 KoDbAccess::ThreadErrors() { return KoDbEngine::Mine().count; }

KoInt64 KoDbAccess::ThreadWriteErrors() { return KoDbEngine::Mine().writes; }

KoInt64 KoDbAccess::LastError(KoChannel* channel) {
    return channel->IsFile() ? KoDbEngine::Mine().last : channel->G_LE();
}

KoCriticalSection* KoDbAccess::LockOf(KoChannel* channel) {
    if (!channel || !channel->IsFile()) return nullptr;
    return channel->database->lock;
}

KoDbHold::KoDbHold(KoChannel* channel) : lock(KoDbAccess::LockOf(channel)) {
    if (lock) lock->Lock();
}

KoDbHold::~KoDbHold() {
    if (lock) lock->Unlock();
}

KoInt64 KoDbAccess::AppendEntry(KoChannel* channel, KoInt64 hd, KoInt64 record, bool children) {
    if (!channel || !channel->IsFile()) return -2;
    KoDatabase* db = channel->database;
    Op op(db->lock, db->engine);
    // What P_D and a node's own record link check: a list head, and a record to lead to.
    if (!Precondition(op.d, IsHead(op.d, hd) && op.d.Recognise(1, record) == Info::DATA_LD))
        return -1;
    KoInt64 x = op.d.AppendEntry(hd, record, children);
    return op.d.refused ? -1 : x;
}

KoInt64 KoDbAccess::Generation(KoChannel* channel) {
    if (!channel || !channel->IsFile()) return -1;
    KoDatabase* db = channel->database;
    Guard guard(db->lock);
    return db->engine->generation;
}

bool KoDbAccess::Keep(KoChannel* channel, KoInt64 record) {
    if (!channel || !channel->IsFile()) return false;
    KoDatabase* db = channel->database;
    Guard guard(db->lock);
    return db->engine->KeepRecord(record);
}

KoInt64 KoDbAccess::ReadContents(KoChannel* channel, KoInt64 node, KoInt64 selector, KoData* out) {
    if (!channel || !channel->IsFile()) return -2;
    KoDatabase* db = channel->database;
    Op op(db->lock, db->engine);
    Attempt attempt(op.d);
    return ReadRunInto(op.d, attempt, node, selector, out);
}

KoInt64 KoDbAccess::ReadEntryContents(KoChannel* channel, KoInt64 entry, KoInt64 slot,
                                      KoData* out) {
    if (!channel || !channel->IsFile()) return -2;
    KoDatabase* db = channel->database;
    Op op(db->lock, db->engine);
    KoDbEngine& d = op.d;
    Attempt attempt(d);
    if (d.checkParam && !d.CheckObject(1, entry, Info::PD_LD_A)) return attempt.Fail();
    KoInt64 record = d.ReadField(entry, Info::PD_LD_A);
    return ReadRunInto(d, attempt, record, slot, out);
}

KoInt64 KoDbAccess::EndRecords(KoChannel* channel, KoInt64 hd, KoInt64 n,
                               std::vector<KoInt64>& out) {
    if (!channel || !channel->IsFile()) return -2;
    KoDatabase* db = channel->database;
    Op op(db->lock, db->engine);
    // What G_AL checks before it lists a head.
    if (op.d.checkParam && !IsHead(op.d, hd)) return 0;
    op.d.ListEnd(hd, n, out);
    return 0;
}

KoInt64 KoDbAccess::NodesBefore(KoChannel* channel, KoInt64 x, KoInt64 most) {
    if (!channel || !channel->IsFile()) return -2;
    KoDatabase* db = channel->database;
    Op op(db->lock, db->engine);
    KoDbEngine& d = op.d;
    // HD_NODE_SN's check and walk, stopped after most nodes.
    KoInt64 kind = d.Recognise(1, x);
    if (!Precondition(d, (kind & ~KoInt64{0xFFFF}) == Info::TYPE_DATA)) return -1;
    KoInt64 n = 0, p = d.Addr(x + 1), limit = d.WalkLimit();
    while (n < most && d.Byte(p) == KoDbEngine::MarkData && --limit >= 0) {
        ++n;
        p = d.Addr(d.Addr(p - 2 * d.A) + 1);
    }
    return n;
}

KoInt64 KoDbAccess::ListLinked(KoChannel* channel, KoInt64 hd, std::vector<KoInt64>& out) {
    if (!channel || !channel->IsFile()) return -2;
    KoDatabase* db = channel->database;
    Op op(db->lock, db->engine);
    KoDbEngine& d = op.d;
    if (!IsHead(d, hd)) return 0;
    // A check records nothing, a walk cut short by a link to no node included.
    KoDbEngine::ErrorState saved = d.SaveErrors();
    bool walked = d.ListNodes(hd, out);
    d.RestoreErrors(saved);
    if (!walked) return 0;
    const KoInt64 a = d.A;
    KoInt64 before = hd;
    for (KoInt64 x : out) {
        if (d.Addr(x + 1) != before || d.Addr(d.EndOf(x) + a) != hd) return 0;
        before = d.EndOf(x);
    }
    const KoInt64 end = d.Addr(hd + 1 + 2 * a);
    // Empty, it ends where its own frame does: four links between its marks (five in the
    // oldest files), as ResetHead makes it.
    if (out.empty()) return end == hd + 4 * a + 1 || end == hd + 5 * a + 1 ? 1 : 0;
    return end == before + 2 * a ? 1 : 0;
}

KoInt64 KoDbAccess::Joined(KoChannel* channel, KoInt64 x, KoInt64 hd) {
    if (!channel || !channel->IsFile()) return -1;
    KoDatabase* db = channel->database;
    Op op(db->lock, db->engine);
    KoDbEngine& d = op.d;
    auto isData = [&](KoInt64 a) {
        if (a <= 0) return false;
        KoInt64 kind = d.Recognise(1, a);
        return kind == Info::DATA_LD || kind == Info::DATA_PD || kind == Info::DATA_AD ||
               kind == Info::DATA_CD || kind == Info::DATA_RD;
    };
    // G_A: a node the selector does not fit is recorded and reads as -1.
    auto field = [&](KoInt64 a, KoInt64 selector) -> KoInt64 {
        if (d.checkParam && !d.CheckObject(1, a, selector)) {
            d.Record(Info::BAD_STRUCT);
            return -1;
        }
        return d.ReadField(a, selector);
    };
    if (!isData(x)) return 0;
    if (d.Recognise(1, hd) != Info::TABLE_HD) return 0;
    KoInt64 back = x, ahead = x;
    for (KoInt64 step = 0; step < 4096; ++step) {
        KoInt64 prev = field(back, Info::DATA_PREV_THIS);
        if (prev < 0) return 0;
        if (prev == 0)
            return field(back, Info::DATA_PREV) == hd && field(hd, Info::HD_FIRSTDATA) == back;
        if (!isData(prev) || field(prev, Info::DATA_NEXT) != back ||
            field(prev, Info::DATA_HDA) != hd)
            return 0;
        back = prev;
        KoInt64 next = field(ahead, Info::DATA_NEXT);
        if (next < 0) return 0;
        if (next == 0) return field(hd, Info::HD_LASTDATA_THIS) == ahead;
        if (!isData(next) || field(next, Info::DATA_PREV) != field(ahead, Info::DATA_END) ||
            field(next, Info::DATA_HDA) != hd)
            return 0;
        ahead = next;
    }
    return -1;
}
