#pragma once
// The TD7 remote-controlled vehicle: its control state (steering, throttle, brake, gear,
// head lamps, marker light, horn), the last values read from it (engine power, signal,
// electricity, error, three temperatures) and one device thread that connects the device,
// keeps it connected and keeps its values fresh. A robot module of series "PV-TD7", built
// offline: no web API, no transport engine, no periodic module tasks.
//
// Two modes, chosen at every connection before the vehicle uses the link:
// - sync, when the device lists the control value "Sync": a change only marks the control
//   block dirty; the device thread sends the whole block (direction, speed, status low byte)
//   as soon as it is dirty and at least every 300 ms, and every tenth exchange brings back
//   the device values (byte 0 of the reply is the device's error value);
// - poll otherwise: a change is written at once as "Direction", "Switch" (speed and the
//   firmware's second number 3) or "Status", and the device thread reads the device values
//   one by one every 70 (engine power), 300 (signal), 650 (electricity), 730 (error) and
//   1100 (temperatures) passes of 1 ms.
// Both modes send the same speed for the same controls (TD7Rules::Speed), and a gear change
// is sent on its own when it changes the speed. Every accepted throttle change writes "Switch",
// and so does a brake change unless it only holds a standing vehicle (a brake of 10, or above
// 10 without a forward run). A poll-mode write that fails stays the vehicle's intent: it is
// reported and counted once, then sent again quietly every 300 ms until the device takes it;
// a request equal to a value the device has not taken yet is sent at once and answers by the
// device's reply. A failed sync exchange is repeated on the next pass. The device holds a
// value only while the link is up, the device took it and no exchange with the device has
// failed since: any failed device call, of any control or read, ends that for every value. A
// new link holds none of the stored controls, whatever an earlier link took (the device may be
// another one): it gets them all at once, poll mode writing them before any setter can use
// the link.
//
// Operations never throw. A device failure is reported on the vehicle's console (and the
// standard error), counted, and the caller gets false or the cached value. A value name the
// device does not list fails that call only: it is neither reported nor counted. While no
// link is ready a setter, one that would change nothing included, keeps its value for the
// device, fails and reports nothing. More than 5 counted failures make the device thread
// disconnect and reconnect (once a second until it succeeds); the count is cleared every 20 s.
//
// The device thread keeps the passes' counts and periods but sleeps until its next due
// action, or until a change or Stop wakes it, so an idle vehicle costs no measurable CPU.
//
// Threads: any number of callers (joystick, window, HTTP pool, render), the device thread.
// The vehicle lock serialises control changes with their device writes and the poll-mode
// reads; the sync exchange runs outside it on a snapshot taken under it. Every value read
// for drawing is a single atomic field. The API library's vehicle derives from this class
// and changes it through the options and the protected hooks below.
//
// The lock order of the program and the API library, whole, outermost first; a lock is only
// ever taken while holding locks above it in this list:
//  1. the API library's lock (api/td7_api.cpp: Init, Dispose, the live and retired handles);
//  2. a handle's use gate: every library call holds a use for its whole run, and Release
//     closes the gate and waits for the uses (under 1 when Dispose releases), so nothing in
//     a call takes 1; then the handle's server lock (TD7_EnableHttpServer starts the server
//     under it);
//  3. the vehicle HTTP server's lock (one vehicle call of that server at a time);
//  4. the library vehicle's life lock (its Start and Stop sequences; a waiting Start holds
//     it around each ConnectDevice), then its window lock;
//  5. the module's locks in kivra_module.h's order: lifecycle (Start and Stop; a module
//     connecting at Start reaches this vehicle's ConnectDevice under it), script, task,
//     connect, device;
//  6. this vehicle's lock (the controls and their device calls, the poll-mode reads);
//  7. the module lock (taken for the link reference inside every device call), then the
//     serial link's own;
//  8. leaves, under which nothing else is taken: this vehicle's wake lock, its console's
//     line and input locks (reports).
// The toolkit's locks come after all of these: no vehicle operation runs under a control
// container's lock, the application's (a frame reads only the vehicle's atomic values) or
// the console program's mapping lock; under the window lock (4) only the window's queue lock
// and its backend's wake-up are taken (a window is deleted outside it: its end takes the
// window registry's lock and waits for its container's passes).
//
// A vehicle a child made by fork inherited is inert there, as the module is: its threads run
// in the parent only, Start does nothing, and Stop and the deletion end at once and leave
// what those threads use. It takes no lock there: the setters fail with "No device
// connected", the polling getters give the cache, ConnectDevice finds nothing and
// DisconnectDevice does nothing; the library's vehicle has no window there.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "kivra/module/kivra_robot.h"
#include "korva/services/ko_critical_section.h"

class KoConsoleG;
class KoException;
class KoString;
class TD7Report;
struct TD7DashboardView;

// What the vehicle of the console program and that of the API library do differently.
struct TD7Options {
    KoUInt8 connectAtStart = 0;  // the module base connects once at Start
    // The device thread makes the first connection (else it waits for one made elsewhere).
    bool threadConnects = true;
    // Length of a device-thread pass in each mode, in microseconds.
    KoInt32 syncPassUs = 1000;
    KoInt32 pollPassUs = 1000;
    // A gear change is ignored (and succeeds) while the throttle is 10 or more.
    bool gearNeedsLowThrottle = false;
    // The device thread's millisecond clock (null: the monotonic clock); tests move time.
    KoInt64 (*clock)() = nullptr;
};

// The vehicle's stored values at one moment, for drawing; each field read whole.
struct TD7Values {
    KoInt32 state = 1;  // TD7::State*
    KoInt32 status = 0;
    KoInt32 gear = 0;
    KoInt32 errorCount = 0;
    KoInt8 direction = 0;
    KoInt8 throttle = 0;
    KoInt8 brake = 0;
    KoInt8 enginePower = 0;
    KoInt8 signal = 0;
    KoInt8 electricity = -127;
    KoInt8 error = 0;
    KoInt8 temperatureE = -127;
    KoInt8 temperatureC = -127;
    KoInt8 temperatureB = -127;
    bool forwardArmed = false;
    bool connected = false;  // a link is ready for the vehicle
    bool syncMode = false;
};

class TD7 : public KivraRobot {
public:
    // The lifecycle word: created, started (the dashboard draws its fixed background at the
    // next frame), running with the background drawn, stopped.
    static constexpr KoInt32 StateCreated = 1, StateStarted = 2, StateDrawn = 3, StateStopped = 4;
    // Status bits.
    static constexpr KoInt32 MarkerLightBit = 2, HeadLampsBit = 4, HornBit = 8;
    static constexpr KoInt32 ErrorLimit = 5;        // more failures than this reconnect
    static constexpr KoInt64 ErrorResetMs = 20000;  // the failure count is cleared this often
    static constexpr KoInt64 SyncPeriodMs = 300;    // the longest time between exchanges
    static constexpr KoInt64 ReplyEvery = 10;       // every tenth exchange asks for values
    static constexpr KoInt64 ConnectRetryMs = 1000;
    static constexpr KoInt64 ResendMs = SyncPeriodMs;  // a refused write is tried this often

    TD7();
    explicit TD7(const TD7Options& options);
    // Stops a started vehicle first.
    ~TD7() override;

    // Control operations: true when the device took the change (or a connected sync device
    // will get it with the next exchange, no exchange having failed since the last that went
    // through), or when the request changes nothing (equal to the stored value, inside the
    // dead band, a direction that is no number, a gear change the options hold back) and the
    // device holds the stored value; otherwise such a request sends the stored value (poll)
    // and answers by the device. False when it could not be sent, or nothing would send it
    // (no link, a failed sync exchange, stopped threads, controls held), then failure, when
    // given, gets the reason. See the rules in td7_rules.h.
    KoUInt8 SetDirection(KoFloat direction) override;
    KoUInt8 SetDirection(KoFloat direction, KoString* failure);
    KoUInt8 SetSwitch(char throttle) override;
    KoUInt8 SetSwitch(char throttle, KoString* failure);
    KoUInt8 SetBreak(char brake);  // the system's own spelling
    KoUInt8 SetBreak(char brake, KoString* failure);
    KoUInt8 SetGear(char gear) override;
    KoUInt8 SetGear(char gear, KoString* failure);
    KoUInt8 HeadLamps(bool on, KoString* failure = nullptr);
    KoUInt8 MarkerLight(bool on, KoString* failure = nullptr);
    KoUInt8 Horn(bool on, KoString* failure = nullptr);

    // Stored controls.
    KoFloat GetDirection() override;
    char GetSwitch() override;
    char GetBreak();
    KoInt32 GetGear() override;
    KoInt32 GetStatusWord() const { return status; }
    // Device values: sync mode gives the cache; poll mode reads the device under the lock and
    // gives the cache, new when the read succeeded.
    char GetEnginePower();
    char GetError();
    char GetSignal();
    char GetElectricity();
    // E, C and B in this order; a failed read leaves that value and the ones after it old.
    void GetTemperature(char* e, char* c, char* b);

    // Lifecycle and link.
    void Start() override;  // only when created: the module base, then the device thread
    // Only when started: AskToStop, then waits for the vehicle's threads and closes a link
    // that a search attached meanwhile.
    void Stop() override;
    KoUInt8 ConnectDevice(KoInt64 baud) override;
    void DisconnectDevice() override;
    KoUInt8 IsDeviceConnected() override;
    KoString* GetSN() override;
    // The serial number as a copy taken under the module lock (a reconnect replaces it).
    void CopySN(KoString* out);
    // The dashboard draws its fixed background again.
    void MarkStarted();
    // The dashboard has drawn its background: started becomes running.
    void MarkBackgroundDrawn();
    KoInt32 GetStateWord() const { return state; }

    // For drawing and tests.
    void GetValues(TD7Values* out);
    // The dashboard's view of the stored values; the indicators and the times are the
    // drawer's own.
    void GetDashboardView(TD7DashboardView* out);
    KoInt32 GetErrorCount() const { return errorCount; }
    bool IsSyncMode() const { return syncMode; }
    bool IsLinkReady() const { return linkReady; }
    KoConsoleG* GetConsole() const { return console; }
    // Messages to the vehicle's console and the standard error.
    void ReportText(const KoWChar* text);
    void ReportException(KoException* e);

protected:
    // Hooks of the library's vehicle. While ControlsHeld the public control operations do
    // nothing and fail (its mouse steering has the vehicle); the rules below do not ask.
    virtual bool ControlsHeld() { return false; }
    // Called with the clamped value before the rule runs.
    virtual void BeforeDirection(KoFloat) {}
    virtual void BeforeThrottle(KoInt32) {}
    virtual void BeforeBrake(KoInt32) {}
    // Called on the device thread when it ends.
    virtual void DeviceThreadEnded() {}

    // The rules themselves.
    KoUInt8 DirectionRule(KoFloat direction, KoString* failure);
    KoUInt8 ThrottleRule(KoInt32 throttle, KoString* failure);
    KoUInt8 BrakeRule(KoInt32 brake, KoString* failure);
    KoUInt8 GearRule(KoInt32 gear, KoString* failure);
    KoUInt8 StatusRule(KoInt32 bit, bool on, KoString* failure);

    // Threads of the library's vehicle: it sets its own running flags; Stop waits for all.
    void StartDeviceThread();
    void SetWindowThreadRunning(bool on);
    void SetRenderThreadRunning(bool on);
    bool IsStopRequested() const { return stopFlag; }
    void RequestStop();
    // The stop order of the program and the API library alike, in three steps; each asks
    // before it waits, and waits only as written:
    //  1. the stop flag: the vehicle's threads end at their next step and reconnect no more.
    //     It takes only the wake lock.
    //  2. no link ready, so no new device call: it waits for the vehicle lock, that is for a
    //     control change or poll-mode read whose device call is under way (one reply time-out
    //     at most).
    //  3. the module's stop. It sets the module's stop flag first, which ends a device search
    //     under way at its current attempt (the search sees no other stop); then it waits for
    //     the module's lifecycle lock, which a Start under way holds until its search has
    //     ended, and tears the module down: it waits for a scheduled task under way, closes
    //     the link once a call in flight has ended and waits for the module's console.
    // Safe to repeat.
    void AskToStop();
    // Sets the stop flag and waits until no thread of the vehicle runs.
    void StopThreads();
    void WaitUntilRenderEnded();
    const TD7Options& GetOptions() const { return options; }

private:
    enum class Control { Direction, Switch, Status };
    class Pass;

    void Init();
    static void DeviceThread(void* vehicle);
    void RunDevice();
    // One device-thread step; when the next action is due, in microseconds of the clock.
    KoInt64 Step(Pass& pass);
    void SyncExchange(bool wantReply);
    void PollReads(Pass& pass, KoUInt64 n);
    void RetryUnsent(KoInt64 now);
    bool Reconnect();
    void Wake();
    // Waits until the clock reaches end (microseconds), a wake-up, Stop or (in steps) the
    // abort.
    void WaitUntil(KoInt64 end);
    // Waits ms, ending early only on Stop or the abort.
    void PauseFor(KoInt64 ms);
    KoInt64 Now() const;
    bool Stopping() const;

    // Under the lock: writes one control value now (poll mode); false and the reason on
    // failure, which also marks the value unsent.
    bool Send(Control which, KoString* failure);
    // Under the lock: a changed control goes to the device (poll) or into the block (sync).
    // A change that leaves the speed the device last took writes it only when sameSpeedWrites.
    bool Deliver(Control which, KoString* failure, bool sameSpeedWrites = true);
    // Under the lock: the value a control sends (the speed for "Switch", flags brought up to
    // date).
    KoInt32 Stored(Control which);
    // Under the lock: a link is up, its device has taken the stored value (a sync device: a
    // block holding it went into an exchange on this link) and no exchange has failed since.
    bool Held(Control which);
    // Under the lock: no exchange has failed since the device took the control's value (a
    // sync device: since the last exchange that went through, or the connection).
    bool NoFailureSince(Control which) const;
    // Under the lock, for a request that changes nothing (equal to the stored value, inside
    // the dead band, no number, a gear the throttle holds back): true when the device holds
    // the stored value, else that value is delivered now and the answer is the delivery's.
    bool Unchanged(Control which, KoString* failure);
    // Under the lock: the speed of the stored controls, with the brake flags brought up to
    // date.
    KoInt32 CommandSpeed();
    // Reads a device value by name under the lock into its cache; false when the link failed
    // (a name the device does not list reads nothing and is no failure).
    bool ReadValue(const KoWChar* name, std::atomic<KoInt8>& cache);
    // The polling getters read the device first: a link in poll mode, in the process that made it.
    bool Polled() const;
    // The failure of a device call: reported and counted unless the name is not listed.
    void Failed(KoException* e, KoString* failure, bool count);

    TD7Options options;
    std::atomic<KoInt32> state{StateCreated};

    KoCriticalSection lock;
    // guards (writes): the controls, the flags, the mode and the unsent marks; device writes
    // and poll-mode reads
    std::atomic<KoInt8> direction{0};
    std::atomic<KoInt8> throttle{0};
    std::atomic<KoInt8> brake{0};
    std::atomic<KoInt32> gear{0};
    std::atomic<KoInt32> status{0};
    std::atomic<bool> forwardArmed{false};
    std::atomic<bool> reverseBraking{false};
    std::atomic<bool> syncMode{false};
    std::atomic<bool> linkReady{false};
    std::atomic<bool> syncDirty{false};
    bool unsent[3] = {};       // values the device has not taken yet
    KoInt64 resendAt[3] = {};  // poll mode: the clock's ms before which it is not resent
    // poll mode: the value whose failure was reported and counted
    std::optional<KoInt32> refused[3];
    // poll mode, since the connection: the last value the device took (the speed for "Switch")
    std::optional<KoInt32> taken[3];
    // failures when the device took the value (sync mode: the block); it is held only while
    // the count stays so
    KoUInt64 takenAfter[3] = {};

    // Device values.
    std::atomic<KoInt8> temperatureE{-127};
    std::atomic<KoInt8> temperatureC{-127};
    std::atomic<KoInt8> temperatureB{-127};
    std::atomic<KoInt8> enginePower{0};
    std::atomic<KoInt8> signal{0};
    std::atomic<KoInt8> electricity{-127};
    std::atomic<KoInt8> error{0};

    std::atomic<KoInt32> errorCount{0};
    // Failed device calls since construction, counted or not: no value counts as held across
    // one.
    std::atomic<KoUInt64> failures{0};
    std::atomic<KoInt64> exchanges{0};  // sync exchanges since the connection

    KoConsoleG* console;
    TD7Report* report;

    // guards: wakeUp; the running flags are signalled under it
    std::mutex wakeLock;
    // Held apart: a forked child's deletion leaves it, as parent threads may wait on it.
    std::condition_variable& woken;
    bool wakeUp = false;
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> deviceThreadRunning{false};
    std::atomic<bool> windowThreadRunning{false};
    std::atomic<bool> renderThreadRunning{false};
};
