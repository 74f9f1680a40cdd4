// JSON array to data table and back, by row count: the time per row should not grow with
// the rows (the reported complexity is linear).
//
//   build/bench/bench/json_table_bench

#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "korva/core/ko_data_table.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"

namespace {

KoJsonValueCollection* Rows(KoInt64 n) {
    std::string text = "[";
    for (KoInt64 i = 0; i < n; i++) {
        if (i) text += ",";
        text += R"({"id":)" + std::to_string(i) + R"(,"value":12.5,"name":"row","ok":true})";
    }
    text += "]";
    KoString s(text.c_str(), static_cast<KoInt64>(text.size()));
    return static_cast<KoJsonValueCollection*>(KoJsonFactory::DeserializeObject(&s));
}

void JsonToTable(benchmark::State& state) {
    KoJsonValueCollection* array = Rows(state.range(0));
    for (auto _ : state) {
        KoDataTable* table = KoJsonFactory::Json2DataTable(array);
        benchmark::DoNotOptimize(table);
        KoJsonFactory::Recycle(&table);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    KoJsonValue* root = array;
    KoJsonFactory::Recycle(&root);
}
BENCHMARK(JsonToTable)->RangeMultiplier(4)->Range(2500, 40000)->Complexity();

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
    KoJsonValue* root = array;
    KoJsonFactory::Recycle(&root);
}
BENCHMARK(TableToJson)->RangeMultiplier(4)->Range(2500, 40000)->Complexity();

}  // namespace

int main(int argc, char** argv) {
    if (!KorvaInit()) {
        std::fprintf(stderr, "KorvaInit failed\n");
        return 1;
    }
    int rc = 0;
    try {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            rc = 1;
        else
            benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } catch (KoException* e) {
        std::fprintf(stderr, "korva exception %" PRId64 "\n", e->GetCode());
        KoExceptionFactory::Recycle(&e);
        rc = 1;
    }
    KorvaDispose();
    return rc;
}
