#include "console/vehicle/td7.h"

#include <algorithm>

#include "console/display/td7_dashboard.h"
#include "console/gui/ko_console_g.h"
#include "console/vehicle/td7_report.h"
#include "console/vehicle/td7_rules.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/services/ko_thread.h"
#include "korva/services/serial/ko_serial_device.h"

namespace {

using Guard = KoLockGuard<KoCriticalSection>;

constexpr const KoWChar* ModuleName = u"PV-TD7";
constexpr KoInt32 ReplyTimeoutMs = 300;
constexpr KoFloat SwitchSecond = 3.0f;  // the firmware's second number of every "Switch"
// The longest single wait of the device thread: a test clock moves without waking it.
constexpr KoInt64 MaxWaitUs = 100000;
constexpr const KoWChar* NoLink = u"No device connected";
constexpr const KoWChar* Stopped = u"Vehicle stopped";
constexpr const KoWChar* ExchangeFailed = u"Device exchange failed";

// Poll mode: each device value is read when the pass count reaches a multiple of its
// period, in this order within a pass.
enum class Reading { EnginePower, Signal, Electricity, Error, Temperatures };
struct PollRead {
    KoUInt64 period;
    Reading what;
};
constexpr PollRead PollTable[] = {{70, Reading::EnginePower},
                                  {300, Reading::Signal},
                                  {650, Reading::Electricity},
                                  {730, Reading::Error},
                                  {1100, Reading::Temperatures}};

const KoWChar* ControlName(int which) {
    static const KoWChar* const names[] = {u"Direction", u"Switch", u"Status"};
    return names[which];
}

void SetFailure(KoString* failure, const KoWChar* text) {
    if (failure) failure->Set(text);
}

// A forked child's copy has no device: a parent thread may hold the vehicle lock.
KoUInt8 NotHere(KoString* failure) {
    SetFailure(failure, NoLink);
    return 0;
}

}  // namespace

// The device thread's clock: passes are counted on the clock itself (pass n begins at n pass
// lengths), so their periods hold however long the thread sleeps between due actions.
class TD7::Pass {
public:
    explicit Pass(KoInt32 us) { SetLength(us); }

    // A new connection may bring the other mode, and with it another pass length.
    void SetLength(KoInt32 us) {
        passUs = us > 0 ? us : 1;
        last = At(lastNow);
        lastExchange = 0;
    }
    KoUInt64 At(KoInt64 now) const { return static_cast<KoUInt64>(now * 1000 / passUs); }
    // Microseconds from now until pass n begins.
    KoInt64 Until(KoUInt64 n, KoInt64 now) const {
        return static_cast<KoInt64>(n) * passUs - now * 1000;
    }

    KoInt32 passUs = 1000;
    KoInt64 lastNow = 0;        // ms of the previous step
    KoUInt64 last = 0;          // the pass of the previous step
    KoUInt64 lastExchange = 0;  // the pass of the last sync exchange
    KoInt64 lastSync = 0;       // ms of the last sync exchange
    KoInt64 resetTime = 0;      // ms of the last clearing of the failure count
    bool resetOnce = false;     // the first step always clears it
    KoInt64 nextReconnect = 0;  // ms before which no reconnect is tried
};

// Construction and lifecycle

TD7::TD7() : TD7(TD7Options{}) {}

TD7::TD7(const TD7Options& o)
    : KivraRobot(ModuleName, o.connectAtStart, -1, 0),
      options(o),
      woken(*new std::condition_variable()) {
    Init();
}

void TD7::Init() {
    EnableReport(0);
    // Acts only on a link attached already; links made later keep the connection's time-out.
    SetTimeout(ReplyTimeoutMs);
    console = new KoConsoleG();
    report = new TD7Report(console);
}

// A forked child's copy: its threads run in the parent only, and what they use is left.
TD7::~TD7() {
    if (Inherited()) return;
    KoInt32 s = state;
    if (s == StateStarted || s == StateDrawn) Stop();
    delete report;
    delete console;
    delete &woken;
}

void TD7::Start() {
    // A forked child's copy is the parent's vehicle, which the child never starts.
    if (state != StateCreated || Inherited()) return;
    try {
        KivraRobot::Start();
    } catch (KoException* e) {
        ReportException(e);
        KoExceptionFactory::Recycle(&e);
        return;
    }
    state = StateStarted;
    StartDeviceThread();
}

void TD7::Stop() {
    if (Inherited()) return KivraRobot::Stop();  // the module's own child stop, at once
    KoInt32 s = state;
    if (s != StateStarted && s != StateDrawn) return;
    AskToStop();
    StopThreads();
    // A search that was under way may have attached a link as the module stopped.
    DisconnectDevice();
    state = StateStopped;
}

void TD7::AskToStop() {
    RequestStop();
    {
        Guard g(lock);
        linkReady = false;
    }
    KivraRobot::Stop();
}

// The stop flag is never cleared: a vehicle starts once, and a stop asked while it starts
// (before this thread exists) must hold.
void TD7::StartDeviceThread() {
    // Set before the thread exists, so that a Stop right after the start waits for it.
    deviceThreadRunning = true;
    KoInt64 thread = KoThread::Create(&DeviceThread, this);
    if (!thread) {
        deviceThreadRunning = false;
        ReportText(u"Device thread could not be started");
        return;
    }
    KoThread::Close(thread);
}

void TD7::RequestStop() {
    {
        std::lock_guard<std::mutex> g(wakeLock);
        stopFlag = true;
    }
    woken.notify_all();
}

void TD7::StopThreads() {
    RequestStop();
    std::unique_lock<std::mutex> g(wakeLock);
    woken.wait(
        g, [&] { return !deviceThreadRunning && !windowThreadRunning && !renderThreadRunning; });
}

void TD7::WaitUntilRenderEnded() {
    std::unique_lock<std::mutex> g(wakeLock);
    woken.wait(g, [&] { return !renderThreadRunning; });
}

// Notified under the lock, as the device thread's end.
void TD7::SetWindowThreadRunning(bool on) {
    std::lock_guard<std::mutex> g(wakeLock);
    windowThreadRunning = on;
    woken.notify_all();
}

void TD7::SetRenderThreadRunning(bool on) {
    std::lock_guard<std::mutex> g(wakeLock);
    renderThreadRunning = on;
    woken.notify_all();
}

void TD7::MarkStarted() { state = StateStarted; }

void TD7::MarkBackgroundDrawn() {
    KoInt32 started = StateStarted;
    state.compare_exchange_strong(started, StateDrawn);
}

// The link

KoUInt8 TD7::ConnectDevice(KoInt64 baud) {
    if (Inherited()) return 0;
    {
        Guard g(lock);
        linkReady = false;
    }
    if (!KivraRobot::ConnectDevice(baud)) return 0;
    // The mode is chosen before any setter may use the new link.
    bool sync = false;
    try {
        sync = IsSupportCP(u"Sync");
        if (sync)
            SetASync(0);
        else {
            SetCPPriority(u"Status", 1);
            SetCPPriority(u"Switch", 2);
            SetCPPriority(u"Direction", 3);
        }
    } catch (KoException* e) {
        Failed(e, nullptr, true);
        return 0;
    }
    {
        Guard g(lock);
        // A link found while the vehicle stops is not taken into use.
        if (stopFlag) return 0;
        syncMode = sync;
        // The device may be another one, or one that lost its state: it holds nothing of the
        // stored controls until they reach it, and it gets them all at once.
        for (auto& t : taken) t.reset();
        for (auto& r : refused) r.reset();
        for (bool& u : unsent) u = true;
        for (KoInt64& at : resendAt) at = 0;
        for (KoUInt64& after : takenAfter) after = failures;
        exchanges = 0;
        syncDirty = true;
        // Poll mode writes them before a setter can take the link; a refused one stays unsent
        // and the device thread tries it again. A stop asked meanwhile waits for one write
        // at most.
        if (!sync)
            for (int i = 0; i < 3 && !stopFlag; i++) Send(static_cast<Control>(i), nullptr);
        if (stopFlag) return 0;
        linkReady = true;
    }
    Wake();
    return 1;
}

void TD7::DisconnectDevice() {
    if (Inherited()) return KivraRobot::DisconnectDevice();
    {
        Guard g(lock);
        linkReady = false;
    }
    KivraRobot::DisconnectDevice();
}

KoUInt8 TD7::IsDeviceConnected() { return KivraRobot::IsDeviceConnected(); }
KoString* TD7::GetSN() { return KivraRobot::GetSN(); }

void TD7::CopySN(KoString* out) {
    KoString apiUrl;
    CopyApiTarget(&apiUrl, out);
}

// Reports

void TD7::ReportText(const KoWChar* text) { report->Report(text); }
void TD7::ReportException(KoException* e) { report->Report(e); }

void TD7::Failed(KoException* e, KoString* failure, bool count) {
    // First: whoever sees the error count grow sees the failure too.
    failures++;
    if (failure) failure->Set(e->GetMsg());
    if (count) {
        report->Report(e);
        if (++errorCount > ErrorLimit) Wake();
    }
    KoExceptionFactory::Recycle(&e);
}

// Control operations

KoUInt8 TD7::SetDirection(KoFloat d) { return SetDirection(d, nullptr); }
KoUInt8 TD7::SetDirection(KoFloat d, KoString* failure) {
    if (Inherited()) return NotHere(failure);
    if (ControlsHeld()) return 0;
    KoInt32 v;
    if (TD7Rules::Direction(d, &v)) BeforeDirection(std::clamp(d, -39.0f, 39.0f));
    return DirectionRule(d, failure);
}

KoUInt8 TD7::SetSwitch(char t) { return SetSwitch(t, nullptr); }
KoUInt8 TD7::SetSwitch(char t, KoString* failure) {
    if (Inherited()) return NotHere(failure);
    if (ControlsHeld()) return 0;
    KoInt32 v = TD7Rules::ClampPedal(t);
    BeforeThrottle(v);
    return ThrottleRule(v, failure);
}

KoUInt8 TD7::SetBreak(char b) { return SetBreak(b, nullptr); }
KoUInt8 TD7::SetBreak(char b, KoString* failure) {
    if (Inherited()) return NotHere(failure);
    if (ControlsHeld()) return 0;
    KoInt32 v = TD7Rules::ClampPedal(b);
    BeforeBrake(v);
    return BrakeRule(v, failure);
}

KoUInt8 TD7::SetGear(char g) { return SetGear(g, nullptr); }
KoUInt8 TD7::SetGear(char g, KoString* failure) {
    if (Inherited()) return NotHere(failure);
    if (ControlsHeld()) return 0;
    return GearRule(g, failure);
}

KoUInt8 TD7::HeadLamps(bool on, KoString* failure) {
    if (Inherited()) return NotHere(failure);
    return ControlsHeld() ? 0 : StatusRule(HeadLampsBit, on, failure);
}
KoUInt8 TD7::MarkerLight(bool on, KoString* failure) {
    if (Inherited()) return NotHere(failure);
    return ControlsHeld() ? 0 : StatusRule(MarkerLightBit, on, failure);
}
KoUInt8 TD7::Horn(bool on, KoString* failure) {
    if (Inherited()) return NotHere(failure);
    return ControlsHeld() ? 0 : StatusRule(HornBit, on, failure);
}

KoUInt8 TD7::DirectionRule(KoFloat d, KoString* failure) {
    KoInt32 v;
    const bool number = TD7Rules::Direction(d, &v);
    Guard g(lock);
    // A direction that is no number changes nothing.
    if (!number || v == direction) return Unchanged(Control::Direction, failure);
    direction = static_cast<KoInt8>(v);
    return Deliver(Control::Direction, failure);
}

KoUInt8 TD7::ThrottleRule(KoInt32 t, KoString* failure) {
    t = TD7Rules::ClampPedal(t);
    Guard g(lock);
    if (!TD7Rules::PassesDeadBand(throttle, t)) return Unchanged(Control::Switch, failure);
    throttle = static_cast<KoInt8>(t);
    return Deliver(Control::Switch, failure);
}

KoUInt8 TD7::BrakeRule(KoInt32 b, KoString* failure) {
    b = TD7Rules::ClampPedal(b);
    Guard g(lock);
    if (!TD7Rules::PassesDeadBand(brake, b)) return Unchanged(Control::Switch, failure);
    // A brake that only holds a standing vehicle writes no new "Switch" of the same speed.
    bool writes =
        throttle > b || (forwardArmed && b > TD7Rules::ArmThreshold) || b < TD7Rules::ArmThreshold;
    brake = static_cast<KoInt8>(b);
    return Deliver(Control::Switch, failure, writes);
}

KoUInt8 TD7::GearRule(KoInt32 requested, KoString* failure) {
    KoInt32 v = TD7Rules::ClampGear(requested);
    Guard g(lock);
    if (v == gear) return Unchanged(Control::Switch, failure);
    if (options.gearNeedsLowThrottle && throttle >= TD7Rules::ArmThreshold)
        return Unchanged(Control::Switch, failure);
    gear = v;
    return Deliver(Control::Switch, failure, false);
}

KoUInt8 TD7::StatusRule(KoInt32 bit, bool on, KoString* failure) {
    Guard g(lock);
    KoInt32 now = status;
    if (((now & bit) != 0) == on) {
        // The device has this bit, though another bit of the word may still be on its way.
        const auto& device = taken[static_cast<int>(Control::Status)];
        if (linkReady && device && ((*device & bit) != 0) == on && NoFailureSince(Control::Status))
            return 1;
        return Unchanged(Control::Status, failure);
    }
    status = on ? (now | bit) : (now & ~bit);
    return Deliver(Control::Status, failure);
}

KoInt32 TD7::CommandSpeed() {
    KoInt32 t = throttle, b = brake, g = gear;
    bool armed = forwardArmed, braking = reverseBraking;
    if (t > b && t - b > TD7Rules::ArmThreshold && g > 0) armed = true;
    if (armed && t <= b && b > TD7Rules::ArmThreshold) braking = true;
    // The brake released after braking a forward run: the next reverse signal drives.
    if (b < TD7Rules::ArmThreshold && armed && braking) armed = braking = false;
    forwardArmed = armed;
    reverseBraking = braking;
    return TD7Rules::Speed(t, b, g, armed);
}

KoInt32 TD7::Stored(Control which) {
    return which == Control::Direction ? direction.load()
           : which == Control::Switch  ? CommandSpeed()
                                       : status.load();
}

bool TD7::Held(Control which) {
    const int i = static_cast<int>(which);
    if (!linkReady || unsent[i] || !NoFailureSince(which)) return false;
    // A sync device gets the whole block with every exchange.
    return syncMode || taken[i] == Stored(which);
}

bool TD7::NoFailureSince(Control which) const {
    return takenAfter[static_cast<int>(which)] == failures;
}

bool TD7::Unchanged(Control which, KoString* failure) {
    return Held(which) ? true : Deliver(which, failure);
}

bool TD7::Deliver(Control which, KoString* failure, bool sameSpeedWrites) {
    const int i = static_cast<int>(which);
    CommandSpeed();  // the brake flags follow every change, sent or not
    if (!linkReady) {
        // Kept for the device: the next link gets it.
        unsent[i] = true;
        syncDirty = true;
        SetFailure(failure, NoLink);
        return false;
    }
    if (syncMode) {
        syncDirty = true;
        // Without the device thread nothing would send it.
        if (stopFlag) {
            SetFailure(failure, Stopped);
            return false;
        }
        Wake();
        // After a failed exchange nothing says the next one goes through: refused until one
        // does.
        if (!NoFailureSince(which)) {
            SetFailure(failure, ExchangeFailed);
            return false;
        }
        return true;
    }
    if (which == Control::Switch && !sameSpeedWrites && Held(which)) return true;
    return Send(which, failure);
}

bool TD7::Send(Control which, KoString* failure) {
    const int i = static_cast<int>(which);
    const KoWChar* name = ControlName(i);
    const KoInt32 value = Stored(which);
    try {
        if (!IsSupportCP(name)) {
            // Not a failure of the link: this call fails, and nothing is sent again.
            unsent[i] = false;
            SetFailure(failure, u"target CP value not support");
            return false;
        }
        if (which == Control::Switch)
            SetCPValue(name, static_cast<KoFloat>(value), SwitchSecond);
        else
            SetCPValue(name, static_cast<KoFloat>(value));
        taken[i] = value;
        takenAfter[i] = failures;
        unsent[i] = false;
        refused[i].reset();
        return true;
    } catch (KoException* e) {
        unsent[i] = true;
        resendAt[i] = Now() + ResendMs;
        // One refused value is one failure, however often it is sent again.
        bool first = refused[i] != value;
        refused[i] = value;
        Failed(e, failure, first);
        return false;
    }
}

// Read operations

KoFloat TD7::GetDirection() { return direction; }
char TD7::GetSwitch() { return throttle; }
char TD7::GetBreak() { return brake; }
KoInt32 TD7::GetGear() { return gear; }

bool TD7::ReadValue(const KoWChar* name, std::atomic<KoInt8>& cache) {
    try {
        // A name the device does not list fails nothing else: the cache stays.
        if (!IsSupportAP(name)) return true;
        cache = TD7Rules::DeviceByte(GetAPValue(name), cache);
        return true;
    } catch (KoException* e) {
        Failed(e, nullptr, true);
        return false;
    }
}

namespace {
// Sync mode, no link and a forked child's copy give the cache; poll mode reads first.
template <class Read>
char Cached(bool poll, KoCriticalSection& lock, std::atomic<KoInt8>& cache, Read&& read) {
    if (poll) {
        Guard g(lock);
        read();
    }
    return cache;
}
}  // namespace

bool TD7::Polled() const { return linkReady && !syncMode && !Inherited(); }

char TD7::GetEnginePower() {
    return Cached(Polled(), lock, enginePower, [&] { ReadValue(u"EnginePower", enginePower); });
}
char TD7::GetError() {
    return Cached(Polled(), lock, error, [&] { ReadValue(u"Error", error); });
}
char TD7::GetSignal() {
    return Cached(Polled(), lock, signal, [&] { ReadValue(u"Signal", signal); });
}
char TD7::GetElectricity() {
    return Cached(Polled(), lock, electricity, [&] { ReadValue(u"Electricity", electricity); });
}

void TD7::GetTemperature(char* e, char* c, char* b) {
    if (!Inherited()) {
        Guard g(lock);
        if (linkReady && !syncMode) {
            // The first failure leaves it and the values after it as they were.
            if (ReadValue(u"TmpE", temperatureE) && ReadValue(u"TmpC", temperatureC))
                ReadValue(u"TmpB", temperatureB);
        }
    }
    if (e) *e = temperatureE;
    if (c) *c = temperatureC;
    if (b) *b = temperatureB;
}

void TD7::GetValues(TD7Values* out) {
    out->state = state;
    out->status = status;
    out->gear = gear;
    out->errorCount = errorCount;
    out->direction = direction;
    out->throttle = throttle;
    out->brake = brake;
    out->enginePower = enginePower;
    out->signal = signal;
    out->electricity = electricity;
    out->error = error;
    out->temperatureE = temperatureE;
    out->temperatureC = temperatureC;
    out->temperatureB = temperatureB;
    out->forwardArmed = forwardArmed;
    out->connected = linkReady;
    out->syncMode = syncMode;
}

void TD7::GetDashboardView(TD7DashboardView* view) {
    TD7Values v;
    GetValues(&v);
    view->errorCount = v.errorCount;
    view->connected = v.connected;
    view->state = v.state;
    view->status = v.status;
    view->electricity = v.electricity;
    view->error = v.error;
    view->signal = v.signal;
    view->temperatureE = v.temperatureE;
    view->temperatureC = v.temperatureC;
    view->temperatureB = v.temperatureB;
    view->brake = v.brake;
    view->forwardArmed = v.forwardArmed;
    view->gear = v.gear;
}

// The device thread

void TD7::DeviceThread(void* vehicle) { static_cast<TD7*>(vehicle)->RunDevice(); }

bool TD7::Stopping() const { return stopFlag || KoThread::IsThreadsAbort(); }

void TD7::Wake() {
    {
        std::lock_guard<std::mutex> g(wakeLock);
        wakeUp = true;
    }
    woken.notify_all();
}

void TD7::WaitUntil(KoInt64 end) {
    std::unique_lock<std::mutex> g(wakeLock);
    while (!wakeUp && !Stopping()) {
        KoInt64 left = end - Now() * 1000;
        if (left <= 0) break;
        woken.wait_for(g, std::chrono::microseconds(std::min(left, MaxWaitUs)));
    }
    wakeUp = false;
}

void TD7::PauseFor(KoInt64 ms) {
    KoInt64 end = Now() + ms;
    std::unique_lock<std::mutex> g(wakeLock);
    while (!Stopping()) {
        KoInt64 left = end - Now();
        if (left <= 0) return;
        woken.wait_for(g, std::chrono::microseconds(std::min(left * 1000, MaxWaitUs)));
    }
}

KoInt64 TD7::Now() const { return options.clock ? options.clock() : KoEnvironment::GetTickCount(); }

void TD7::RunDevice() {
    {
        // One for the thread's waits, gone before it says it ended: the vehicle may go then.
        korva::AbortListener abort(wakeLock, woken);
        if (options.threadConnects) {
            // The first connection is tried once a second; changes do not hurry it.
            while (!Stopping() && !linkReady) {
                PauseFor(ConnectRetryMs);
                if (!Stopping()) ConnectDevice(-1);
            }
        } else {
            while (!Stopping() && !linkReady) WaitUntil(Now() * 1000 + MaxWaitUs);
        }
        Pass pass(syncMode ? options.syncPassUs : options.pollPassUs);
        pass.lastNow = Now();
        pass.last = pass.At(pass.lastNow);
        while (!Stopping()) {
            KoInt64 until = Step(pass);
            WaitUntil(until);
        }
    }
    DeviceThreadEnded();
    // Notified under the lock: once the flag is clear, Stop may return and the vehicle go.
    std::lock_guard<std::mutex> g(wakeLock);
    deviceThreadRunning = false;
    woken.notify_all();
}

KoInt64 TD7::Step(Pass& pass) {
    KoInt64 now = Now();
    KoInt32 passUs = syncMode ? options.syncPassUs : options.pollPassUs;
    if (passUs != pass.passUs) pass.SetLength(passUs);
    KoUInt64 n = pass.At(now);
    KoInt64 next = MaxWaitUs;
    auto nextPass = [&] { next = std::min(next, std::max<KoInt64>(pass.Until(n + 1, now), 0)); };

    if (linkReady && syncMode) {
        bool due = syncDirty || now - pass.lastSync > SyncPeriodMs;
        if (due && n != pass.lastExchange) {
            SyncExchange(exchanges % ReplyEvery == 0);
            exchanges++;
            pass.lastExchange = n;
            pass.lastSync = now;
        }
        if (syncDirty)
            nextPass();
        else
            next = std::min(next, (pass.lastSync + SyncPeriodMs + 1 - now) * 1000);
    } else if (linkReady) {
        RetryUnsent(now);
        PollReads(pass, n);
        {
            Guard g(lock);
            for (int i = 0; i < 3; i++)
                if (unsent[i])
                    next = std::min(next, std::max<KoInt64>((resendAt[i] - now) * 1000, 0));
        }
        for (const PollRead& r : PollTable) {
            KoUInt64 due = (n / r.period + 1) * r.period;
            next = std::min(next, pass.Until(due, now));
        }
    }

    // A link that failed too often, or that a failed reconnect left without one.
    if (errorCount > ErrorLimit || !linkReady) {
        if (now >= pass.nextReconnect && !Stopping()) {
            if (Reconnect()) {
                errorCount = 0;
                KoInt32 s = state;
                if (s == StateStarted || s == StateDrawn) state = StateStarted;
            } else {
                // A missing device is looked for again a second later, not on every pass.
                pass.nextReconnect = Now() + ConnectRetryMs;
            }
        }
        if (errorCount > ErrorLimit || !linkReady)
            next = std::min(next, (pass.nextReconnect - now) * 1000);
    }
    if (!pass.resetOnce || now - pass.resetTime > ErrorResetMs) {
        errorCount = 0;
        pass.resetTime = now;
        pass.resetOnce = true;
    }
    pass.last = n;
    pass.lastNow = now;
    // Due times count from this step's clock reading, not from when the step ended.
    return now * 1000 + std::max<KoInt64>(next, 0);
}

bool TD7::Reconnect() {
    if (IsDeviceConnected()) DisconnectDevice();
    return ConnectDevice(-1) != 0;
}

void TD7::SyncExchange(bool wantReply) {
    KoByte block[32] = {};
    KoUInt64 seen;
    {
        Guard g(lock);
        if (!linkReady || !syncMode) return;
        seen = failures;
        block[0] = static_cast<KoByte>(direction.load());
        block[1] = static_cast<KoByte>(TD7Rules::SaturatedByte(CommandSpeed()));
        block[2] = static_cast<KoByte>(status & 0xFF);
        // Cleared with the snapshot: a change made during the exchange marks it again.
        syncDirty = false;
        for (bool& u : unsent) u = false;
    }
    KoSerialDeviceBuffer reply{};
    try {
        SetCPValue(u"Sync", block, 3, &reply, wantReply ? 7 : 0);
    } catch (KoException* e) {
        Failed(e, nullptr, true);
        syncDirty = true;  // sent again on the next pass
        return;
    }
    {
        Guard g(lock);
        if (linkReady && syncMode)
            for (KoUInt64& after : takenAfter) after = seen;
    }
    if (!wantReply) return;
    auto byteAt = [&](int i) { return static_cast<KoInt8>(reply.bytes[i]); };
    error = byteAt(0);
    enginePower = byteAt(1);
    signal = byteAt(2);
    electricity = byteAt(3);
    temperatureE = byteAt(4);
    temperatureC = byteAt(5);
    temperatureB = byteAt(6);
}

void TD7::RetryUnsent(KoInt64 now) {
    Guard g(lock);
    for (int i = 0; i < 3 && linkReady && !syncMode; i++)
        if (unsent[i] && now >= resendAt[i]) Send(static_cast<Control>(i), nullptr);
}

void TD7::PollReads(Pass& pass, KoUInt64 n) {
    for (const PollRead& r : PollTable) {
        if (n / r.period == pass.last / r.period) continue;
        Guard g(lock);
        if (!linkReady || syncMode) return;
        switch (r.what) {
            case Reading::EnginePower:
                ReadValue(u"EnginePower", enginePower);
                break;
            case Reading::Signal:
                ReadValue(u"Signal", signal);
                break;
            case Reading::Electricity:
                ReadValue(u"Electricity", electricity);
                break;
            case Reading::Error:
                ReadValue(u"Error", error);
                break;
            case Reading::Temperatures:
                if (ReadValue(u"TmpE", temperatureE) && ReadValue(u"TmpC", temperatureC))
                    ReadValue(u"TmpB", temperatureB);
                break;
        }
    }
}
