#include "console/gui/ko_control_container.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "console/gui/ko_window.h"
#include "korva/core/ko_exception.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_collection.h"
#include "korva/graphics/ko_rectangle.h"
#include "tests/console/gui/gui_test_support.h"

using gui_test::EventLog;
using gui_test::Probe;
using Lines = std::vector<std::string>;

namespace {

// A window of 200 x 100 with: A (10,10,50,50) over B (40,40,50,50); C (120,10,60,60)
// holding C1 (0,0,60,20) and C2 (0,20,60,20); H (100,80,20,20), hidden.
struct SceneParts {
    SceneParts()
        : a("A", &log, 10, 10, 50, 50),
          b("B", &log, 40, 40, 50, 50),
          c("C", &log, 120, 10, 60, 60),
          h("H", &log, 100, 80, 20, 20),
          c1("C1", &log, 0, 0, 60, 20),
          c2("C2", &log, 0, 20, 60, 20),
          inner(&c),
          window(std::make_unique<KoWindow>(200, 100, KoWindow::Captioned)),
          backend(gui_test::Headless(window.get())) {
        h.SetVisible(false);
        for (Probe* p : {&a, &b, &c, &h}) window->GetChildren()->Add(p);
        inner.Add(&c1);
        inner.Add(&c2);
        c.Own(&inner);
    }
    ~SceneParts() { c.Own(nullptr); }

    EventLog log;
    Probe a, b, c, h, c1, c2;
    KoControlContainer inner;
    std::unique_ptr<KoWindow> window;
    korva::gui::HeadlessWindowBackend* backend;
};

class Scene : public gui_test::HeadlessGui {
protected:
    void SetUp() override {
        HeadlessGui::SetUp();
        scene = std::make_unique<SceneParts>();
    }
    void TearDown() override {
        scene.reset();
        HeadlessGui::TearDown();
    }
    std::unique_ptr<SceneParts> scene;
};

class Gui : public gui_test::HeadlessGui {};

struct Step {
    enum Kind { Move, Down, Up, Key, Activate, Deactivate } kind;
    KoInt32 x = 0, y = 0;
};

struct RoutingCase {
    const char* name;
    std::vector<Step> steps;
    Lines expected;
};

const RoutingCase routingCases[] = {
    {"overlap: the child added first takes the press",
     {{Step::Down, 45, 45}},
     {"A.down(35,35)", "A.got(35,35)"}},
    {"a press on the focused child raises MouseDown only",
     {{Step::Down, 15, 15}, {Step::Up, 15, 15}, {Step::Down, 16, 16}},
     {"A.down(5,5)", "A.got(5,5)", "A.up(5,5)", "A.down(6,6)"}},
    {"a press on empty space takes the focus away",
     {{Step::Down, 15, 15}, {Step::Down, 195, 95}},
     {"A.down(5,5)", "A.got(5,5)", "A.lost(195,95)"}},
    {"the focus moves: got on the new child before lost on the old",
     {{Step::Down, 15, 15}, {Step::Down, 85, 85}},
     {"A.down(5,5)", "A.got(5,5)", "B.down(45,45)", "B.got(45,45)", "A.lost(75,75)"}},
    {"hover moves: enter on the new child before leave on the old",
     {{Step::Move, 15, 15}, {Step::Move, 85, 85}},
     {"A.move(5,5)", "A.enter(5,5)", "B.move(45,45)", "B.enter(45,45)", "A.leave(75,75)"}},
    {"the pointer leaves to empty space",
     {{Step::Move, 15, 15}, {Step::Move, 195, 95}},
     {"A.move(5,5)", "A.enter(5,5)", "A.leave(185,85)"}},
    {"a press inside a composite reaches its children in their coordinates",
     {{Step::Down, 125, 35}},
     {"C.down(5,25)", "C.got(5,25)", "C2.down(5,5)", "C2.got(5,5)"}},
    {"a press inside a composite while another control has the focus",
     {{Step::Down, 15, 15}, {Step::Down, 125, 35}},
     {"A.down(5,5)", "A.got(5,5)", "C.down(5,25)", "C.got(5,25)", "A.lost(115,25)", "C2.down(5,5)",
      "C2.got(5,5)"}},
    {"keys without a focused child are dropped", {{Step::Key, 65}}, {}},
    {"keys travel down the focused chain",
     {{Step::Down, 125, 35}, {Step::Key, 65}},
     {"C.down(5,25)", "C.got(5,25)", "C2.down(5,5)", "C2.got(5,5)", "C.keydown(65)",
      "C2.keydown(65)", "C.keyup(65)", "C2.keyup(65)"}},
    {"a hidden child is not hit", {{Step::Down, 105, 85}, {Step::Move, 105, 85}}, {}},
    {"a leave is passed down the hovered chain",
     {{Step::Move, 125, 35}, {Step::Move, 195, 95}},
     {"C.move(5,25)", "C2.move(5,5)", "C2.enter(5,5)", "C.enter(5,25)", "C.leave(75,85)",
      "C2.leave(75,85)"}},
    {"window activation follows the focused chain",
     {{Step::Down, 125, 35}, {Step::Deactivate}, {Step::Activate}},
     {"C.down(5,25)", "C.got(5,25)", "C2.down(5,5)", "C2.got(5,5)", "C.lost", "C2.lost", "C.got",
      "C2.got"}},
    {"a release goes to the child under it, with no focus change",
     {{Step::Up, 15, 15}},
     {"A.up(5,5)"}},
};

TEST_F(Gui, RoutesEventsAsTheTableSays) {
    for (const RoutingCase& rc : routingCases) {
        SCOPED_TRACE(rc.name);
        SceneParts scene;
        auto* backend = scene.backend;
        for (const Step& s : rc.steps) {
            switch (s.kind) {
                case Step::Move:
                    backend->InjectMouseMove(s.x, s.y);
                    break;
                case Step::Down:
                    backend->InjectButton(KoWindowMessage::Left, true, s.x, s.y);
                    break;
                case Step::Up:
                    backend->InjectButton(KoWindowMessage::Left, false, s.x, s.y);
                    break;
                case Step::Key:
                    backend->InjectKey(s.x, true);
                    backend->InjectKey(s.x, false);
                    break;
                case Step::Activate:
                    backend->InjectActivation(true);
                    break;
                case Step::Deactivate:
                    backend->InjectActivation(false);
                    break;
            }
        }
        EXPECT_EQ(scene.log.Take(), rc.expected);
        backend->InjectButton(KoWindowMessage::Left, false, 199, 99);
    }
}

TEST_F(Scene, SentToTheBackAChildIsHitOnlyWhereNoOtherCoversIt) {
    scene->window->GetChildren()->SendToBack(&scene->a);
    scene->backend->InjectButton(KoWindowMessage::Left, true, 45, 45);
    scene->backend->InjectButton(KoWindowMessage::Left, true, 15, 15);
    EXPECT_EQ(scene->log.Take(),
              (Lines{"B.down(5,5)", "B.got(5,5)", "A.down(5,5)", "A.got(5,5)", "B.lost(-25,-25)"}));
    EXPECT_EQ(scene->window->GetChildren()->GetElement(3), &scene->a);
    EXPECT_EQ(scene->window->GetChildren()->GetElement(4), nullptr);
    EXPECT_EQ(scene->window->GetChildren()->GetElement(-1), nullptr);
}

TEST_F(Scene, RemovingAChildForgetsItsHoverAndFocus) {
    auto* d = new Probe("D", &scene->log, 0, 0, 8, 8);
    scene->window->GetChildren()->Add(d);
    scene->backend->InjectMouseMove(5, 5);
    scene->backend->InjectButton(KoWindowMessage::Left, true, 5, 5);
    EXPECT_EQ(scene->window->GetChildren()->GetHovered(), d);
    EXPECT_TRUE(scene->window->GetChildren()->Remove(d));
    EXPECT_FALSE(scene->window->GetChildren()->Remove(d));
    EXPECT_EQ(d->GetParent(), nullptr);
    EXPECT_EQ(scene->window->GetChildren()->GetHovered(), nullptr);
    EXPECT_EQ(scene->window->GetChildren()->GetFocused(), nullptr);
    // Gone for good: the next moves and keys must not reach it.
    delete d;
    scene->log.Take();
    scene->backend->InjectMouseMove(195, 95);
    scene->backend->InjectKey(65, true);
    EXPECT_EQ(scene->log.Take(), Lines{});
}

TEST_F(Scene, ADeletedControlLeavesItsContainer) {
    auto* d = new Probe("D", &scene->log, 40, 40, 10, 10);
    scene->window->GetChildren()->Add(d);
    scene->window->GetChildren()->SendToBack(&scene->a);
    scene->window->GetChildren()->SendToBack(&scene->b);
    scene->backend->InjectMouseMove(45, 45);
    scene->backend->InjectButton(KoWindowMessage::Left, true, 45, 45);
    EXPECT_EQ(scene->window->GetChildren()->GetFocused(), d);
    KoInt64 before = scene->window->GetChildren()->Count();
    delete d;
    EXPECT_EQ(scene->window->GetChildren()->Count(), before - 1);
    EXPECT_EQ(scene->window->GetChildren()->GetHovered(), nullptr);
    EXPECT_EQ(scene->window->GetChildren()->GetFocused(), nullptr);
    scene->log.Take();
    scene->backend->InjectMouseMove(46, 46);  // A is on top there now
    EXPECT_EQ(scene->log.Take(), (Lines{"A.move(36,36)", "A.enter(36,36)"}));
}

TEST_F(Scene, AControlHeldByAnotherContainerIsRefusedAndKeepsItsParent) {
    KoWindow other(50, 50, KoWindow::Captioned);
    try {
        other.GetChildren()->Add(&scene->a);
        FAIL() << "added twice";
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoExceptionCode::ObjectIsLocked);
        KoExceptionFactory::Recycle(&e);
    }
    EXPECT_EQ(scene->a.GetParent(), scene->window.get());
    EXPECT_EQ(other.GetChildren()->Count(), 0);
    EXPECT_FALSE(other.GetChildren()->Remove(&scene->a));
    EXPECT_EQ(scene->a.GetParent(), scene->window.get());
}

TEST_F(Scene, SetFocusNotifiesOnlyTheNewChildAndFocusWorksThroughTheParent) {
    scene->b.Focus();
    scene->a.Focus();
    EXPECT_EQ(scene->log.Take(), (Lines{"B.got", "A.got"}));
    EXPECT_EQ(scene->window->GetChildren()->GetFocused(), &scene->a);
    Probe loose("L", &scene->log, 0, 0, 5, 5);
    loose.Focus();                                   // no parent: nothing
    scene->window->GetChildren()->SetFocus(&loose);  // not a child: nothing
    EXPECT_EQ(scene->log.Take(), Lines{});
    EXPECT_EQ(scene->window->GetChildren()->GetFocused(), &scene->a);
}

TEST_F(Scene, AbsoluteLocationAddsEveryAncestor) {
    KoInt32 x = 1, y = 2;
    scene->c2.GetAbsoluteLocation(&x, &y);
    EXPECT_EQ(x, 1 + 120 + 0);  // the window sits at (0, 0)
    EXPECT_EQ(y, 2 + 10 + 0);
}

EventLog* callbackLog = nullptr;
void CallbackF(KoPanel*, KoEventArgs*) { callbackLog->Add("f"); }
void CallbackG(KoPanel*, KoEventArgs*) { callbackLog->Add("g"); }

TEST_F(Scene, CallbacksRunAfterTheHookNewestFirst) {
    callbackLog = &scene->log;
    scene->a.AddHandler(KoPanelEvent::MouseDown, &CallbackF);
    scene->a.AddHandler(KoPanelEvent::MouseDown, &CallbackG);
    scene->a.AddHandler(KoPanelEvent::LostFocus, &CallbackF);
    scene->backend->InjectButton(KoWindowMessage::Left, true, 15, 15);
    scene->backend->InjectButton(KoWindowMessage::Left, true, 195, 95);
    EXPECT_EQ(scene->log.Take(),
              (Lines{"A.down(5,5)", "g", "f", "A.got(5,5)", "A.lost(195,95)", "f"}));
}

// Paints its bounds in one colour, relative to the window.
class Block : public KoControl {
public:
    Block(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h, KoUInt32 color)
        : KoControl(x, y, w, h), color(color) {}
    void OnPaint(KoGraphics* target) override {
        KoInt32 dx = 0, dy = 0;
        GetAbsoluteLocation(&dx, &dy);
        KoRectangle* b = GetBounds();
        target->Fill(b->GetX() + dx, b->GetY() + dy, b->GetWidth(), b->GetHeight(), color);
        target->UpdateAreaInclude(b->GetX() + dx, b->GetY() + dy, b->GetWidth(), b->GetHeight());
    }
    void Own(KoControlContainer* k) { SetChildren(k); }

private:
    KoUInt32 color;
};

TEST_F(Gui, PaintingPutsTheFirstChildOnTopAndSkipsHiddenBranches) {
    KoWindow window(40, 20, KoWindow::Captioned);
    Block top(0, 0, 20, 20, 0xFFFF0000u), under(10, 0, 20, 20, 0xFF00FF00u);
    Block hidden(30, 0, 10, 20, 0xFF0000FFu), inside(0, 0, 10, 20, 0xFFFFFFFFu);
    KoControlContainer hiddenChildren(&hidden);
    hiddenChildren.Add(&inside);
    hidden.Own(&hiddenChildren);
    hidden.SetVisible(false);
    for (Block* b : {&top, &under, &hidden}) window.GetChildren()->Add(b);
    window.Present();
    std::vector<KoUInt32> frame = gui_test::Headless(&window)->GetFrame();
    // The controls layer is blended over the window layer, so compare like with like.
    EXPECT_NE(frame[5], 0u);
    EXPECT_EQ(frame[15], frame[5]);  // both: the first added wins
    EXPECT_NE(frame[25], frame[5]);  // under only
    EXPECT_EQ(frame[25] & 0x00FF0000u, 0u);
    EXPECT_EQ(frame[35], 0u);  // the hidden branch painted nothing
    hidden.Own(nullptr);
    hiddenChildren.Remove(&inside);
}

// Holds the thread that raises one chosen event on it (a slow device call in a handler) until
// the test lets it go.
class Gate : public KoControl {
public:
    enum Event { MouseMove, MouseDown, KeyDown, GotFocus, Paint };
    Gate(Event held) : KoControl(0, 0, 20, 20), held(held) {}

    void OnMouseMove(KoMouseEventArgs*) override { Pass(MouseMove); }
    void OnMouseDown(KoMouseEventArgs*) override { Pass(MouseDown); }
    void OnKeyDown(KoKeyboardEventArgs*) override { Pass(KeyDown); }
    void OnGotFocus(KoEventArgs*) override { Pass(GotFocus); }
    void OnPaint(KoGraphics*) override { Pass(Paint); }

    bool WaitEntered() {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(60), [this] { return inside; });
    }
    void Open() {
        std::lock_guard<std::mutex> g(lock);
        open = true;
        changed.notify_all();
    }
    bool IsInside() {
        std::lock_guard<std::mutex> g(lock);
        return inside;
    }

private:
    void Pass(Event e) {
        if (e != held) return;
        std::unique_lock<std::mutex> g(lock);
        inside = true;
        changed.notify_all();
        changed.wait(g, [this] { return open; });
        inside = false;
    }

    const Event held;
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false, open = false;
};

// While a handler runs (on any thread), the same window still paints and routes: no lock of
// the container is held around user code.
TEST_F(Gui, AHandlerThatTakesLongHoldsUpNoOtherThread) {
    using Backend = korva::gui::HeadlessWindowBackend;
    struct {
        const char* name;
        Gate::Event held;
        std::function<void(KoWindow&, Backend*)> raise;  // on its own thread
        std::function<void(KoWindow&, Backend*)> meanwhile;
    } cases[] = {
        {"a mouse move", Gate::MouseMove, [](KoWindow&, Backend* b) { b->InjectMouseMove(5, 5); },
         [](KoWindow& w, Backend*) { w.Present(); }},
        {"a press", Gate::MouseDown,
         [](KoWindow&, Backend* b) { b->InjectButton(KoWindowMessage::Left, true, 5, 5); },
         [](KoWindow& w, Backend*) { w.Present(); }},
        {"a key of the focused chain", Gate::KeyDown,
         [](KoWindow&, Backend* b) { b->InjectKey(65, true); },
         [](KoWindow& w, Backend*) { w.Present(); }},
        {"a focus given", Gate::GotFocus,
         [](KoWindow& w, Backend*) { w.GetChildren()->GetElement(0)->Focus(); },
         [](KoWindow&, Backend* b) { b->InjectMouseMove(30, 30); }},
        {"painting", Gate::Paint, [](KoWindow& w, Backend*) { w.Present(); },
         [](KoWindow&, Backend* b) { b->InjectMouseMove(5, 5); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoWindow window(40, 40, KoWindow::Captioned);
        Backend* backend = gui_test::Headless(&window);
        Gate gate(c.held);
        window.GetChildren()->Add(&gate);
        // Keys need a focused child; the gate of the focus case gets it in the raise itself.
        if (c.held == Gate::KeyDown) window.GetChildren()->SetFocus(&gate);
        std::thread raising([&] { c.raise(window, backend); });
        ASSERT_TRUE(gate.WaitEntered());
        auto other = std::async(std::launch::async, [&] { c.meanwhile(window, backend); });
        EXPECT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        gate.Open();
        raising.join();
        other.wait();
        window.GetChildren()->Remove(&gate);
    }
}

// A child that another thread removes while an event is being raised on it is not touched
// after Remove returns: its owner may delete it then.
TEST_F(Gui, RemoveWaitsForAnEventUnderWayOnTheChild) {
    KoWindow window(40, 40, KoWindow::Captioned);
    auto* gate = new Gate(Gate::MouseMove);
    window.GetChildren()->Add(gate);
    std::thread moving([&] { gui_test::Headless(&window)->InjectMouseMove(5, 5); });
    ASSERT_TRUE(gate->WaitEntered());
    auto removed = std::async(std::launch::async, [&] {
        EXPECT_TRUE(window.GetChildren()->Remove(gate));
        return gate->IsInside();
    });
    // Remove must not come back while the handler is inside (a short look; a slow machine
    // only makes it see less).
    removed.wait_for(std::chrono::milliseconds(200));
    gate->Open();
    EXPECT_FALSE(removed.get());
    moving.join();
    delete gate;
}

// Leaves its window from its own handler: removed, or deleted (its destructor removes it),
// on the event named. It has a child, and two MouseDown callbacks (the newer one is "cb").
class Leaver : public Probe {
public:
    enum Act { Removes, Deletes };
    Leaver(EventLog* log, KoControlContainer* from, std::string when, Act act)
        : Probe("L", log, 100, 10, 40, 40),
          child("L1", log, 0, 0, 40, 40),
          inner(this),
          from(from),
          when(std::move(when)),
          act(act),
          log(log) {
        inner.Add(&child);
        Own(&inner);
        AddHandler(KoPanelEvent::MouseDown, &Older);
        AddHandler(KoPanelEvent::MouseDown, &Newer);
    }
    ~Leaver() override { Own(nullptr); }

    void OnMouseDown(KoMouseEventArgs* a) override {
        Probe::OnMouseDown(a);
        LeaveOn("down");
    }
    void OnMouseMove(KoMouseEventArgs* a) override {
        Probe::OnMouseMove(a);
        LeaveOn("move");
    }
    void OnKeyDown(KoKeyboardEventArgs* a) override {
        Probe::OnKeyDown(a);
        LeaveOn("keydown");
    }
    void OnGotFocus(KoEventArgs* a) override {
        Probe::OnGotFocus(a);
        LeaveOn("got");
    }

    Probe child;
    KoControlContainer inner;

private:
    void LeaveOn(const char* kind) {
        if (when == kind) Leave();
    }
    void Leave() {
        if (act == Deletes) {
            delete this;
            return;
        }
        EXPECT_TRUE(from->Remove(this));
        EXPECT_EQ(GetParent(), nullptr);
    }
    static void Older(KoPanel* p, KoEventArgs*) {
        auto* l = static_cast<Leaver*>(p);
        l->log->Add("L.older");
    }
    static void Newer(KoPanel* p, KoEventArgs*) {
        auto* l = static_cast<Leaver*>(p);
        l->log->Add("L.cb");
        if (l->when == "cb") l->Leave();
    }

    KoControlContainer* const from;
    const std::string when;
    const Act act;
    EventLog* const log;
};

// A handler that removes or deletes its own control: the pass touches it no more (nothing
// after the handler, no children), and the focus stays with a control that holds it.
TEST_F(Gui, AHandlerMayRemoveOrDeleteItsOwnControl) {
    struct {
        const char* name;
        const char* when;
        Leaver::Act act;
        bool focusFirst;  // L has the focus (and L1 within it); else A has it
        Step step;
        Lines expected;
        const char* focused;  // after: "A", or "" for nobody
    } cases[] = {
        {"deleted on the press",
         "down",
         Leaver::Deletes,
         false,
         {Step::Down, 105, 15},
         {"L.down(5,5)"},
         "A"},
        {"removed on the press",
         "down",
         Leaver::Removes,
         false,
         {Step::Down, 105, 15},
         {"L.down(5,5)"},
         "A"},
        {"removed by its callback",
         "cb",
         Leaver::Removes,
         false,
         {Step::Down, 105, 15},
         {"L.down(5,5)", "L.cb"},
         "A"},
        {"deleted by its callback",
         "cb",
         Leaver::Deletes,
         false,
         {Step::Down, 105, 15},
         {"L.down(5,5)", "L.cb"},
         "A"},
        {"removed as it gets the focus",
         "got",
         Leaver::Removes,
         false,
         {Step::Down, 105, 15},
         {"L.down(5,5)", "L.cb", "L.older", "L.got(5,5)", "A.lost(95,5)"},
         ""},
        {"deleted as it gets the focus",
         "got",
         Leaver::Deletes,
         false,
         {Step::Down, 105, 15},
         {"L.down(5,5)", "L.cb", "L.older", "L.got(5,5)", "A.lost(95,5)"},
         ""},
        {"deleted on a key",
         "keydown",
         Leaver::Deletes,
         true,
         {Step::Key, 65},
         {"L.keydown(65)"},
         ""},
        {"removed on a move",
         "move",
         Leaver::Removes,
         false,
         {Step::Move, 105, 15},
         {"L.move(5,5)"},
         "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventLog log;
        KoWindow window(200, 100, KoWindow::Captioned);
        auto* backend = gui_test::Headless(&window);
        KoControlContainer* children = window.GetChildren();
        Probe a("A", &log, 10, 10, 50, 50);
        children->Add(&a);
        auto* l = new Leaver(&log, children, c.when, c.act);
        children->Add(l);
        if (c.focusFirst) {
            children->SetFocus(l);
            l->inner.SetFocus(&l->child);
        } else {
            children->SetFocus(&a);
        }
        log.Take();
        switch (c.step.kind) {
            case Step::Down:
                backend->InjectButton(KoWindowMessage::Left, true, c.step.x, c.step.y);
                backend->InjectButton(KoWindowMessage::Left, false, 199, 99);
                break;
            case Step::Move:
                backend->InjectMouseMove(c.step.x, c.step.y);
                break;
            default:
                backend->InjectKey(c.step.x, true);
                break;
        }
        EXPECT_EQ(log.Take(), c.expected);
        EXPECT_EQ(children->GetFocused(), *c.focused ? &a : nullptr);
        EXPECT_EQ(children->GetHovered(), nullptr);
        EXPECT_EQ(children->Count(), 1);
        if (c.act == Leaver::Removes) delete l;
        // Gone for good: nothing more reaches it.
        backend->InjectMouseMove(105, 15);
        backend->InjectKey(65, true);
        for (const std::string& line : log.Take())
            EXPECT_EQ(line.rfind("L", 0), std::string::npos) << line;
        children->Remove(&a);
    }
}

// Handlers on two threads, each removing a control: they never wait for each other forever,
// whether the controls are idle or each is the one the other thread's handler runs on.
TEST_F(Gui, RemovalsFromHandlersOnTwoThreadsNeverWaitForEachOther) {
    // Runs its action from the chosen hook once both threads are inside their hooks.
    class Both : public KoControl {
    public:
        Both(std::latch* inside) : KoControl(0, 0, 20, 20), inside(inside) {}
        void OnMouseMove(KoMouseEventArgs*) override { Run(); }
        void OnKeyDown(KoKeyboardEventArgs*) override { Run(); }
        std::function<void()> action;

    private:
        void Run() {
            if (!action) return;
            inside->arrive_and_wait();
            action();
        }
        std::latch* inside;
    };
    struct {
        const char* name;
        bool crossed;  // each removes the control the other runs on; else two idle ones
    } cases[] = {{"idle controls", false}, {"each the other's control", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::latch inside(2);
        KoWindow window(40, 40, KoWindow::Captioned);
        KoControlContainer* children = window.GetChildren();
        Both x(&inside), y(&inside), p(&inside), q(&inside);
        for (Both* b : {&x, &y, &p, &q}) children->Add(b);  // x is on top: the move's
        children->SetFocus(&y);
        x.action = [&] { EXPECT_TRUE(children->Remove(c.crossed ? &y : &p)); };
        y.action = [&] { EXPECT_TRUE(children->Remove(c.crossed ? &x : &q)); };
        std::atomic<int> done{0};
        std::thread mover([&] {
            KoMouseEventArgs at(5, 5);
            children->OnMouseMove(&at);
            done++;
        });
        std::thread typer([&] {
            KoKeyboardEventArgs key(65);
            children->OnKeyDown(&key);
            done++;
        });
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (done < 2 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done < 2) {
            std::fprintf(stderr, "%s: the two removals wait for each other\n", c.name);
            std::abort();  // the threads cannot be joined
        }
        mover.join();
        typer.join();
        EXPECT_EQ(children->Count(), 2);
        for (Both* b : {&x, &y, &p, &q}) children->Remove(b);
    }
}

// A one-way signal between a test's threads.
class Flag {
public:
    void Set() {
        std::lock_guard<std::mutex> g(lock);
        set = true;
        changed.notify_all();
    }
    // False when within has passed first.
    bool Wait(std::chrono::milliseconds within = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, within, [this] { return set; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool set = false;
};

// Long enough to see a removal come back too early; a slow machine only makes it see less.
constexpr std::chrono::milliseconds look{500};

// Polls a state that no event announces (a removal under way), for up to 30 s.
bool Until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Read under the container lock: a removal seen here has already chosen what it waits for.
// Read from the end, one child at a time: a removal meanwhile moves only later children down,
// so a listed control is still met (read from the front, it could slip past the reader).
bool Listed(KoControlContainer& k, KoControl* c) {
    KoInt64 end = 0;
    while (k.GetElement(end)) end++;
    for (KoInt64 i = end - 1; i >= 0; i--)
        if (k.GetElement(i) == c) return true;
    return false;
}

// Waits for a test's threads; one not done after 30 s waits forever (removals in a circle),
// and cannot be joined: the run ends there.
void FinishOrAbort(std::initializer_list<std::future<void>*> threads, const char* what) {
    for (std::future<void>* t : threads) {
        if (t->wait_for(std::chrono::seconds(30)) == std::future_status::ready) continue;
        std::fprintf(stderr, "%s: a thread waits forever\n", what);
        std::abort();
    }
}

// Runs the test's actions from its hooks. The actions live outside it, so that one may
// destroy the control it runs on.
class Scripted : public KoControl {
public:
    using Action = std::function<void(Scripted*)>;
    struct Actions {
        Action move, key, paint, got;
    };
    Scripted(KoInt32 x, const Actions* actions) : KoControl(x, 0, 20, 20), actions(actions) {}

    void OnMouseMove(KoMouseEventArgs*) override { Run(&Actions::move); }
    void OnKeyDown(KoKeyboardEventArgs*) override { Run(&Actions::key); }
    void OnPaint(KoGraphics*) override { Run(&Actions::paint); }
    void OnGotFocus(KoEventArgs*) override { Run(&Actions::got); }

private:
    void Run(Action Actions::*which) {
        if (actions && actions->*which) (actions->*which)(this);
    }
    const Actions* const actions;
};

// T3 paints c2; T2's key handler on c2 removes c1, on which T1's handler runs; T1's handler
// then removes c2, which would close a circle. T1 waits for T3 only, and T2 waits on for T1
// after T3's step has ended. A Remove of c2 outside handlers waits for the handler of T2 that
// the circle left running.
TEST_F(Gui, OnlyTheRemovalThatWouldCloseACircleStopsWaiting) {
    KoControl owner;
    KoControlContainer children(&owner);
    Flag t1Inside, painting, paintMayEnd, t2Back;
    std::atomic<bool> t1Running{false}, t2Running{false}, t1RanAtT2Back{false};
    Scripted::Actions on1, on2;
    Scripted c1(0, &on1), c2(30, &on2);
    on1.move = [&](Scripted*) {
        t1Running = true;
        t1Inside.Set();
        EXPECT_TRUE(Until([&] { return !Listed(children, &c1); }));  // T2 waits for this handler
        EXPECT_TRUE(children.Remove(&c2));
        t2Back.Wait(look);
        t1Running = false;
    };
    on2.key = [&](Scripted*) {
        t2Running = true;
        EXPECT_TRUE(children.Remove(&c1));
        t1RanAtT2Back = t1Running.load();
        t2Back.Set();
        t2Running = false;
    };
    on2.paint = [&](Scripted*) {
        painting.Set();
        paintMayEnd.Wait();
    };
    children.Add(&c1);
    children.Add(&c2);
    children.SetFocus(&c2);
    auto t1 = std::async(std::launch::async, [&] {
        KoMouseEventArgs at(5, 5);
        children.OnMouseMove(&at);
    });
    ASSERT_TRUE(t1Inside.Wait());
    auto t3 = std::async(std::launch::async, [&] { children.Paint(nullptr); });
    ASSERT_TRUE(painting.Wait());
    auto t2 = std::async(std::launch::async, [&] {
        KoKeyboardEventArgs key(65);
        children.OnKeyDown(&key);
    });
    EXPECT_TRUE(Until([&] { return !Listed(children, &c2); }));  // T1 waits for T3
    paintMayEnd.Set();
    EXPECT_FALSE(children.Remove(&c2));
    EXPECT_FALSE(t2Running);
    FinishOrAbort({&t1, &t2, &t3}, "a circle of removals");
    EXPECT_FALSE(t1RanAtT2Back);
}

// Thread A's handler rebuilds its control in the same storage, or removes it and adds it
// again; then thread B removes it. The rebuilt control is another control: B's Remove does not
// wait for the handler of the old one (a handler that waits for B here). The control added
// again is the same one: B waits for its handler.
TEST_F(Gui, ARemovalWaitsForHandlersOfThatVeryControl) {
    struct {
        const char* name;
        bool rebuilt;  // else removed and added again
        bool waits;    // B's Remove returns only once A's handler has ended
    } cases[] = {{"rebuilt at the same address", true, false}, {"added again", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoControl owner;
        KoControlContainer children(&owner);
        Flag ready, removed;
        std::atomic<bool> aRunning{false};
        bool aSawRemoval = false;
        Scripted::Actions actions;
        alignas(Scripted) std::byte storage[sizeof(Scripted)];
        actions.move = [&](Scripted* self) {
            aRunning = true;
            if (c.rebuilt) {
                self->~Scripted();  // leaves the list
                self = new (storage) Scripted(0, nullptr);
            } else {
                EXPECT_TRUE(children.Remove(self));
            }
            children.Add(self);
            ready.Set();
            // Where B must wait for this handler, only a look.
            aSawRemoval = removed.Wait(c.waits ? look : std::chrono::seconds(30));
            aRunning = false;
        };
        children.Add(new (storage) Scripted(0, &actions));
        auto a = std::async(std::launch::async, [&] {
            KoMouseEventArgs at(5, 5);
            children.OnMouseMove(&at);
        });
        ASSERT_TRUE(ready.Wait());
        auto* now = std::launder(reinterpret_cast<Scripted*>(storage));
        EXPECT_TRUE(children.Remove(now));
        const bool aRanAtReturn = aRunning;
        removed.Set();
        FinishOrAbort({&a}, c.name);
        EXPECT_EQ(aRanAtReturn, !c.waits);
        EXPECT_EQ(aSawRemoval, !c.waits);
        now->~Scripted();
    }
}

// A scripted control with one focused child of its own, deleted with it.
class Composite : public Scripted {
public:
    Composite(KoInt32 x, const Actions* own, const Actions* childs)
        : Scripted(x, own), child(0, childs), inner(this) {
        inner.Add(&child);
        inner.SetFocus(&child);
        SetChildren(&inner);
    }
    ~Composite() override { SetChildren(nullptr); }

    Scripted child;
    KoControlContainer inner;  // before the child goes: it removes the child
};

// T1's handler runs on X. T2's key handler on A, or on C within A, focuses Y, whose GotFocus
// handler removes X (so the key handler removes controls, through its pass) or removes nothing.
// T1's handler then removes A. Where the key handler removes controls, that Remove closes a
// circle and returns with T2's handler still on A: T1 deletes A only after its pass, once a
// Remove there has returned, and T2's handler goes on with A, C and A's container meanwhile.
// Where it removes nothing, T1's Remove waits for T2's handler and T1 deletes A in its handler.
TEST_F(Gui, AHandlerCountsThePassesItRaisesAsItsOwn) {
    struct {
        const char* name;
        bool onChild;       // the key handler is C's; else A's own
        bool focusRemoves;  // Y's GotFocus handler removes X
    } cases[] = {
        {"A's handler, whose focus pass removes", false, true},
        {"the handler of C within A, whose focus pass removes", true, true},
        {"A's handler, whose focus pass removes nothing", false, false},
        {"the handler of C within A, whose focus pass removes nothing", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoControl owner;
        KoControlContainer children(&owner);
        Flag t1Inside, t2Focusing;
        std::atomic<bool> t2Done{false};
        bool t2RanAtRemove = false, deletedInHandler = false;
        Scripted::Actions onX, onA, onC, onY;
        Scripted x(0, &onX), y(60, &onY);
        auto* a = new Composite(30, &onA, &onC);
        (c.onChild ? onC : onA).key = [&](Scripted* self) {
            y.Focus();
            // Still its control and the container that routed to it.
            EXPECT_TRUE(self->IsVisible());
            EXPECT_EQ(a->inner.GetFocused(), &a->child);
            t2Done = true;
        };
        onY.got = [&](Scripted*) {
            t2Focusing.Set();
            if (c.focusRemoves) {
                EXPECT_TRUE(children.Remove(&x));  // waits for T1's handler
            } else {
                EXPECT_TRUE(Until([&] { return !Listed(children, a); }));  // T1 waits for this
            }
        };
        onX.move = [&](Scripted*) {
            t1Inside.Set();
            ASSERT_TRUE(t2Focusing.Wait());
            if (c.focusRemoves) {
                EXPECT_TRUE(Until([&] { return !Listed(children, &x); }));  // T2 waits for this
            }
            EXPECT_TRUE(children.Remove(a));
            t2RanAtRemove = !t2Done;
            if (c.focusRemoves) return;  // T2's handler may run on: not deleted here
            delete a;
            deletedInHandler = true;
        };
        children.Add(&x);  // on top: the move's
        children.Add(a);
        children.Add(&y);
        children.SetFocus(a);
        auto t1 = std::async(std::launch::async, [&] {
            KoMouseEventArgs at(5, 5);
            children.OnMouseMove(&at);
            if (deletedInHandler) return;
            // Outside handlers: waits for T2's handler, on A or within it.
            EXPECT_FALSE(children.Remove(a));
            EXPECT_TRUE(t2Done);
            delete a;
        });
        ASSERT_TRUE(t1Inside.Wait());
        auto t2 = std::async(std::launch::async, [&] {
            KoKeyboardEventArgs key(65);
            children.OnKeyDown(&key);
        });
        FinishOrAbort({&t1, &t2}, c.name);
        EXPECT_TRUE(t2Done);
        EXPECT_EQ(t2RanAtRemove, c.focusRemoves);
        EXPECT_EQ(children.Count(), c.focusRemoves ? 1 : 2);
    }
}

}  // namespace
