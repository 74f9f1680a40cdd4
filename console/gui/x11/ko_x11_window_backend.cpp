#include "console/gui/x11/ko_x11_window_backend.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "console/gui/ko_window.h"
#include "console/gui/x11/ko_x11_key_table.h"
#include "korva/os/os_fork.h"
#include "korva/services/ko_thread.h"

// System headers after the toolkit's own: Xlib defines many plain macro names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace korva::gui {

namespace {

constexpr long EventMask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                           ButtonReleaseMask | PointerMotionMask | FocusChangeMask |
                           StructureNotifyMask;

// Xlib reports protocol errors through one process-wide handler. The toolkit's handler
// never ends the process: it records the error for the thread that is waiting for it
// (a connection's errors arrive on the thread that reads its replies) and otherwise
// drops it, as a request on a window that is already gone may cause one.
thread_local int trappedError = 0;
int RecordError(Display*, XErrorEvent* e) {
    trappedError = e->error_code;
    return 0;
}

// A lost connection (the server went away) is reported to the process-wide I/O-error
// handler, then to the connection's exit handler, which by default ends the process from
// whichever thread noticed. The toolkit's connections have exit handlers of their own that
// end their windows in order; its handler lets them, and leaves other connections to the
// handler it replaced.
std::mutex connectionsLock;
std::vector<Display*> ownConnections;  // guarded by connectionsLock
XIOErrorHandler previousIOError = nullptr;

int OnIOError(Display* d) {
    {
        std::lock_guard<std::mutex> g(connectionsLock);
        if (std::find(ownConnections.begin(), ownConnections.end(), d) != ownConnections.end())
            return 0;
    }
    return previousIOError ? previousIOError(d) : 0;
}

void InitXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(&RecordError);
        previousIOError = XSetIOErrorHandler(&OnIOError);
    });
}

Display* OpenDisplay(XIOErrorExitHandler lost, void* owner) {
    InitXlib();
    errno = 0;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        if (errno == 0) errno = ECONNREFUSED;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(connectionsLock);
        ownConnections.push_back(d);
    }
    XSetIOErrorExitHandler(d, lost, owner);
    return d;
}

void CloseDisplay(Display* d) {
    XCloseDisplay(d);
    // Only now: closing may be what finds the connection lost.
    std::lock_guard<std::mutex> g(connectionsLock);
    ownConnections.erase(std::find(ownConnections.begin(), ownConnections.end(), d));
}

// Xlib keeps a lost connection locked for the thread that noticed the loss, so any later
// call on it from another thread, a close included, would wait for ever. What it holds
// stays here, reachable and never freed; made at compile time, with no guard that a fork
// could leave held. Guarded by connectionsLock.
constinit korva::os::Lasting<std::vector<std::pair<Display*, GC>>> lost;

void KeepLost(Display* d, GC gc) {
    std::lock_guard<std::mutex> g(connectionsLock);
    lost->emplace_back(d, gc);
}

// libXext sets up its MIT-SHM records on the first query without a lock: two windows made
// at once on two threads could both set them up, and one set would be lost.
std::mutex shmQueryLock;

bool HasSharedMemory(Display* d) {
    std::lock_guard<std::mutex> g(shmQueryLock);
    return XShmQueryExtension(d);
}

// The only pixel layouts the frames are written in: 32 bits, 8 per channel.
bool IsArgbLayout(const Visual* v) {
    return v && v->red_mask == 0xFF0000 && v->green_mask == 0xFF00 && v->blue_mask == 0xFF;
}

class X11Window final : public WindowBackend {
public:
    X11Window(KoInt32 width, KoInt32 height, KoInt64 mode, EventSink sink)
        : width(width), height(height), mode(mode), sink(sink) {}
    ~X11Window() override;

    // 0, or the system error number of the failure.
    int Create();
    int Attach(Window existing);

    KoUInt64 GetHandle() const override { return window; }
    void GetPosition(KoInt32* x, KoInt32* y) const override {
        *x = left;
        *y = top;
    }
    void Show() override;
    void Hide() override;
    void Minimize() override;
    void Activate() override;
    void Move(KoInt32 x, KoInt32 y) override;
    void SetTitle(const std::string& utf8) override;
    void SetCursorVisible(bool on) override;
    KoUInt32* BeginFrame() override;
    void EndFrame() override;
    void Pump(KoInt32 timeoutMs) override;
    void Wake() override;
    void DefaultHandling(const KoWindowMessage& message) override;

private:
    static void ConnectionLost(Display* d, void* self);
    int Open();
    void InternAtoms();
    bool MakeImage();
    bool MakeSharedImage();
    void PutFrame();                                               // under lock
    void Translate(XEvent& e, std::vector<KoWindowMessage>& out);  // under lock
    void DrainWake();

    const KoInt32 width, height;
    const KoInt64 mode;
    const EventSink sink;
    int wakeFd = -1;

    // guards: every Xlib call on the connection and the fields below
    std::mutex lock;
    Display* display = nullptr;
    Window window = 0;
    bool ownsWindow = false;
    bool destroyed = false;
    bool active = false;
    bool hasFrame = false;
    bool gone = false;       // the connection was lost: no Xlib call on it any more
    bool closeSent = false;  // the loss was handed to the window as a close request
    Visual* visual = nullptr;
    int depth = 0;
    Colormap colormap = 0;
    GC gc = nullptr;
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool shared = false;
    Cursor blankCursor = 0;
    Atom wmProtocols = 0, wmDelete = 0, netWmName = 0, utf8String = 0, motifHints = 0,
         netActiveWindow = 0;
    KoInt32 left = 0, top = 0;
};

// On the thread that noticed the loss, inside an Xlib call made under the lock.
void X11Window::ConnectionLost(Display*, void* self) {
    auto* w = static_cast<X11Window*>(self);
    w->gone = true;
    w->Wake();
}

int X11Window::Open() {
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return errno;
    display = OpenDisplay(&ConnectionLost, this);
    if (!display) return errno;
    InternAtoms();
    // Held keys repeat as presses without releases in between, as on the other platform.
    XkbSetDetectableAutoRepeat(display, True, nullptr);
    return 0;
}

void X11Window::InternAtoms() {
    wmProtocols = XInternAtom(display, "WM_PROTOCOLS", False);
    wmDelete = XInternAtom(display, "WM_DELETE_WINDOW", False);
    netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    utf8String = XInternAtom(display, "UTF8_STRING", False);
    motifHints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    netActiveWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
}

int X11Window::Create() {
    if (int e = Open()) return e;
    std::lock_guard<std::mutex> g(lock);
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    Centre(DisplayWidth(display, screen), DisplayHeight(display, screen), width, height, &left,
           &top);

    visual = DefaultVisual(display, screen);
    depth = DefaultDepth(display, screen);
    XVisualInfo argb{};
    if (mode == 0 && XMatchVisualInfo(display, screen, 32, TrueColor, &argb)) {
        visual = argb.visual;
        depth = 32;
        colormap = XCreateColormap(display, root, visual, AllocNone);
    }
    if (!IsArgbLayout(visual) || (depth != 24 && depth != 32)) return EINVAL;

    XSetWindowAttributes a{};
    unsigned long valueMask = CWBackPixmap | CWBorderPixel | CWEventMask | CWBitGravity;
    a.background_pixmap = None;  // the frame covers every pixel: no clearing, no flicker
    a.border_pixel = 0;
    a.event_mask = EventMask;
    a.bit_gravity = NorthWestGravity;
    if (colormap) {
        a.colormap = colormap;
        valueMask |= CWColormap;
    }
    trappedError = 0;
    window =
        XCreateWindow(display, root, left, top, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), 0, depth, InputOutput, visual, valueMask, &a);
    XSync(display, False);
    if (!window || trappedError) return EINVAL;
    ownsWindow = true;

    // A fixed size at the given place.
    if (XSizeHints* size = XAllocSizeHints()) {
        size->flags = USPosition | PPosition | PSize | PMinSize | PMaxSize;
        size->x = left;
        size->y = top;
        size->width = size->min_width = size->max_width = width;
        size->height = size->min_height = size->max_height = height;
        XSetWMNormalHints(display, window, size);
        XFree(size);
    }
    if (XWMHints* hints = XAllocWMHints()) {
        hints->flags = InputHint | StateHint;
        hints->input = True;
        hints->initial_state = NormalState;
        XSetWMHints(display, window, hints);
        XFree(hints);
    }
    char className[] = "MainWindow";
    XClassHint classHint{className, className};
    XSetClassHint(display, window, &classHint);
    XSetWMProtocols(display, window, &wmDelete, 1);
    if (mode == 0) {
        // No decorations. Format-32 properties are arrays of long, whatever long's size.
        long motif[5] = {2 /* decorations field valid */, 0, 0 /* none */, 0, 0};
        XChangeProperty(display, window, motifHints, motifHints, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(motif), 5);
    }
    gc = XCreateGC(display, window, 0, nullptr);
    if (!MakeImage()) return ENOMEM;
    XFlush(display);
    return gone ? ECONNRESET : 0;
}

int X11Window::Attach(Window existing) {
    if (int e = Open()) return e;
    std::lock_guard<std::mutex> g(lock);
    XWindowAttributes attributes{};
    trappedError = 0;
    if (!XGetWindowAttributes(display, existing, &attributes) || trappedError) return EBADF;
    window = existing;
    visual = attributes.visual;
    depth = attributes.depth;
    if (!IsArgbLayout(visual) || (depth != 24 && depth != 32)) return EINVAL;
    Window child = 0;
    XTranslateCoordinates(display, window, attributes.root, 0, 0, &left, &top, &child);
    // Only one client may take the button presses of a window; the maker may hold them.
    XSelectInput(display, window, EventMask);
    XSync(display, False);
    if (trappedError)
        XSelectInput(display, window, EventMask & ~(ButtonPressMask | ButtonReleaseMask));
    XSetWMProtocols(display, window, &wmDelete, 1);
    gc = XCreateGC(display, window, 0, nullptr);
    if (!MakeImage()) return ENOMEM;
    XFlush(display);
    return gone ? ECONNRESET : 0;
}

bool X11Window::MakeSharedImage() {
    if (!HasSharedMemory(display) || ImageByteOrder(display) != LSBFirst) return false;
    image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                            static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) return false;
    bool ok = image->bits_per_pixel == 32 && image->bytes_per_line == width * 4;
    if (ok) {
        shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height,
                           IPC_CREAT | 0600);
        ok = shm.shmid >= 0;
    }
    if (ok) {
        shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        ok = shm.shmaddr != reinterpret_cast<char*>(-1);
        if (ok) {
            shm.readOnly = False;
            trappedError = 0;
            XShmAttach(display, &shm);
            XSync(display, False);
            ok = trappedError == 0;
            if (!ok) shmdt(shm.shmaddr);
        }
        // Freed by the system once both sides have let go of it.
        shmctl(shm.shmid, IPC_RMID, nullptr);
    }
    if (!ok) {
        image->data = nullptr;
        XDestroyImage(image);
        image = nullptr;
        return false;
    }
    shared = true;
    return true;
}

bool X11Window::MakeImage() {
    if (MakeSharedImage()) return true;
    auto* pixels = static_cast<char*>(std::calloc(static_cast<std::size_t>(width) * height, 4));
    if (!pixels) return false;
    image =
        XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, pixels,
                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    if (!image || image->bits_per_pixel != 32) {
        if (image)
            XDestroyImage(image);  // frees the pixels too
        else
            std::free(pixels);
        image = nullptr;
        return false;
    }
    image->byte_order = LSBFirst;  // the frame's words as this machine holds them
    return true;
}

X11Window::~X11Window() {
    {
        std::lock_guard<std::mutex> g(lock);
        if (display && gone) {
            if (shared) {
                shmdt(shm.shmaddr);
                image->data = nullptr;
            }
            if (image) XDestroyImage(image);  // the client's memory only
            KeepLost(display, gc);
        } else if (display) {
            if (shared) {
                XShmDetach(display, &shm);
                XSync(display, False);
                shmdt(shm.shmaddr);
                image->data = nullptr;
            }
            if (image) XDestroyImage(image);
            if (gc) XFreeGC(display, gc);
            if (blankCursor) XFreeCursor(display, blankCursor);
            if (ownsWindow && !destroyed) XDestroyWindow(display, window);
            if (colormap) XFreeColormap(display, colormap);
            CloseDisplay(display);
        }
    }
    if (wakeFd >= 0) close(wakeFd);
}

void X11Window::Show() {
    std::lock_guard<std::mutex> g(lock);
    if (destroyed || gone) return;
    XMapRaised(display, window);
    XFlush(display);
}

void X11Window::Hide() {
    std::lock_guard<std::mutex> g(lock);
    if (destroyed || gone) return;
    XWithdrawWindow(display, window, DefaultScreen(display));
    XFlush(display);
}

void X11Window::Minimize() {
    std::lock_guard<std::mutex> g(lock);
    if (destroyed || gone) return;
    XIconifyWindow(display, window, DefaultScreen(display));
    XFlush(display);
}

void X11Window::Activate() {
    std::lock_guard<std::mutex> g(lock);
    if (destroyed || gone) return;
    XRaiseWindow(display, window);
    // A window manager takes the request; without one the focus is set directly. A window
    // not yet viewable refuses the focus, which the error handler drops.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = netActiveWindow;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // from an application
    e.xclient.data.l[1] = CurrentTime;
    Window root = DefaultRootWindow(display);
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XFlush(display);
}

void X11Window::Move(KoInt32 x, KoInt32 y) {
    std::lock_guard<std::mutex> g(lock);
    if (destroyed || gone) return;
    left = x;
    top = y;
    XMoveWindow(display, window, x, y);
    if (hasFrame) PutFrame();
    if (!gone) XFlush(display);
}

void X11Window::SetTitle(const std::string& utf8) {
    std::lock_guard<std::mutex> g(lock);
    if (destroyed || gone) return;
    auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    int n = static_cast<int>(utf8.size());
    XChangeProperty(display, window, netWmName, utf8String, 8, PropModeReplace, bytes, n);
    XChangeProperty(display, window, XA_WM_NAME, utf8String, 8, PropModeReplace, bytes, n);
    XFlush(display);
}

void X11Window::SetCursorVisible(bool on) {
    std::lock_guard<std::mutex> g(lock);
    if (destroyed || gone) return;
    if (on) {
        XUndefineCursor(display, window);
    } else {
        if (!blankCursor) {
            Pixmap empty = XCreatePixmap(display, window, 1, 1, 1);
            XColor black{};
            blankCursor = XCreatePixmapCursor(display, empty, empty, &black, &black, 0, 0);
            XFreePixmap(display, empty);
        }
        XDefineCursor(display, window, blankCursor);
    }
    XFlush(display);
}

KoUInt32* X11Window::BeginFrame() {
    lock.lock();
    if (!destroyed && !gone && image) return reinterpret_cast<KoUInt32*>(image->data);
    lock.unlock();
    return nullptr;
}

void X11Window::EndFrame() {
    PutFrame();
    hasFrame = true;
    // A wait for the server may have read events the loop thread has not seen yet.
    bool pending = !gone && XEventsQueued(display, QueuedAlready) > 0;
    lock.unlock();
    if (pending) Wake();
}

void X11Window::PutFrame() {
    auto w = static_cast<unsigned>(width), h = static_cast<unsigned>(height);
    if (shared) {
        XShmPutImage(display, window, gc, image, 0, 0, 0, 0, w, h, False);
        // The server has read the segment before the next frame is written into it.
        if (!gone) XSync(display, False);
    } else {
        XPutImage(display, window, gc, image, 0, 0, 0, 0, w, h);
        if (!gone) XFlush(display);
    }
}

void X11Window::Wake() {
    std::uint64_t one = 1;
    ssize_t n = write(wakeFd, &one, sizeof one);
    (void)n;  // a full counter already wakes the loop
}

void X11Window::DrainWake() {
    std::uint64_t count = 0;
    ssize_t n = read(wakeFd, &count, sizeof count);
    (void)n;
}

void X11Window::Pump(KoInt32 timeoutMs) {
    bool pending;
    int fd;
    {
        std::lock_guard<std::mutex> g(lock);
        pending = !gone && XPending(display) > 0;
        // A lost connection stays readable: only a wake-up ends the wait then.
        fd = gone ? -1 : ConnectionNumber(display);
    }
    if (!pending) {
        // The abort ends the wait too: the loop ends at it.
        pollfd fds[3] = {
            {fd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {korva::AbortWakeDescriptor(), POLLIN, 0}};
        poll(fds, 3, timeoutMs);
    }
    DrainWake();
    std::vector<KoWindowMessage> messages;
    {
        std::lock_guard<std::mutex> g(lock);
        while (!gone && XPending(display) > 0) {
            XEvent e;
            XNextEvent(display, &e);
            Translate(e, messages);
        }
        // The window closes as if asked to, so that its loop and its owner end in order.
        if (gone && !closeSent) {
            closeSent = true;
            KoWindowMessage close;
            close.kind = KoWindowMessage::Close;
            messages.push_back(close);
        }
    }
    // Without the lock: handlers call back into the window.
    for (const KoWindowMessage& m : messages) {
        sink(window, m);
        DefaultHandling(m);
    }
}

void X11Window::Translate(XEvent& e, std::vector<KoWindowMessage>& out) {
    KoWindowMessage m;
    switch (e.type) {
        case KeyPress:
        case KeyRelease: {
            KeySym symbol = XLookupKeysym(&e.xkey, 0);
            if (X11IsKeypadKeySym(static_cast<KoUInt32>(symbol))) {
                char text[8];
                XLookupString(&e.xkey, text, sizeof text, &symbol, nullptr);
            }
            m.key = X11KeySymToVirtualKey(static_cast<KoUInt32>(symbol));
            if (!m.key) return;
            m.kind = e.type == KeyPress ? KoWindowMessage::KeyDown : KoWindowMessage::KeyUp;
            break;
        }
        case ButtonPress:
        case ButtonRelease:
            switch (e.xbutton.button) {
                case Button1:
                    m.button = KoWindowMessage::Left;
                    break;
                case Button2:
                    m.button = KoWindowMessage::Middle;
                    break;
                case Button3:
                    m.button = KoWindowMessage::Right;
                    break;
                default:
                    return;  // wheel steps
            }
            m.kind =
                e.type == ButtonPress ? KoWindowMessage::ButtonDown : KoWindowMessage::ButtonUp;
            m.x = e.xbutton.x;
            m.y = e.xbutton.y;
            m.rootX = e.xbutton.x_root;
            m.rootY = e.xbutton.y_root;
            break;
        case MotionNotify:
            m.kind = KoWindowMessage::MouseMove;
            m.x = e.xmotion.x;
            m.y = e.xmotion.y;
            m.rootX = e.xmotion.x_root;
            m.rootY = e.xmotion.y_root;
            break;
        case FocusIn:
        case FocusOut: {
            // Grabs (a window manager moving the window) and moves between the window and
            // its parts are no change of the keyboard focus.
            if (e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyUngrab) return;
            if (e.xfocus.detail == NotifyInferior || e.xfocus.detail == NotifyPointer) return;
            bool in = e.type == FocusIn;
            if (in == active) return;
            active = in;
            m.kind = in ? KoWindowMessage::Activate : KoWindowMessage::Deactivate;
            break;
        }
        case ClientMessage:
            if (e.xclient.message_type != wmProtocols ||
                static_cast<Atom>(e.xclient.data.l[0]) != wmDelete)
                return;
            m.kind = KoWindowMessage::Close;
            break;
        case Expose:
            if (e.xexpose.count != 0) return;
            m.kind = KoWindowMessage::Paint;
            break;
        case DestroyNotify:
            if (e.xdestroywindow.window == window) destroyed = true;
            return;
        default:
            return;
    }
    out.push_back(m);
}

void X11Window::DefaultHandling(const KoWindowMessage& message) {
    std::lock_guard<std::mutex> g(lock);
    if (destroyed) return;
    if (gone) {
        destroyed = message.kind == KoWindowMessage::Close;
        return;
    }
    if (message.kind == KoWindowMessage::Close) {
        XDestroyWindow(display, window);
        destroyed = true;
        XFlush(display);
    } else if (message.kind == KoWindowMessage::Paint && hasFrame) {
        PutFrame();
    }
}

template <class Make>
std::unique_ptr<WindowBackend> Made(KoInt32 width, KoInt32 height, KoInt64 mode, EventSink sink,
                                    Make&& make) {
    auto w = std::make_unique<X11Window>(width, height, mode, sink);
    if (int e = make(*w)) {
        w.reset();
        ThrowCreateWindowFailed(e);
    }
    return w;
}

// The desktop's own connection.
class X11Screen final : public Desktop {
public:
    bool Open() {
        std::lock_guard<std::mutex> g(lock);
        if (!display) display = OpenDisplay(&ConnectionLost, this);
        return display != nullptr;
    }
    void Close() {
        std::lock_guard<std::mutex> g(lock);
        if (display && lost)
            KeepLost(display, nullptr);
        else if (display)
            CloseDisplay(display);
        display = nullptr;
        lost = false;
    }
    bool GetCursorPosition(KoInt32* x, KoInt32* y) override {
        std::lock_guard<std::mutex> g(lock);
        if (!display || lost) return false;
        Window root, child;
        int rx, ry, wx, wy;
        unsigned int keys;
        if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy,
                           &keys))
            return false;
        *x = rx;
        *y = ry;
        return true;
    }
    bool SetCursorPosition(KoInt32 x, KoInt32 y) override {
        std::lock_guard<std::mutex> g(lock);
        if (!display || lost) return false;
        XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
        XFlush(display);
        return true;
    }
    bool GetScreenSize(KoInt32* w, KoInt32* h) override {
        std::lock_guard<std::mutex> g(lock);
        if (!display || lost) return false;
        *w = DisplayWidth(display, DefaultScreen(display));
        *h = DisplayHeight(display, DefaultScreen(display));
        return true;
    }

private:
    // Inside an Xlib call made under the lock.
    static void ConnectionLost(Display*, void* self) { static_cast<X11Screen*>(self)->lost = true; }

    std::mutex lock;
    Display* display = nullptr;  // guarded by lock
    bool lost = false;           // guarded by lock: no Xlib call on display any more
};

X11Screen desktop;

}  // namespace

bool X11DisplayAvailable() { return desktop.Open(); }

std::unique_ptr<WindowBackend> CreateX11Window(KoInt32 width, KoInt32 height, KoInt64 mode,
                                               EventSink sink) {
    return Made(width, height, mode, sink, [](X11Window& w) { return w.Create(); });
}

std::unique_ptr<WindowBackend> AttachX11Window(KoUInt64 handle, KoInt32 width, KoInt32 height,
                                               KoInt64 mode, EventSink sink) {
    return Made(width, height, mode, sink,
                [handle](X11Window& w) { return w.Attach(static_cast<Window>(handle)); });
}

Desktop* X11Desktop() { return desktop.Open() ? &desktop : nullptr; }
void CloseX11Desktop() { desktop.Close(); }

}  // namespace korva::gui
