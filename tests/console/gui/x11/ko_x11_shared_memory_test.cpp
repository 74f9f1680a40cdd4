// Shared-memory frames on an X server (Xvfb in the test command), in a process of their own:
// what is checked happens once per process. Without a display the test is skipped.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "console/gui/ko_gui.h"
#include "console/gui/ko_window.h"
#include "console/gui/ko_window_backend.h"

namespace {

std::mutex setUpLock;
std::condition_variable setUpCalled;
int setUps = 0;  // guarded by setUpLock

}  // namespace

// libXext's set-up of an extension's records, taken in front of the library's own: each call
// waits a while for a second one, so that two set-ups under way at once are sure to meet.
extern "C" __attribute__((visibility("default"))) void* XextCreateExtension() {
    static auto* real = reinterpret_cast<void* (*)()>(dlsym(RTLD_NEXT, "XextCreateExtension"));
    {
        std::unique_lock<std::mutex> g(setUpLock);
        setUps++;
        setUpCalled.notify_all();
        setUpCalled.wait_for(g, std::chrono::seconds(5), [] { return setUps > 1; });
    }
    return real();
}

namespace {

TEST(X11SharedMemory, TwoWindowsMadeAtOnceSetUpTheExtensionOnce) {
    unsetenv("KIVRA_HEADLESS");
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
    KoGuiInit();
    if (korva::gui::ChooseBackend() != korva::gui::BackendKind::X11) {
        KoGuiDispose();
        GTEST_SKIP() << "no X server at DISPLAY";
    }
    std::unique_ptr<KoWindow> windows[2];
    {
        std::thread second([&] { windows[1] = std::make_unique<KoWindow>(30, 20); });
        windows[0] = std::make_unique<KoWindow>(30, 20);
        second.join();
    }
    {
        std::lock_guard<std::mutex> g(setUpLock);
        EXPECT_EQ(setUps, 1);  // a second set-up loses the first one's records
    }
    for (auto& w : windows) w.reset();
    KoGuiDispose();
}

}  // namespace
