// Pixel speed of the graphics stack beside pixman's OVER on the same buffers: a blended paste
// at 256x128 (the dashboard display) and 1920x1080, one compositor frame of the vehicle
// dashboard and one full 1080p frame of four layers. korva alone: a short text, the first
// text, which prepares the glyph table, and a glyph unpacked and packed back.
//
//   bash scripts/bench.sh --benchmark_filter=Graphics
//   build/bench/bench/graphics_bench --benchmark_filter=Paste
//
// Speed only: the results differ by design. korva mixes straight (not premultiplied) colours,
// a x (s - d) + 256 x d >> 8 per byte with its own alpha rule, while pixman's OVER takes
// premultiplied colours, s + d x (255 - a) / 255. Both sides walk the same pixels, read the
// same sources and write the same targets, so the time is like for like.
//
// Every run reports allocs/frame: calls of malloc, calloc, realloc and operator new per
// iteration once warm (the first frames run before counting), counted by the replacements at
// the end of this file. Without pixman (libpixman-1-dev, installed by scripts/bench.sh) only
// the korva side is built.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "bench/korva_bench_main.h"
#include "korva/core/ko_data.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_collection.h"
#include "korva/graphics/ko_lattice.h"
#include "korva/graphics/ko_pixel_block.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/korva.h"

#ifdef KORVA_BENCH_PIXMAN
#include <pixman.h>
#endif

namespace {

std::atomic<KoUInt64> allocations{0};

void Count() { allocations.fetch_add(1, std::memory_order_relaxed); }

// Runs a few frames untimed, then the timed loop, and reports allocations per frame.
template <class Frame>
void RunFrames(benchmark::State& state, KoInt64 pixelsPerFrame, Frame frame) {
    for (int i = 0; i < 3; i++) frame();
    KoUInt64 before = allocations.load();
    for (auto _ : state) {
        frame();
        benchmark::ClobberMemory();
    }
    KoUInt64 made = allocations.load() - before;
    auto n = static_cast<double>(state.iterations());
    state.counters["allocs/frame"] = n > 0 ? static_cast<double>(made) / n : 0.0;
    state.counters["Mpix/s"] = benchmark::Counter(n * static_cast<double>(pixelsPerFrame) / 1e6,
                                                  benchmark::Counter::kIsRate);
}

// Semi-transparent pixels with alphas over the whole range and few runs of four equal ones,
// so that neither side takes a fully opaque or fully clear shortcut often.
void Pattern(KoPixelBlock* b, KoUInt32 seed) {
    KoUInt32 x = seed * 2654435761u + 1;
    auto* p = static_cast<KoUInt32*>(b->GetPointer());
    KoInt64 n = static_cast<KoInt64>(b->GetWidth()) * b->GetHeight();
    for (KoInt64 i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = x;
    }
}

// The dashboard display: two-colour dots on a clear glass, 2x2 pixels each.
void Display(KoPixelBlock* d) {
    d->Fill(0u);
    for (KoInt32 row = 0; row < 64; row++)
        for (KoInt32 col = 0; col < 128; col++)
            if ((col * 7 + row * 3) % 5 < 2)
                d->Fill(col * 2, row * 2, 2, 2, row < 16 ? 0xFFFCC053u : 0xFF0BA4FCu);
}

// The values the dashboard rewrites each frame: gauge, digits and markers, a few glyph
// areas of the display.
void Tick(KoPixelBlock* d, KoUInt32 frame) {
    KoUInt32 on = frame & 1 ? 0xFF0BA4FCu : 0u;
    d->Fill(222, 0, 34, 16, frame & 2 ? 0xFFFCC053u : 0u);  // battery gauge
    d->Fill(80, 32, 12, 16, on);                            // temperature digits
    d->Fill(80, 64, 12, 16, on);
    d->Fill(80, 96, 12, 16, on);
    d->Fill(226, 36, 14, 64, on);  // throttle marker
    d->Fill(168, 98, 20, 16, on);  // gear letter
}

// Scenes ----------------------------------------------------------------------------------

constexpr KoUInt32 DashboardBack = 0x2F0BA4FC;
constexpr KoInt32 DashboardWidth = 262, DashboardHeight = 143;
constexpr KoInt32 DisplayX = 3, DisplayY = 15, DisplayWidth = 256, DisplayHeight = 128;

// The vehicle console's window: a compositor with the "window" layer (filled with the back
// colour once) and the "controls" layer, into which the display is painted each frame.
struct Dashboard {
    KoGraphicsCollection frame{DashboardWidth, DashboardHeight};
    KoGraphics* window;
    KoGraphics* controls;
    KoPixelBlock display{DisplayWidth, DisplayHeight};
    KoUInt32 count = 0;

    Dashboard() {
        frame.SetBackColor(DashboardBack);
        window = frame.Add("window");
        controls = frame.Add("controls");
        window->Fill(DashboardBack);
        Display(&display);
        frame.Update(true);
    }
    ~Dashboard() {
        frame.RemoveElement(window);
        frame.RemoveElement(controls);
        KoGraphicsCollection::Recycle(&window);
        KoGraphicsCollection::Recycle(&controls);
    }
    Dashboard(const Dashboard&) = delete;
    Dashboard& operator=(const Dashboard&) = delete;
};

constexpr KoInt32 FullWidth = 1920, FullHeight = 1080, FullLayers = 4;

// Four full-size semi-transparent layers over the back colour, recomposed whole each frame.
struct Full {
    KoGraphicsCollection frame{FullWidth, FullHeight};
    KoGraphics* layers[FullLayers];

    Full() {
        const char* keys[FullLayers] = {"map", "track", "markers", "labels"};
        for (int i = 0; i < FullLayers; i++) {
            layers[i] = frame.Add(keys[i]);
            layers[i]->Fill(0u);  // listed as drawn all over
            Pattern(layers[i], static_cast<KoUInt32>(i + 1));
        }
        frame.Update(true);
    }
    ~Full() {
        for (KoGraphics*& layer : layers) {
            frame.RemoveElement(layer);
            KoGraphicsCollection::Recycle(&layer);
        }
    }
    Full(const Full&) = delete;
    Full& operator=(const Full&) = delete;
};

// korva ----------------------------------------------------------------------------------

void PasteKorva(benchmark::State& state) {
    auto w = static_cast<KoInt32>(state.range(0)), h = static_cast<KoInt32>(state.range(1));
    KoPixelBlock source(w, h), target(w, h);
    Pattern(&source, 1);
    Pattern(&target, 2);
    RunFrames(state, static_cast<KoInt64>(w) * h,
              [&] { benchmark::DoNotOptimize(target.Paste(0, 0, &source, false)); });
}

void DashboardKorva(benchmark::State& state) {
    Dashboard d;
    RunFrames(state, static_cast<KoInt64>(DisplayWidth) * DisplayHeight, [&] {
        Tick(&d.display, d.count++);
        d.controls->Clear();
        d.controls->Paste(DisplayX, DisplayY, &d.display, true);
        d.frame.Update(true);
    });
}

// What the library's dashboard draws straight on the window layer each frame besides the
// display: the outlines of the two click areas, the horn cross and a label, with the frame
// rate shown. korva only: pixman draws no shapes. Its point is allocs/frame, which is 0 but
// for the frame-rate text's one-time growth once the first second has been measured.
void DashboardDrawingKorva(benchmark::State& state) {
    Dashboard d;
    d.frame.ShowFPS(true);
    KoRectangle markerLight(32, 0, 30, 16), headLamps(68, 0, 20, 16);
    markerLight.filled = false;
    headLamps.filled = false;
    RunFrames(state, static_cast<KoInt64>(DisplayWidth) * DisplayHeight, [&] {
        Tick(&d.display, d.count++);
        d.controls->Clear();
        d.controls->Paste(DisplayX, DisplayY, &d.display, true);
        d.window->SetColor(0xFF8F8F8Fu);
        d.window->Draw(&markerLight);
        d.window->Draw(&headLamps);
        d.window->SetColor(0xFF00FF00u);
        d.window->DrawCross(128, 64, 45.0f);
        d.window->Draw(200, 4, static_cast<KoInt64>(d.count % 100));
        d.frame.Update(true);
    });
}

// A short label drawn and cleared again each frame: a glyph of the lattice looked up per
// character. FirstText frees the glyph table before each text, which then prepares it.
constexpr KoInt32 LabelWidth = 128, LabelHeight = 32;

void ShortTextKorva(benchmark::State& state) {
    KoGraphics g(LabelWidth, LabelHeight);
    RunFrames(state, static_cast<KoInt64>(LabelWidth) * LabelHeight, [&] {
        g.Draw(2, 2, "12.5 km/h");
        g.Clear();
    });
}

void FirstTextKorva(benchmark::State& state) {
    KoGraphics g(LabelWidth, LabelHeight);
    RunFrames(state, static_cast<KoInt64>(LabelWidth) * LabelHeight, [&] {
        KoLatticeDispose();
        g.Draw(2, 2, "12.5 km/h");
        g.Clear();
    });
    KoLatticeDispose();
}

// One glyph unpacked from the table and packed back into it, as a glyph editor does.
void GlyphLoadSaveKorva(benchmark::State& state) {
    KoData glyph(static_cast<KoInt64>(1026));
    RunFrames(state, 0, [&] {
        KoLattice::Load(glyph.GetPointer(), 0x41);
        KoLattice::Save(0x41, &glyph, false);
    });
}

void FullKorva(benchmark::State& state) {
    Full f;
    RunFrames(state, static_cast<KoInt64>(FullWidth) * FullHeight, [&] {
        f.frame.Refersh();
        f.frame.Update(true);
    });
}

BENCHMARK(PasteKorva)->Args({256, 128})->Args({1920, 1080})->Name("Graphics/Paste/korva");
BENCHMARK(DashboardKorva)->Name("Graphics/DashboardFrame/korva");
BENCHMARK(DashboardDrawingKorva)->Name("Graphics/DashboardDrawing/korva");
BENCHMARK(ShortTextKorva)->Name("Graphics/ShortText/korva");
BENCHMARK(FirstTextKorva)->Name("Graphics/FirstText/korva")->Unit(benchmark::kMicrosecond);
BENCHMARK(GlyphLoadSaveKorva)->Name("Graphics/GlyphLoadSave/korva");
BENCHMARK(FullKorva)->Name("Graphics/Full1080pFourLayers/korva")->Unit(benchmark::kMicrosecond);

// pixman ---------------------------------------------------------------------------------

#ifdef KORVA_BENCH_PIXMAN

// A pixman image over the block's own pixels: ARGB words, rows width x 4 bytes apart.
pixman_image_t* Over(KoPixelBlock* b) {
    return pixman_image_create_bits(PIXMAN_a8r8g8b8, b->GetWidth(), b->GetHeight(),
                                    static_cast<uint32_t*>(b->GetPointer()), b->GetWidth() * 4);
}

void Fill(KoPixelBlock* b, KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h, KoUInt32 argb) {
    pixman_fill(static_cast<uint32_t*>(b->GetPointer()), b->GetWidth(), 32, x, y, w, h, argb);
}

void PastePixman(benchmark::State& state) {
    auto w = static_cast<KoInt32>(state.range(0)), h = static_cast<KoInt32>(state.range(1));
    KoPixelBlock source(w, h), target(w, h);
    Pattern(&source, 1);
    Pattern(&target, 2);
    pixman_image_t* s = Over(&source);
    pixman_image_t* t = Over(&target);
    RunFrames(state, static_cast<KoInt64>(w) * h, [&] {
        pixman_image_composite32(PIXMAN_OP_OVER, s, nullptr, t, 0, 0, 0, 0, 0, 0, w, h);
    });
    pixman_image_unref(s);
    pixman_image_unref(t);
}

// The same frame by hand: clear and paint the controls, then fill the changed area of the
// background and lay both layers over it.
void DashboardPixman(benchmark::State& state) {
    Dashboard d;
    pixman_image_t* display = Over(&d.display);
    pixman_image_t* window = Over(d.window);
    pixman_image_t* controls = Over(d.controls);
    pixman_image_t* background = Over(d.frame.GetBackground());
    RunFrames(state, static_cast<KoInt64>(DisplayWidth) * DisplayHeight, [&] {
        Tick(&d.display, d.count++);
        Fill(d.controls, DisplayX, DisplayY, DisplayWidth, DisplayHeight, 0u);
        pixman_image_composite32(PIXMAN_OP_SRC, display, nullptr, controls, 0, 0, 0, 0, DisplayX,
                                 DisplayY, DisplayWidth, DisplayHeight);
        Fill(d.frame.GetBackground(), DisplayX, DisplayY, DisplayWidth, DisplayHeight,
             DashboardBack);
        for (pixman_image_t* layer : {window, controls})
            pixman_image_composite32(PIXMAN_OP_OVER, layer, nullptr, background, DisplayX, DisplayY,
                                     0, 0, DisplayX, DisplayY, DisplayWidth, DisplayHeight);
    });
    for (pixman_image_t* i : {display, window, controls, background}) pixman_image_unref(i);
}

void FullPixman(benchmark::State& state) {
    Full f;
    pixman_image_t* background = Over(f.frame.GetBackground());
    pixman_image_t* layers[FullLayers];
    for (int i = 0; i < FullLayers; i++) layers[i] = Over(f.layers[i]);
    RunFrames(state, static_cast<KoInt64>(FullWidth) * FullHeight, [&] {
        Fill(f.frame.GetBackground(), 0, 0, FullWidth, FullHeight, f.frame.GetBackColor());
        for (pixman_image_t* layer : layers)
            pixman_image_composite32(PIXMAN_OP_OVER, layer, nullptr, background, 0, 0, 0, 0, 0, 0,
                                     FullWidth, FullHeight);
    });
    pixman_image_unref(background);
    for (pixman_image_t* layer : layers) pixman_image_unref(layer);
}

BENCHMARK(PastePixman)->Args({256, 128})->Args({1920, 1080})->Name("Graphics/Paste/pixman");
BENCHMARK(DashboardPixman)->Name("Graphics/DashboardFrame/pixman");
BENCHMARK(FullPixman)->Name("Graphics/Full1080pFourLayers/pixman")->Unit(benchmark::kMicrosecond);

#endif

}  // namespace

// Allocation counter ---------------------------------------------------------------------
// glibc lets a program supply malloc and friends; these count each call and hand it to
// glibc's own allocator. operator new is replaced too, so a C++ allocation counts once.

extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t count, std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t alignment, std::size_t n);
void __libc_free(void* p);

void* malloc(std::size_t n) {
    Count();
    return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
    Count();
    return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) {
    Count();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

void* operator new(std::size_t n) {
    Count();
    if (void* p = __libc_malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    Count();
    if (void* p = __libc_memalign(static_cast<std::size_t>(a), n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }

int main(int argc, char** argv) { return RunKorvaBenchmarks(argc, argv); }
