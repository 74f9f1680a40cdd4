// The sensor road beside SQLite at the same durability (synchronous=FULL, rollback journal
// on), each in a fresh temporary directory, with the control-panel simulator on 127.0.0.1:
//   - queue: parameters recorded one at a time as a sensor records them while the control
//     panel is out of reach (open the month file, insert one row, flush, close), 100,000 of
//     them (SENSOR_BENCH_ROWS changes the count);
//   - drain: the whole queue delivered to the control panel, one request per row, each row
//     removed after its answer, the file flushed once at the end of the walk;
//   - one task-list change recorded (open the month file, insert one row, flush, close);
//   - ten parameters refused on a full disk (a file-size limit just above the file's size;
//     SENSOR_BENCH_REFUSALS changes the count) beside a queue of 20,000 rows
//     (SENSOR_BENCH_FULL_ROWS changes the count): a refusal for lack of room costs the
//     failed write, not a walk of the file;
//   - four series at once, each in a thread of its own, 300 rows each: queued parameters,
//     and task-list changes, in ms of the whole run per row (the month files of different
//     series are written and flushed side by side);
//   - the replace of a queue of SENSOR_BENCH_FULL_ROWS rows whose newest row's entry was
//     overwritten: every other row read and written into a new file put in its place;
//   - the structure check that a failure on a queue file runs (every list of the file, each
//     node with its links), on a queue of SENSOR_BENCH_FULL_ROWS rows;
//   - a sensor made and given back;
//   - a sensor's first use, of a queue folder not made yet: made, one drain that finds no
//     queue, given back.
// Both sides post through the same control-panel exchange, so the ratio of the drain is the
// database's share plus the same HTTP cost.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivra/kivra.h"
#include "kivra/module/kivra_module.h"
#include "kivra/module/kivra_month_file_internal.h"
#include "kivra/module/kivra_sensor.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_node_hd.h"
#include "korva/db/ko_node_pd.h"
#include "tools/cpsim/cpsim.h"

// The sensor's queue steps, reached directly: the bench does not wait out three failed
// exchanges for each of its rows.
struct KivraSensorAccess {
    static void Record(KivraSensor& s, KoUInt64 type, double value, KoInt64 stamp) {
        s.RecordParam(type, value, stamp);
    }
    static void Drain(KivraSensor& s) { s.ReportRecordParam(); }
};

namespace {

constexpr int kTaskRounds = 1000;
constexpr const char16_t* kSerial = u"PV00000042";
const char* const kTaskList = R"([{"cmd":"SetSwitch","value":1},{"cmd":"Sample","every":5000}])";

int RowsFrom(const char* variable, int fallback) {
    const char* given = std::getenv(variable);
    int n = given ? std::atoi(given) : 0;
    return n > 0 ? n : fallback;
}

int QueueRows() { return RowsFrom("SENSOR_BENCH_ROWS", 100000); }
int FullDiskRows() { return RowsFrom("SENSOR_BENCH_FULL_ROWS", 20000); }
// Ten by default; more make a steadier figure of one refusal.
int Refusals() { return RowsFrom("SENSOR_BENCH_REFUSALS", 10); }

// A full disk while it lives: no file of the process grows past `bytes` (writes stop with
// EFBIG, the signal ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = bytes;
        previous = signal(SIGXFSZ, SIG_IGN);
        ok = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, previous);
    }
    bool ok = false;

private:
    rlimit old{};
    sighandler_t previous;
};

off_t SizeOf(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_size : 0;
}

struct TempDir {
    std::string path, previous;
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/sensor_bench.XXXXXX";
        char* made = mkdtemp(pattern.data());
        path = made ? made : "/tmp";
        char here[4096];
        previous = getcwd(here, sizeof here) ? here : "/tmp";
        // The module's files are relative to the current directory.
        if (chdir(path.c_str()) != 0) {
        }
    }
    ~TempDir() {
        if (chdir(previous.c_str()) != 0) {
        }
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
};

class BenchSensor : public KivraSensor {
public:
    explicit BenchSensor(cpsim::ControlPanel& panel, const KoWChar* series = u"PV-SN1")
        : KivraSensor(series, 0, -1, 0) {
        KoString url(panel.BaseUrl().c_str());
        SetApiUrl(&url);
    }
    KoString* GetSN() override { return &serial; }
    using KivraModule::RecordTask;

private:
    KoString serial{kSerial};
};

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- the framework ---------------------------------------------------------------------

void BM_SensorRoad_Korva(benchmark::State& state) {
    const int rows = QueueRows();
    for (auto _ : state) {
        TempDir dir;
        cpsim::ControlPanel panel;
        BenchSensor sensor(panel);
        KoInt64 stamp = KoEnvironment::GetCurrentTimestamp();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rows; i++)
            KivraSensorAccess::Record(sensor, static_cast<KoUInt64>(i % 4), i * 0.5, stamp + i);
        double queued = Seconds(start);
        start = std::chrono::steady_clock::now();
        KivraSensorAccess::Drain(sensor);
        double drained = Seconds(start);
        if (panel.Requests("CommitEnvironmentParam").size() != static_cast<size_t>(rows))
            state.SkipWithError("not every row was delivered");
        state.counters["queue_s"] = queued;
        state.counters["drain_s"] = drained;
        state.counters["queue_rows_per_s"] = rows / queued;
        state.counters["drain_rows_per_s"] = rows / drained;
    }
}
BENCHMARK(BM_SensorRoad_Korva)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_TaskChange_Korva(benchmark::State& state) {
    TempDir dir;
    cpsim::ControlPanel panel;
    BenchSensor module(panel);
    KoString list(kTaskList);
    for (auto _ : state) module.RecordTask(&list);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskChange_Korva)
    ->Iterations(kTaskRounds)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// rows parameters queued from stamp on; the queue file's path.
std::string Queued(BenchSensor& sensor, int rows, KoInt64 stamp) {
    for (int i = 0; i < rows; i++)
        KivraSensorAccess::Record(sensor, static_cast<KoUInt64>(i % 4), i * 0.5, stamp + i);
    std::string file;
    for (const auto& entry : std::filesystem::directory_iterator("PV-SN1.DIR/PARAM"))
        if (entry.is_regular_file()) file = entry.path().string();
    return file;
}

void BM_FullDiskRefusals_Korva(benchmark::State& state) {
    const int rows = FullDiskRows();
    for (auto _ : state) {
        TempDir dir;
        cpsim::ControlPanel panel;
        BenchSensor sensor(panel);
        KoInt64 stamp = KoEnvironment::GetCurrentTimestamp();
        std::string file = Queued(sensor, rows, stamp);
        auto refused = [&](int i) {
            try {
                KivraSensorAccess::Record(sensor, 1, i, stamp + rows + i);
                return false;
            } catch (KoException* e) {
                KoExceptionFactory::Recycle(&e);
                return true;
            }
        };
        FileSizeLimit full(static_cast<rlim_t>(SizeOf(file.c_str())) + 1);
        if (!full.ok) state.SkipWithError("no file-size limit");
        // The zero bytes the file keeps ahead take records until they run out.
        int i = 0;
        while (i < 100000 && !refused(i)) i++;
        auto start = std::chrono::steady_clock::now();
        int count = 0;
        const int refusals = Refusals();
        for (int k = 0; k < refusals; k++) count += refused(++i) ? 1 : 0;
        double took = Seconds(start);
        if (count != refusals) state.SkipWithError("a record was not refused");
        state.counters["file_MB"] = static_cast<double>(SizeOf(file.c_str())) / 1e6;
        state.counters["refusals_s"] = took;
    }
}
BENCHMARK(BM_FullDiskRefusals_Korva)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

constexpr const char16_t* kSeries[] = {u"PV-SN1", u"PV-SN2", u"PV-SN3", u"PV-SN4"};
constexpr int kSeriesRows = 300;

// Each of four sensors of four series records kSeriesRows rows in a thread of its own, all
// started at once: ms of the whole run per row.
template <class Row>
void FourSeries(benchmark::State& state, Row row) {
    constexpr int series = static_cast<int>(std::size(kSeries));
    for (auto _ : state) {
        TempDir dir;
        cpsim::ControlPanel panel;
        std::vector<std::unique_ptr<BenchSensor>> sensors;
        for (const char16_t* name : kSeries)
            sensors.push_back(std::make_unique<BenchSensor>(panel, name));
        std::latch ready(series + 1);
        std::vector<std::thread> threads;
        for (auto& sensor : sensors)
            threads.emplace_back([&, s = sensor.get()] {
                ready.arrive_and_wait();
                for (int i = 0; i < kSeriesRows; i++) row(*s, i);
            });
        ready.arrive_and_wait();
        auto start = std::chrono::steady_clock::now();
        for (auto& t : threads) t.join();
        double took = Seconds(start);
        state.counters["ms_per_row"] = took * 1000 / (series * kSeriesRows);
    }
}

void BM_FourSeriesQueue_Korva(benchmark::State& state) {
    KoInt64 stamp = KoEnvironment::GetCurrentTimestamp();
    FourSeries(state, [stamp](BenchSensor& s, int i) {
        KivraSensorAccess::Record(s, static_cast<KoUInt64>(i % 4), i * 0.5, stamp + i);
    });
}
BENCHMARK(BM_FourSeriesQueue_Korva)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_FourSeriesTaskChange_Korva(benchmark::State& state) {
    FourSeries(state, [](BenchSensor& s, int) {
        KoString list(kTaskList);
        s.RecordTask(&list);
    });
}
BENCHMARK(BM_FourSeriesTaskChange_Korva)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// One queue file of FullDiskRows() rows in a folder of its own, kept for a benchmark's rounds.
struct QueuedFile {
    TempDir dir;
    cpsim::ControlPanel panel;
    BenchSensor sensor{panel};
    const std::string path = Queued(sensor, FullDiskRows(), KoEnvironment::GetCurrentTimestamp());
    const std::u16string file{path.begin(), path.end()};
};

void BM_StructureCheck_Korva(benchmark::State& state) {
    QueuedFile queued;
    KoChannel* channel = KoChannel::Open(queued.file.c_str());
    for (auto _ : state)
        if (kivra::StructureDamaged(channel)) state.SkipWithError("a sound file taken as damaged");
    KoChannel::Close(&channel);
}
BENCHMARK(BM_StructureCheck_Korva)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DamagedQueueReplaced_Korva(benchmark::State& state) {
    QueuedFile queued;
    const std::string& path = queued.path;
    const std::u16string& file = queued.file;
    KoInt64 newest = 0;
    {
        KoChannel* channel = KoChannel::Open(file.c_str());
        constexpr KoInt64 DirectoryTree = 3;
        KoInt64 table = KoNodeHD::GetFirst(channel, channel->G_TA(DirectoryTree));
        newest = KoNodeHD::GetLast(channel, KoNodePD::GetHD(channel, table));
        KoChannel::Close(&channel);
    }
    std::string damaged;
    {
        std::ifstream in(path, std::ios::binary);
        damaged.assign(std::istreambuf_iterator<char>(in), {});
    }
    damaged.replace(static_cast<std::size_t>(newest), 16, 16, '\x55');
    constexpr kivra::MonthField fields[] = {{u"TIMESTAMP", KoDataType::TIMESTAMP},
                                            {u"TYPE", KoDataType::INT64},
                                            {u"VALUE", KoDataType::DOUBLE},
                                            {u"SN", KoDataType::TEXTUTF16LE}};
    const kivra::MonthTable table{u"ParamRecord", fields};
    KoString at(file.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all("BAD_SECTOR_OCCUPY");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
        state.ResumeTiming();
        if (!kivra::ReplaceDamaged(&at, table, {}, nullptr))
            state.SkipWithError("nothing read from the damaged file");
    }
}
BENCHMARK(BM_DamagedQueueReplaced_Korva)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SensorMade_Korva(benchmark::State& state) {
    TempDir dir;
    cpsim::ControlPanel panel;
    for (auto _ : state) BenchSensor sensor(panel);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SensorMade_Korva)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SensorFirstUse_Korva(benchmark::State& state) {
    TempDir dir;
    cpsim::ControlPanel panel;
    for (auto _ : state) {
        BenchSensor sensor(panel);
        KivraSensorAccess::Drain(sensor);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SensorFirstUse_Korva)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- SQLite ----------------------------------------------------------------------------

sqlite3* SqlOpen(const char* path) {
    sqlite3* db = nullptr;
    sqlite3_open(path, &db);
    sqlite3_exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_mode=DELETE;", nullptr, nullptr,
                 nullptr);
    return db;
}

void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void BindText16(sqlite3_stmt* st, int i, const char16_t* s) {
    sqlite3_bind_text16(st, i, s, -1, SQLITE_TRANSIENT);
}

void BM_SensorRoad_SQLite(benchmark::State& state) {
    const int rows = QueueRows();
    for (auto _ : state) {
        TempDir dir;
        cpsim::ControlPanel panel;
        KoString url(panel.BaseUrl().c_str()), sn(kSerial);
        const char* path = "PARAM.sqlite";
        {
            sqlite3* db = SqlOpen(path);
            Exec(db,
                 "CREATE TABLE ParamRecord(TIMESTAMP INTEGER, TYPE INTEGER, VALUE REAL, SN TEXT)");
            sqlite3_close(db);
        }
        KoInt64 stamp = KoEnvironment::GetCurrentTimestamp();
        auto start = std::chrono::steady_clock::now();
        // As the sensor records: the file opened, one row in its own transaction, closed.
        for (int i = 0; i < rows; i++) {
            sqlite3* db = SqlOpen(path);
            sqlite3_stmt* ins = nullptr;
            sqlite3_prepare_v2(db, "INSERT INTO ParamRecord VALUES(?,?,?,?)", -1, &ins, nullptr);
            sqlite3_bind_int64(ins, 1, stamp + i);
            sqlite3_bind_int64(ins, 2, i % 4);
            sqlite3_bind_double(ins, 3, i * 0.5);
            BindText16(ins, 4, kSerial);
            if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("insert failed");
            sqlite3_finalize(ins);
            sqlite3_close(db);
        }
        double queued = Seconds(start);
        start = std::chrono::steady_clock::now();
        // As the walk drains: the first row posted and removed, one flush at the end.
        sqlite3* db = SqlOpen(path);
        Exec(db, "BEGIN");
        sqlite3_stmt* first = nullptr;
        sqlite3_stmt* del = nullptr;
        sqlite3_prepare_v2(
            db, "SELECT rowid, TIMESTAMP, TYPE, VALUE FROM ParamRecord ORDER BY rowid LIMIT 1", -1,
            &first, nullptr);
        sqlite3_prepare_v2(db, "DELETE FROM ParamRecord WHERE rowid=?", -1, &del, nullptr);
        while (sqlite3_step(first) == SQLITE_ROW) {
            sqlite3_int64 rowid = sqlite3_column_int64(first, 0);
            KoInt64 at = sqlite3_column_int64(first, 1);
            KoUInt64 type = static_cast<KoUInt64>(sqlite3_column_int64(first, 2));
            double value = sqlite3_column_double(first, 3);
            sqlite3_reset(first);
            KivraSensor::ReportParam(type, value, at, &url, &sn);
            sqlite3_bind_int64(del, 1, rowid);
            sqlite3_step(del);
            sqlite3_reset(del);
        }
        sqlite3_finalize(first);
        sqlite3_finalize(del);
        Exec(db, "COMMIT");
        sqlite3_close(db);
        double drained = Seconds(start);
        if (panel.Requests("CommitEnvironmentParam").size() != static_cast<size_t>(rows))
            state.SkipWithError("not every row was delivered");
        state.counters["queue_s"] = queued;
        state.counters["drain_s"] = drained;
        state.counters["queue_rows_per_s"] = rows / queued;
        state.counters["drain_rows_per_s"] = rows / drained;
    }
}
BENCHMARK(BM_SensorRoad_SQLite)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_TaskChange_SQLite(benchmark::State& state) {
    TempDir dir;
    const char* path = "202612.sqlite";
    {
        sqlite3* db = SqlOpen(path);
        Exec(db, "CREATE TABLE TaskRecord(TIMESTAMP INTEGER, TASK TEXT, SN TEXT)");
        sqlite3_close(db);
    }
    KoString list(kTaskList);
    for (auto _ : state) {
        sqlite3* db = SqlOpen(path);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO TaskRecord VALUES(?,?,?)", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, KoEnvironment::GetCurrentTimestamp());
        BindText16(st, 2, list.GetPointer());
        BindText16(st, 3, kSerial);
        if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskChange_SQLite)
    ->Iterations(kTaskRounds)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    KivraInit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    KivraDispose();
    return 0;
}
