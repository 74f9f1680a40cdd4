// The workloads of db_bench at sizes that an instruction-counting profiler runs in seconds,
// for figures that do not depend on the machine's load:
//   db_profile task N       open + insert one task row + sync + close, N times
//   db_profile queue N      N parameter rows appended, then drained from the front
//   db_profile newest N Q   a table of N rows, then Q searches for a serial's newest row
//   db_profile sqlite-task N, sqlite-queue N, sqlite-newest N Q   the same on SQLite
// each in a fresh folder under $TMPDIR (default /tmp). Run it under
//   valgrind --tool=callgrind build/bench/bench/db_profile queue 2000
// and subtract a run with N = 1 to leave out the start-up.

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_db_table.h"
#include "korva/korva.h"

namespace {

// Each byte becomes one char16_t, which gives valid UTF-16 for ASCII text. The names, serials and
// JSON built in this program keep to that.
std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// For i from 0 up there are 16 serials, PV100000 to PV100015, repeating every 16 rows: i = 17
// gives PV100001. Both newest checks depend on this period, so a change here must change them too.
std::string Serial(int i) { return "PV" + std::to_string(100000 + i % 16); }

struct Folder {
    std::string path;
    Folder() {
        const char* base = getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/db_profile.XXXXXX";
        // mkdtemp replaces the six X's in place, so it needs a writable buffer. It returns that
        // same buffer, or null on failure, and the name is copied into path before pattern goes
        // out of scope.
        char* made = mkdtemp(pattern.data());
        path = made ? made : "/tmp";
    }
    ~Folder() {
        std::string cmd = "rm -rf '" + path + "'";
        // A failed removal is ignored: the folder stays behind and the exit code does not change.
        if (system(cmd.c_str()) != 0) {
        }
    }
};

// Ties an open channel to a scope. The channel closes when the scope ends, so a table opened on it
// has to be closed before that point, as the workloads do once their work is done.
struct File {
    KoChannel* channel;
    explicit File(const std::string& path) {
        std::u16string p = Utf16(path);
        channel = KoChannel::Open(p.c_str());
    }
    ~File() { KoChannel::Close(&channel); }
};

// Creates the channel file and one table, adds the fields in list order, then syncs and closes.
// The order matters: DataSetValue and DataGetValue address the columns by position from 1, so SN
// is 4 in the queue's table but 2 in the newest table.
void Make(const std::string& path, const char16_t* table,
          std::initializer_list<std::pair<const char16_t*, KoInt32>> fields) {
    KoString* p = KoStringFactory::CreateString(Utf16(path).c_str());
    KoChannel::Create(p, 5, 3, false);
    KoStringFactory::Recycle(&p);
    File f(path);
    KoDbTable::Create(f.channel, table);
    KoDbTable* t = KoDbTable::Open(f.channel, table);
    for (const auto& [name, type] : fields) t->FieldAdd(name, type);
    KoDbTable::Close(&t);
    // Puts the new table on disk before f closes, so that the workload starts from a finished file
    // that it opens again itself.
    f.channel->SYNC();
}

void SetText(KoDataRow* row, KoInt64 i, const std::string& s) {
    std::u16string u = Utf16(s);
    // The length is in bytes, two per char16_t, with no terminator counted: a serial of 8
    // characters gives 16. Here i counts from 0, unlike the column numbers of DataSetValue.
    KoData d(u.data(), static_cast<KoInt64>(u.size() * 2));
    row->SetElement(i, &d);
}

int Task(const std::string& dir, int n) {
    std::string path = dir + "/202612";
    Make(path, u"TaskRecord",
         {{u"TIMESTAMP", KoDataType::TIMESTAMP},
          {u"TASK", KoDataType::TEXTUTF16LE},
          {u"SN", KoDataType::TEXTUTF16LE}});
    for (int k = 0; k < n; ++k) {
        // The open and the close belong to the measured work, so the channel is opened anew for
        // each row and closed by f at the end of the pass.
        File f(path);
        KoDbTable* t = KoDbTable::Open(f.channel, u"TaskRecord");
        KoDataTable rows;
        rows.Columns->Add(u"TIMESTAMP", KoDataType::TIMESTAMP);
        rows.Columns->Add(u"TASK", KoDataType::TEXTUTF16LE);
        rows.Columns->Add(u"SN", KoDataType::TEXTUTF16LE);
        KoDataRow* row = rows.Rows->NewRow();
        // Eight bytes hold the one 64-bit value set at offset 0.
        KoData stamp(8);
        stamp.SetValueInt64(0, 63900000000000 + k);
        row->SetElement(0, &stamp);
        SetText(row, 1, "[{\"cmd\":\"SetSwitch\",\"value\":1}]");
        SetText(row, 2, Serial(k));
        // Insert has to report exactly one row; otherwise the run ends with exit code 1.
        if (t->Insert(&rows) != 1) return 1;
        KoDbTable::Close(&t);
        f.channel->SYNC();
    }
    return 0;
}

int Queue(const std::string& dir, int n) {
    std::string path = dir + "/PARAM";
    Make(path, u"ParamRecord",
         {{u"TIMESTAMP", KoDataType::TIMESTAMP},
          {u"TYPE", KoDataType::INT64},
          {u"VALUE", KoDataType::DOUBLE},
          {u"SN", KoDataType::TEXTUTF16LE}});
    File f(path);
    KoDbTable* t = KoDbTable::Open(f.channel, u"ParamRecord");
    // These buffers are made once and refilled for each row, so creating them is not counted N
    // times.
    KoData stamp(8), type(8), value(8);
    std::u16string sn = Utf16(Serial(1));
    KoData snData(sn.data(), static_cast<KoInt64>(sn.size() * 2));
    for (int i = 0; i < n; ++i) {
        // DataAdd gives the number of the new row, and the values are then set column by column.
        // Row numbers start above 0, since 0 marks "no row" in the loops below.
        KoInt64 row = t->DataAdd();
        stamp.SetValueInt64(0, 63900000000000 + i);
        type.SetValueInt64(0, i % 4);
        value.SetValueDouble(0, i * 0.5);
        t->DataSetValue(row, 1, &stamp);
        t->DataSetValue(row, 2, &type);
        t->DataSetValue(row, 3, &value);
        t->DataSetValue(row, 4, &snData);
    }
    // One sync covers all the appended rows, and a second one below covers all the removals, like
    // the two transactions of SqlQueue.
    f.channel->SYNC();
    // Asks for the first row again after each removal, so it never steps on from a row that is
    // gone. The loop ends when DataGetFirst gives 0, the empty table.
    for (KoInt64 row = t->DataGetFirst(); row != 0; row = t->DataGetFirst()) t->DataRemove(row);
    f.channel->SYNC();
    // Exit code 2 means that rows were left after the drain.
    int code = t->DataCount() == 0 ? 0 : 2;
    KoDbTable::Close(&t);
    return code;
}

int Newest(const std::string& dir, int n, int searches) {
    std::string path = dir + "/PARAM";
    Make(path, u"ParamRecord",
         {{u"TIMESTAMP", KoDataType::TIMESTAMP}, {u"SN", KoDataType::TEXTUTF16LE}});
    File f(path);
    KoDbTable* t = KoDbTable::Open(f.channel, u"ParamRecord");
    KoData stamp(8);
    for (int i = 0; i < n; ++i) {
        KoInt64 row = t->DataAdd();
        // The stamp is the row's index i, so the sum of the stamps found shows whether the right
        // row was hit.
        stamp.SetValueInt64(0, i);
        t->DataSetValue(row, 1, &stamp);
        std::u16string sn = Utf16(Serial(i));
        KoData snData(sn.data(), static_cast<KoInt64>(sn.size() * 2));
        t->DataSetValue(row, 2, &snData);
    }
    f.channel->SYNC();
    std::u16string wanted = Utf16(Serial(0));
    KoData key(wanted.data(), static_cast<KoInt64>(wanted.size() * 2));
    KoInt64 sum = 0;
    for (int k = 0; k < searches; ++k) {
        KoInt64 found = 0;
        // Walks back from the last row. After a match DataGetPrev still runs once before the
        // condition stops the loop, so found keeps the match, not row. With 16 serials in turn, a
        // search looks at 16 rows at most once N is 16 or more.
        for (KoInt64 row = t->DataGetLast(); row != 0 && found == 0; row = t->DataGetPrev(row)) {
            KoData* sn = t->DataGetValue(row, 2);
            if (sn->Equals(&key)) found = row;
            // Each value fetched is given back at once; otherwise every row visited would leave
            // one behind.
            KoDbTable::Recycle(&sn);
        }
        KoData* newest = t->DataGetValue(found, 1);
        sum += newest->GetValueInt64(0);
        KoDbTable::Recycle(&newest);
    }
    KoDbTable::Close(&t);
    // The newest row of serial 0 has the largest multiple of 16 below n as its stamp. For n = 2000
    // that is 1999 / 16 * 16 = 1984, so 1000 searches must add up to 1984000. Any other sum gives
    // exit code 3.
    return sum == static_cast<KoInt64>(searches) * ((n - 1) / 16 * 16) ? 0 : 3;
}

sqlite3* SqlOpen(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // FULL makes SQLite sync at each commit, and DELETE removes the rollback journal after each
    // one. The synchronous setting belongs to the connection, so it is set again at every open.
    sqlite3_exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_mode=DELETE;", nullptr, nullptr,
                 nullptr);
    return db;
}

// The result and the error text are dropped, so a failing statement shows only in what follows it.
void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void BindText16(sqlite3_stmt* st, int i, const std::string& s) {
    std::u16string u = Utf16(s);
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, which is needed because u is
    // gone on return. The length is in bytes, and parameters count from 1.
    sqlite3_bind_text16(st, i, u.data(), static_cast<int>(u.size() * 2), SQLITE_TRANSIENT);
}

int SqlTask(const std::string& dir, int n) {
    std::string path = dir + "/202612.sqlite";
    sqlite3* db = SqlOpen(path);
    Exec(db, "CREATE TABLE TaskRecord(TIMESTAMP INTEGER, TASK TEXT, SN TEXT)");
    sqlite3_close(db);
    for (int k = 0; k < n; ++k) {
        db = SqlOpen(path);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO TaskRecord VALUES(?,?,?)", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, 63900000000000 + k);
        BindText16(st, 2, "[{\"cmd\":\"SetSwitch\",\"value\":1}]");
        BindText16(st, 3, Serial(k));
        // No BEGIN is open, so this step commits and syncs its one row. The result is kept until
        // the statement and the connection are closed, so a failure leaks neither.
        int done = sqlite3_step(st);
        sqlite3_finalize(st);
        sqlite3_close(db);
        if (done != SQLITE_DONE) return 1;
    }
    return 0;
}

int SqlQueue(const std::string& dir, int n) {
    sqlite3* db = SqlOpen(dir + "/PARAM.sqlite");
    Exec(db, "CREATE TABLE ParamRecord(TIMESTAMP INTEGER, TYPE INTEGER, VALUE REAL, SN TEXT)");
    // One transaction holds all the inserts; without it each row would be committed and synced by
    // itself.
    Exec(db, "BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO ParamRecord VALUES(?,?,?,?)", -1, &ins, nullptr);
    for (int i = 0; i < n; ++i) {
        sqlite3_bind_int64(ins, 1, 63900000000000 + i);
        sqlite3_bind_int64(ins, 2, i % 4);
        sqlite3_bind_double(ins, 3, i * 0.5);
        BindText16(ins, 4, Serial(1));
        sqlite3_step(ins);
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    Exec(db, "COMMIT");
    Exec(db, "BEGIN");
    sqlite3_stmt* first = nullptr;
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(db, "SELECT rowid FROM ParamRecord ORDER BY rowid LIMIT 1", -1, &first,
                       nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM ParamRecord WHERE rowid=?", -1, &del, nullptr);
    while (sqlite3_step(first) == SQLITE_ROW) {
        // The rowid is read before the reset, which ends the current row. The reset also makes the
        // next step run the query afresh and find the new first row; when none is left, the step
        // no longer gives SQLITE_ROW.
        sqlite3_int64 rowid = sqlite3_column_int64(first, 0);
        sqlite3_reset(first);
        sqlite3_bind_int64(del, 1, rowid);
        sqlite3_step(del);
        sqlite3_reset(del);
    }
    sqlite3_finalize(first);
    sqlite3_finalize(del);
    Exec(db, "COMMIT");
    sqlite3_close(db);
    return 0;
}

int SqlNewest(const std::string& dir, int n, int searches) {
    sqlite3* db = SqlOpen(dir + "/PARAM.sqlite");
    Exec(db, "CREATE TABLE ParamRecord(TIMESTAMP INTEGER, SN TEXT)");
    Exec(db, "BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO ParamRecord VALUES(?,?)", -1, &ins, nullptr);
    for (int i = 0; i < n; ++i) {
        sqlite3_bind_int64(ins, 1, i);
        BindText16(ins, 2, Serial(i));
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    Exec(db, "COMMIT");
    sqlite3_stmt* q = nullptr;
    // SN has no index, so SQLite walks the rowids from the end and stops at the first match, the
    // same path as the loop in Newest.
    sqlite3_prepare_v2(db,
                       "SELECT TIMESTAMP FROM ParamRecord WHERE SN=? ORDER BY rowid DESC LIMIT 1",
                       -1, &q, nullptr);
    // Bound once for all searches, since sqlite3_reset keeps the bindings.
    BindText16(q, 1, Serial(0));
    KoInt64 sum = 0;
    for (int k = 0; k < searches; ++k) {
        if (sqlite3_step(q) == SQLITE_ROW) sum += sqlite3_column_int64(q, 0);
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    // The same check as in Newest: for n = 20 each search must give 19 / 16 * 16 = 16.
    return sum == static_cast<KoInt64>(searches) * ((n - 1) / 16 * 16) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "db_profile task|queue|newest|sqlite-... N [searches]\n");
        return 64;
    }
    std::string mode = argv[1];
    // Searches default to 1000 and matter only to the two newest modes.
    int n = atoi(argv[2]), searches = argc > 3 ? atoi(argv[3]) : 1000;
    // Declared first in main's working part, so the folder is removed last, after the workload has
    // closed its files and KorvaDispose has run.
    Folder dir;
    KorvaInit();
    // An unknown mode matches none of the tests below and exits with 64, the same code as missing
    // arguments.
    int code = 64;
    if (mode == "task") code = Task(dir.path, n);
    if (mode == "queue") code = Queue(dir.path, n);
    if (mode == "newest") code = Newest(dir.path, n, searches);
    if (mode == "sqlite-task") code = SqlTask(dir.path, n);
    if (mode == "sqlite-queue") code = SqlQueue(dir.path, n);
    if (mode == "sqlite-newest") code = SqlNewest(dir.path, n, searches);
    KorvaDispose();
    return code;
}
