#pragma once
// Shared parts of the toolkit tests: the toolkit started per test (headless unless a test
// asks for X11), and a control that writes every event it gets into a log.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "console/gui/headless/ko_headless_window_backend.h"
#include "console/gui/ko_control.h"
#include "console/gui/ko_event_args.h"
#include "console/gui/ko_gui.h"
#include "console/gui/ko_window.h"

namespace gui_test {

// Starts the toolkit with headless windows; stops it (every thread ended) afterwards.
class HeadlessGui : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KIVRA_HEADLESS", "1", 1);
        KoGuiInit();
    }
    void TearDown() override {
        KoGuiDispose();
        unsetenv("KIVRA_HEADLESS");
        korva::gui::SetMouseButton(
            korva::gui::LeftButtonBit | korva::gui::RightButtonBit | korva::gui::MiddleButtonBit,
            false);
    }
};

// Every event as "name.kind" with the position for mouse arguments, e.g. "A.down(5,5)".
class EventLog {
public:
    void Add(std::string line) {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
    std::size_t Size() {
        std::lock_guard<std::mutex> g(lock);
        return lines.size();
    }

private:
    std::mutex lock;
    std::vector<std::string> lines;
};

class Probe : public KoControl {
public:
    Probe(std::string name, EventLog* log, KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h)
        : KoControl(x, y, w, h), name(std::move(name)), log(log) {}

    void OnMouseDown(KoMouseEventArgs* a) override { Mouse("down", a); }
    void OnMouseUp(KoMouseEventArgs* a) override { Mouse("up", a); }
    void OnMouseMove(KoMouseEventArgs* a) override { Mouse("move", a); }
    void OnMouseEnter(KoMouseEventArgs* a) override { Mouse("enter", a); }
    void OnMouseLeave(KoMouseEventArgs* a) override { Mouse("leave", a); }
    void OnKeyDown(KoKeyboardEventArgs* a) override { Key("keydown", a); }
    void OnKeyUp(KoKeyboardEventArgs* a) override { Key("keyup", a); }
    void OnGotFocus(KoEventArgs* a) override { FocusEvent("got", a); }
    void OnLostFocus(KoEventArgs* a) override { FocusEvent("lost", a); }
    void OnJoystickAxis(KoJoystickEventArgs* a) override { Joystick("axis", a); }
    void OnJoystickButtonDown(KoJoystickEventArgs* a) override { Joystick("press", a); }
    void OnJoystickButtonUp(KoJoystickEventArgs* a) override { Joystick("release", a); }
    // Gives the probe children (the caller keeps and deletes the container).
    void Own(KoControlContainer* children) { SetChildren(children); }

    const std::string name;

private:
    void Mouse(const char* kind, KoMouseEventArgs* a) {
        log->Add(name + "." + kind + "(" + std::to_string(a->GetX()) + "," +
                 std::to_string(a->GetY()) + ")");
    }
    void Key(const char* kind, KoKeyboardEventArgs* a) {
        log->Add(name + "." + kind + "(" + std::to_string(a->GetKey()) + ")");
    }
    void FocusEvent(const char* kind, KoEventArgs* a) {
        if (a->GetType() == KoMouseEventArgs::Type)
            Mouse(kind, static_cast<KoMouseEventArgs*>(a));
        else
            log->Add(name + "." + kind);
    }
    void Joystick(const char* kind, KoJoystickEventArgs* a) {
        log->Add(name + "." + kind + "(" + std::to_string(a->changedButtons) + ")");
    }
    EventLog* log;
};

inline korva::gui::HeadlessWindowBackend* Headless(KoWindow* w) {
    return korva::gui::HeadlessWindowBackend::Of(w);
}

}  // namespace gui_test
