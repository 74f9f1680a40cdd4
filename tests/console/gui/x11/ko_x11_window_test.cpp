// Real windows on an X server (Xvfb in the test command). Without a display every test
// here is skipped.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/gui/ko_application.h"
#include "console/gui/ko_control_container.h"
#include "console/gui/ko_cursor.h"
#include "console/gui/ko_gui.h"
#include "console/gui/ko_program.h"
#include "console/gui/ko_window.h"
#include "console/gui/ko_window_backend.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_collection.h"
#include "tests/console/gui/gui_test_support.h"

// Xlib last: it defines plain macro names (None, Status ...) that other headers use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using gui_test::EventLog;
using gui_test::Probe;
using Lines = std::vector<std::string>;

namespace {

// Drives windows from outside: each window under test talks to the server over its own connection,
// while the fixture opens a second one to inject input and to ask the server what it really holds.
// Requests of the two connections are not ordered against each other, so the tests wait for a
// result instead of reading it once.
class X11Window : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("KIVRA_HEADLESS");
        if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
        KoGuiInit();
        if (korva::gui::ChooseBackend() != korva::gui::BackendKind::X11) {
            // TearDown returns early while display is null, so this way out has to undo KoGuiInit
            // itself.
            KoGuiDispose();
            GTEST_SKIP() << "no X server at DISPLAY";
        }
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        int event, error, major, minor;
        ASSERT_TRUE(XTestQueryExtension(display, &event, &error, &major, &minor));
        root = DefaultRootWindow(display);
    }
    void TearDown() override {
        // GoogleTest runs TearDown after a skip in SetUp too; a null display then means that there
        // is nothing to undo.
        if (!display) return;
        // A test that stops at a failed assertion between press and release would leave button 1
        // held on the server, which outlives the test. The sync makes sure that the release is
        // handled before the connection closes.
        XTestFakeButtonEvent(display, 1, False, 0);
        XSync(display, False);
        XCloseDisplay(display);
        KoGuiDispose();
        korva::gui::SetMouseButton(7, false);
    }

    // Runs the window's messages until the condition holds (at most a minute).
    static bool PumpUntil(KoWindow* w, const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The condition is checked before the first pump, so one that already holds returns true
        // without running a message. The time limit is looked at between pumps only.
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            korva::gui::BackendOf(w)->Pump(10);
        }
        return true;
    }
    // IsViewable requires the window and all its ancestors to be mapped, so a window that is
    // mapped inside an unmapped parent does not count.
    bool Viewable(KoWindow* w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(display, w->GetHandle(), &a) && a.map_state == IsViewable;
    }
    // For a destroyed window the server answers BadWindow and the call returns 0. This needs an X
    // error handler that returns, because Xlib's default one ends the process.
    bool Exists(KoUInt64 handle) {
        XWindowAttributes a{};
        XSync(display, False);
        return XGetWindowAttributes(display, handle, &a) != 0;
    }
    // The window's own connection may not have been read by the server yet.
    bool Gone(KoUInt64 handle) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // No messages are run while waiting, so whatever destroys the window must already have
        // been asked for when this is called.
        while (Exists(handle))
            if (std::chrono::steady_clock::now() > until)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }
    // ASSERT_TRUE in a helper returns from the helper alone: after a wait that failed, the failure
    // is recorded but the calling test goes on.
    void ShowAndWait(KoWindow* w) {
        w->Show();
        ASSERT_TRUE(PumpUntil(w, [&] { return Viewable(w); }));
    }
    // Translates the window's own (0,0) to root coordinates, which gives the client area's corner
    // even when a window manager has put the window inside a frame.
    void Origin(KoWindow* w, int* x, int* y) {
        Window child;
        XTranslateCoordinates(display, w->GetHandle(), root, 0, 0, x, y, &child);
    }
    // Each check takes the lines logged so far, so what came before the "got" line is dropped and
    // the caller goes on with a log free of the focus change.
    void FocusAndWait(KoWindow* w, EventLog& log, const std::string& name) {
        w->Focus();
        ASSERT_TRUE(PumpUntil(w, [&] {
            for (const std::string& line : log.Take())
                if (line == name + ".got") return true;
            return false;
        }));
    }
    // XTest wants a keycode, so the symbol goes through the server's keyboard mapping first. The
    // flush is needed because Xlib buffers requests and the pump works on another connection.
    void Key(KeySym symbol, bool down) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, symbol), down, 0);
        XFlush(display);
    }
    // The position is on the screen, not in a window: callers add what Origin gave them.
    void MoveTo(int x, int y) {
        XTestFakeMotionEvent(display, DefaultScreen(display), x, y, 0);
        XFlush(display);
    }
    // The button acts wherever the pointer is at that moment, so MoveTo has to come first.
    void Button(unsigned button, bool down) {
        XTestFakeButtonEvent(display, button, down, 0);
        XFlush(display);
    }
    // Every pixel of the window as the server holds it.
    std::vector<KoUInt32> ReadBack(KoWindow* w, int width, int height) {
        XSync(display, False);
        XImage* image = XGetImage(display, w->GetHandle(), 0, 0, width, height, AllPlanes, ZPixmap);
        std::vector<KoUInt32> out;
        if (!image) return out;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                out.push_back(static_cast<KoUInt32>(XGetPixel(image, x, y)));
        XDestroyImage(image);
        return out;
    }

    // The test's own connection. It stays null until SetUp has passed its skips, and TearDown goes
    // by that.
    Display* display = nullptr;
    Window root = 0;
};

// The expected corner is half the screen less half the window, both in whole numbers: 262 / 2 is
// 131 and 143 / 2 is 71. The frameless form is expected at depth 32, which leaves room for alpha,
// and the captioned one at the screen's default depth.
TEST_F(X11Window, IsCentredWithTheClientSizeAskedForInBothForms) {
    struct {
        KoInt64 mode;
        int depth;
    } cases[] = {{KoWindow::Frameless, 32}, {KoWindow::Captioned, DefaultDepth(display, 0)}};
    int sw = DisplayWidth(display, 0), sh = DisplayHeight(display, 0);
    for (auto& c : cases) {
        KoWindow w(262, 143, c.mode);
        EXPECT_FALSE(Viewable(&w));  // made hidden
        ShowAndWait(&w);
        int x = 0, y = 0;
        Origin(&w, &x, &y);
        EXPECT_EQ(x, sw / 2 - 131);
        EXPECT_EQ(y, sh / 2 - 71);
        XWindowAttributes a{};
        XGetWindowAttributes(display, w.GetHandle(), &a);
        EXPECT_EQ(a.width, 262);
        EXPECT_EQ(a.height, 143);
        EXPECT_EQ(a.depth, c.depth);
        // Moved, it keeps its size.
        // Requests of two connections reach the server in no fixed order: wait for the move.
        w.SetLocation(100, 50);
        EXPECT_TRUE(PumpUntil(&w, [&] {
            Origin(&w, &x, &y);
            return x == 100 && y == 50;
        }));
        XGetWindowAttributes(display, w.GetHandle(), &a);
        EXPECT_EQ(a.width, 262);
        EXPECT_EQ(a.height, 143);
    }
    // The same rule with its results written out, for one known screen size: 960 - 131 = 829 and
    // 540 - 71 = 469.
    if (sw == 1920 && sh == 1080) {
        KoWindow w(262, 143, KoWindow::Frameless);
        ShowAndWait(&w);
        int x = 0, y = 0;
        Origin(&w, &x, &y);
        EXPECT_EQ(x, 829);
        EXPECT_EQ(y, 469);
    }
}

TEST_F(X11Window, ShowsTheComposedFrameInBothForms) {
    const int width = 37, height = 23;
    for (KoInt64 mode : {KoWindow::Captioned, KoWindow::Frameless}) {
        SCOPED_TRACE(mode);
        KoWindow w(width, height, mode);
        ShowAndWait(&w);
        KoGraphics* layer = w.GetGraphics()->GetElement("window");
        // The pattern varies all four channels. Red reaches 216, green 242 and blue 58, so none
        // spills into its neighbour; alpha would reach 274 and is therefore cut to eight bits,
        // which gives both very low and very high values.
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                layer->SetPixel(x, y,
                                (static_cast<KoUInt32>(x * 7 + y) & 0xFF) << 24 |
                                    static_cast<KoUInt32>(x * 6) << 16 |
                                    static_cast<KoUInt32>(y * 11) << 8 |
                                    static_cast<KoUInt32>(x + y));
        w.Present();
        KoGraphics* frame = w.GetGraphics()->GetBackground();
        std::vector<KoUInt32> shown = ReadBack(&w, width, height);
        ASSERT_EQ(shown.size(), static_cast<std::size_t>(width * height));
        int wrong = 0;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                KoUInt32 p = frame->GetPixel(x, y), expect;
                if (mode == KoWindow::Captioned) {
                    // The captioned form shows the colour as it is: alpha plays no part, and the
                    // top byte is masked off on both sides.
                    expect = p & 0xFFFFFF;
                } else {
                    KoUInt32 a = p >> 24;
                    // The frameless form holds colours already multiplied by alpha, with a shift
                    // by 8 in place of a division by 255. A channel of 200 becomes 100 at alpha
                    // 128, and 199 at alpha 255, so even an opaque pixel loses a little.
                    expect = a << 24 | ((p >> 16 & 0xFF) * a >> 8) << 16 |
                             ((p >> 8 & 0xFF) * a >> 8) << 8 | ((p & 0xFF) * a >> 8);
                }
                KoUInt32 got = mode == KoWindow::Captioned ? shown[y * width + x] & 0xFFFFFF
                                                           : shown[y * width + x];
                // Mismatches are counted so that a broken frame gives one failure and not up to
                // 851 of them.
                wrong += got != expect;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(X11Window, TheTitleIsUtf8AndTheNarrowTextOnlyTheControls) {
    KoWindow w(40, 20, KoWindow::Captioned);
    w.SetText(u"已连接：TD7");
    // Set after the wide text, so that it would show up in the title if it were passed on to the
    // server.
    w.SetText("narrow");
    Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    std::string title;
    // Asks for the property as UTF8_STRING; one stored under another type yields no items, so the
    // title stays empty and the wait goes on. The length of 1024 is in units of four bytes.
    EXPECT_TRUE(PumpUntil(&w, [&] {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, w.GetHandle(), name, 0, 1024, False, utf8, &type, &format,
                               &count, &after, &data) == Success &&
            data) {
            title.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return !title.empty();
    }));
    EXPECT_EQ(title, "已连接：TD7");
    EXPECT_TRUE(w.GetText()->Equals("narrow"));
}

TEST_F(X11Window, KeysAndClicksFromTheServerReachTheFocusedControl) {
    EventLog log;
    KoWindow w(120, 80, KoWindow::Captioned);
    Probe p("P", &log, 10, 10, 100, 60);
    w.GetChildren()->Add(&p);
    p.Focus();
    // Drops what focusing the control logged before the window was shown, so that FocusAndWait
    // sees the server's focus event and not this earlier one.
    log.Take();
    ShowAndWait(&w);
    FocusAndWait(&w, log, "P");
    Key(XK_a, true);
    Key(XK_a, false);
    Key(XK_Return, true);
    Key(XK_Return, false);
    ASSERT_TRUE(PumpUntil(&w, [&] { return log.Size() >= 4; }));
    // Keys arrive as codes without regard to shift: the plain letter a is 65, the code of the
    // capital.
    EXPECT_EQ(log.Take(), (Lines{"P.keydown(65)", "P.keyup(65)", "P.keydown(13)", "P.keyup(13)"}));

    int x = 0, y = 0;
    Origin(&w, &x, &y);
    // The control sits at (10,10) in the window, so the window's (30,40) is its (20,30), and
    // (31,42) is its (21,32).
    MoveTo(x + 30, y + 40);
    Button(1, true);
    MoveTo(x + 31, y + 42);
    Button(1, false);
    ASSERT_TRUE(PumpUntil(&w, [&] { return log.Size() >= 5; }));
    Lines got = log.Take();
    // Pointer moves add lines of their own to the log; only presses and releases are compared.
    Lines pressed;
    for (const std::string& line : got)
        if (line.find(".down") != std::string::npos || line.find(".up") != std::string::npos)
            pressed.push_back(line);
    EXPECT_EQ(pressed, (Lines{"P.down(20,30)", "P.up(21,32)"}));
    EXPECT_FALSE(KoMouseEventArgs::IsLeftButtonDown());

    // Escape pressed closes; the loop then ends.
    Key(XK_Escape, true);
    Key(XK_Escape, false);
    ASSERT_TRUE(PumpUntil(&w, [&] { return w.IsClosed(); }));
}

TEST_F(X11Window, FocusInIsGotFocusAndFocusOutLostFocus) {
    EventLog log;
    KoWindow w(60, 40, KoWindow::Captioned);
    Probe p("P", &log, 0, 0, 60, 40);
    w.GetChildren()->Add(&p);
    p.Focus();
    log.Take();
    ShowAndWait(&w);
    FocusAndWait(&w, log, "P");
    // Giving the focus to the root from the second connection takes it away from the window
    // without any call on the window itself.
    XSetInputFocus(display, root, RevertToNone, CurrentTime);
    XFlush(display);
    ASSERT_TRUE(PumpUntil(&w, [&] { return log.Size() >= 1; }));
    EXPECT_EQ(log.Take(), Lines{"P.lost"});
}

TEST_F(X11Window, ALeftDragMovesTheFramelessWindowAndTheReleaseArrives) {
    EventLog log;
    KoWindow w(100, 60, KoWindow::Frameless);
    Probe p("P", &log, 0, 0, 100, 60);
    w.GetChildren()->Add(&p);
    ShowAndWait(&w);
    int x0 = 0, y0 = 0;
    Origin(&w, &x0, &y0);
    MoveTo(x0 + 10, y0 + 10);
    Button(1, true);
    MoveTo(x0 + 25, y0 + 17);
    // The pointer went from (10,10) to (25,17) with the button held, so the window must follow by
    // 15 and 7.
    ASSERT_TRUE(PumpUntil(&w, [&] {
        int x = 0, y = 0;
        Origin(&w, &x, &y);
        return x == x0 + 15 && y == y0 + 7;
    }));
    Button(1, false);
    // Only the start of the line is compared, since the release's coordinates depend on the window
    // that has just moved under the pointer.
    ASSERT_TRUE(PumpUntil(&w, [&] {
        for (const std::string& line : log.Take())
            if (line.rfind("P.up(", 0) == 0) return true;
        return false;
    }));
}

TEST_F(X11Window, ACloseRequestClosesAndDestroysTheWindow) {
    KoWindow w(40, 20, KoWindow::Captioned);
    ShowAndWait(&w);
    KoUInt64 handle = w.GetHandle();
    XEvent e{};
    // The message a window manager sends when the user closes a window. With an empty event mask
    // the server delivers it to the client that created the window, whatever events that client
    // selected.
    e.xclient.type = ClientMessage;
    e.xclient.window = handle;
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, handle, False, NoEventMask, &e);
    XFlush(display);
    // Returns only once the window has closed; the request was sent beforehand, so the loop finds
    // it.
    w.RunMessageLoop();
    EXPECT_TRUE(w.IsClosed());
    EXPECT_TRUE(Gone(handle));
    w.Present();  // nothing to show on any more
}

TEST_F(X11Window, ACloseFromAnotherThreadEndsTheWaitingLoopAndDeletingDestroysTheWindow) {
    auto w = std::make_unique<KoWindow>(40, 20, KoWindow::Frameless);
    ShowAndWait(w.get());
    std::thread closer([&] {
        // Gives the loop time to start waiting, so that the close has to wake it and is not simply
        // found at the start.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        w->Close();
    });
    w->RunMessageLoop();
    closer.join();
    EXPECT_TRUE(w->IsClosed());
    // Escape pressed leaves the native window to the object: deleting it destroys it.
    auto other = std::make_unique<KoWindow>(40, 20, KoWindow::Captioned);
    KoUInt64 handle = other->GetHandle();
    ASSERT_TRUE(Exists(handle));
    other.reset();
    EXPECT_TRUE(Gone(handle));
}

TEST_F(X11Window, TheCursorFollowsTheDesktop) {
    ASSERT_TRUE(KoCursor::SetPosition(321, 123));
    KoInt32 x = 0, y = 0;
    ASSERT_TRUE(KoCursor::GetPosition(&x, &y));
    EXPECT_EQ(x, 321);
    EXPECT_EQ(y, 123);
    EXPECT_EQ(KoScreen::GetWidth(), DisplayWidth(display, 0));
    KoWindow w(20, 20, KoWindow::Captioned);
    KoCursor::Show(false);
    KoCursor::Show(true);
}

TEST_F(X11Window, BindsAnExistingWindowWithoutMovingIt) {
    Window made = XCreateSimpleWindow(display, root, 33, 44, 30, 20, 0, 0, 0);
    XMapWindow(display, made);
    // The id is about to be used from another connection, so the server must have handled the
    // creation first.
    XSync(display, False);
    {
        // The inner block ends the object's life before the check that the native window is still
        // there.
        KoWindow w(made, 30, 20, KoWindow::Captioned);
        EXPECT_EQ(w.GetHandle(), made);
        KoGraphics* layer = w.GetGraphics()->GetElement("window");
        layer->Fill(0xFF123456u);
        w.Present();
        std::vector<KoUInt32> shown = ReadBack(&w, 30, 20);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown[0] & 0xFFFFFF, w.GetGraphics()->GetBackground()->GetPixel(0, 0) & 0xFFFFFF);
        int x, y;
        Origin(&w, &x, &y);
        EXPECT_EQ(x, 33);
        EXPECT_EQ(y, 44);
    }
    EXPECT_TRUE(Exists(made));  // not ours to destroy
    XDestroyWindow(display, made);
}

// An X server of the test's own, on a display number it picks itself.
class PrivateServer {
public:
    // False when there is no Xvfb to start.
    bool Start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb",       "-displayfd", fd.c_str(), "-screen", "0",
                              "320x240x24", "-nolisten",  "tcp",      nullptr};
        // With -displayfd the server picks a free display number and writes it to the inherited
        // end of the pipe, so test runs side by side do not collide.
        bool started =
            posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
        // With this copy closed, a server that ends early leaves no writer, and the read below
        // sees the end of the pipe instead of waiting out the minute.
        close(fds[1]);
        std::string number;
        char c;
        pollfd p{fds[0], POLLIN, 0};
        // The number and a new line once it takes connections; nothing when it cannot run.
        while (started && poll(&p, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty()) {
            Kill();
            return false;
        }
        display = ":" + number;
        lock = "/tmp/.X" + number + "-lock";
        socket = "/tmp/.X11-unix/X" + number;
        return true;
    }
    void Kill() {
        if (pid <= 0) return;
        // SIGKILL cannot be caught, so connections break without notice and the server cannot
        // remove its lock file and socket; that is done here, after waitpid has confirmed its end.
        // Clearing pid lets the destructor call this again without effect.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = 0;
        unlink(lock.c_str());
        unlink(socket.c_str());
    }
    ~PrivateServer() { Kill(); }

    std::string display;

private:
    pid_t pid = 0;
    std::string lock, socket;
};

// Tells a pipe how far the program came: r when it runs, e when the run ended, s at its stop.
class ReportingApplication : public KoApplication {
public:
    void Run() override {
        // Written before the base class runs, so the parent may kill the server at any moment from
        // here on, also early in the run.
        Say('r');
        KoApplication::Run();
        Say('e');
    }
    void Stop() override { Say('s'); }
    // A plain write puts the byte into the pipe at once, with no buffer that an abrupt end could
    // lose.
    static void Say(char c) { (void)!write(fd, &c, 1); }
    // Static because the application is made by a plain function, which has no argument to carry
    // the descriptor.
    static inline int fd = -1;
};

KoApplication* MakeReporting() { return new ReportingApplication(); }

// Run again by TheServerGoingAwayEndsTheProgramInOrder in a fresh process on its server.
TEST(X11Program, ProgramChild) {
    const char* fd = getenv("KORVA_PROGRAM_REPORT_FD");
    // In an ordinary run of the suite the variable is absent and this test does nothing.
    if (!fd) GTEST_SKIP();
    ReportingApplication::fd = std::atoi(fd);
    EXPECT_EQ(KoRunProgram(&MakeReporting), 0);
}

TEST(X11Program, TheServerGoingAwayEndsTheProgramInOrder) {
    // A server of its own, because killing the one in DISPLAY would take it from the other tests.
    // It is started before the report pipe is made and so cannot hold that pipe open.
    PrivateServer server;
    if (!server.Start()) GTEST_SKIP() << "no Xvfb to start";
    char exe[4096] = {};
    // readlink adds no terminator; the byte left free in the zeroed array serves as one.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child's environment is made before the fork, so that it allocates nothing.
    std::vector<std::string> env;
    // Copies the environment without the variables that are set anew below, so none appears twice.
    // KIVRA_HEADLESS is left out for good, since the child has to use the server.
    for (char** e = environ; *e; e++) {
        std::string v = *e;
        if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("KIVRA_HEADLESS=", 0) != 0 &&
            v.rfind("KORVA_PROGRAM_REPORT_FD=", 0) != 0 && v.rfind("TSAN_OPTIONS=", 0) != 0)
            env.push_back(v);
    }
    env.push_back("DISPLAY=" + server.display);
    env.push_back("KORVA_PROGRAM_REPORT_FD=" + std::to_string(fds[1]));
    // libX11 unlocks a connection's mutex twice on its way back from a lost connection,
    // which no caller can avoid; races are still reported.
    const char* tsan = getenv("TSAN_OPTIONS");
    env.push_back("TSAN_OPTIONS=" + std::string(tsan ? tsan : "") + " report_mutex_bugs=0");
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not grow or change from here until
    // execve.
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    char filter[] = "--gtest_filter=X11Program.ProgramChild";
    char* argv[] = {exe, filter, nullptr};
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        execve(exe, argv, envp.data());
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process.
        _exit(127);
    }
    // The child now holds the only write end, so its exit ends the pipe and with it the reading
    // loop below.
    close(fds[1]);
    std::string said;
    // Returns false both when the time runs out and when the pipe has ended; a byte read is added
    // to what was said.
    auto readFor = [&](int ms) {
        pollfd p{fds[0], POLLIN, 0};
        char c;
        if (poll(&p, 1, ms) != 1 || read(fds[0], &c, 1) != 1) return false;
        said += c;
        return true;
    };
    EXPECT_TRUE(readFor(60000));
    EXPECT_EQ(said, "r");
    server.Kill();
    while (readFor(60000)) {
    }
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls without blocking, so that a child that hangs can be killed after a minute instead of
    // hanging the test as well.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the program did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fds[0]);
    // The run began, the base class returned from it although the server was gone, and only then
    // came the stop.
    EXPECT_EQ(said, "res");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
