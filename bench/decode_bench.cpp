// Decoders of outside input, each on what the library's own encoder writes: a tiled bitmap
// (coded, split into planes and tiled), a package image of many small elements as remote
// calls carry them (one in nine empty), and a record package of many short records and of
// a few long ones. The counter "blocks_per_element" is the allocator blocks a decoded
// package holds per element.
//
//   build/bench/bench/decode_bench --benchmark_filter=Decode

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/korva_bench_main.h"
#include "kivra/recorder/sg4_record.h"
#include "kivra/recorder/sg4_record_package_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_memory.h"
#include "korva/core/ko_string.h"
#include "korva/services/ko_compression.h"
#include "korva/services/ko_package.h"

namespace {

// Encodes one synthetic bitmap before timing, then decodes a fresh copy of it in each pass.
void TiledBitmap(benchmark::State& state) {
    const auto side = static_cast<KoInt32>(state.range(0));
    const auto pixelBytes = static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4;
    // Encoding happens in this same buffer, so it has room beyond the raw pixels: for side 256,
    // 262144 pixel bytes and 786688 in all.
    std::vector<KoByte> coded(3 * pixelBytes + 256);
    // Every fourth byte is 0xFF; the other three are ramps of different slope that restart after
    // 251 pixels. Pixel 100 gets 12, 25, 37 and 0xFF.
    for (std::size_t i = 0; i < pixelBytes; i++)
        coded[i] = static_cast<KoByte>(i % 4 == 3 ? 0xFF : (i / 4 % 251) * (i % 4 + 1) / 8);
    KoCompression codec;
    const auto capacity = static_cast<KoUInt32>(coded.size());
    const KoUInt32 length = codec.BitmapBitsCompress32(side, side, coded.data(), true, capacity);
    std::vector<KoByte> buffer(coded.size());
    for (auto _ : state) {
        // The decoder gets a writable buffer, so the coded bytes are copied in again to give each
        // pass the same input. This copy is part of the measured time.
        std::copy(coded.begin(), coded.begin() + length, buffer.begin());
        benchmark::DoNotOptimize(codec.BitmapBitsDecompress32(buffer.data(), length, capacity));
    }
    // Counts the decoded pixel bytes, not the shorter or longer coded form, so the rate is one of
    // output.
    state.SetBytesProcessed(static_cast<std::int64_t>(pixelBytes) * state.iterations());
}

// One body for both package types; P needs Add and the static Serialize, Deserialize and Recycle.
template <class P>
void SmallElements(benchmark::State& state) {
    const KoInt64 n = state.range(0);
    P source;
    const KoByte bytes[8] = {'v', 'a', 'l', 'u', 'e', '-', '0', '1'};
    for (KoInt64 i = 0; i < n; i++) {
        // Lengths run from 0 to 8 and repeat: element 8 has all eight bytes, element 9 is empty
        // again.
        KoData element(bytes, i % 9);
        source.Add(static_cast<KoUInt64>(i), &element, i % 2 ? 0 : 0x2010300);
    }
    KoData image;
    P::Serialize(&source, &image);
    KoUInt64 before = 0, held = 0;
    // The two readings enclose one Deserialize whose package is still alive, so their difference
    // is what it holds. Recycling it before the second reading would spoil the count.
    KoMemory::AllocInfo(&before, nullptr);
    P* kept = P::Deserialize(&image);
    KoMemory::AllocInfo(&held, nullptr);
    P::Recycle(&kept);
    for (auto _ : state) {
        P* package = P::Deserialize(&image);
        benchmark::DoNotOptimize(package);
        // Each pass frees its package, so the time covers decoding and release together.
        P::Recycle(&package);
    }
    // With 4096 elements, a difference of 8192 blocks would show as 2.
    state.counters["blocks_per_element"] =
        static_cast<double>(held - before) / static_cast<double>(n);
    // The rate counts the bytes of the serialized image, headers included, not just the element
    // data.
    state.SetBytesProcessed(image.GetSize() * state.iterations());
}

void Records(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const auto frames = static_cast<int>(state.range(1));
    // This vector owns the records, while list only borrows their pointers for PackRecords, so it
    // has to outlive that call.
    std::vector<std::unique_ptr<SG4_Record>> records;
    std::vector<SG4_Record*> list;
    for (int r = 0; r < count; r++) {
        records.push_back(std::make_unique<SG4_Record>());
        records.back()->GetName()->Set("record");
        for (int f = 0; f < frames; f++) {
            // The sum stays well inside 16 bits: at most 1022 + 9 = 1031 for the first pair of
            // arguments and 15 + 5460 = 5475 for the second.
            auto v = static_cast<KoUInt16>(r + f);
            records.back()->WriteData(v, v, v, v, v, v);
        }
        list.push_back(records.back().get());
    }
    KoData package;
    const KoInt64 size = kivra::recorder::PackRecords(list, &package, nullptr);
    for (auto _ : state) {
        std::vector<SG4_Record*> back = kivra::recorder::UnpackRecords(package.GetPointer(), size);
        benchmark::DoNotOptimize(back.data());
        // The caller owns the unpacked records and the vector holds plain pointers, so each is
        // deleted here, within the measured time.
        for (SG4_Record* r : back) delete r;
    }
    state.SetBytesProcessed(size * state.iterations());
}

}  // namespace

BENCHMARK(TiledBitmap)->Name("Decode/Bitmap/tiled")->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(SmallElements<KoPackage>)
    ->Name("Decode/Package/small elements")
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(SmallElements<KoPackage32>)
    ->Name("Decode/Package32/small elements")
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);
// The pairs are records and frames per record: 1023 x 10 = 10230 frames against 16 x 5461 = 87376.
BENCHMARK(Records)
    ->Name("Decode/RecordPackage")
    ->Args({1023, 10})
    ->Args({16, 5461})
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return RunKorvaBenchmarks(argc, argv); }
