#include <condition_variable>
#include <mutex>
#include <set>

#include "api/kivraapi.h"
#include "api/td7_window_vehicle.h"
#include "console/gui/ko_gui.h"
#include "console/gui/ko_window.h"
#include "console/vehicle/td7_rules.h"
#include "console/vehicle/td7_server.h"
#include "kivra/kivra.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/services/ko_thread.h"

// The Start calls running on one handle, so that its end waits for them.
struct TD7APICalls {
    // guards: starting, closing
    std::mutex lock;
    std::condition_variable ended;
    int starting = 0;
    bool closing = false;
};

namespace {

// guards: initialised and the live handles; taken before any handle's own locks
std::mutex libraryLock;
bool initialised = false;
std::set<TD7API*>& LiveHandles() {
    static std::set<TD7API*> handles;
    return handles;
}

char Byte(int32_t v) { return static_cast<char>(TD7Rules::SaturatedByte(v)); }

}  // namespace

// The library

bool KIVRAAP_Init(void) {
    std::lock_guard<std::mutex> g(libraryLock);
    if (initialised) return true;
    KoGuiInit();
    // A host without a display still gets its vehicles, in headless windows.
    KoGuiSetHeadlessFallback(true);
    initialised = KivraInit() != 0;
    return initialised;
}

bool KIVRAAP_Dispose(void) {
    std::lock_guard<std::mutex> g(libraryLock);
    if (!initialised) return true;
    KoWindow::CloseAll();
    KoThread::ThreadsAbort();
    KoThread::WaitForThreadsEnd();
    // The vehicles go while the library still stands; their handles stay for TD7_Recycle.
    for (TD7API* h : LiveHandles()) h->Release();
    // The toolkit's stop is the framework's and then some: one run of it stops both.
    KoGuiDispose();
    initialised = false;
    return true;
}

// The handle

TD7API::TD7API() : device(new TD7WindowVehicle()), server(nullptr), calls(new TD7APICalls), reserved(0) {
    std::lock_guard<std::mutex> g(libraryLock);
    LiveHandles().insert(this);
}

TD7API::~TD7API() {
    {
        std::lock_guard<std::mutex> g(libraryLock);
        LiveHandles().erase(this);
    }
    Release();
    delete calls;
}

void TD7API::Release() {
    // The server holds the vehicle: it goes first.
    delete server;
    server = nullptr;
    {
        std::lock_guard<std::mutex> g(calls->lock);
        calls->closing = true;
    }
    if (!device) return;
    // A Start blocked on another thread returns, and no new one begins.
    device->Retire();
    {
        std::unique_lock<std::mutex> g(calls->lock);
        calls->ended.wait(g, [&] { return calls->starting == 0; });
    }
    delete device;
    device = nullptr;
}

void TD7API::Start() {
    {
        std::lock_guard<std::mutex> g(calls->lock);
        if (calls->closing || !device) return;
        calls->starting++;
    }
    device->Start();
    // Signalled under the lock: once starting is 0 the handle may be freed at once.
    std::lock_guard<std::mutex> g(calls->lock);
    calls->starting--;
    calls->ended.notify_all();
}

void TD7API::Stop() {
    if (device) device->Stop();
}

bool TD7API::SetDirection(int32_t d) {
    return device && device->SetDirection(static_cast<KoFloat>(Byte(d)));
}
int32_t TD7API::GetDirection() { return device ? static_cast<int32_t>(device->GetDirection()) : 0; }
bool TD7API::SetSwitch(int32_t t) { return device && device->SetSwitch(Byte(t)); }
int32_t TD7API::GetSwitch() { return device ? static_cast<KoInt8>(device->GetSwitch()) : 0; }
bool TD7API::SetBreak(int32_t b) { return device && device->SetBreak(Byte(b)); }
int32_t TD7API::GetBreak() { return device ? static_cast<KoInt8>(device->GetBreak()) : 0; }
bool TD7API::SetGear(int32_t g) { return device && device->SetGear(Byte(g)); }
int32_t TD7API::GetGear() { return device ? device->GetGear() : 0; }
int32_t TD7API::GetEnginePower() {
    return device ? static_cast<KoInt8>(device->GetEnginePower()) : 0;
}
int32_t TD7API::GetError() { return device ? static_cast<KoInt8>(device->GetError()) : 0; }
int32_t TD7API::GetSignal() { return device ? static_cast<KoInt8>(device->GetSignal()) : 0; }
int32_t TD7API::GetElectricity() {
    return device ? static_cast<KoInt8>(device->GetElectricity()) : 0;
}

void TD7API::GetTemperature(int32_t* e, int32_t* c, int32_t* b) {
    if (!device) return;
    char te = 0, tc = 0, tb = 0;
    device->GetTemperature(&te, &tc, &tb);
    if (e) *e = static_cast<KoInt8>(te);
    if (c) *c = static_cast<KoInt8>(tc);
    if (b) *b = static_cast<KoInt8>(tb);
}

bool TD7API::HeadLamps(bool on) { return device && device->HeadLamps(on); }
bool TD7API::MarkerLight(bool on) { return device && device->MarkerLight(on); }
bool TD7API::Horn(bool on) { return device && device->Horn(on); }
bool TD7API::ShowWindow() { return device && device->ShowWindow(); }
bool TD7API::HideWindow() { return device && device->HideWindow(); }
bool TD7API::IsDeviceConnected() { return device && device->IsDeviceConnected(); }

int32_t TD7API::GetSN(char* buffer, int32_t size) {
    if (!device) return 0;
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

bool TD7API::EnableHttpServer(uint16_t port) {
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
}

// The plain functions: a null handle gives false, 0 or nothing.

namespace {
template <class R, class F>
R Call(TD7API* h, R none, F&& f) {
    return h ? f(h) : none;
}
}  // namespace

TD7API* TD7_Create(void) { return new TD7API(); }

void TD7_Recycle(TD7API* h) {
    if (!h) return;
    {
        // A handle that is not live (freed already) is left alone.
        std::lock_guard<std::mutex> g(libraryLock);
        if (!LiveHandles().count(h)) return;
    }
    delete h;
}

void TD7_Start(TD7API* h) {
    if (h) h->Start();
}
void TD7_Stop(TD7API* h) {
    if (h) h->Stop();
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
    if (h) h->GetTemperature(e, c, b);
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
