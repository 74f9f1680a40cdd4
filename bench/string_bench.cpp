// The text itself, beside std::u16string: a short text made from UTF-8, appended to,
// compared, and given back, each step alone and the whole cycle. The std side decodes the
// same UTF-8 with a plain decoder, so both do the same work.
//
//   build/bench/bench/string_bench --benchmark_filter=Text

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/korva_bench_main.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"

namespace {

const char* const head = "device-";
const char* const tail =
    "000123 \xc2\xb0"
    "C";  // with one two-byte character
const char* const whole =
    "device-000123 \xc2\xb0"
    "C";

// UTF-8 to UTF-16 for well-formed input of up to three bytes a character.
std::u16string Decode(const char* s) {
    std::u16string out;
    out.reserve(std::strlen(s));
    for (const auto* p = reinterpret_cast<const unsigned char*>(s); *p;) {
        if (*p < 0x80) {
            out += static_cast<char16_t>(*p++);
        } else if (*p < 0xE0) {
            out += static_cast<char16_t>((p[0] & 0x1F) << 6 | (p[1] & 0x3F));
            p += 2;
        } else {
            out += static_cast<char16_t>((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
            p += 3;
        }
    }
    return out;
}

void MakeKorva(benchmark::State& state) {
    for (auto _ : state) {
        KoString* s = KoStringFactory::CreateString(whole);
        benchmark::DoNotOptimize(s->GetPointer());
        KoStringFactory::Recycle(&s);
    }
}

void MakeStd(benchmark::State& state) {
    for (auto _ : state) {
        std::u16string s = Decode(whole);
        benchmark::DoNotOptimize(s.data());
    }
}

void AppendKorva(benchmark::State& state) {
    KoString* s = KoStringFactory::CreateString(head);
    for (auto _ : state) {
        s->Set(head);
        s->Append(tail);
        benchmark::DoNotOptimize(s->GetPointer());
    }
    KoStringFactory::Recycle(&s);
}

void AppendStd(benchmark::State& state) {
    std::u16string s;
    for (auto _ : state) {
        s = Decode(head);
        s += Decode(tail);
        benchmark::DoNotOptimize(s.data());
    }
}

void CompareKorva(benchmark::State& state) {
    KoString* a = KoStringFactory::CreateString(whole);
    KoString* b = KoStringFactory::CreateString(whole);
    for (auto _ : state) benchmark::DoNotOptimize(a->Equals(b));
    KoStringFactory::Recycle(&a);
    KoStringFactory::Recycle(&b);
}

void CompareStd(benchmark::State& state) {
    std::u16string a = Decode(whole), b = Decode(whole);
    for (auto _ : state) benchmark::DoNotOptimize(a == b);
}

// Make, append, compare with a text made whole, give both back.
void CycleKorva(benchmark::State& state) {
    for (auto _ : state) {
        KoString* s = KoStringFactory::CreateString(head);
        s->Append(tail);
        KoString* t = KoStringFactory::CreateString(whole);
        benchmark::DoNotOptimize(s->Equals(t));
        KoStringFactory::Recycle(&t);
        KoStringFactory::Recycle(&s);
    }
}

void CycleStd(benchmark::State& state) {
    for (auto _ : state) {
        std::u16string s = Decode(head);
        s += Decode(tail);
        std::u16string t = Decode(whole);
        benchmark::DoNotOptimize(s == t);
    }
}

}  // namespace

BENCHMARK(MakeKorva)->Name("Text/Make/korva");
BENCHMARK(MakeStd)->Name("Text/Make/u16string");
BENCHMARK(AppendKorva)->Name("Text/Append/korva");
BENCHMARK(AppendStd)->Name("Text/Append/u16string");
BENCHMARK(CompareKorva)->Name("Text/Compare/korva");
BENCHMARK(CompareStd)->Name("Text/Compare/u16string");
BENCHMARK(CycleKorva)->Name("Text/Cycle/korva");
BENCHMARK(CycleStd)->Name("Text/Cycle/u16string");

int main(int argc, char** argv) { return RunKorvaBenchmarks(argc, argv); }
