/*
 * Checks how the frame delay is steered, how an application runs and ends with its window, and
 * what exit code the program runner gives. The pacer is tested alone, with a made-up frame rate.
 * The other tests start from a headless toolkit. Because Run holds the calling thread while the
 * window is open, a helper thread watches the frame count and closes the window, which lets Run
 * return.
 */
#include "console/gui/ko_application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "console/gui/ko_program.h"
#include "console/gui/ko_window.h"
#include "korva/graphics/ko_graphics_collection.h"
#include "korva/services/ko_thread.h"
#include "tests/console/gui/gui_test_support.h"

namespace {

// One row: frames calls with the given target and a measured rate of fps must leave the pacer at
// delay and period.
struct PacerCase {
    const char* name;
    KoInt32 target;
    KoUInt64 fps;
    KoInt32 frames;
    KoInt32 delay;
    KoInt64 period;
};

TEST(KoFramePacer, SteersTheDelayAsTheTableSays) {
    // With the period at 10, 1000 frames make 100 checks. At one step down per check the start
    // delay of 10 is used up after ten, so that row shows the lower bound holding.
    const PacerCase cases[] = {
        {"steering off keeps the start delay", -1, 0, 1000, 10, 10},
        {"a rate equal to the target lowers the delay", 20, 20, 10, 9, 10},
        {"a higher rate raises it", 20, 21, 10, 11, 10},
        {"no check before the period is full", 20, 0, 9, 10, 10},
        {"never below 0", 20, 0, 1000, 0, 10},
        {"a target of 5 keeps the period at 10", 5, 0, 10, 9, 10},
        {"a target of 150 checks every 100 frames after the first check", 150, 0, 10, 9, 100},
        {"a target of 1000 checks every 1000 frames after the first check", 1000, 0, 10, 9, 1000},
    };
    for (const PacerCase& c : cases) {
        SCOPED_TRACE(c.name);
        KoFramePacer pacer;
        int reads = 0;
        // The rate is passed as a callback so that the test can count how often the pacer asks for
        // it; with steering off it must not ask at all.
        for (KoInt32 i = 0; i < c.frames; i++)
            pacer.AfterFrame(c.target, [&] {
                reads++;
                return c.fps;
            });
        EXPECT_EQ(pacer.GetDelay(), c.delay);
        EXPECT_EQ(pacer.GetPeriod(), c.period);
        if (c.target == -1) {
            EXPECT_EQ(reads, 0);
        }
    }
}

class Application : public gui_test::HeadlessGui {};

TEST_F(Application, RunWithoutAWindowReturnsAndStartsNothing) {
    KoApplication app;
    app.Run();
    EXPECT_FALSE(app.IsRenderThreadRunning());
    app.Redraw();  // nothing to present
}

TEST_F(Application, CreateWindowReplacesTheWindow) {
    KoApplication app;
    app.CreateWindow(0, 30, 20);
    // The handle is taken before the second CreateWindow, since the first window can no longer be
    // looked up afterwards.
    KoUInt64 first = app.GetWindow()->GetHandle();
    app.CreateWindow(0, 40, 20);
    EXPECT_EQ(KoWindow::FromHandle(first), nullptr);
    EXPECT_EQ(app.GetWindow()->GetMode(), KoWindow::Captioned);
    EXPECT_EQ(app.GetWindow()->GetGraphics()->GetWidth(), 40);
}

TEST_F(Application, RendersUntilTheLoopEndsAndTheDestructorEndsEveryThread) {
    // Declared outside the block because the thread writes to it while the application's
    // destructor runs.
    std::atomic<bool> otherThreadEnded{false};
    {
        KoApplication app;
        app.CreateWindow(0, 30, 20);
        KoWindow* w = app.GetWindow();
        auto* backend = gui_test::Headless(w);
        // A thread of someone else's, counted by the library: the destructor ends it too.
        KoInt64 other = KoThread::Create(
            [](void* flag) {
                while (!KoThread::IsThreadsAbort()) KoThread::Sleep(5);
                static_cast<std::atomic<bool>*>(flag)->store(true);
            },
            &otherThreadEnded);
        KoThread::Close(other);
        std::thread closer([&] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // The time limit makes a stalled renderer fail the frame count check below instead of
            // leaving Run blocked forever.
            while (backend->GetFrameCount() < 3 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            w->Close();
        });
        app.Run();
        closer.join();
        EXPECT_GE(backend->GetFrameCount(), 3);
        EXPECT_TRUE(w->IsClosed());
    }
    // Checked only after the block, when the destructor has run.
    EXPECT_TRUE(otherThreadEnded);
}

// A program whose window is closed from another thread once it shows frames.
class ClosingApplication : public KoApplication {
public:
    void Run() override {
        KoWindow* w = GetWindow();
        std::thread closer([w] {
            auto* backend = gui_test::Headless(w);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (backend->GetFrameCount() < 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            w->Close();
        });
        KoApplication::Run();
        closer.join();
        ran = true;
    }
    // Copies ran, so stopped becomes true only if Stop is called after Run has finished.
    void Stop() override { stopped = ran; }
    // Static because KoRunProgram gets only a factory function, so the tests hold no pointer to
    // the object.
    static inline bool ran = false, stopped = false;
};

KoApplication* MakeClosing() { return new ClosingApplication(); }

TEST_F(Application, TheProgramRunsItsApplicationAndEndsWithZero) {
    EXPECT_EQ(KoRunProgram(&MakeClosing), 0);
    EXPECT_TRUE(ClosingApplication::ran);
    EXPECT_TRUE(ClosingApplication::stopped);
}

TEST_F(Application, WithoutADisplayTheProgramEndsWithCreateWindowFailed) {
    unsetenv("KIVRA_HEADLESS");
    const char* display = getenv("DISPLAY");
    // Copied because the setenv below may invalidate the text getenv points to; afterwards display
    // only tells whether the variable was set.
    std::string saved = display ? display : "";
    setenv("DISPLAY", ":999", 1);
    // An earlier test in the same process may have left this true.
    ClosingApplication::ran = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(KoRunProgram(&MakeClosing), 1);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("create window failed"), std::string::npos) << said;
    EXPECT_FALSE(ClosingApplication::ran);
    // The environment belongs to the whole process, so later tests need the old value, or its
    // absence, back.
    if (display)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

}  // namespace
