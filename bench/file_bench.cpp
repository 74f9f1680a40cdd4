// Whole files as the library's users meet them: a file rewritten through a temporary file
// (synced, so the disk sets the pace), a rename that never replaces, a settings file loaded,
// read and changed, an image file and a record file read.
//
//   build/bench/bench/file_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/korva_bench_main.h"
#include "kivra/recorder/sg4_record.h"
#include "kivra/recorder/sg4_recorder.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_pixel_block.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_settings_adapter.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own, removed at the end.
class Folder {
public:
    Folder() {
        // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
        char name[] = "/tmp/korva_file_bench_XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    // The benchmarks declare their Folder first, so it is destroyed last, after the objects that
    // use its files.
    ~Folder() { fs::remove_all(path); }
    std::string At(const char* name) const { return path + "/" + name; }
    std::string path;
};

void WriteBytes(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends and the
    // benchmark can open it straight away.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Forty records in the house form; the key read and changed is the last.
std::string SettingsText() {
    std::string text;
    // The three escaped bytes are the UTF-8 form of the full-width colon that ends the keys looked
    // up below. The last record reads "KEY 39：value 39;" and a line end.
    for (int i = 0; i < 40; ++i)
        text +=
            "KEY " + std::to_string(i) + "\xEF\xBC\x9A" + "value " + std::to_string(i) + ";\r\n";
    return text;
}

void Replace(benchmark::State& state) {
    Folder folder;
    KoString path(folder.At("replaced").c_str());
    const std::string data(static_cast<std::size_t>(state.range(0)), 'r');
    // The first pass finds no file under this name; the later ones replace the one before.
    for (auto _ : state) KoFile::Replace(&path, data.data(), static_cast<KoInt64>(data.size()));
}

void Rename(benchmark::State& state) {
    Folder folder;
    WriteBytes(folder.At("a"), "moved");
    KoString a(folder.At("a").c_str()), b(folder.At("b").c_str());
    for (auto _ : state) {
        // The second rename undoes the first, so each pass starts with a present and b absent. A
        // single rename would find its source missing from the second pass on.
        KoFile::Rename(&a, &b);
        KoFile::Rename(&b, &a);
    }
}

void SettingsLoad(benchmark::State& state) {
    Folder folder;
    const std::string path = folder.At("PV-TD7.config");
    WriteBytes(path, SettingsText());
    KoSettingsAdapter settings;
    // The same adapter loads the file again and again, so a pass also includes replacing what it
    // already held.
    for (auto _ : state) settings.Load(path.c_str());
}

void SettingsGetValue(benchmark::State& state) {
    const std::string text = SettingsText();
    // Built from memory, so no file is involved and the loop times the lookup alone, with the
    // release of its result.
    KoSettingsAdapter settings(text.data(), static_cast<KoInt64>(text.size()));
    for (auto _ : state) {
        KoString* value = settings.GetValue(u"KEY 39：");
        benchmark::DoNotOptimize(value->GetLength());
        KoSettingsAdapter::Recycle(&value);
    }
}

void SettingsSetValue(benchmark::State& state) {
    Folder folder;
    const std::string path = folder.At("PV-TD7.config");
    WriteBytes(path, SettingsText());
    KoSettingsAdapter settings(path.c_str());
    bool flip = false;
    // The value alternates, "on" first, so each call has a real change to make and not the value
    // already there.
    for (auto _ : state) settings.SetValue(u"KEY 39：", (flip = !flip) ? u"on" : u"off");
}

void ImageFromFile(benchmark::State& state) {
    Folder folder;
    KoString path(folder.At("image.bmp").c_str());
    KoPixelBlock block(64, 64);
    block.ToFileBitmap(&path);
    for (auto _ : state) {
        KoPixelBlock* read = KoPixelBlock::FromFileBitmap32(&path);
        KoPixelBlock::Recycle(&read);
    }
}

void RecordLoad(benchmark::State& state) {
    Folder folder;
    KoString path(folder.At("records.rec").c_str());
    {
        // The inner scope destroys the recorder that wrote the file before timing starts.
        SG4_Recorder recorder;
        for (int r = 0; r < 4; ++r) {
            recorder.RecordStart();
            recorder.RecordStop();
            // The record just started and stopped is the last one. Its frames are written to it
            // directly, 4 x 200 = 800 in all.
            SG4_Record* record = recorder.GetRecord(recorder.RecordCount() - 1);
            for (KoUInt16 f = 0; f < 200; ++f) record->WriteData(f, f, f, f, f, f);
        }
        recorder.SaveRecords(-1, &path);
    }
    for (auto _ : state) {
        // A new recorder for each pass starts without records from the pass before; making and
        // destroying it is part of the time.
        SG4_Recorder recorder;
        recorder.LoadRecords(&path);
        benchmark::DoNotOptimize(recorder.RecordCount());
    }
}

}  // namespace

// The sizes are 4 KiB and 1 MiB, to set the fixed cost of a replacement apart from the cost of its
// data.
BENCHMARK(Replace)->Arg(4096)->Arg(1 << 20)->Name("Files/Replace")->Unit(benchmark::kMicrosecond);
// The time reported is for a pair of renames, there and back.
BENCHMARK(Rename)->Name("Files/RenameTwice");
BENCHMARK(SettingsLoad)->Name("Files/Settings/Load");
BENCHMARK(SettingsGetValue)->Name("Files/Settings/GetValue");
BENCHMARK(SettingsSetValue)->Name("Files/Settings/SetValue")->Unit(benchmark::kMicrosecond);
BENCHMARK(ImageFromFile)->Name("Files/Image/FromFileBitmap32");
BENCHMARK(RecordLoad)->Name("Files/Recorder/LoadRecords");

int main(int argc, char** argv) { return RunKorvaBenchmarks(argc, argv); }
