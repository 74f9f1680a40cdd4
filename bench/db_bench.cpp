// The embedded database's own workloads beside SQLite at full durability (synchronous=FULL,
// rollback journal on), each in a fresh temporary directory:
//   - open a monthly task file, insert one task row, sync, close (10,000 times);
//   - open a task file of 1,000 rows, count its rows, close (the open and close alone);
//   - make a new empty file, then remove it (the framework alone);
//   - a queue of 100,000 parameter rows appended, then drained from the front;
//   - the newest row of one serial number among 1k, 10k, 100k and 1M rows;
//   - Select of the first or last 1 and 10 rows of a 1M-row table, the last row moved one
//     place up in it, and sorts by date of 10k and 100k rows (the framework alone);
// file size per row is reported as the counter "bytes_per_row", for the newest row the
// time it took to fill the table as "fill_us_per_row", and for the task rows and the open
// and close the fresh pages each took from the system as "faults_per_op".

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/process_figures.h"
#include "korva/core/ko_collection.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_db_table.h"
#include "korva/db/ko_table.h"
#include "korva/korva.h"

namespace {

using benchsupport::Faults;

// Passed to Iterations, so both task-row cases insert exactly this many rows and their
// bytes_per_row compares files holding the same rows.
constexpr int kTaskRounds = 10000;
constexpr int kQueueRows = 100000;
constexpr int kSerials = 16;

// Makes the directory when constructed and removes it with its contents when destroyed. Declare it
// before whatever opens files in it: locals are destroyed in reverse order, so the files are
// closed first.
struct TempDir {
    std::string path;
    TempDir() {
        const char* base = getenv("TMPDIR");
        // An unset or an empty TMPDIR both lead to /tmp. mkdtemp writes the final name over the
        // six X characters, so it needs this writable string and not a literal.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/db_bench.XXXXXX";
        char* made = mkdtemp(pattern.data());
        path = made ? made : "/tmp";
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string File(const char* name) const { return path + "/" + name; }
};

// Gives 0 when stat fails, so a missing file shows up as 0 bytes per row. The value is the length
// at the moment of the call, which is why the callers choose that moment with care.
KoInt64 FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<KoInt64>(st.st_size) : 0;
}

// Copies each char into one UTF-16 unit without decoding anything, so the input has to be ASCII.
std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The remainder is taken before the sum: i = 17 gives 17 % 16 = 1 and so PV100001. i must not be
// negative. Each serial is 8 characters long, so rows do not differ in size by their serial.
std::string Serial(int i) { return "PV" + std::to_string(100000 + i % kSerials); }

// The fresh pages the timed loop took per operation, as the counter "faults_per_op".
struct FaultCount {
    benchmark::State& state;
    // Read when the object is made, so declare it after the set-up and directly before the timed
    // loop; otherwise the set-up's pages are counted too.
    long start = Faults();
    explicit FaultCount(benchmark::State& s) : state(s) {}
    // Runs as the benchmark function returns, when the loop is over and state.iterations() is
    // final. Being declared after the TempDir, it also reports before the directory is removed.
    ~FaultCount() {
        state.counters["faults_per_op"] =
            static_cast<double>(Faults() - start) / static_cast<double>(state.iterations());
    }
};

// ---- the framework ---------------------------------------------------------------------

struct KoFile {
    // Open for as long as the object lives. Tables opened on it are closed by the caller before
    // the scope ends, and the destructor does not call SYNC itself, so a workload that counts the
    // sync must call it.
    KoChannel* channel = nullptr;
    explicit KoFile(const std::string& path) {
        std::u16string p = Utf16(path);
        channel = KoChannel::Open(p.c_str());
    }
    ~KoFile() { KoChannel::Close(&channel); }
};

// A monthly file as the framework makes it: version 5, 8-byte addresses.
void KoCreateFile(const std::string& path, const char16_t* table,
                  std::initializer_list<std::pair<const char16_t*, KoInt32>> fields) {
    // The steps depend on each other: the file must exist before KoFile can open it, and the table
    // before its fields can be added. The table is closed and the channel synced before f closes
    // the channel on return.
    KoString* p = KoStringFactory::CreateString(Utf16(path).c_str());
    KoChannel::Create(p, 5, 3, false);
    KoStringFactory::Recycle(&p);
    KoFile f(path);
    KoDbTable::Create(f.channel, table);
    KoDbTable* t = KoDbTable::Open(f.channel, table);
    // The order of the list fixes the field numbers, which DataSetValue and DataGetValue count
    // from 1: in the queue's table TIMESTAMP is 1 and SN is 4. The elements of a KoDataRow count
    // from 0 instead.
    for (const auto& [name, type] : fields) t->FieldAdd(name, type);
    KoDbTable::Close(&t);
    f.channel->SYNC();
}

void SetText(KoDataRow* row, KoInt64 i, const std::string& s) {
    std::u16string u = Utf16(s);
    // KoData takes a length in bytes while size() counts UTF-16 units, hence the doubling:
    // PV100000 is 8 units and 16 bytes. No terminator is stored.
    KoData d(u.data(), static_cast<KoInt64>(u.size() * 2));
    row->SetElement(i, &d);
}

// The task list's month file: when, the task's text and the vehicle's serial number.
void CreateTaskFile(const std::string& path) {
    KoCreateFile(path, u"TaskRecord",
                 {{u"TIMESTAMP", KoDataType::TIMESTAMP},
                  {u"TASK", KoDataType::TEXTUTF16LE},
                  {u"SN", KoDataType::TEXTUTF16LE}});
}

// Same names, types and order as in CreateTaskFile; change the two together. AddTaskRow fills
// elements 0, 1 and 2 by position, so the order here decides which column gets which value.
void TaskColumns(KoDataTable& rows) {
    rows.Columns->Add(u"TIMESTAMP", KoDataType::TIMESTAMP);
    rows.Columns->Add(u"TASK", KoDataType::TEXTUTF16LE);
    rows.Columns->Add(u"SN", KoDataType::TEXTUTF16LE);
}

// Task row i, in rows with the task columns.
void AddTaskRow(KoDataTable& rows, int i) {
    // NewRow also puts the row into rows: nothing here adds it afterwards, and the Insert of 1,000
    // rows in BM_OpenClose_Korva counts on it.
    KoDataRow* row = rows.Rows->NewRow();
    KoData stamp(8);
    stamp.SetValueInt64(0, 63900000000000 + i);
    row->SetElement(0, &stamp);
    SetText(row, 1, "[{\"cmd\":\"SetSwitch\",\"value\":1}]");
    SetText(row, 2, Serial(i));
}

void BM_TaskRow_Korva(benchmark::State& state) {
    TempDir dir;
    std::string path = dir.File("202612");
    CreateTaskFile(path);
    // Serves both as the number of the next row and as the count of rows written, which the
    // figures after the loop divide by.
    KoInt64 n = 0;
    FaultCount faults(state);
    for (auto _ : state) {
        // Made inside the loop so that the open, and the close at the end of each round, are part
        // of the measured time.
        KoFile f(path);
        KoDbTable* t = KoDbTable::Open(f.channel, u"TaskRecord");
        KoDataTable rows;
        TaskColumns(rows);
        AddTaskRow(rows, static_cast<int>(n));
        // Insert returns how many rows it wrote. SkipWithError only marks the run as failed and
        // does not leave the function, so the table is still closed below.
        if (t->Insert(&rows) != 1) state.SkipWithError("insert failed");
        KoDbTable::Close(&t);
        f.channel->SYNC();
        ++n;
    }
    state.SetItemsProcessed(n);
    state.counters["bytes_per_row"] = static_cast<double>(FileSize(path)) / static_cast<double>(n);
}

void BM_OpenClose_Korva(benchmark::State& state) {
    TempDir dir;
    std::string path = dir.File("202612");
    CreateTaskFile(path);
    {
        // The inner block ends the writing channel before the timed loop opens the same file
        // again.
        KoFile f(path);
        KoDbTable* t = KoDbTable::Open(f.channel, u"TaskRecord");
        KoDataTable rows;
        TaskColumns(rows);
        for (int i = 0; i < 1000; i++) {
            AddTaskRow(rows, i);
        }
        if (t->Insert(&rows) != 1000) state.SkipWithError("insert failed");
        KoDbTable::Close(&t);
        f.channel->SYNC();
    }
    FaultCount faults(state);
    for (auto _ : state) {
        KoFile f(path);
        KoDbTable* t = KoDbTable::Open(f.channel, u"TaskRecord");
        // Checks in each round that the opened table really holds the 1,000 rows, so an open that
        // found nothing cannot pass as a fast one. Nothing is written here, so there is no SYNC.
        if (t->DataCount() != 1000) state.SkipWithError("rows missing");
        KoDbTable::Close(&t);
    }
}

void BM_Make_Korva(benchmark::State& state) {
    TempDir dir;
    int made = 0;
    for (auto _ : state) {
        // A new name for each round, made0, made1 and so on, so Create never meets a file left by
        // the round before.
        std::string path = dir.File("made") + std::to_string(made++);
        KoString* p = KoStringFactory::CreateString(Utf16(path).c_str());
        if (!KoChannel::Create(p, 5, 3, false)) state.SkipWithError("make failed");
        KoStringFactory::Recycle(&p);
        unlink(path.c_str());
    }
}

void BM_Queue_Korva(benchmark::State& state) {
    // Declared outside the loop because the file is gone by the time the counter is set; it keeps
    // the size from the last round.
    KoInt64 bytes = 0;
    for (auto _ : state) {
        // Creating the directory and the empty table is kept off the clock; opening the file, the
        // appends, the drain and both syncs are on it.
        state.PauseTiming();
        TempDir dir;
        std::string path = dir.File("PARAM");
        KoCreateFile(path, u"ParamRecord",
                     {{u"TIMESTAMP", KoDataType::TIMESTAMP},
                      {u"TYPE", KoDataType::INT64},
                      {u"VALUE", KoDataType::DOUBLE},
                      {u"SN", KoDataType::TEXTUTF16LE}});
        state.ResumeTiming();
        {
            // This block closes the file before dir, declared outside it, removes the directory at
            // the end of the round.
            KoFile f(path);
            KoDbTable* t = KoDbTable::Open(f.channel, u"ParamRecord");
            // One 8-byte buffer per numeric column, refilled for each row, so the loop does not
            // make new ones 100,000 times.
            KoData stamp(8), type(8), value(8);
            std::u16string sn = Utf16(Serial(1));
            KoData snData(sn.data(), static_cast<KoInt64>(sn.size() * 2));
            for (int i = 0; i < kQueueRows; ++i) {
                KoInt64 row = t->DataAdd();
                stamp.SetValueInt64(0, 63900000000000 + i);
                type.SetValueInt64(0, i % 4);
                value.SetValueDouble(0, i * 0.5);
                t->DataSetValue(row, 1, &stamp);
                t->DataSetValue(row, 2, &type);
                t->DataSetValue(row, 3, &value);
                t->DataSetValue(row, 4, &snData);
            }
            f.channel->SYNC();
            // Read after the sync and before the drain, so the figure describes the full queue and
            // not an emptied file.
            bytes = FileSize(path);
            // Asks for the first row afresh each time, since the row just removed can no longer be
            // stepped from. A row of 0 means the table is empty and ends the loop.
            for (KoInt64 row = t->DataGetFirst(); row != 0; row = t->DataGetFirst())
                t->DataRemove(row);
            f.channel->SYNC();
            if (t->DataCount() != 0) state.SkipWithError("queue not drained");
            KoDbTable::Close(&t);
        }
    }
    // Each row counts twice, once appended and once removed: one round is 200,000 items.
    state.SetItemsProcessed(state.iterations() * kQueueRows * 2);
    state.counters["bytes_per_row"] = static_cast<double>(bytes) / kQueueRows;
}

void BM_NewestBySerial_Korva(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    TempDir dir;
    std::string path = dir.File("PARAM");
    KoCreateFile(path, u"ParamRecord",
                 {{u"TIMESTAMP", KoDataType::TIMESTAMP}, {u"SN", KoDataType::TEXTUTF16LE}});
    // Filling lies outside the benchmark loop, so it is timed by hand. The clock starts once the
    // table exists and takes in the open, the writes and the SYNC.
    auto filling = std::chrono::steady_clock::now();
    KoFile f(path);
    KoDbTable* t = KoDbTable::Open(f.channel, u"ParamRecord");
    KoData stamp(8);
    for (int i = 0; i < rows; ++i) {
        KoInt64 row = t->DataAdd();
        stamp.SetValueInt64(0, i);
        t->DataSetValue(row, 1, &stamp);
        std::u16string sn = Utf16(Serial(i));
        KoData snData(sn.data(), static_cast<KoInt64>(sn.size() * 2));
        t->DataSetValue(row, 2, &snData);
    }
    f.channel->SYNC();
    double filled = Seconds(filling);
    // The serial written first: its newest row stands kSerials rows from the end.
    std::u16string wanted = Utf16(Serial(0));
    // Built just as the stored serials are, UTF-16 bytes without a terminator, so that Equals can
    // match them.
    KoData key(wanted.data(), static_cast<KoInt64>(wanted.size() * 2));
    for (auto _ : state) {
        KoInt64 found = 0;
        // Walks back from the last row until a serial matches. With 10,000 rows the last i with
        // remainder 0 is 9,984, so 16 rows are read; with 1,000 it is 992, so 8 are. The step to
        // the previous row still runs once after a match, which is why the hit is kept in found
        // and not in row.
        for (KoInt64 row = t->DataGetLast(); row != 0 && found == 0; row = t->DataGetPrev(row)) {
            KoData* sn = t->DataGetValue(row, 2);
            if (sn->Equals(&key)) found = row;
            // Every value from DataGetValue has to be given back, matching or not; otherwise each
            // visited row would leave one behind.
            KoDbTable::Recycle(&sn);
        }
        // found cannot be 0 here as long as the table has a row, because row 0 was written with
        // the wanted serial.
        KoData* newest = t->DataGetValue(found, 1);
        benchmark::DoNotOptimize(newest->GetValueInt64(0));
        KoDbTable::Recycle(&newest);
    }
    state.counters["bytes_per_row"] = static_cast<double>(FileSize(path)) / rows;
    state.counters["fill_us_per_row"] = filled * 1e6 / rows;
    KoDbTable::Close(&t);
}

// One table of `rows` rows, filled once and kept open for every Select case of that size.
struct SelectTable {
    // As a member, the directory is destroyed after the destructor's body has run, so the table
    // and the file are closed before it is removed.
    TempDir dir;
    KoFile* file = nullptr;
    KoDbTable* table = nullptr;
    explicit SelectTable(int rows) {
        std::string path = dir.File("PARAM");
        KoCreateFile(path, u"ParamRecord",
                     {{u"TIMESTAMP", KoDataType::TIMESTAMP}, {u"SN", KoDataType::TEXTUTF16LE}});
        // A pointer and not a plain member, because the file can be opened only after the
        // constructor's body has created it.
        file = new KoFile(path);
        table = KoDbTable::Open(file->channel, u"ParamRecord");
        KoData stamp(8);
        for (int i = 0; i < rows; ++i) {
            KoInt64 row = table->DataAdd();
            stamp.SetValueInt64(0, i);
            // Only the first field is set; SN stays without a value in all rows of this table.
            table->DataSetValue(row, 1, &stamp);
        }
        file->channel->SYNC();
    }
    ~SelectTable() {
        KoDbTable::Close(&table);
        delete file;
    }
};

// The 1M-row table of the Select and move cases, made once and freed before the library.
std::unique_ptr<SelectTable> bigTable;
// rows counts only on the first call. Later calls get the existing table whatever they ask for, so
// all cases sharing it must pass the same number, as the registrations below do with 1,000,000.
KoDbTable* BigTable(int rows) {
    if (!bigTable) bigTable = std::make_unique<SelectTable>(rows);
    return bigTable->table;
}

void BM_SelectEnds_Korva(benchmark::State& state) {
    KoDbTable* table = BigTable(static_cast<int>(state.range(0)));
    const KoInt64 n = state.range(1);
    for (auto _ : state) {
        KoDataTable* selected = table->Select(n);
        // The sign of n picks the end of the table and its size the number of rows, so n = -10
        // must yield 10 rows.
        if (selected->Rows->Count() != (n < 0 ? -n : n)) state.SkipWithError("wrong row count");
        KoDbTable::Recycle(&selected);
    }
}

// The last record one place up (the last two change places each time).
void BM_MoveLastUp_Korva(benchmark::State& state) {
    KoDbTable* table = BigTable(static_cast<int>(state.range(0)));
    // The last row is looked up in each round because the move puts another record there: a, b
    // becomes b, a and then a, b again. The number of rows stays the same, so the Select cases can
    // share the table.
    for (auto _ : state) table->DataMove(table->DataGetLast(), -1);
}

// Records with dates in scattered order sorted by date, then sorted again.
void BM_SortByTime_Korva(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    TempDir dir;
    std::string path = dir.File("PARAM");
    KoCreateFile(path, u"ParamRecord", {{u"DATE", KoDataType::ARRAYINT32}});
    KoFile f(path);
    KoDbTable* t = KoDbTable::Open(f.channel, u"ParamRecord");
    // Room for the eight 4-byte integers of one date.
    KoData date(32);
    for (int i = 0; i < rows; ++i) {
        // Multiplying by 7919 scatters the years over 2000 to 2049: i = 1, 2, 3 give 2019, 2038,
        // 2007. Days stop at 28, so each date exists in every month. The product must fit an int:
        // it does at 100,000 rows, but not once i passes 271,181.
        KoInt32 v[8] = {7, 2000 + (i * 7919) % 50, 1 + i % 12, 1 + i % 28, 0, 0, 0, 0};
        for (int k = 0; k < 8; ++k) date.SetValueInt32(k, v[k]);
        t->DataSetValue(t->DataAdd(), 1, &date);
    }
    KoString* field = KoStringFactory::CreateString(u"DATE");
    // Only the first round meets scattered dates; the later ones sort rows already in order. The
    // reported time is the mean over both kinds, so it depends on the number of rounds.
    for (auto _ : state)
        if (!t->ArrangementByTime(field)) state.SkipWithError("not sorted");
    KoStringFactory::Recycle(&field);
    state.SetItemsProcessed(state.iterations() * rows);
    KoDbTable::Close(&t);
}

// ---- SQLite ----------------------------------------------------------------------------

sqlite3* SqlOpen(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // synchronous belongs to the connection and is not stored in the file, so it has to be set
    // again after each open. In the cases that open the file in every round this is part of the
    // measured time.
    sqlite3_exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_mode=DELETE;", nullptr, nullptr,
                 nullptr);
    return db;
}

void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void BindText16(sqlite3_stmt* st, int i, const std::string& s) {
    std::u16string u = Utf16(s);
    // The length is in bytes. SQLITE_TRANSIENT makes SQLite take its own copy, needed because u is
    // gone when this function returns. A database made through sqlite3_open stores text as UTF-8,
    // so a serial bound as 16 bytes takes 8 in the file.
    sqlite3_bind_text16(st, i, u.data(), static_cast<int>(u.size() * 2), SQLITE_TRANSIENT);
}

void BM_TaskRow_SQLite(benchmark::State& state) {
    TempDir dir;
    std::string path = dir.File("202612.sqlite");
    {
        sqlite3* db = SqlOpen(path);
        Exec(db, "CREATE TABLE TaskRecord(TIMESTAMP INTEGER, TASK TEXT, SN TEXT)");
        sqlite3_close(db);
    }
    KoInt64 n = 0;
    FaultCount faults(state);
    for (auto _ : state) {
        sqlite3* db = SqlOpen(path);
        sqlite3_stmt* st = nullptr;
        // A statement belongs to its connection, so it must be prepared again in each round, after
        // each open.
        sqlite3_prepare_v2(db, "INSERT INTO TaskRecord VALUES(?,?,?)", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, 63900000000000 + n);
        BindText16(st, 2, "[{\"cmd\":\"SetSwitch\",\"value\":1}]");
        BindText16(st, 3, Serial(static_cast<int>(n)));
        // With no BEGIN the insert is a transaction of its own, committed and synced before
        // sqlite3_step returns. That is the counterpart of the framework's SYNC in each round.
        if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
        // Must come before the close: sqlite3_close refuses, and leaves the connection open, while
        // a statement is still unfinalized.
        sqlite3_finalize(st);
        sqlite3_close(db);
        ++n;
    }
    state.SetItemsProcessed(n);
    state.counters["bytes_per_row"] = static_cast<double>(FileSize(path)) / static_cast<double>(n);
}

void BM_OpenClose_SQLite(benchmark::State& state) {
    TempDir dir;
    std::string path = dir.File("202612.sqlite");
    {
        sqlite3* db = SqlOpen(path);
        Exec(db, "CREATE TABLE TaskRecord(TIMESTAMP INTEGER, TASK TEXT, SN TEXT)");
        // One transaction around all the inserts; without it each of the 1,000 would be committed
        // and synced separately.
        Exec(db, "BEGIN");
        for (int i = 0; i < 1000; i++) {
            // The values can be pasted into the SQL as they are, because the task text contains
            // double quotes but no single quote that would end the literal.
            std::string sql = "INSERT INTO TaskRecord VALUES(" +
                              std::to_string(63900000000000 + i) +
                              ",'[{\"cmd\":\"SetSwitch\",\"value\":1}]','" + Serial(i) + "')";
            Exec(db, sql.c_str());
        }
        Exec(db, "COMMIT");
        sqlite3_close(db);
    }
    FaultCount faults(state);
    for (auto _ : state) {
        sqlite3* db = SqlOpen(path);
        sqlite3_stmt* st = nullptr;
        // SQLite keeps no stored row count, so this reads through the table.
        sqlite3_prepare_v2(db, "SELECT count(*) FROM TaskRecord", -1, &st, nullptr);
        // The column is read only when the step has delivered a row, thanks to the short circuit.
        if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int(st, 0) != 1000)
            state.SkipWithError("rows missing");
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
}

void BM_Queue_SQLite(benchmark::State& state) {
    KoInt64 bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TempDir dir;
        std::string path = dir.File("PARAM.sqlite");
        sqlite3* db = SqlOpen(path);
        Exec(db, "CREATE TABLE ParamRecord(TIMESTAMP INTEGER, TYPE INTEGER, VALUE REAL, SN TEXT)");
        state.ResumeTiming();
        // One transaction per phase, as the framework syncs once per phase.
        Exec(db, "BEGIN");
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO ParamRecord VALUES(?,?,?,?)", -1, &ins, nullptr);
        for (int i = 0; i < kQueueRows; ++i) {
            sqlite3_bind_int64(ins, 1, 63900000000000 + i);
            sqlite3_bind_int64(ins, 2, i % 4);
            sqlite3_bind_double(ins, 3, i * 0.5);
            BindText16(ins, 4, Serial(1));
            sqlite3_step(ins);
            // A statement must be reset before it can be bound and run again.
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        Exec(db, "COMMIT");
        // Taken after the COMMIT, since until then changed pages may still be in SQLite's cache
        // and not in the file.
        bytes = FileSize(path);
        Exec(db, "BEGIN");
        sqlite3_stmt* first = nullptr;
        sqlite3_stmt* del = nullptr;
        // The lowest rowid is the oldest row, so this finds the front of the queue.
        sqlite3_prepare_v2(db, "SELECT rowid FROM ParamRecord ORDER BY rowid LIMIT 1", -1, &first,
                           nullptr);
        sqlite3_prepare_v2(db, "DELETE FROM ParamRecord WHERE rowid=?", -1, &del, nullptr);
        while (sqlite3_step(first) == SQLITE_ROW) {
            // Read before the reset, after which the column is no longer available. The reset then
            // makes the next step run the query anew and find the new front row; once the table is
            // empty the step returns no row and the loop ends.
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
    }
    state.SetItemsProcessed(state.iterations() * kQueueRows * 2);
    state.counters["bytes_per_row"] = static_cast<double>(bytes) / kQueueRows;
}

void BM_NewestBySerial_SQLite(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    TempDir dir;
    std::string path = dir.File("PARAM.sqlite");
    // Here the clock also covers making the table, which happens in the same connection as the
    // inserts.
    auto filling = std::chrono::steady_clock::now();
    sqlite3* db = SqlOpen(path);
    Exec(db, "CREATE TABLE ParamRecord(TIMESTAMP INTEGER, SN TEXT)");
    Exec(db, "BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO ParamRecord VALUES(?,?)", -1, &ins, nullptr);
    for (int i = 0; i < rows; ++i) {
        sqlite3_bind_int64(ins, 1, i);
        BindText16(ins, 2, Serial(i));
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    Exec(db, "COMMIT");
    double filled = Seconds(filling);
    // No index: the framework's table has none either; newest first by rowid.
    sqlite3_stmt* q = nullptr;
    // Descending rowid with LIMIT 1 lets SQLite walk back from the end and stop at the first
    // match, the same search as the framework's loop.
    sqlite3_prepare_v2(db,
                       "SELECT TIMESTAMP FROM ParamRecord WHERE SN=? ORDER BY rowid DESC LIMIT 1",
                       -1, &q, nullptr);
    // Bound once: sqlite3_reset keeps the bindings, so each round runs the same search again.
    BindText16(q, 1, Serial(0));
    for (auto _ : state) {
        if (sqlite3_step(q) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    // Read after the close, when the file is complete.
    state.counters["bytes_per_row"] = static_cast<double>(FileSize(path)) / rows;
    state.counters["fill_us_per_row"] = filled * 1e6 / rows;
}

// Each workload of the framework runs right beside SQLite's, so that both meet the same
// disk and the same load.
BENCHMARK(BM_TaskRow_Korva)->Iterations(kTaskRounds)->UseRealTime()->Unit(benchmark::kMicrosecond);
// UseRealTime because most of a synced insert is spent waiting for the disk, which CPU time would
// not show.
BENCHMARK(BM_TaskRow_SQLite)->Iterations(kTaskRounds)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenClose_Korva)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenClose_SQLite)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Make_Korva)->UseRealTime()->Unit(benchmark::kMicrosecond);
// One round already handles the whole queue, so it is run once and not repeated until the timing
// settles.
BENCHMARK(BM_Queue_Korva)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Queue_SQLite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewestBySerial_Korva)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_NewestBySerial_SQLite)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);
// The first argument is the table's size, the second the n given to Select.
BENCHMARK(BM_SelectEnds_Korva)
    ->Args({1000000, 1})
    ->Args({1000000, 10})
    ->Args({1000000, -1})
    ->Args({1000000, -10})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MoveLastUp_Korva)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortByTime_Korva)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    KorvaInit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Closes the shared table and its file while the library is still up. Left to the static
    // destructor, that would happen after main returns and so after KorvaDispose.
    bigTable.reset();
    KorvaDispose();
    return 0;
}
