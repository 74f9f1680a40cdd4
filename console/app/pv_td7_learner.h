#pragma once
// The joystick learning of the console program: while a learn button is on, every axis and
// button event of every joystick is tracked, and each frame asks which axis moved the
// furthest and which buttons changed. The tracking lives in the joystick objects' learn
// fields (X, Y, Z, R, U, V).
//
// For each axis: the smallest and largest position since the reset; a direction counter that
// goes down with every new minimum and up with every new maximum, and decides the axis
// inverted once it is below -20 at a new minimum, or not inverted once above 20 at a new
// maximum. For buttons: the word at the reset and the latest word.
//
// Joystick events come from their dispatch threads and the frames from the render thread:
// one lock guards the fields.

#include <mutex>

#include "korva/core/ko_container.h"

class KoJoystickEventArgs;
class KoJoystickObject;

class PV_TD7Learner {
public:
    // The axis that moved the furthest (ties keep the earlier: X..V, earlier joysticks
    // first); travel 0 when none moved.
    struct Axis {
        KoInt32 joystick = -1;
        KoWChar letter = 0;
        KoInt32 minimum = 0, maximum = 0;
        bool inverted = false;
        KoInt64 travel = 0;
    };
    // The last joystick whose buttons differ from the reset: its id and the changed bits.
    struct Buttons {
        KoInt32 joystick = -1;
        KoInt64 mask = 0;
    };

    // The joysticks are not owned; null means none.
    explicit PV_TD7Learner(KoList<KoJoystickObject>* joysticks);

    // Every field from the joysticks' current readings.
    void Reset();
    void OnAxis(const KoJoystickEventArgs& e);
    void OnButtons(const KoJoystickEventArgs& e);
    Axis WidestAxis();
    Buttons ChangedButtons();
    bool HasJoysticks() const { return joysticks && joysticks->Count() > 0; }

    static constexpr KoInt32 Decisive = 20;

private:
    KoJoystickObject* Find(KoInt32 id);

    KoList<KoJoystickObject>* joysticks;
    std::mutex lock;  // guards: the learn fields of the joysticks
};
