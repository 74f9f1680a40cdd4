#pragma once
// Game controllers. KoJoystick reads one controller's name, ranges and position by id;
// KoJoystickObject watches one controller on a polling thread, turns every change into a
// KoJoystickEventArgs and hands the events to a handler control on a dispatch thread.
//
// Axis order: positions are always passed as X, Y, Z, then the platform's V, U and R.
// The fourth, fifth and sixth places are the ones the event arguments and the learn
// fields call R, U and V, so R carries the platform's V axis and V its R axis. Positions
// run from 0 to 65535.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "korva/core/ko_container.h"
#include "korva/core/ko_object_cache.h"
#include "korva/services/ko_critical_section.h"

class KoControl;
class KoJoystickEventArgs;
class KoJoystickObject;
class KoString;

class KoJoystick : public KoObject {
public:
    static const KoInt64 Type;  // 0x0831223A

    explicit KoJoystick(KoInt32 id);
    KoInt64 GetType() const override;
    KoInt32 GetId() const { return id; }

    // The number of controller ids the platform supports.
    static KoInt32 GetNumDevs();
    // The controller's product name; false when it cannot be read.
    static bool GetName(KoInt32 id, KoString* name);
    // The axis ranges in the order above; outputs may be null. False when the controller
    // cannot be asked.
    bool GetMin(KoInt32* x, KoInt32* y, KoInt32* z, KoInt32* v, KoInt32* u, KoInt32* r);
    bool GetMax(KoInt32* x, KoInt32* y, KoInt32* z, KoInt32* v, KoInt32* u, KoInt32* r);
    // One reading; outputs may be null. False, outputs untouched, when the read fails.
    bool GetPosition(KoInt32* x, KoInt32* y, KoInt32* z, KoInt32* v, KoInt32* u, KoInt32* r,
                     KoUInt64* buttons);
    // A new object for every id whose name can be read and is not blank, in id order. The
    // caller deletes the objects (after taking them out of the list) and then the list.
    static KoList<KoJoystickObject>* Enumerate();

private:
    const KoInt32 id;
};

// What the application's mapping wizard learns about one axis.
struct KoJoystickAxisLearn {
    KoInt32 minimum = 0;
    KoInt32 maximum = 0;
    KoUInt8 inverted = 0;
    KoInt32 counter = 0;
    KoUInt8 decided = 0;
};

class KoJoystickObject : public KoObject {
public:
    explicit KoJoystickObject(KoInt32 id);
    // Stops both threads and waits for them, then gives every queued event back.
    ~KoJoystickObject() override;
    KoJoystickObject(const KoJoystickObject&) = delete;
    KoJoystickObject& operator=(const KoJoystickObject&) = delete;

    KoInt32 GetId() const { return id; }
    // Starts the polling and then the dispatch thread (each unless it was started before)
    // and returns once each has begun. Within one dispatch pass presses reach the handler
    // before releases and both before axis moves; each event goes to the handler (hook,
    // then callback list) and then, when it has children, down its focused chain.
    void Start(KoControl* handler);
    // Reads the controller now.
    bool GetPosition(KoInt32* x, KoInt32* y, KoInt32* z, KoInt32* v, KoInt32* u, KoInt32* r,
                     KoUInt64* buttons);

    // Used only by the application's learning: X, Y, Z, R, U, V.
    KoJoystickAxisLearn learn[6];
    KoUInt64 learnStartButtons = 0;
    KoUInt64 learnLatestButtons = 0;

private:
    static void PollThread(void* object, void* handler);
    static void DispatchThread(void* object, void* handler);
    void StartThread(void (*thread)(void*, void*), KoControl* handler, bool& started);
    void Signal(bool& flag, bool value);
    // Waits up to ms for the stop flag or the abort; true when stopping.
    bool WaitStop(KoInt32 ms);
    bool Stopping() const;
    void Queue(KoContainer& queue, KoInt32 const position[6], KoUInt64 changed, KoUInt64 buttons);
    KoJoystickEventArgs* Take(KoContainer& queue);
    void GiveBack(KoJoystickEventArgs* e);

    const KoInt32 id;
    KoJoystick* joystick;
    std::atomic<bool> stop{false};

    // guards: the four thread flags and queuedEvents
    std::mutex stateLock;
    std::condition_variable stateChanged;
    bool pollStarted = false, dispatchStarted = false;  // set once by each thread
    bool pollRunning = false, dispatchRunning = false;
    bool queuedEvents = false;

    KoCriticalSection cacheLock;  // guards: cache
    KoCache<KoJoystickEventArgs>* cache;
    KoCriticalSection queueLock;  // guards: the three queues
    KoContainer buttonUpQueue, buttonDownQueue, axisQueue;
};
