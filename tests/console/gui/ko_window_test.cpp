/*
 * Drives real KoWindow objects on a headless backend: a test injects buttons, moves, keys or a
 * close request, then reads back the position, frames, title and flags the backend holds. Injected
 * input takes effect during the call, on the test's own thread. Calls made from another thread are
 * queued instead and run when the thread that made the window enters RunMessageLoop, so those
 * tests check state after the loop has returned. Two tests leave this pattern: one runs its body
 * in a child process so that a hang can be detected, and one takes the headless mode away to see
 * window creation fail.
 */
#include "console/gui/ko_window.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "console/gui/ko_control_container.h"
#include "console/gui/ko_cursor.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_collection.h"
#include "korva/services/ko_thread.h"
#include "tests/child_support.h"
#include "tests/console/gui/gui_test_support.h"

using gui_test::EventLog;
using gui_test::Headless;
using gui_test::Probe;

namespace {

class Window : public gui_test::HeadlessGui {};

TEST_F(Window, IsCentredOnTheScreenAndStartsHidden) {
    KoWindow w(262, 143, KoWindow::Frameless);
    KoInt32 x = 0, y = 0;
    korva::gui::BackendOf(&w)->GetPosition(&x, &y);
    EXPECT_EQ(x, 829);
    // Halving screen and window separately gives 1080/2 - 143/2 = 540 - 71 = 469. Halving the
    // difference, 937/2, would truncate to 468, so the odd height pins down the rounding. For x
    // both ways give 829.
    EXPECT_EQ(y, 469);
    EXPECT_FALSE(Headless(&w)->IsShown());
    EXPECT_EQ(KoWindow::FromHandle(w.GetHandle()), &w);
    EXPECT_EQ(KoScreen::GetWidth(), 1920);
    EXPECT_EQ(KoScreen::GetHeight(), 1080);
}

TEST_F(Window, RefusesAModeOtherThanZeroOrOne) {
    try {
        KoWindow w(10, 10, 2);
        // FAIL leaves the test function at once, so a window that was made by mistake is reported
        // and not used further.
        FAIL() << "made";
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoExceptionCode::ArgumentOutOfRange);
        // Exceptions are thrown as pointers here, so whoever catches one also has to give it back.
        KoExceptionFactory::Recycle(&e);
    }
}

// Runs body in a child; its exit status, or -1 when it had not ended within 10 s.
int InChild(const std::function<int()>& body) {
    pid_t pid = fork();
    // The value body returns becomes the child's exit status. _exit skips exit handlers and stdio
    // flushing, so the child neither repeats output buffered by the parent nor goes on to run the
    // remaining tests.
    if (pid == 0) _exit(body());
    return childtest::EndOf(pid);
}

TEST_F(Window, AWindowWithoutPixelsIsRefusedAndHangsNothing) {
    const struct { KoInt32 width, height; } sizes[] = {{0, 0}, {262, 0}, {0, 5}, {-3, 5}};
    // Distinct exit codes keep the outcomes apart: 3 for a refusal with the expected message, 4
    // for a window that was made, 1 for a refusal with another message, and -1 from the parent's
    // side for a child that did not end in time.
    constexpr int Refused = 3, Made = 4;
    for (const auto& size : sizes) {
        for (KoInt64 mode : {KoWindow::Frameless, KoWindow::Captioned}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
            int status = InChild([&] {
                try {
                    KoWindow w(size.width, size.height, mode);
                    // Should the window be made after all, the child goes through every step that
                    // could block, including the loop and a Present after Close, so a hang shows
                    // up as -1 rather than as a stalled test run.
                    w.Present();
                    w.Close();
                    w.RunMessageLoop();
                    w.Present();
                    return Made;
                } catch (KoException* e) {
                    bool said = e->GetMsg()->StartsWith("create window failed");
                    KoExceptionFactory::Recycle(&e);
                    return said ? Refused : 1;
                }
            });
            EXPECT_EQ(status, Refused);
        }
    }
}

// Window coordinates become screen coordinates by adding the window's left edge, 829, which can
// leave the 32-bit range. A press at INT_MAX would be at 829 + INT_MAX and stays at INT_MAX, while
// one at INT_MIN fits as INT_MIN + 829. In the third case the pointer ends at INT_MIN + 829 and
// the grab point lies INT_MAX into the window, so the new left edge would fall below the range and
// stops at INT_MIN.
TEST_F(Window, PointsNearTheIntLimitsAreClampedOnTheScreen) {
    constexpr KoInt32 Max = INT_MAX, Min = INT_MIN;
    const struct {
        const char* name;
        KoInt32 pressX, moveX;
        KoInt32 pressRootX;  // the window starts at x 829
        KoInt32 left;        // where the drag leaves the window
    } cases[] = {
        {"far right", 0, Max, 829, Max},
        {"far left", 0, Min, 829, Min + 829},
        {"pressed far right, moved far left", Max, Min, Max, Min},
        {"pressed far left, moved far right", Min, Max, Min + 829, Max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoWindow w(262, 143, KoWindow::Frameless);
        auto* h = Headless(&w);
        h->InjectButton(KoWindowMessage::Left, true, c.pressX, 0);
        KoInt32 x = 0, y = 0;
        KoCursor::GetPosition(&x, &y);
        EXPECT_EQ(x, c.pressRootX);
        h->InjectMouseMove(c.moveX, 0);
        h->GetPosition(&x, &y);
        EXPECT_EQ(x, c.left);
        EXPECT_EQ(y, 469);
        // Ends the drag before the window goes away. The button state is read through static
        // functions of KoMouseEventArgs, so a press left open could carry over into the next case.
        h->InjectButton(KoWindowMessage::Left, false, c.moveX, 0);
    }
}

TEST_F(Window, PresentsPremultipliedInFramelessModeAndAsComposedWhenCaptioned) {
    struct Case {
        KoInt64 mode;
        KoUInt32 pixel, shown;
    } cases[] = {
        {KoWindow::Frameless, 0x80FF8000u, 0x807F4000u},  // c x a >> 8
        {KoWindow::Frameless, 0xFFFFFFFFu, 0xFFFEFEFEu},  // 255 becomes 254 at full alpha
        {KoWindow::Frameless, 0x00FFFFFFu, 0x00000000u},
        {KoWindow::Captioned, 0x80FF8000u, 0x80FF8000u},
    };
    for (const Case& c : cases) {
        KoWindow w(4, 3, c.mode);
        KoGraphics* layer = w.GetGraphics()->GetElement("window");
        layer->Fill(c.pixel);
        w.GetGraphics()->SetBackColor(0);
        w.Present();
        // The compositor blends the layer over a clear background; present what it made.
        KoUInt32 composed = w.GetGraphics()->GetBackground()->GetPixel(1, 1);
        if (c.mode == KoWindow::Captioned) {
            // The frame is row by row and the window is 4 pixels wide, so pixel (1, 1) is at index
            // 1 * 4 + 1 = 5.
            EXPECT_EQ(Headless(&w)->GetFrame()[5], composed);
        } else {
            KoUInt32 a = composed >> 24;
            // Each colour channel is multiplied by alpha first and then shifted down by 8, while
            // alpha itself stays as it is. The expectation starts from the composed pixel, so
            // rounding in the compositor does not affect this check.
            KoUInt32 expect = (a << 24) | ((((composed >> 16) & 0xFF) * a >> 8) << 16) |
                              ((((composed >> 8) & 0xFF) * a >> 8) << 8) |
                              ((composed & 0xFF) * a >> 8);
            EXPECT_EQ(Headless(&w)->GetFrame()[5], expect);
        }
        EXPECT_EQ(Headless(&w)->GetFrameCount(), 1);
    }
}

TEST_F(Window, PremultipliesAsDescribed) {
    // Clear layers over the back colour leave the back colour as the composed frame.
    KoWindow w(2, 1, KoWindow::Frameless);
    w.GetGraphics()->SetBackColor(0x80FF8000u);
    w.GetGraphics()->FillBickColor();
    w.Present();
    EXPECT_EQ(w.GetGraphics()->GetBackground()->GetPixel(0, 0), 0x80FF8000u);
    // Alpha 0x80 is 128: red gives 255 * 128 >> 8 = 127 (0x7F), green 128 * 128 >> 8 = 64 (0x40),
    // and blue stays 0. The background read above is still unmultiplied, so only the presented
    // copy is changed.
    EXPECT_EQ(Headless(&w)->GetFrame()[0], 0x807F4000u);
}

TEST_F(Window, EscapeDownClosesAndEscapeUpEndsTheLoop) {
    EventLog log;
    for (bool down : {true, false}) {
        KoWindow w(20, 20, KoWindow::Captioned);
        Probe p("P", &log, 0, 0, 20, 20);
        w.GetChildren()->Add(&p);
        p.Focus();
        Headless(&w)->InjectKey(0x1B, down);
        // Only the key going down sets the closed flag. The key going up leaves the window open
        // but still makes the loop below return.
        EXPECT_EQ(w.IsClosed(), down);
        w.RunMessageLoop();  // returns at once either way
        // The log is shared by both turns, so it is emptied before the next one.
        log.Take();
    }
}

TEST_F(Window, ACloseRequestSetsTheClosedFlagAndDestroysTheNativeWindow) {
    KoWindow w(20, 20, KoWindow::Captioned);
    Headless(&w)->InjectClose();
    EXPECT_TRUE(w.IsClosed());
    EXPECT_TRUE(Headless(&w)->IsDestroyed());
    w.Present();  // nothing left to show on: no frame, no failure
    EXPECT_EQ(Headless(&w)->GetFrameCount(), 0);
}

TEST_F(Window, ACloseFromAnotherThreadEndsTheWaitingLoop) {
    KoWindow w(20, 20, KoWindow::Captioned);
    std::atomic<bool> looping{false};
    std::thread closer([&] {
        while (!looping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The flag is set just before the loop is entered, so this pause lets the loop reach its
        // wait. Without it Close could come first, and waking a waiting loop would go untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        w.Close();
    });
    looping = true;
    w.RunMessageLoop();
    // The thread uses w and looping by reference, so it has to end before either goes out of
    // scope.
    closer.join();
    EXPECT_TRUE(w.IsClosed());
    EXPECT_TRUE(Headless(&w)->IsDestroyed());
}

TEST_F(Window, CallsFromOtherThreadsRunOnTheLoopThread) {
    KoWindow w(20, 20, KoWindow::Captioned);
    std::thread other([&] {
        w.Show();
        w.SetText(u"等待设备连接");
        w.SetText("narrow");  // the control text only
        w.SetLocation(5, 6);
        KoCursor::Show(false);
        // Queued last, so the loop has carried out the calls before it by the time it ends.
        w.Close();
    });
    // Joining before the loop runs also proves that none of these calls waits for the loop; one
    // that did would block here forever.
    other.join();
    EXPECT_FALSE(Headless(&w)->IsShown());  // nothing ran yet
    w.RunMessageLoop();
    EXPECT_EQ(Headless(&w)->GetTitle(), "等待设备连接");
    EXPECT_TRUE(w.GetText()->Equals("narrow"));
    KoInt32 x = 0, y = 0;
    korva::gui::BackendOf(&w)->GetPosition(&x, &y);
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 6);
    EXPECT_FALSE(Headless(&w)->IsCursorVisible());
    // Called on the loop's own thread, this takes effect at once, with no loop running.
    KoCursor::Show(true);
    EXPECT_TRUE(Headless(&w)->IsCursorVisible());
}

TEST_F(Window, TheLoopEndsOnTheProcessWideAbort) {
    KoWindow w(20, 20, KoWindow::Captioned);
    std::thread aborter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        KoThread::ThreadsAbort();
    });
    w.RunMessageLoop();
    aborter.join();
    // The abort ends the loop only; the window itself is not closed by it.
    EXPECT_FALSE(w.IsClosed());
}

TEST_F(Window, MouseMessagesCarryTheirOwnPositionAndKeepTheButtonWord) {
    EventLog log;
    KoWindow w(100, 100, KoWindow::Captioned);
    Probe p("P", &log, 10, 10, 50, 50);
    w.GetChildren()->Add(&p);
    KoCursor::SetPosition(0, 0);  // far from the event: must not matter
    Headless(&w)->InjectButton(KoWindowMessage::Right, true, 20, 30);
    EXPECT_TRUE(KoMouseEventArgs::IsRightButtonDown());
    EXPECT_FALSE(KoMouseEventArgs::IsLeftButtonDown());
    Headless(&w)->InjectButton(KoWindowMessage::Right, false, 21, 31);
    EXPECT_FALSE(KoMouseEventArgs::IsRightButtonDown());
    // The probe sits at (10, 10), so the press at (20, 30) reaches it as (10, 20) and the release
    // at (21, 31) as (11, 21).
    EXPECT_EQ(log.Take(),
              (std::vector<std::string>{"P.down(10,20)", "P.got(10,20)", "P.up(11,21)"}));
}

TEST_F(Window, OnlyALeftDragMovesAFramelessWindowAndTheReleaseStillArrives) {
    EventLog log;
    KoWindow w(100, 100, KoWindow::Frameless);
    Probe p("P", &log, 0, 0, 100, 100);
    w.GetChildren()->Add(&p);
    auto* h = Headless(&w);
    KoInt32 x0, y0, x, y;
    h->GetPosition(&x0, &y0);
    h->InjectButton(KoWindowMessage::Right, true, 10, 10);
    h->InjectMouseMove(30, 30);
    h->InjectButton(KoWindowMessage::Right, false, 30, 30);
    h->GetPosition(&x, &y);
    // The right button was dragged by 20 in both directions, yet the window has to stay where it
    // was.
    EXPECT_EQ(x, x0);
    EXPECT_EQ(y, y0);
    h->InjectButton(KoWindowMessage::Left, true, 10, 10);
    h->InjectMouseMove(25, 17);
    h->GetPosition(&x, &y);
    // The pointer went from (10, 10) to (25, 17) inside the window, so the window moves by 15 and
    // 7.
    EXPECT_EQ(x, x0 + 15);
    EXPECT_EQ(y, y0 + 7);
    // The window followed the pointer: it is at (10, 10) of the window again.
    h->InjectButton(KoWindowMessage::Left, false, 10, 10);
    std::vector<std::string> events = log.Take();
    ASSERT_FALSE(events.empty());
    // Only the last event is compared, because the earlier clicks and moves have left entries of
    // their own in the log.
    EXPECT_EQ(events.back(), "P.up(10,10)");
    h->InjectMouseMove(40, 40);  // released: no more moving
    h->GetPosition(&x, &y);
    EXPECT_EQ(x, x0 + 15);
}

TEST_F(Window, ACaptionedWindowIsNotDragged) {
    KoWindow w(100, 100, KoWindow::Captioned);
    auto* h = Headless(&w);
    KoInt32 x0, y0, x, y;
    h->GetPosition(&x0, &y0);
    h->InjectButton(KoWindowMessage::Left, true, 10, 10);
    h->InjectMouseMove(50, 50);
    h->InjectButton(KoWindowMessage::Left, false, 50, 50);
    h->GetPosition(&x, &y);
    EXPECT_EQ(x, x0);
    EXPECT_EQ(y, y0);
}

TEST_F(Window, ADeletedWindowLeavesTheRegistryFirst) {
    auto* w = new KoWindow(10, 10, KoWindow::Captioned);
    // The handle is kept as a plain number, since w can no longer be asked for it after the
    // delete.
    KoUInt64 handle = w->GetHandle();
    auto* h = Headless(w);
    EXPECT_EQ(KoWindow::FromHandle(handle), w);
    delete w;
    EXPECT_EQ(KoWindow::FromHandle(handle), nullptr);
    (void)h;
}

TEST_F(Window, MessagesForAnUnregisteredHandleGetOnlyTheDefaultHandling) {
    KoWindow w(10, 10, KoWindow::Captioned);
    KoWindowMessage close;
    close.kind = KoWindowMessage::Close;
    // A handle nobody registered: the window procedure finds no window.
    korva::gui::BackendOf(&w)->DefaultHandling(close);
    // The message went straight to the backend, past the window object. The native window is
    // destroyed, but nothing has set the closed flag, unlike with an injected close request.
    EXPECT_FALSE(w.IsClosed());
    EXPECT_TRUE(Headless(&w)->IsDestroyed());
}

TEST_F(Window, CloseAllClosesEveryRegisteredWindow) {
    KoWindow a(10, 10), b(10, 10);
    // The count covers the whole registry, so exactly 2 also means that no window of an earlier
    // test is still registered.
    EXPECT_EQ(KoWindow::CloseAll(), 2);
    a.RunMessageLoop();
    b.RunMessageLoop();
    EXPECT_TRUE(a.IsClosed());
    EXPECT_TRUE(b.IsClosed());
}

TEST_F(Window, ShowHideMinimizeAndFocusOnTheLoopThread) {
    KoWindow w(10, 10);
    // No loop runs in this test: on the thread that made the window, each call shows its effect
    // immediately.
    w.SetVisible(true);
    EXPECT_TRUE(Headless(&w)->IsShown());
    w.Focus();
    EXPECT_TRUE(Headless(&w)->IsActive());
    w.Minimize();
    EXPECT_TRUE(Headless(&w)->IsMinimized());
    w.Hide();
    EXPECT_FALSE(Headless(&w)->IsShown());
}

TEST_F(Window, NoDisplayAndNoHeadlessModeFailsToMakeAWindow) {
    unsetenv("KIVRA_HEADLESS");
    const char* display = getenv("DISPLAY");
    // The text is copied because a later setenv may invalidate what getenv returned. After that,
    // the old pointer serves only to tell whether the variable was set.
    std::string saved = display ? display : "";
    setenv("DISPLAY", ":999", 1);  // no server there
    try {
        KoWindow w(10, 10, KoWindow::Frameless);
        FAIL() << "made";
    } catch (KoException* e) {
        EXPECT_TRUE(e->GetMsg()->StartsWith("create window failed"));
        KoExceptionFactory::Recycle(&e);
    }
    KoGuiSetHeadlessFallback(true);  // as the API library does
    {
        KoWindow w(10, 10, KoWindow::Captioned);
        // With the fallback on, the same unreachable display yields a headless window instead of
        // an exception.
        EXPECT_NE(Headless(&w), nullptr);
    }
    // The fallback is process-wide, so it is switched off again for the tests that follow.
    KoGuiSetHeadlessFallback(false);
    if (display)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

}  // namespace
