#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "api/kivraapi.h"
#include "api/td7_window_vehicle.h"
#include "console/gui/ko_gui.h"
#include "console/gui/ko_window.h"
#include "console/vehicle/td7_rules.h"
#include "console/vehicle/td7_server.h"
#include "kivra/kivra.h"
#include "kivra/module/kivra_use_internal.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/os/os_fork.h"
#include "korva/services/ko_process.h"
#include "korva/services/ko_thread.h"

// The calls under way on one handle. Release closes the gate and waits for them before the
// vehicle goes, so a call racing a recycle or a dispose answers false or 0 and never meets a
// freed vehicle; a blocked Start is ended first, by retiring the vehicle.
struct TD7APICalls {
    TD7APICalls() { gate.Open(); }
    kivra::UseGate gate;
    std::mutex serverLock;  // guards: the handle's server while the gate is open
};

namespace {

// guards: initialised, the live handles with their gates, the retired handles and the changes
// of the two counts below; first in the lock order (console/vehicle/td7.h)
std::mutex libraryLock;
bool initialised = false;
// Made at their first use under the lock, with no guard of their own that a fork could
// leave held (korva/os/os_fork.h); never destroyed, as a host thread may call in while the
// process ends.
constinit std::map<TD7API*, TD7APICalls*>* liveHandles = nullptr;
std::map<TD7API*, TD7APICalls*>& LiveHandles() {
    if (!liveHandles) liveHandles = new std::map<TD7API*, TD7APICalls*>;
    return *liveHandles;
}
// Recycled handles, emptied but not freed until Dispose: a freed address could come back
// from the next TD7_Create, and a stale handle would then drive that vehicle.
constinit korva::os::Lasting<std::vector<TD7API*>> retiredHandles;
std::vector<TD7API*>& RetiredHandles() { return *retiredHandles; }
// Handles taken off the list whose vehicles go outside the lock, and Disposes waiting for
// them: a vehicle goes while the library it was made in stands, and no recycle begins while
// a Dispose waits, so that a stream of them cannot hold it back. Each is raised under the
// lock, so that a Dispose sees every withdrawal begun before it, and waited for without it.
constinit std::atomic<int> withdrawalsUnderWay{0};
constinit std::atomic<int> disposesWaiting{0};

// Holding the library lock, until the count is 0; the lock is let go while it waits.
void WaitForNone(std::unique_lock<std::mutex>& g, std::atomic<int>& count) {
    for (int n; (n = count.load()) != 0;) {
        g.unlock();
        count.wait(n);
        g.lock();
    }
}

void CountDown(std::atomic<int>& count) {
    if (count.fetch_sub(1) == 1) count.notify_all();
}

// Off the list and emptied, as one step that a Dispose comes wholly before or after; false
// when the handle was not listed (emptied already, or being emptied on another thread).
bool Withdraw(TD7API* h) {
    {
        std::unique_lock<std::mutex> g(libraryLock);
        WaitForNone(g, disposesWaiting);
        if (!LiveHandles().erase(h)) return false;
        withdrawalsUnderWay++;
    }
    h->Release();
    CountDown(withdrawalsUnderWay);
    return true;
}

// The process whose library this is: the first to call it. A child made by fork of that
// process finds the lock, the handles and their gates as its parent's threads left them, held
// perhaps for ever, so every call there is refused at once. The child of a process that had
// not called it yet makes it its own.
constinit std::atomic<KoInt64> libraryProcess{0};
constexpr const char* ParentsLibrary = "the library is its parent's in a child made by fork";

bool Inherited() {
    const KoInt64 self = KoProcess::GetCurrentPID();
    KoInt64 owner = libraryProcess.load(std::memory_order_relaxed);
    if (owner == 0 && libraryProcess.compare_exchange_strong(owner, self)) return false;
    return owner != self;
}

char Byte(int32_t v) { return static_cast<char>(TD7Rules::SaturatedByte(v)); }

// A vehicle that could not be made: one line on the host's standard error.
void ReportNoVehicle(const char* why, KoString* detail = nullptr) {
    KoInt64 n = detail ? KoEncoding::GetBytes(KoEncodingType::UTF8, detail, nullptr, 0) : 0;
    std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) KoEncoding::GetBytes(KoEncodingType::UTF8, detail, text.data(), n);
    std::fprintf(stderr, "TD7_Create: %s%s%s\n", why, text.empty() ? "" : ": ", text.c_str());
}

bool IsLive(TD7API* h) {
    std::lock_guard<std::mutex> g(libraryLock);
    return LiveHandles().count(h) != 0;
}

struct Leave {
    kivra::UseGate& gate;
    ~Leave() { gate.Leave(); }
};

// One use of a handle's vehicle, or none once the handle is emptied.
template <class R, class F>
R Use(TD7APICalls* calls, R none, F&& f) {
    if (Inherited() || !calls->gate.Enter()) return none;
    Leave leave{calls->gate};
    return f();
}
template <class F>
void Use(TD7APICalls* calls, F&& f) {
    Use(calls, 0, [&] {
        f();
        return 0;
    });
}

// The serial number as UTF-8 into buffer, as TD7API::GetSN promises.
int32_t CopySN(TD7WindowVehicle* device, char* buffer, int32_t size) {
    // A copy: a reconnect replaces the vehicle's own text.
    KoString sn;
    device->CopySN(&sn);
    KoInt64 need = KoEncoding::GetBytes(KoEncodingType::ANSI, &sn, nullptr, 0);
    if (need < 0) need = 0;
    if (!buffer) return static_cast<int32_t>(need + 1);
    if (size <= 0) return 0;
    KoInt64 n = KoEncoding::GetBytes(KoEncodingType::ANSI, &sn, buffer, size - 1);
    if (n < 0) n = 0;
    buffer[n] = '\0';
    return static_cast<int32_t>(n);
}

}  // namespace

// The library

bool KIVRAAP_Init(void) {
    if (Inherited()) {
        std::fprintf(stderr, "KIVRAAP_Init: %s\n", ParentsLibrary);
        return false;
    }
    std::lock_guard<std::mutex> g(libraryLock);
    if (initialised) return true;
    KoGuiInit();
    // A host without a display still gets its vehicles, in headless windows.
    KoGuiSetHeadlessFallback(true);
    initialised = KivraInit() != 0;
    return initialised;
}

bool KIVRAAP_Dispose(void) {
    if (Inherited()) return false;
    std::vector<TD7API*> retired;
    {
        std::unique_lock<std::mutex> g(libraryLock);
        disposesWaiting++;
        WaitForNone(g, withdrawalsUnderWay);
        CountDown(disposesWaiting);
        retired.swap(RetiredHandles());
        if (initialised) {
            KoWindow::CloseAll();
            KoThread::ThreadsAbort();
            KoThread::WaitForThreadsEnd();
            // The vehicles go while the library still stands; their handles stay for
            // TD7_Recycle.
            for (auto& live : LiveHandles()) live.first->Release();
            // The toolkit's stop is the framework's and then some: one run of it stops both.
            KoGuiDispose();
            initialised = false;
        }
    }
    // Emptied already: freeing them waits for nothing.
    for (TD7API* h : retired) delete h;
    return true;
}

// The handle

// Made under the library lock, so that a Dispose on another thread comes wholly before or
// after. Outside Init and Dispose the handle stays empty and unlisted: its calls give false,
// 0 or nothing.
TD7API::TD7API() : device(nullptr), server(nullptr), calls(new TD7APICalls), reserved(0) {
    if (Inherited()) {
        ReportNoVehicle(ParentsLibrary);
        return;
    }
    std::lock_guard<std::mutex> g(libraryLock);
    if (!initialised) {
        ReportNoVehicle("the library is not initialised (KIVRAAP_Init)");
        return;
    }
    try {
        device = new TD7WindowVehicle();
    } catch (KoException* e) {
        ReportNoVehicle("the vehicle cannot be made", e->GetMsg());
        KoExceptionFactory::Recycle(&e);
        return;
    } catch (...) {
        // No object is made, so no destructor gives the calls back.
        delete calls;
        throw;
    }
    LiveHandles()[this] = calls;
}

TD7API::~TD7API() {
    // A forked child leaves the handle as a parent thread may have been using it.
    if (Inherited()) return;
    if (!Withdraw(this)) Release();
    delete calls;
}

void TD7API::Release() {
    if (Inherited()) return;
    // A Start blocked on another thread returns, and no new one begins.
    if (device) device->Retire();
    calls->gate.CloseAndWait();
    // The server holds the vehicle: it goes first.
    delete server;
    server = nullptr;
    delete device;
    device = nullptr;
}

void TD7API::Start() {
    Use(calls, [&] {
        if (device) device->Start();
    });
}
void TD7API::Stop() {
    Use(calls, [&] {
        if (device) device->Stop();
    });
}

bool TD7API::SetDirection(int32_t d) {
    return Use(calls, false,
               [&] { return device && device->SetDirection(static_cast<KoFloat>(Byte(d))); });
}
int32_t TD7API::GetDirection() {
    return Use(calls, 0, [&] { return device ? static_cast<int32_t>(device->GetDirection()) : 0; });
}
bool TD7API::SetSwitch(int32_t t) {
    return Use(calls, false, [&] { return device && device->SetSwitch(Byte(t)); });
}
int32_t TD7API::GetSwitch() {
    return Use(calls, 0, [&] { return device ? static_cast<KoInt8>(device->GetSwitch()) : 0; });
}
bool TD7API::SetBreak(int32_t b) {
    return Use(calls, false, [&] { return device && device->SetBreak(Byte(b)); });
}
int32_t TD7API::GetBreak() {
    return Use(calls, 0, [&] { return device ? static_cast<KoInt8>(device->GetBreak()) : 0; });
}
bool TD7API::SetGear(int32_t g) {
    return Use(calls, false, [&] { return device && device->SetGear(Byte(g)); });
}
int32_t TD7API::GetGear() {
    return Use(calls, 0, [&] { return device ? device->GetGear() : 0; });
}
int32_t TD7API::GetEnginePower() {
    return Use(calls, 0,
               [&] { return device ? static_cast<KoInt8>(device->GetEnginePower()) : 0; });
}
int32_t TD7API::GetError() {
    return Use(calls, 0, [&] { return device ? static_cast<KoInt8>(device->GetError()) : 0; });
}
int32_t TD7API::GetSignal() {
    return Use(calls, 0, [&] { return device ? static_cast<KoInt8>(device->GetSignal()) : 0; });
}
int32_t TD7API::GetElectricity() {
    return Use(calls, 0,
               [&] { return device ? static_cast<KoInt8>(device->GetElectricity()) : 0; });
}

void TD7API::GetTemperature(int32_t* e, int32_t* c, int32_t* b) {
    Use(calls, [&] {
        if (!device) return;
        char te = 0, tc = 0, tb = 0;
        device->GetTemperature(&te, &tc, &tb);
        if (e) *e = static_cast<KoInt8>(te);
        if (c) *c = static_cast<KoInt8>(tc);
        if (b) *b = static_cast<KoInt8>(tb);
    });
}

bool TD7API::HeadLamps(bool on) {
    return Use(calls, false, [&] { return device && device->HeadLamps(on); });
}
bool TD7API::MarkerLight(bool on) {
    return Use(calls, false, [&] { return device && device->MarkerLight(on); });
}
bool TD7API::Horn(bool on) {
    return Use(calls, false, [&] { return device && device->Horn(on); });
}
bool TD7API::ShowWindow() {
    return Use(calls, false, [&] { return device && device->ShowWindow(); });
}
bool TD7API::HideWindow() {
    return Use(calls, false, [&] { return device && device->HideWindow(); });
}
bool TD7API::IsDeviceConnected() {
    return Use(calls, false, [&] { return device && device->IsDeviceConnected(); });
}

int32_t TD7API::GetSN(char* buffer, int32_t size) {
    return Use(calls, 0, [&] { return device ? CopySN(device, buffer, size) : 0; });
}

bool TD7API::EnableHttpServer(uint16_t port) {
    return Use(calls, false, [&] {
        std::lock_guard<std::mutex> g(calls->serverLock);
        // Port 0 would take a port the host could never learn.
        if (!device || server || port == 0) return false;
        TD7Server* s = nullptr;
        try {
            s = new TD7Server(device, port);
            s->Start();
        } catch (KoException* e) {
            // Freed, so that a later call may try again.
            device->ReportException(e);
            KoExceptionFactory::Recycle(&e);
            delete s;
            return false;
        }
        server = s;
        return true;
    });
}

// The plain functions: a null handle, or one that is not live (recycled, or being recycled on
// another thread), gives false, 0 or nothing without being touched.

namespace {
template <class R, class F>
R Call(TD7API* h, R none, F&& f) {
    if (!h || Inherited()) return none;
    TD7APICalls* calls = nullptr;
    {
        // Entered under the library lock: a recycle takes the handle off the list under it
        // and then waits at the gate for this call.
        std::lock_guard<std::mutex> g(libraryLock);
        auto live = LiveHandles().find(h);
        if (live == LiveHandles().end()) return none;
        calls = live->second;
        if (!calls->gate.Enter()) return none;
    }
    Leave leave{calls->gate};
    return f(h);
}
template <class F>
void Call(TD7API* h, F&& f) {
    Call(h, 0, [&](TD7API* a) {
        f(a);
        return 0;
    });
}
}  // namespace

// Null, with its report, when no vehicle could be made.
TD7API* TD7_Create(void) {
    if (Inherited()) {
        ReportNoVehicle(ParentsLibrary);
        return nullptr;
    }
    TD7API* h;
    try {
        h = new TD7API();
    } catch (const std::bad_alloc&) {
        ReportNoVehicle("out of memory");
        return nullptr;
    } catch (...) {
        // Nothing may leave a C call.
        ReportNoVehicle("the vehicle cannot be made");
        return nullptr;
    }
    if (IsLive(h)) return h;
    delete h;
    return nullptr;
}

void TD7_Recycle(TD7API* h) {
    // Off the list first: no call enters after this, and a second recycle of the same handle
    // (retired already, or being retired) leaves it alone.
    if (!h || Inherited() || !Withdraw(h)) return;
    {
        // Kept while the library runs, so that its address is never handed out again.
        std::lock_guard<std::mutex> g(libraryLock);
        if (initialised) {
            RetiredHandles().push_back(h);
            return;
        }
    }
    delete h;
}

void TD7_Start(TD7API* h) {
    Call(h, [](TD7API* a) { a->Start(); });
}
void TD7_Stop(TD7API* h) {
    Call(h, [](TD7API* a) { a->Stop(); });
}
bool TD7_SetDirection(TD7API* h, int32_t v) {
    return Call(h, false, [&](TD7API* a) { return a->SetDirection(v); });
}
int32_t TD7_GetDirection(TD7API* h) {
    return Call(h, 0, [](TD7API* a) { return a->GetDirection(); });
}
bool TD7_SetSwitch(TD7API* h, int32_t v) {
    return Call(h, false, [&](TD7API* a) { return a->SetSwitch(v); });
}
int32_t TD7_GetSwitch(TD7API* h) {
    return Call(h, 0, [](TD7API* a) { return a->GetSwitch(); });
}
bool TD7_SetBreak(TD7API* h, int32_t v) {
    return Call(h, false, [&](TD7API* a) { return a->SetBreak(v); });
}
int32_t TD7_GetBreak(TD7API* h) {
    return Call(h, 0, [](TD7API* a) { return a->GetBreak(); });
}
bool TD7_SetGear(TD7API* h, int32_t v) {
    return Call(h, false, [&](TD7API* a) { return a->SetGear(v); });
}
int32_t TD7_GetGear(TD7API* h) {
    return Call(h, 0, [](TD7API* a) { return a->GetGear(); });
}
int32_t TD7_GetEnginePower(TD7API* h) {
    return Call(h, 0, [](TD7API* a) { return a->GetEnginePower(); });
}
int32_t TD7_GetError(TD7API* h) {
    return Call(h, 0, [](TD7API* a) { return a->GetError(); });
}
int32_t TD7_GetSignal(TD7API* h) {
    return Call(h, 0, [](TD7API* a) { return a->GetSignal(); });
}
int32_t TD7_GetElectricity(TD7API* h) {
    return Call(h, 0, [](TD7API* a) { return a->GetElectricity(); });
}
void TD7_GetTemperature(TD7API* h, int32_t* e, int32_t* c, int32_t* b) {
    Call(h, [&](TD7API* a) { a->GetTemperature(e, c, b); });
}
bool TD7_HeadLamps(TD7API* h, bool on) {
    return Call(h, false, [&](TD7API* a) { return a->HeadLamps(on); });
}
bool TD7_MarkerLight(TD7API* h, bool on) {
    return Call(h, false, [&](TD7API* a) { return a->MarkerLight(on); });
}
bool TD7_Horn(TD7API* h, bool on) {
    return Call(h, false, [&](TD7API* a) { return a->Horn(on); });
}
bool TD7_ShowWindow(TD7API* h) {
    return Call(h, false, [](TD7API* a) { return a->ShowWindow(); });
}
bool TD7_HideWindow(TD7API* h) {
    return Call(h, false, [](TD7API* a) { return a->HideWindow(); });
}
bool TD7_IsDeviceConnected(TD7API* h) {
    return Call(h, false, [](TD7API* a) { return a->IsDeviceConnected(); });
}
int32_t TD7_GetSN(TD7API* h, char* buffer, int32_t size) {
    return Call(h, 0, [&](TD7API* a) { return a->GetSN(buffer, size); });
}
bool TD7_EnableHttpServer(TD7API* h, uint16_t port) {
    return Call(h, false, [&](TD7API* a) { return a->EnableHttpServer(port); });
}
