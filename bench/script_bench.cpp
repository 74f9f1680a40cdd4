// The console's script runs: a straight script of 5,000 lines, a 4-line script run over and
// over, a block of 4 lines run 20,000 passes, a run of 10,000,000 null lines that its budget
// ends at the first step, and 300,000 entries that name one line. Each row is one Run.
//
//   build/bench/bench/script_bench --benchmark_filter=Script
//
// Counters, of a row's first run: "fresh MiB" is the memory it touches anew (its minor page
// faults), and "held MiB" what the process holds at the script's last line above what it
// held before the run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/korva_bench_main.h"
#include "bench/process_figures.h"
#include "kivra/console/ko_cmd_line.h"
#include "kivra/console/ko_cmd_method.h"
#include "kivra/console/ko_cmd_result.h"
#include "kivra/console/ko_script_engine.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"

namespace {

// Notes what the process holds when it runs.
class Held : public KoCmdMethod {
public:
    Held() : KoCmdMethod(u"held") {}
    KoCmdResult* Execute(KoCmdLine*) override {
        resident = benchsupport::ResidentMiB();
        return new KoCmdResult(0, u"");
    }
    double resident = 0;
};

// An engine with "i" declared and the "held" command, and a script the row gives back.
class Fixture {
public:
    Fixture() {
        engine.AddMethod(&held);
        KoCmdLine declare(text(u"declare i int"));
        KoObject* result = engine.Execute(&declare);
        engine.Recycle(&result);
    }
    ~Fixture() {
        engine.RemoveMethod(&held);
        // The script only names the fixture's strings.
        while (script->Count() > 0) script->Pop();
        KoStringFactory::Recycle(&script);
        for (KoString* s : made) KoStringFactory::Recycle(&s);
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    // A string the fixture gives back.
    KoString* text(const char16_t* units) {
        made.push_back(KoStringFactory::CreateString(units));
        return made.back();
    }
    void Add(const char16_t* units) { script->Push(text(units)); }

    // One run; a budget that ends it is expected of the rows that set one.
    void Run() {
        try {
            engine.Run(script);
        } catch (KoException* e) {
            KoExceptionFactory::Recycle(&e);
        }
    }

    // The memory figures come from one run before the timed ones, the first of the row,
    // which no strings pooled by an earlier run serve; the timed runs read no figures.
    void Measure(benchmark::State& state) {
        double before = benchsupport::ResidentMiB();
        long faults = benchsupport::Faults();
        held.resident = before;
        Run();
        state.counters["fresh MiB"] =
            static_cast<double>(benchsupport::Faults() - faults) * 4096.0 / (1 << 20);
        state.counters["held MiB"] = held.resident - before;
        for (auto _ : state) Run();
    }

    KoScriptEngine engine;
    Held held;
    KoStringCollection* script = KoStringFactory::CreateStringCollection();
    std::vector<KoString*> made;
};

void Straight(benchmark::State& state) {
    Fixture f;
    for (int i = 0; i < 2500; i++) {
        f.Add(u"set i i + 1");
        f.Add(u"print i");
    }
    f.Measure(state);
    state.SetItemsProcessed(state.iterations() * 5000);
}

void Tiny(benchmark::State& state) {
    Fixture f;
    for (const char16_t* l : {u"set i 1", u"set i i + 1", u"", u"print i"}) f.Add(l);
    f.Measure(state);
}

void Block(benchmark::State& state) {
    Fixture f;
    for (const char16_t* l : {u"loop count 20000", u"set i i + 1", u"", u"print i", u"loop end"})
        f.Add(l);
    f.Measure(state);
    state.SetItemsProcessed(state.iterations() * 20000);
}

void NullLines(benchmark::State& state) {
    Fixture f;
    for (int i = 0; i < 10000000; i++) f.script->Push(static_cast<KoString*>(nullptr));
    f.engine.SetRunSteps(1);
    f.Measure(state);
}

void SameLine(benchmark::State& state) {
    Fixture f;
    KoString* line = f.text(u"print 1");
    for (int i = 0; i < 300000; i++) f.script->Push(line);
    f.Add(u"held");
    f.Measure(state);
}

}  // namespace

BENCHMARK(Straight)->Name("Script/Straight/5000")->Unit(benchmark::kMicrosecond);
BENCHMARK(Tiny)->Name("Script/Tiny/4");
BENCHMARK(Block)->Name("Script/Block/20000")->Unit(benchmark::kMicrosecond);
BENCHMARK(NullLines)->Name("Script/NullLines/10000000/steps:1")->Unit(benchmark::kMillisecond);
BENCHMARK(SameLine)->Name("Script/SameLine/300000")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return RunKorvaBenchmarks(argc, argv); }
