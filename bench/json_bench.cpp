// JSON parse and write throughput, UTF-8 bytes in and out, for korva beside RapidJSON and
// nlohmann/json. korva takes the path a user takes: bytes to text (KoEncoding), text to tree
// (KoJsonFactory), and back; everything taken in an iteration is given back in it.
//
//   build/bench/bench/json_bench --benchmark_filter=Parse/Reply
//
// Each input is compact and written back byte for byte by all three (checked at start), so
// the bytes/s of one input compare like for like. The parse runs also report the heap the
// tree holds per input byte (tree_B_per_B).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"

namespace {

// The reply envelope: "errorno", "message", "data", in that order.
std::string ReplyText() {
    return R"({"errorno":"0","message":"ok","data":{"Value":12,"Unit":"V"}})";
}

// One device's status, about 300 bytes.
std::string StatusText() {
    return R"({"SN":"PV2301-000123","Model":"PV-300","Firmware":"2.4.17","State":"Running",)"
           R"("Online":true,"Port":"/dev/ttyUSB0","Baud":9600,"Voltage":231.5,"Current":4.25,)"
           R"("Power":983.75,"Temperature":41.5,"Uptime":86400,"Errors":0,"Alarms":[],)"
           R"("LastError":null,"LastUpdate":"2024-05-12 14:03:27","Operator":"line \"B\"",)"
           R"("Channels":[1,2,3,4]})";
}

// A table of about 1 MB: one object per row with text, integer, decimal and flag fields.
std::string TableText() {
    std::string t = "[";
    char row[256];
    for (int i = 0; t.size() < 1000000; i++) {
        std::snprintf(row, sizeof row,
                      R"(%s{"id":%d,"name":"device-%06d","voltage":%d.%d,"current":%d.25,)"
                      R"("online":%s,"time":"2024-05-12 %02d:%02d:%02d"})",
                      i ? "," : "", i, i, 200 + i % 50, 1 + i % 9, i % 16, i % 3 ? "true" : "false",
                      i / 3600 % 24, i / 60 % 60, i % 60);
        t += row;
    }
    t += "]";
    return t;
}

const char* const inputNames[] = {"Reply", "Status", "Table"};

const std::string& Input(int which) {
    static const std::string texts[] = {ReplyText(), StatusText(), TableText()};
    return texts[which];
}

// Heap bytes in use (glibc's count: chunks with their headers, and mapped blocks).
int64_t HeapInUse() {
    struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// The heap a parsed tree holds, per input byte: the heap in use with the tree, less the heap
// in use before, the input text already made and the pools emptied so that no idle object
// is reused unseen. Reported as tree_B_per_B beside the speed.
template <class Parse, class Drop>
void TreeMemory(benchmark::State& state, const std::string& in, Parse&& parse, Drop&& drop) {
    KoJsonFactory::Collect(false);
    int64_t before = HeapInUse();
    auto tree = parse();
    int64_t held = HeapInUse() - before;
    drop(tree);
    state.counters["tree_B_per_B"] = static_cast<double>(held) / static_cast<double>(in.size());
}

// korva

KoJsonValue* KorvaParse(const std::string& bytes) {
    KoString* text = KoEncoding::GetString(KoEncodingType::UTF8, bytes.data(),
                                           static_cast<KoInt64>(bytes.size()));
    KoJsonValue* tree = KoJsonFactory::DeserializeObject(text);
    KoEncoding::Recycle(&text);
    return tree;
}

std::string KorvaWrite(KoJsonValue* tree) {
    KoString* text = KoJsonFactory::SerializeObject(tree);
    KoData* bytes = KoEncoding::GetData(KoEncodingType::UTF8, text);
    std::string out(reinterpret_cast<const char*>(bytes->GetPointer()),
                    static_cast<std::size_t>(bytes->GetSize()));
    KoEncoding::Recycle(&bytes);
    KoJsonFactory::Recycle(&text);
    return out;
}

void KorvaParseBench(benchmark::State& state, int which) {
    const std::string& in = Input(which);
    KoString* text =
        KoEncoding::GetString(KoEncodingType::UTF8, in.data(), static_cast<KoInt64>(in.size()));
    TreeMemory(
        state, in, [&] { return KoJsonFactory::DeserializeObject(text); },
        [](KoJsonValue* tree) { KoJsonFactory::Recycle(&tree); });
    KoEncoding::Recycle(&text);
    for (auto _ : state) {
        // Recycle is opaque to the compiler, so the tree cannot be optimized away. No
        // DoNotOptimize on it: with GCC 12 its "+m,r" form lost the pointer's store here
        // and Recycle saw a stale slot.
        KoJsonValue* tree = KorvaParse(in);
        KoJsonFactory::Recycle(&tree);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void KorvaWriteBench(benchmark::State& state, int which) {
    const std::string& in = Input(which);
    KoJsonValue* tree = KorvaParse(in);
    int64_t written = 0;
    for (auto _ : state) {
        KoString* text = KoJsonFactory::SerializeObject(tree);
        KoData* bytes = KoEncoding::GetData(KoEncodingType::UTF8, text);
        written += bytes->GetSize();
        benchmark::DoNotOptimize(bytes->GetPointer());
        KoEncoding::Recycle(&bytes);
        KoJsonFactory::Recycle(&text);
    }
    state.SetBytesProcessed(written);
    KoJsonFactory::Recycle(&tree);
}

// RapidJSON: its default DOM and allocator, copying strings out of the input.

void RapidParseBench(benchmark::State& state, int which) {
    const std::string& in = Input(which);
    TreeMemory(
        state, in,
        [&] {
            auto* d = new rapidjson::Document();
            d->Parse(in.data(), in.size());
            return d;
        },
        [](rapidjson::Document* d) { delete d; });
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(in.data(), in.size());
        benchmark::DoNotOptimize(d.HasParseError());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void RapidWriteBench(benchmark::State& state, int which) {
    const std::string& in = Input(which);
    rapidjson::Document d;
    d.Parse(in.data(), in.size());
    int64_t written = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        written += static_cast<int64_t>(buffer.GetSize());
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(written);
}

std::string RapidWrite(const std::string& in) {
    rapidjson::Document d;
    d.Parse(in.data(), in.size());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// nlohmann/json, in its form that keeps the members' order as korva and RapidJSON do

void NlohmannParseBench(benchmark::State& state, int which) {
    const std::string& in = Input(which);
    TreeMemory(
        state, in,
        [&] {
            return new nlohmann::ordered_json(nlohmann::ordered_json::parse(in.begin(), in.end()));
        },
        [](nlohmann::ordered_json* j) { delete j; });
    for (auto _ : state) {
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(in.begin(), in.end());
        benchmark::DoNotOptimize(j.size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void NlohmannWriteBench(benchmark::State& state, int which) {
    const std::string& in = Input(which);
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(in.begin(), in.end());
    int64_t written = 0;
    for (auto _ : state) {
        std::string out = j.dump();
        written += static_cast<int64_t>(out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(written);
}

// Every library must give back its input unchanged, or the figures compare unlike work.
bool CheckRoundTrips() {
    bool ok = true;
    for (int i = 0; i < 3; i++) {
        const std::string& in = Input(i);
        KoJsonValue* tree = KorvaParse(in);
        std::string korva = KorvaWrite(tree);
        KoJsonFactory::Recycle(&tree);
        std::string rapid = RapidWrite(in);
        std::string nlohmann = nlohmann::ordered_json::parse(in).dump();
        const std::string* outs[] = {&korva, &rapid, &nlohmann};
        const char* who[] = {"korva", "RapidJSON", "nlohmann/json"};
        for (int k = 0; k < 3; k++) {
            if (*outs[k] == in) continue;
            std::fprintf(stderr, "%s: %s writes %zu bytes that differ from the %zu read\n",
                         inputNames[i], who[k], outs[k]->size(), in.size());
            ok = false;
        }
        std::printf("input %s: %zu bytes\n", inputNames[i], in.size());
    }
    return ok;
}

// Parse/<input>/<library> and Write/<input>/<library>, the peers beside korva.
void Register() {
    struct {
        const char* name;
        void (*run)(benchmark::State&, int);
    } const runs[] = {
        {"Parse/%s/korva", KorvaParseBench},       {"Parse/%s/RapidJSON", RapidParseBench},
        {"Parse/%s/nlohmann", NlohmannParseBench}, {"Write/%s/korva", KorvaWriteBench},
        {"Write/%s/RapidJSON", RapidWriteBench},   {"Write/%s/nlohmann", NlohmannWriteBench},
    };
    for (int i = 0; i < 3; i++)
        for (const auto& r : runs) {
            char name[64];
            std::snprintf(name, sizeof name, r.name, inputNames[i]);
            benchmark::RegisterBenchmark(name, r.run, i);
        }
}

}  // namespace

int main(int argc, char** argv) {
    if (!KorvaInit()) {
        std::fprintf(stderr, "KorvaInit failed\n");
        return 1;
    }
    int rc = 0;
    try {
        Register();
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            rc = 1;
        } else if (!CheckRoundTrips()) {
            rc = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
        benchmark::Shutdown();
    } catch (KoException* e) {
        std::fprintf(stderr, "korva exception %" PRId64 "\n", e->GetCode());
        KoExceptionFactory::Recycle(&e);
        rc = 1;
    }
    KorvaDispose();
    return rc;
}
