#pragma once
// Driving the TD7 with the mouse, as the console program and the API library both offer it
// over the vehicle's control:
// - a right press captures the mouse: the cursor hides and goes to the steering centre
//   (128, 64 in the control's pixels); a second right press, or losing the focus, ends it;
// - every frame while captured, the cursor's offset from the centre moves the steering
//   (right is positive) and the throttle (up is positive) by 0.2 per pixel, each held to
//   -100..100, and the cursor goes back to the centre;
// - every mouse move while captured sends them to the vehicle (CommandOf);
// - a left press while captured sounds the horn, until a release with the left button up.
//
// The two values are also the dashboard's markers: where a joystick or the HTTP API puts the
// controls, the owner sets them (SteeringOf, ThrottleOf).
//
// Threads: the mouse handlers on the window's loop thread, Frame on the render thread, the
// capture and the values from any thread. Each field is one atomic and each change of it one
// atomic step (the origin's two coordinates are one field), so a value set from another
// thread while a frame moves it is never lost; a capture asked for when it is already on (or
// off) changes nothing, so the cursor's show count stays balanced.

#include <atomic>
#include <functional>

#include "korva/core/ko_types.h"

class TD7MouseSteering {
public:
    static constexpr KoInt32 CentreX = 128, CentreY = 64;
    static constexpr float Gain = 0.2f;                  // value per pixel
    static constexpr float DisplayPerDirection = 0.39f;  // direction -39..39 against -100..100

    // What a mouse move sends.
    struct Command {
        float direction;  // a whole number
        KoInt32 gear;
        KoInt32 throttle;
    };
    // The owner's road to its vehicle, in the order the calls are made: the direction, the
    // gear, then the throttle.
    struct Road {
        std::function<void(const Command&)> drive;
        std::function<void(bool on)> horn;
        std::function<void(bool captured)> captureChanged;  // may be empty
    };

    explicit TD7MouseSteering(Road road);
    TD7MouseSteering(const TD7MouseSteering&) = delete;
    TD7MouseSteering& operator=(const TD7MouseSteering&) = delete;

    // The handlers, at a point in the control's pixels, with the buttons as they are after
    // the event. MouseDown is true when the left press was the steering's (the horn).
    bool MouseDown(KoInt32 x, KoInt32 y, bool left, bool right);
    void MouseUp(bool left);
    void MouseMove(KoInt32 x, KoInt32 y);
    // Once a frame: the cursor's offset moves the values.
    void Frame();
    // True when the capture changed; the cursor hides while captured.
    bool SetCapture(bool on);
    bool IsCaptured() const { return captured; }

    float GetSteering() const { return steering; }
    float GetThrottle() const { return throttle; }
    void SetSteering(float v) { steering = v; }
    void SetThrottle(float v) { throttle = v; }

    // The rules.
    // Steering and throttle values to what the vehicle is sent: the direction truncated to a
    // whole number; a throttle above 0 drives forward, below 0 backward, 0 stands.
    static Command CommandOf(float steering, float throttle);
    // A value moved by an offset of the cursor in pixels.
    static float Moved(float value, KoInt32 pixels);
    // The steering value of a direction.
    static float SteeringOf(float direction) { return direction / DisplayPerDirection; }
    // The throttle value of the vehicle's throttle, brake and gear: their difference,
    // negative in reverse gear.
    static KoInt8 ThrottleOf(KoInt32 throttle, KoInt32 brake, KoInt32 gear);

private:
    struct Origin {
        KoInt32 x, y;
    };
    void SetOrigin(KoInt32 x, KoInt32 y);
    Origin GetOrigin() const;
    // value := Moved(value, pixels), as one step.
    static void Move(std::atomic<float>& value, KoInt32 pixels);

    const Road road;
    std::atomic<bool> captured{false};
    // The control's top-left on the screen, as the last mouse event had it: x in the low
    // half, y in the high half, so a frame never reads one event's x with another's y.
    std::atomic<KoUInt64> origin{0};
    std::atomic<float> steering{0}, throttle{0};
};
