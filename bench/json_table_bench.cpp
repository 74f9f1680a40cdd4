// JSON array to data table and back, by row count: the time per row should not grow with
// the rows (the reported complexity is linear). Beside korva's conversion of a parsed tree
// (KoJsonFactory::Json2DataTable), the same rows parsed by nlohmann/json and put into the
// same KoDataTable by a hand-written loop, the peer a caller could write instead. At the
// end, the first conversion in a fresh process for each size (this program run again with
// --first N, median of three processes) beside the warm figure.
//
//   build/bench/bench/json_table_bench
//   build/bench/bench/json_table_bench --first 80000     one cold conversion; prints ns/row

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"

extern char** environ;

namespace {

constexpr KoInt64 Sizes[] = {2500, 5000, 10000, 20000, 40000, 80000};

std::string RowsText(KoInt64 n) {
    std::string text = "[";
    for (KoInt64 i = 0; i < n; i++) {
        if (i) text += ",";
        text += R"({"id":)" + std::to_string(i) + R"(,"value":12.5,"name":"row","ok":true})";
    }
    text += "]";
    return text;
}

KoJsonValueCollection* Rows(KoInt64 n) {
    std::string text = RowsText(n);
    KoString s(text.c_str(), static_cast<KoInt64>(text.size()));
    return static_cast<KoJsonValueCollection*>(KoJsonFactory::DeserializeObject(&s));
}

void GiveBack(KoJsonValueCollection* array) {
    KoJsonValue* root = array;
    KoJsonFactory::Recycle(&root);
}

// The hand-written peer: nlohmann's parsed rows into a table of the same columns, each cell
// set from a scratch value of the column's bytes.
KoDataTable* NlohmannTable(const nlohmann::json& rows) {
    auto* table = new KoDataTable();
    table->Columns->Add("id", KoDataType::INT64);
    table->Columns->Add("value", KoDataType::DOUBLE);
    table->Columns->Add("name", KoDataType::TEXTUTF16LE);
    table->Columns->Add("ok", KoDataType::BOOL);
    KoData number;
    std::u16string units;
    for (const auto& r : rows) {
        KoDataRow* row = table->Rows->NewRow();
        std::int64_t id = r["id"].get<std::int64_t>();
        number.Set(&id, 8);
        row->SetElement(0, &number);
        double value = r["value"].get<double>();
        number.Set(&value, 8);
        row->SetElement(1, &number);
        const std::string& name = r["name"].get_ref<const std::string&>();
        units.assign(name.begin(), name.end());  // ASCII here
        number.Set(units.data(), static_cast<KoInt64>(2 * units.size()));
        row->SetElement(2, &number);
        KoByte ok = r["ok"].get<bool>() ? 1 : 0;
        number.Set(&ok, 1);
        row->SetElement(3, &number);
    }
    return table;
}

// Whether both tables hold the same columns and cells, byte for byte.
bool SameTable(KoDataTable* a, KoDataTable* b) {
    if (a->Columns->Count() != b->Columns->Count() || a->Rows->Count() != b->Rows->Count())
        return false;
    for (KoInt64 c = 0; c < a->Columns->Count(); c++)
        if (a->Columns->GetElementType(c) != b->Columns->GetElementType(c)) return false;
    for (KoInt64 r = 0; r < a->Rows->Count(); r++)
        for (KoInt64 c = 0; c < a->Columns->Count(); c++) {
            KoData* x = a->Rows->GetRow(r)->GetElement(c);
            KoData* y = b->Rows->GetRow(r)->GetElement(c);
            if (!x || !y || x->GetSize() != y->GetSize() ||
                std::memcmp(x->GetPointer(), y->GetPointer(), x->GetSize()) != 0)
                return false;
        }
    return true;
}

void BySize(benchmark::internal::Benchmark* b) {
    for (KoInt64 n : Sizes) b->Arg(n);
}

// One untimed conversion first on both sides: the timed ones then run on memory the process
// already has, whichever side ran first (the first conversion is the table at the end).
void JsonToTable(benchmark::State& state) {
    KoJsonValueCollection* array = Rows(state.range(0));
    KoDataTable* first = KoJsonFactory::Json2DataTable(array);
    KoJsonFactory::Recycle(&first);
    for (auto _ : state) {
        KoDataTable* table = KoJsonFactory::Json2DataTable(array);
        benchmark::DoNotOptimize(table);
        KoJsonFactory::Recycle(&table);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    GiveBack(array);
}
BENCHMARK(JsonToTable)->Apply(BySize)->Complexity();

void NlohmannLoopToTable(benchmark::State& state) {
    nlohmann::json rows = nlohmann::json::parse(RowsText(state.range(0)));
    KoDataTable* first = NlohmannTable(rows);
    KoJsonFactory::Recycle(&first);
    for (auto _ : state) {
        KoDataTable* table = NlohmannTable(rows);
        benchmark::DoNotOptimize(table);
        KoJsonFactory::Recycle(&table);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(NlohmannLoopToTable)->Apply(BySize)->Complexity();

void TableToJson(benchmark::State& state) {
    KoJsonValueCollection* array = Rows(state.range(0));
    KoDataTable* table = KoJsonFactory::Json2DataTable(array);
    for (auto _ : state) {
        KoJsonValueCollection* back = KoJsonFactory::DataTable2Json(table);
        benchmark::DoNotOptimize(back);
        KoJsonFactory::Recycle(&back);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    KoJsonFactory::Recycle(&table);
    GiveBack(array);
}
BENCHMARK(TableToJson)->Apply(BySize)->Complexity();

std::int64_t MinorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Conversions of n rows, the first in this process after the parse: ns and page faults
// per row of each (the faults count the fresh memory it takes, whatever the machine's load).
std::vector<std::pair<double, double>> Conversions(KoInt64 n, int count) {
    KoJsonValueCollection* array = Rows(n);
    std::vector<std::pair<double, double>> out;
    for (int i = 0; i < count; i++) {
        std::int64_t f0 = MinorFaults();
        auto t0 = std::chrono::steady_clock::now();
        KoDataTable* table = KoJsonFactory::Json2DataTable(array);
        auto t1 = std::chrono::steady_clock::now();
        std::int64_t f1 = MinorFaults();
        KoJsonFactory::Recycle(&table);
        out.emplace_back(
            std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n),
            static_cast<double>(f1 - f0) / static_cast<double>(n));
    }
    GiveBack(array);
    return out;
}

// This program run again for its first two conversions: ns and page faults per row of the
// first, then of the second; -1 each on failure.
std::vector<double> ColdRun(const char* self, KoInt64 n) {
    int out[2];
    if (pipe(out) != 0) return std::vector<double>(4, -1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string count = std::to_string(n);
    char first[] = "--first";
    char* args[] = {const_cast<char*>(self), first, count.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, self, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buf[128] = {};
    ssize_t got = rc == 0 ? read(out[0], buf, sizeof buf - 1) : -1;
    close(out[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    std::vector<double> v(4, -1);
    if (got > 0) std::sscanf(buf, "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]);
    return v;
}

// Warm ns per row of both conversions, measured here the way the benchmarks do.
double WarmRun(KoInt64 n, bool peer) {
    KoJsonValueCollection* array = Rows(n);
    nlohmann::json rows = nlohmann::json::parse(RowsText(n));
    std::vector<double> t;
    for (int i = 0; i < 5; i++) {
        auto t0 = std::chrono::steady_clock::now();
        KoDataTable* table = peer ? NlohmannTable(rows) : KoJsonFactory::Json2DataTable(array);
        auto t1 = std::chrono::steady_clock::now();
        KoJsonFactory::Recycle(&table);
        t.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() /
                    static_cast<double>(n));
    }
    GiveBack(array);
    std::sort(t.begin(), t.end());
    return t[2];
}

void ColdTable(const char* self) {
    std::printf(
        "\nFirst conversion in a fresh process against the second and warm ones, and the\n"
        "hand-written nlohmann/json loop (ns per row and page faults per row; medians of\n"
        "three processes and five warm runs):\n");
    std::printf("%8s %9s %8s %9s %8s %8s %7s %10s %8s\n", "rows", "first", "faults", "second",
                "faults", "warm", "1st/w", "nlohmann", "peer/1st");
    for (KoInt64 n : Sizes) {
        std::vector<std::vector<double>> cold;
        for (int i = 0; i < 3; i++) cold.push_back(ColdRun(self, n));
        std::sort(cold.begin(), cold.end());
        const std::vector<double>& c = cold[1];
        double warm = WarmRun(n, false), peer = WarmRun(n, true);
        std::printf("%8" PRId64 " %9.0f %8.3f %9.0f %8.3f %8.0f %7.2f %10.0f %8.2f\n", n, c[0],
                    c[1], c[2], c[3], warm, c[0] / warm, peer, peer / c[0]);
    }
    std::printf("(1st/w: first over warm; peer/1st: the peer's warm time over korva's first)\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (!KorvaInit()) {
        std::fprintf(stderr, "KorvaInit failed\n");
        return 1;
    }
    int rc = 0;
    try {
        if (argc == 3 && std::strcmp(argv[1], "--first") == 0) {
            auto runs = Conversions(std::atoll(argv[2]), 2);
            std::printf("%.1f %.3f %.1f %.3f\n", runs[0].first, runs[0].second, runs[1].first,
                        runs[1].second);
        } else {
            // Both sides must build the same table.
            KoJsonValueCollection* array = Rows(100);
            KoDataTable* ours = KoJsonFactory::Json2DataTable(array);
            KoDataTable* peer = NlohmannTable(nlohmann::json::parse(RowsText(100)));
            bool same = SameTable(ours, peer);
            KoJsonFactory::Recycle(&ours);
            KoJsonFactory::Recycle(&peer);
            GiveBack(array);
            if (!same) {
                std::fprintf(stderr, "the hand-written loop builds another table\n");
                rc = 1;
            } else {
                benchmark::Initialize(&argc, argv);
                if (benchmark::ReportUnrecognizedArguments(argc, argv))
                    rc = 1;
                else
                    benchmark::RunSpecifiedBenchmarks();
                benchmark::Shutdown();
                ColdTable("/proc/self/exe");
            }
        }
    } catch (KoException* e) {
        std::fprintf(stderr, "korva exception %" PRId64 "\n", e->GetCode());
        KoExceptionFactory::Recycle(&e);
        rc = 1;
    }
    KorvaDispose();
    return rc;
}
