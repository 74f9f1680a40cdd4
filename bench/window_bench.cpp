// Presenting frames to a real window on an X server (run under Xvfb by scripts/bench.sh):
// the toolkit's KoWindow::Present of a frame the compositor has already composed, in the
// captioned and the frameless (premultiplied) form, beside SDL2 copying the same pixels
// into its window surface and updating it, at 1920 x 1080 and at the dashboard's 262 x 143.
// "Time" is wall time per frame (frames per second = 1 / Time, also given as fps), "CPU"
// the process's CPU time per frame; the X server's own work is not counted.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "console/gui/ko_gui.h"
#include "console/gui/ko_window.h"
#include "console/gui/ko_window_backend.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_collection.h"

#ifdef KORVA_BENCH_SDL2
#include <SDL2/SDL.h>
#endif

namespace {

// The same pixels for every contender: a colour ramp with varying alpha.
std::vector<KoUInt32> Pattern(int w, int h) {
    std::vector<KoUInt32> p(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p[static_cast<std::size_t>(y) * w + x] = static_cast<KoUInt32>((x + y) & 0xFF) << 24 |
                                                     static_cast<KoUInt32>(x & 0xFF) << 16 |
                                                     static_cast<KoUInt32>(y & 0xFF) << 8 | 0x40;
    return p;
}

bool HaveDisplay() { return korva::gui::ChooseBackend() == korva::gui::BackendKind::X11; }

void KoWindowPresent(benchmark::State& state) {
    if (!HaveDisplay()) return state.SkipWithError("no X display");
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    KoWindow window(w, h, state.range(2));
    window.Show();
    for (int i = 0; i < 20; i++) korva::gui::BackendOf(&window)->Pump(5);
    std::vector<KoUInt32> pixels = Pattern(w, h);
    KoGraphics* layer = window.GetGraphics()->GetElement("window");
    std::memcpy(layer->GetPointer(), pixels.data(), pixels.size() * 4);
    layer->UpdateAreaInclude(0, 0, w, h);
    window.Present();  // composes once
    for (auto _ : state) window.Present();
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

#ifdef KORVA_BENCH_SDL2
void SdlPresent(benchmark::State& state) {
    if (!HaveDisplay()) return state.SkipWithError("no X display");
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    // framebuffer 0: SDL's own X11 frame buffer (MIT-SHM, as here); 1: SDL's default, which
    // goes through a renderer (on Xvfb, Mesa's software OpenGL).
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, state.range(2) ? "1" : "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return state.SkipWithError(SDL_GetError());
    SDL_Window* window = SDL_CreateWindow("bench", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                          w, h, SDL_WINDOW_SHOWN);
    SDL_Surface* surface = window ? SDL_GetWindowSurface(window) : nullptr;
    if (!surface || surface->format->BytesPerPixel != 4) {
        if (window) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return state.SkipWithError("no 32-bit window surface");
    }
    SDL_PumpEvents();
    std::vector<KoUInt32> pixels = Pattern(w, h);
    for (auto _ : state) {
        SDL_LockSurface(surface);
        for (int y = 0; y < h; y++)
            std::memcpy(
                static_cast<char*>(surface->pixels) + static_cast<std::size_t>(y) * surface->pitch,
                pixels.data() + static_cast<std::size_t>(y) * w, static_cast<std::size_t>(w) * 4);
        SDL_UnlockSurface(surface);
        SDL_UpdateWindowSurface(window);
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
#endif

void Sizes(benchmark::internal::Benchmark* b, const char* third, std::vector<KoInt64> values) {
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{262, 143}})
        for (KoInt64 v : values) b->Args({w, h, v});
    b->ArgNames({"w", "h", third});
    b->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(KoWindowPresent)->Apply([](benchmark::internal::Benchmark* b) {
    Sizes(b, "mode", {KoWindow::Captioned, KoWindow::Frameless});
});
#ifdef KORVA_BENCH_SDL2
BENCHMARK(SdlPresent)->Apply([](benchmark::internal::Benchmark* b) {
    Sizes(b, "framebuffer", {0, 1});
});
#endif

}  // namespace

int main(int argc, char** argv) {
    KoGuiInit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    KoGuiDispose();
    return 0;
}
