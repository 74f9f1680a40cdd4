#include "console/gui/ko_joystick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/gui/ko_control_container.h"
#include "console/gui/linux/ko_linux_joystick_backend.h"
#include "console/gui/scripted/ko_scripted_joystick_backend.h"
#include "korva/core/ko_string.h"
#include "korva/services/ko_thread.h"
#include "tests/console/gui/gui_test_support.h"

using korva::gui::JoystickState;
using korva::gui::ScriptedJoystickBackend;

namespace {

TEST(LinuxJoystick, AxisValuesSpanTheWholeRange) {
    struct {
        KoInt32 driver, value;
    } cases[] = {{-32767, 0}, {-32768, 0}, {0, 32767}, {1, 32768}, {32767, 65535}};
    for (auto& c : cases) EXPECT_EQ(korva::gui::LinuxAxisValue(c.driver), c.value) << c.driver;
}

TEST(LinuxJoystick, AxisCodesMapToThePlatformAxes) {
    using namespace korva::gui;
    const KoUInt8 gamepad[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10, 0x11};
    const KoUInt8 wheel[] = {0x00, 0x06, 0x07, 0x10};  // throttle and rudder only
    struct {
        const KoUInt8* codes;
        KoInt32 count;
        KoUInt8 code;
        KoInt32 slot;
    } cases[] = {
        {gamepad, 8, 0x00, AxisX}, {gamepad, 8, 0x01, AxisY}, {gamepad, 8, 0x02, AxisZ},
        {gamepad, 8, 0x05, AxisR}, {gamepad, 8, 0x03, AxisU}, {gamepad, 8, 0x04, AxisV},
        {gamepad, 8, 0x10, -1},    {gamepad, 8, 0x11, -1},    {wheel, 4, 0x06, AxisZ},
        {wheel, 4, 0x07, AxisR},   {gamepad, 8, 0x06, -1},    {gamepad, 8, 0x07, -1},
    };
    for (auto& c : cases) EXPECT_EQ(LinuxAxisSlot(c.code, c.codes, c.count), c.slot) << int(c.code);
    EXPECT_EQ(CurrentJoystickBackend()->GetNumDevs(), 16);
    std::string name;
    EXPECT_FALSE(CurrentJoystickBackend()->GetName(16, &name));
}

// The scripted controllers, watched: a test can wait for the readings the polling thread
// takes and for its device to close. The thread takes its first reading as it starts, and a
// state set before that reading would become it instead of a change, so a test waits for it
// before setting the states it expects events from.
class WatchedBackend final : public korva::gui::JoystickBackend {
public:
    explicit WatchedBackend(korva::gui::JoystickBackend& inner) : inner(inner) {}

    KoInt32 GetNumDevs() override { return inner.GetNumDevs(); }
    bool GetName(KoInt32 id, std::string* name) override { return inner.GetName(id, name); }
    std::unique_ptr<korva::gui::JoystickDevice> Open(KoInt32 id) override {
        auto device = inner.Open(id);
        if (!device) return nullptr;
        return std::make_unique<Device>(*this, std::move(device));
    }

    // Wait (up to a minute) until that many readings were taken, or devices closed, in all.
    bool WaitForReadings(int n) { return WaitFor(readings, n); }
    bool WaitForClosed(int n) { return WaitFor(closed, n); }

private:
    class Device final : public korva::gui::JoystickDevice {
    public:
        Device(WatchedBackend& owner, std::unique_ptr<korva::gui::JoystickDevice> inner)
            : owner(owner), inner(std::move(inner)) {}
        ~Device() override { owner.Count(owner.closed); }
        bool Read(JoystickState* state) override {
            bool read = inner->Read(state);
            if (read) owner.Count(owner.readings);
            return read;
        }
        void Wait(KoInt32 timeoutMs) override { inner->Wait(timeoutMs); }

    private:
        WatchedBackend& owner;
        std::unique_ptr<korva::gui::JoystickDevice> inner;
    };

    void Count(int& counter) {
        {
            std::lock_guard<std::mutex> g(lock);
            counter++;
        }
        changed.notify_all();
    }
    bool WaitFor(int& counter, int n) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(60), [&] { return counter >= n; });
    }

    korva::gui::JoystickBackend& inner;
    // guards: readings, closed
    std::mutex lock;
    std::condition_variable changed;
    int readings = 0, closed = 0;
};

// The toolkit with scripted controllers installed.
class Joystick : public gui_test::HeadlessGui {
protected:
    void SetUp() override {
        HeadlessGui::SetUp();
        korva::gui::InstallJoystickBackend(&watched);
    }
    void TearDown() override {
        HeadlessGui::TearDown();
        korva::gui::InstallJoystickBackend(nullptr);
    }
    static JoystickState State(KoUInt32 buttons, KoInt32 x = 32767, KoInt32 r = 32767) {
        JoystickState s;
        for (auto& a : s.axes) a = 32767;
        s.axes[korva::gui::AxisX] = x;
        s.axes[korva::gui::AxisR] = r;
        s.buttons = buttons;
        return s;
    }
    ScriptedJoystickBackend script;
    WatchedBackend watched{script};
};

TEST_F(Joystick, EnumerateListsTheNamedControllersInIdOrder) {
    script.AddDevice("Wheel");
    script.AddDevice("   ");
    KoInt32 broken = script.AddDevice("Gone");
    script.AddDevice("Pad");
    script.SetBroken(broken, true);
    KoList<KoJoystickObject>* list = KoJoystick::Enumerate();
    std::vector<KoInt32> ids;
    while (KoJoystickObject* o = list->DeQueue()) {
        ids.push_back(o->GetId());
        delete o;
    }
    delete list;
    EXPECT_EQ(ids, (std::vector<KoInt32>{0, 3}));
    KoString name;
    EXPECT_TRUE(KoJoystick::GetName(0, &name));
    EXPECT_TRUE(name.Equals("Wheel"));
    EXPECT_FALSE(KoJoystick::GetName(broken, &name));
}

TEST_F(Joystick, PositionsComeInTheOrderXYZVUR) {
    KoInt32 id = script.AddDevice("Pad");
    JoystickState s;
    for (int a = 0; a < 6; a++) s.axes[a] = 100 + a;  // X Y Z R U V = 100..105
    s.buttons = 9;
    script.Set(id, s);
    KoJoystick joystick(id);
    KoInt32 x, y, z, v, u, r;
    KoUInt64 buttons = 0;
    ASSERT_TRUE(joystick.GetPosition(&x, &y, &z, &v, &u, &r, &buttons));
    EXPECT_EQ((std::vector<KoInt32>{x, y, z, v, u, r}),
              (std::vector<KoInt32>{100, 101, 102, 105, 104, 103}));
    EXPECT_EQ(buttons, 9u);
    KoInt32 low = -1, high = -1;
    EXPECT_TRUE(joystick.GetMin(&low, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(joystick.GetMax(nullptr, nullptr, nullptr, nullptr, nullptr, &high));
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 65535);
    script.SetBroken(id, true);
    x = -7;
    EXPECT_FALSE(joystick.GetPosition(&x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(x, -7);
}

// Records each event with the thread it came on; can hold the dispatch thread.
class Handler : public KoControl {
public:
    Handler(std::string name, Handler* log) : name(std::move(name)), log(log ? log : this) {}
    void OnJoystickAxis(KoJoystickEventArgs* e) override { Add("axis", e); }
    void OnJoystickButtonDown(KoJoystickEventArgs* e) override { Add("press", e); }
    void OnJoystickButtonUp(KoJoystickEventArgs* e) override { Add("release", e); }
    void Own(KoControlContainer* k) { SetChildren(k); }

    struct Entry {
        std::string text;
        std::thread::id thread;
    };
    // Waits for n entries (up to a minute) and takes them.
    std::vector<Entry> Take(std::size_t n) {
        std::unique_lock<std::mutex> g(lock);
        changed.wait_for(g, std::chrono::seconds(60), [&] { return entries.size() >= n; });
        std::vector<Entry> out;
        out.swap(entries);
        return out;
    }
    void HoldNext() {
        std::lock_guard<std::mutex> g(lock);
        hold = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> g(lock);
            hold = false;
        }
        changed.notify_all();
    }

private:
    void Add(const char* kind, KoJoystickEventArgs* e) {
        std::unique_lock<std::mutex> g(log->lock);
        log->entries.push_back({name + "." + kind + " " + std::to_string(e->changedButtons) + "/" +
                                    std::to_string(e->buttons) + " x" + std::to_string(e->X) +
                                    " r" + std::to_string(e->R) + " v" + std::to_string(e->V),
                                std::this_thread::get_id()});
        log->changed.notify_all();
        log->changed.wait(g, [this] { return !log->hold; });
    }
    const std::string name;
    Handler* log;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry> entries;
    bool hold = false;
};

std::vector<std::string> Texts(const std::vector<Handler::Entry>& entries) {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.text);
    return out;
}

TEST_F(Joystick, EventsReachTheHandlerThenItsContainerOnTheDispatchThread) {
    KoInt32 id = script.AddDevice("Wheel");
    Handler handler("H", nullptr);
    Handler child("C", &handler);
    KoControlContainer children(&handler);
    children.Add(&child);
    handler.Own(&children);
    child.Focus();
    {
        KoJoystickObject joystick(id);
        joystick.Start(&handler);
        ASSERT_TRUE(watched.WaitForReadings(1));
        // Buttons 1 and 3 in one reading: two presses, bit 0 first, each with the word 5.
        script.Set(id, State(5));
        auto got = handler.Take(4);
        EXPECT_EQ(Texts(got),
                  (std::vector<std::string>{
                      "H.press 1/5 x32767 r32767 v32767", "C.press 1/5 x32767 r32767 v32767",
                      "H.press 4/5 x32767 r32767 v32767", "C.press 4/5 x32767 r32767 v32767"}));
        for (auto& e : got) {
            EXPECT_NE(e.thread, std::this_thread::get_id());
            EXPECT_EQ(e.thread, got[0].thread);
        }
        // Releasing button 1: its bit, and a word without it.
        script.Set(id, State(4));
        EXPECT_EQ(Texts(handler.Take(2)),
                  (std::vector<std::string>{"H.release 1/4 x32767 r32767 v32767",
                                            "C.release 1/4 x32767 r32767 v32767"}));
        // One axis: one event with bit 0 and all positions; the platform's R lands in V.
        script.Set(id, State(4, 0, 7));
        EXPECT_EQ(Texts(handler.Take(2)),
                  (std::vector<std::string>{"H.axis 0/4 x0 r32767 v7", "C.axis 0/4 x0 r32767 v7"}));
        // Button 32: its bit sign-extended.
        script.Set(id, State(0x80000004u, 0, 7));
        auto high = Texts(handler.Take(2));
        ASSERT_EQ(high.size(), 2u);
        EXPECT_EQ(high[0],
                  "H.press " + std::to_string(0xFFFFFFFF80000000ull) + "/2147483652 x0 r32767 v7");
    }
    handler.Own(nullptr);
}

TEST_F(Joystick, DeletingAnObjectWithQueuedEventsEndsBothThreads) {
    KoInt32 id = script.AddDevice("Pad");
    Handler handler("H", nullptr);
    auto* joystick = new KoJoystickObject(id);
    joystick->Start(&handler);
    EXPECT_TRUE(watched.WaitForReadings(1));
    handler.HoldNext();
    script.Set(id, State(1));
    EXPECT_EQ(handler.Take(1).size(), 1u);  // the dispatch thread is held inside the handler now
    for (KoUInt32 b = 2; b < 40; b++) {
        script.Set(id, State(b & 1 ? b : b | 1, static_cast<KoInt32>(b)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::thread deleter([joystick] { delete joystick; });
    // The deletion is under way (it ended the polling thread) while the dispatch thread is
    // still held.
    EXPECT_TRUE(watched.WaitForClosed(1));
    handler.Release();
    deleter.join();
}

// A controller unplugged and plugged back: the handle from before fails for good, and the
// polling opens the id again.
TEST_F(Joystick, AControllerPluggedBackIsReadAgain) {
    KoInt32 id = script.AddDevice("Wheel");
    Handler handler("H", nullptr);
    KoJoystickObject joystick(id);
    joystick.Start(&handler);
    ASSERT_TRUE(watched.WaitForReadings(1));
    script.Set(id, State(0, 100));
    EXPECT_EQ(Texts(handler.Take(1)), (std::vector<std::string>{"H.axis 0/0 x100 r32767 v32767"}));
    script.SetBroken(id, true);
    ASSERT_TRUE(watched.WaitForClosed(1));  // the failed handle was dropped
    script.SetBroken(id, false);
    // The first good reading counts against the last one before the controller went away.
    script.Set(id, State(2, 200));
    EXPECT_EQ(Texts(handler.Take(2)), (std::vector<std::string>{"H.press 2/2 x200 r32767 v32767",
                                                                "H.axis 0/2 x200 r32767 v32767"}));
}

// Deleting stops the delivery between events: what is still queued is given back, not
// delivered first.
TEST_F(Joystick, DeletingAnObjectWithALongQueueReturnsAtOnce) {
    KoInt32 id = script.AddDevice("Pad");
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, release = false;
    std::atomic<int> delivered{0};
    struct Slow : KoControl {
        std::function<void()> on;
        void OnJoystickAxis(KoJoystickEventArgs*) override { on(); }
        void OnJoystickButtonDown(KoJoystickEventArgs*) override { on(); }
        void OnJoystickButtonUp(KoJoystickEventArgs*) override { on(); }
    } handler;
    handler.on = [&] {
        std::unique_lock<std::mutex> g(lock);
        held = true;
        changed.notify_all();
        changed.wait(g, [&] { return release; });
        delivered++;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a handler with work
    };
    auto* joystick = new KoJoystickObject(id);
    joystick->Start(&handler);
    ASSERT_TRUE(watched.WaitForReadings(1));
    // Every reading flips all 32 buttons and moves X: 33 events each, queued while the
    // first one is held in the handler.
    for (KoInt32 i = 1; i <= 300; i++) {
        script.Set(id, State(i & 1 ? 0xFFFFFFFFu : 0u, i));
        watched.WaitForReadings(i + 1);
    }
    {
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(60), [&] { return held; }));
    }
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        delete joystick;
        deleted = true;
    });
    ASSERT_TRUE(watched.WaitForClosed(1));  // the deletion is under way
    auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> g(lock);
        release = true;
    }
    changed.notify_all();
    deleter.join();
    // Thousands of queued events at 2 ms each would take well over 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_LT(delivered, 100);
}

TEST_F(Joystick, StartReturnsEvenWhenTheThreadsEndAtOnce) {
    KoInt32 id = script.AddDevice("Pad");
    Handler handler("H", nullptr);
    KoJoystickObject joystick(id);
    KoThread::ThreadsAbort();  // every new thread ends as soon as it looks
    joystick.Start(&handler);
    joystick.Start(&handler);  // started before: nothing new
    SUCCEED();
}

}  // namespace
