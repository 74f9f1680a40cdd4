// Construction, the Start and Stop lists, destruction, reports, the status object and the
// value snapshot. The device link and named values are in kivra_module_device.cpp, the
// console in kivra_module_console.cpp, the task list and its records in
// kivra_module_tasks.cpp.

#include "kivra/module/kivra_module.h"

#include <condition_variable>
#include <utility>

#include "kivra/console/ko_script_engine.h"
#include "kivra/module/kivra_control_panel_internal.h"
#include "kivra/module/kivra_discovery_internal.h"
#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_module_api.h"
#include "kivra/module/kivra_module_methods_internal.h"
#include "kivra/module/kivra_module_task_internal.h"
#include "kivra/module/kivra_module_transport_engine.h"
#include "kivra/module/kivra_named_values_internal.h"
#include "kivra/module/kivra_remote_peers_internal.h"
#include "kivra/module/kivra_report.h"
#include "kivra/module/kivra_transport_engine.h"
#include "kivra/module/kivra_use_internal.h"
#include "korva/core/ko_collection.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"
#include "korva/services/ko_console.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_process.h"
#include "korva/services/ko_task_scheduler.h"
#include "korva/services/ko_thread.h"
#include "korva/services/serial/ko_serial_device.h"

namespace fn = kivra::function;

namespace {

constexpr const char* Class = "KivraModule";

#ifdef KIVRA_CONSOLE_EDITION
constexpr const KoWChar* Version = u"2.2.3.15";
#else
constexpr const KoWChar* Version = u"2.5.0.1";
#endif

constexpr KoInt64 ValueUpdateInterval = 5000;
constexpr KoInt64 ValueCommitInterval = 3600000;
constexpr KoInt64 UpdateTaskInterval = 600000;
constexpr KoInt64 FirstRunsAfterSeconds = 30;
constexpr KoInt32 WebApiRetryMs = 5000;
constexpr KoInt32 SchedulerPollMs = 10;
constexpr KoInt64 UnexpectedStatus = 256;  // the scheduler's refusal of a second start

std::atomic<kivra::ModuleStartSeam> startSeam{nullptr};

KoUInt16 PortFrom(KoUInt32 base, KoString* name) {
    KoUInt32 sum = base;
    for (KoInt64 i = 0; name && i < name->GetLength(); i++) sum = (sum + name->CharAt(i)) & 0xFFFF;
    return static_cast<KoUInt16>(sum);
}

void Line(KoString* text, const KoWChar* label, KoInt32 value) {
    text->Set(label);
    text->Append(value);
}

}  // namespace

const KoInt64 KivraModule::Type = 0x8310223;
const KoInt32 KivraModule::ErrorCountNeedReconnect = 8;
const KoInt32 KivraModule::WaitNoDevice = 60000;
const KoInt32 KivraModule::WaitError = 10000;

// Construction

KivraModule::KivraModule(const KoWChar* name, KoUInt8 connectAtStart, KoInt64 baud, KoUInt8 online)
    : device(*new Link()), process(KoProcess::GetCurrentPID()) {
    Init(name, connectAtStart, baud, online);
}

KivraModule::KivraModule(const KoWChar* name, KoInt64 baud)
    : device(*new Link()), process(KoProcess::GetCurrentPID()) {
    Init(name, 1, baud, 1);
}

void KivraModule::Init(const KoWChar* moduleName, KoUInt8 connect, KoInt64 rate, KoUInt8 isOnline) {
    baud = rate;
    online = isOnline;
    connectAtStart = connect;
    startTime = aliveTime = KoEnvironment::GetCurrentTimestamp();

    name = kivra::OwnedString(GetObjectID());
    name->Set(moduleName);
    workingDirectory = kivra::OwnedString(GetObjectID());
    workingDirectory->Set(name);
    workingDirectory->Append(u".DIR");
    task = kivra::OwnedString(GetObjectID());
    apiUrl = kivra::OwnedString(GetObjectID());
    sn = kivra::OwnedString(GetObjectID());
    lastError = kivra::OwnedString(GetObjectID());

    connectLock = new KoCriticalSection();
    deviceLock = new KoCriticalSection();
    moduleLock = new KoCriticalSection();
    lifecycleLock = new KoCriticalSection();
    taskLock = new KoCriticalSection();
    reporterUses = new kivra::UseGate();
    stopSignal = new kivra::StopSignal();
    methods = new kivra::ModuleMethods(this);
    remotePeers = new kivra::RemotePeers();
    scheduler = new KoTaskScheduler();
    values = KoJsonFactory::CreateObject();
    names = new KivraNamedValues(*moduleLock);

    taskUpdateTask = new TaskUpdateTask(this);
    taskValueCommit = new TaskValueCommit(this);
    taskValueUpdate = new TaskValueUpdate(this);
    if (online) {
        KoDateTime first(KoEnvironment::GetCurrentTimestamp());
        first.AddSeconds(FirstRunsAfterSeconds);
        // Left at its default time, the snapshot falls on the scheduler's grid of 5000 ms.
        taskValueUpdate->SetInterval(ValueUpdateInterval);
        scheduler->AddTask(taskValueUpdate);
        taskValueCommit->SetExecTime(&first);
        taskValueCommit->SetInterval(ValueCommitInterval);
        scheduler->AddTask(taskValueCommit);
        taskUpdateTask->SetExecTime(&first);
        taskUpdateTask->SetInterval(UpdateTaskInterval);
        scheduler->AddTask(taskUpdateTask);
    }

    status = KoJsonFactory::CreateObject();
    tasks = new KoCollection();
    scriptLock = new KoCriticalSection();
    scriptEngine = new KoScriptEngine();
    state = KivraModuleState::Created;
}

KivraModule::~KivraModule() {
    if (Inherited()) {
        DropInherited(true);
        return;
    }
    stopSignal->calls.Stop();
    {
        KoLockGuard guard(lifecycleLock);
        if (state == KivraModuleState::Running) state = KivraModuleState::Stopping;
        TearDown(true);
        state = KivraModuleState::Stopped;
    }
    state = KivraModuleState::Disposing;
    if (online) {
        scheduler->RemoveTask(taskValueUpdate);
        scheduler->RemoveTask(taskValueCommit);
        scheduler->RemoveTask(taskUpdateTask);
    }
    delete scheduler;
    delete taskUpdateTask;
    delete taskValueCommit;
    delete taskValueUpdate;
    delete names;

    kivra::ReleaseString(GetObjectID(), name);
    kivra::ReleaseString(GetObjectID(), workingDirectory);
    kivra::ReleaseString(GetObjectID(), apiUrl);
    kivra::ReleaseString(GetObjectID(), sn);
    kivra::ReleaseString(GetObjectID(), task);
    kivra::ReleaseString(GetObjectID(), lastError);
    KoJsonFactory::Recycle(&status);
    KoJsonFactory::Recycle(&values);
    delete tasks;
    delete scriptEngine;
    delete scriptLock;

    delete methods;
    delete remotePeers;
    delete reporterUses;
    delete stopSignal;
    delete lifecycleLock;
    delete taskLock;
    delete moduleLock;
    delete deviceLock;
    delete connectLock;
    delete &device;
    state = KivraModuleState::Disposed;
}

KoInt64 KivraModule::GetType() const { return Type; }

// Start and Stop

void KivraModule::Start() {
    // A forked child's copy is the parent's module, which the child never starts.
    if (Inherited()) throw KoExceptionFactory::CreateTaskException(UnexpectedStatus);
    KoLockGuard guard(lifecycleLock);
    if (kivra::ModuleStartSeam seam = startSeam.load()) seam(this, stopping);
    // Started once: a second Start makes nothing.
    if (state != KivraModuleState::Created)
        throw KoExceptionFactory::CreateTaskException(UnexpectedStatus);
    // The stop flag is left as it is: a Stop asked while this Start waited for the lock
    // waits for it in turn, and the steps below (a device search above all) end at once.
    try {
        KoConsole* made = CreateConsole();
        if (made) made->SetStopFlag(&stopping);
        {
            KoLockGuard locked(moduleLock);
            console = made;
            reporter = new KivraReport(console, this);
        }
        reporterUses->Open();
        if (connectAtStart) ConnectDevice(baud);
        scheduler->Start();
        if (online) {
            StartWebAPI();
            StartTransportEngine();
            ResumeTaskList();
        }
        state = KivraModuleState::Running;
    } catch (...) {
        // Nothing that was made stays behind, and the scheduler waits again, so the
        // module is as it was before and may be started anew.
        TearDown(false);
        scheduler->Reset();
        stopping = stopSignal->asked.load();
        throw;
    }
}

void KivraModule::StartWebAPI() {
    KoUInt16 port = webPort >= 0 ? static_cast<KoUInt16>(webPort) : GetWebPort(name);
    KoString text;
    Line(&text, u"WebPort:", port);
    ReporterMessage(&text, 1);
    KivraModuleAPI* made = nullptr;
    try {
        made = CreateWebAPI(port);
    } catch (KoException* e) {
        ReporterException(e);
        kivra::Drop(e);
    }
    if (!made) return;
    {
        KoLockGuard locked(moduleLock);
        webAPI = made;
    }
    // Retried until it binds; a stop or the process abort ends the retries, leaving the
    // API made but not started.
    while (!StopRequested()) {
        try {
            made->Start();
            return;
        } catch (KoException* e) {
            ReporterException(e);
            kivra::Drop(e);
        }
        PauseUnlessStopped(WebApiRetryMs);
    }
}

void KivraModule::StartTransportEngine() {
    KoUInt16 port = enginePort >= 0 ? static_cast<KoUInt16>(enginePort) : GetEnginePort(name);
    KoString text;
    Line(&text, u"EnginePort:", port);
    ReporterMessage(&text, 1);
    KivraTransportEngine* made = CreateTransportEngine(port);
    if (!made) return;
    {
        KoLockGuard locked(moduleLock);
        transportEngine = made;
        made->SetId(sn);  // a serial number taken while the engine was made
    }
    methods->AddTo(made);
    made->Start();
}

void KivraModule::Stop() {
    if (Inherited()) return DropInherited(false);
    stopSignal->asked = true;
    // Calls under way end first: a task or report waiting for the panel holds the stop.
    stopSignal->calls.Stop();
    {
        KoLockGuard locked(moduleLock);
        stopping = true;
    }
    // Taken once, so that a pause between its test and its wait still hears the stop.
    { std::lock_guard<std::mutex> wake(stopSignal->lock); }
    stopSignal->stopped.notify_all();
    kivra::WakeDeviceSearches();  // a search waiting for another's walk of its port
    KoLockGuard guard(lifecycleLock);
    KoInt64 now = state;
    if (now != KivraModuleState::Created && now != KivraModuleState::Running) return;
    if (now == KivraModuleState::Running) state = KivraModuleState::Stopping;
    TearDown(false);
    state = KivraModuleState::Stopped;
}

// Stop's list. Every step tests what exists, so it serves a running module, a Start that
// failed part-way and the destructor alike, and running it twice does nothing more.
void KivraModule::TearDown(bool inDestructor) {
    {
        KoLockGuard locked(moduleLock);
        stopping = true;  // under the lock: a console about to begin sees it or is waited for
    }
    { std::lock_guard<std::mutex> wake(stopSignal->lock); }
    stopSignal->stopped.notify_all();

    // The scheduler's thread leaves its status at Dispose when it ends, so waiting for that
    // also waits for a task still under way: none runs once Stop has returned.
    if (scheduler->GetStatus() & (TaskSchedulerRunning | TaskSchedulerPause)) {
        scheduler->Stop();
        while (!(scheduler->GetStatus() & TaskSchedulerDispose)) KoThread::Sleep(SchedulerPollMs);
    }
    if (webAPI) webAPI->Stop();
    if (transportEngine) transportEngine->Stop();

    Link link;
    {
        KoLockGuard locked(moduleLock);
        link.swap(device);
    }
    if (link) link->Close();  // a reader still holding it finishes its call first
    link.reset();

    {
        std::unique_lock<std::mutex> wait(stopSignal->lock);
        stopSignal->stopped.wait(wait, [&] { return !consoleRunning; });
    }

    KivraTransportEngine* engine = nullptr;
    KivraModuleAPI* api = nullptr;
    {
        KoLockGuard locked(moduleLock);
        std::swap(engine, transportEngine);
        std::swap(api, webAPI);
    }
    RecycleServers(engine, api, inDestructor);

    // Reports under way end before their reporter and console go.
    reporterUses->CloseAndWait();
    KivraReport* oldReporter = nullptr;
    KoConsole* oldConsole = nullptr;
    {
        KoLockGuard locked(moduleLock);
        std::swap(oldReporter, reporter);
        std::swap(oldConsole, console);
    }
    delete oldReporter;
    if (oldConsole) {
        if (inDestructor)
            KivraModule::RecycleConsole(&oldConsole);
        else
            RecycleConsole(&oldConsole);
    }
}

// In the destructor the derived part is gone: the base's own recycling is called.
void KivraModule::RecycleServers(KivraTransportEngine* engine, KivraModuleAPI* api,
                                 bool inDestructor) {
    if (inDestructor) {
        if (engine) KivraModule::RecycleTransportEngine(&engine);
        if (api) KivraModule::RecycleWebAPI(&api);
    } else {
        if (engine) RecycleTransportEngine(&engine);
        if (api) RecycleWebAPI(&api);
    }
}

bool KivraModule::Inherited() const { return process != KoProcess::GetCurrentPID(); }

// A forked child's stop and deletion of the module it inherited. Its threads run in the
// parent only and may have held any of its locks: nothing is waited for, and no lock is taken
// but the module lock when it is free, for the device link. The engines' deletions end at once
// in the child and close its copies of their sockets, as the link's close does with its copy
// of the port; the rest, which a parent thread may have been using, is left as it is. The
// control-panel calls are not stopped: their stop is a descriptor the child shares with the
// parent, whose calls it would end.
void KivraModule::DropInherited(bool inDestructor) {
    stopping = true;
    state = KivraModuleState::Stopped;
    RecycleServers(std::exchange(transportEngine, nullptr), std::exchange(webAPI, nullptr),
                   inDestructor);
    // A parent thread that held the lock may have been changing the link.
    if (!moduleLock->TryLock()) return;
    Link link;
    link.swap(device);
    moduleLock->Unlock();
    if (link) link->Close();
}

// The recorded list is applied before the first download. A list that cannot be read or
// applied is reported: it must not keep the module from starting.
void KivraModule::ResumeTaskList() {
    KoLockGuard guard(taskLock);
    try {
        GetLastRecordTask(task);
        taskRecorded = true;
    } catch (KoException* e) {
        ReporterException(e);
        kivra::Drop(e);
    }
    try {
        ExecTask();
    } catch (KoException* e) {
        ReporterException(e);
        kivra::Drop(e);
    }
}

bool KivraModule::StopRequested() const { return stopping || KoThread::IsThreadsAbort(); }

void KivraModule::PauseUnlessStopped(KoInt32 ms) {
    KoInt64 end = KoEnvironment::GetTickCount() + ms;
    korva::AbortListener abort(stopSignal->lock, stopSignal->stopped);
    std::unique_lock<std::mutex> wait(stopSignal->lock);
    while (!StopRequested()) {
        KoInt64 left = end - KoEnvironment::GetTickCount();
        if (left <= 0) return;
        stopSignal->stopped.wait_for(wait, std::chrono::milliseconds(left));
    }
}

KoHttpStop* kivra::ModuleCalls::Stop(KivraModule* module) {
    return module ? &module->stopSignal->calls : nullptr;
}

bool kivra::ModuleCalls::Pause(KivraModule* module, KoInt32 ms) {
    module->PauseUnlessStopped(ms);
    return !module->StopRequested();
}

kivra::ModuleStartSeam kivra::SetModuleStartSeam(ModuleStartSeam seam) {
    return startSeam.exchange(seam);
}

// Factory hooks

KivraTransportEngine* KivraModule::CreateTransportEngine(KoUInt16 port) {
    return new KivraModuleTransportEngine(this, port);
}

void KivraModule::RecycleTransportEngine(KivraTransportEngine** engine) {
    if (!engine || !*engine) return;
    delete *engine;
    *engine = nullptr;
}

KivraModuleAPI* KivraModule::CreateWebAPI(KoUInt16 port) {
    return new KivraModuleAPI(this, name, GetReporter(), port);
}

void KivraModule::RecycleWebAPI(KivraModuleAPI** api) {
    if (!api || !*api) return;
    delete *api;
    *api = nullptr;
}

KoConsole* KivraModule::CreateConsole() { return new KoConsoleT(); }

void KivraModule::RecycleConsole(KoConsole** made) {
    if (!made || !*made) return;
    delete *made;
    *made = nullptr;
}

void KivraModule::ValueCommit() {}

// Reports

KivraReport* KivraModule::EnterReporter() {
    if (Inherited() || !reporterUses->Enter()) return nullptr;
    KoLockGuard locked(moduleLock);
    if (!reporter) {
        reporterUses->Leave();
        return nullptr;
    }
    return reporter;
}

void KivraModule::LeaveReporter() { reporterUses->Leave(); }

namespace {
// One use of the reporter, given back on every way out.
template <class F>
void WithReporter(KivraReport* r, kivra::UseGate* uses, F&& use) {
    if (!r) return;
    try {
        use(r);
    } catch (...) {
        uses->Leave();
        throw;
    }
    uses->Leave();
}
}  // namespace

void KivraModule::ReporterText(const KoWChar* text) {
    KoString copy(text);
    ReporterText(&copy);
}

void KivraModule::ReporterText(KoString* text) {
    WithReporter(EnterReporter(), reporterUses, [&](KivraReport* r) { r->Report(text); });
}

void KivraModule::ReporterException(KoException* e) {
    WithReporter(EnterReporter(), reporterUses, [&](KivraReport* r) { r->Report(e); });
}

void KivraModule::ReporterMessage(KoString* text, KoUInt8 doNotPost) {
    WithReporter(EnterReporter(), reporterUses,
                 [&](KivraReport* r) { r->ReportMessage(text, doNotPost); });
}

void KivraModule::Report(KoString* text, KoUInt8 flag) {
    Alive();
    if (reportEnabled) {
        KoString copy(text);
        ReporterMessage(&copy, flag);
    }
    Alive();
}

void KivraModule::Report(KoException* e) {
    Alive();
    if (reportEnabled && e) {
        KoString copy(e->GetMsg());
        ReporterText(&copy);
    }
    Alive();
}

KivraReport* KivraModule::GetReporter() {
    KoLockGuard locked(moduleLock);
    return reporter;
}

void KivraModule::EnableReport(KoUInt8 on) { reportEnabled = on; }

void KivraModule::Alive() { aliveTime = KoEnvironment::GetCurrentTimestamp(); }

// Status and values

// In a forked child the status stays as it was: a parent thread may have held the module lock.
KoJsonObject* KivraModule::GetStatus() {
    if (Inherited()) return status;
    KoLockGuard locked(moduleLock);
    status->SetAttr(u"StartTime", KoJsonFactory::CreateDecimal(static_cast<double>(startTime)));
    status->SetAttr(u"Version", Version);
    status->SetAttr(u"WorkTime", KoJsonFactory::CreateDecimal(static_cast<double>(aliveTime)));
    status->SetAttr(u"SN", GetSN());
    if (device)
        status->SetAttr(u"FirmwareVersion", device->GetVersion());
    else
        status->SetAttr(u"FirmwareVersion", u"No device connected");
    KoJsonValue* copy = KoJsonFactory::Clone(values);
    status->SetAttr(u"Values", copy ? copy : KoJsonFactory::CreateObject());
    return status;
}

KoString* KivraModule::GetStatusText() {
    // A parent thread may have been writing the status object: the child gets an empty one.
    if (Inherited()) return KoStringFactory::CreateString(u"{}");
    KoLockGuard locked(moduleLock);
    return KoJsonFactory::SerializeObject(GetStatus());
}

void KivraModule::Recycle(KoJsonObject*) {}

void KivraModule::ValueUpdate() {
    korva::Traced(Class, "ValueUpdate", [&] {
        if (Inherited()) return;
        KoLockGuard pass(deviceLock);
        Link link = PeekLink();
        if (!link) return;
        KoSerialDeviceBuffer buffer{};
        link->FunExec(fn::Status, nullptr, 0, &buffer);
        if (!(buffer.ints[0] & fn::ListsAP)) return;
        link->FunExec(fn::APCount, nullptr, 0, &buffer);
        KoInt32 count = buffer.ints[0];
        KoString valueName, member, text;
        for (KoInt32 i = 0; i < count; i++) {
            link->FunExec(fn::APName, i, &buffer);
            KoInt64 n = 0;
            while (n < 16 && buffer.bytes[n] != 0) n++;
            // An empty name can be no member: that value is passed over.
            if (n == 0) continue;
            KivraNamedValues::NameOf(buffer.text, n, &valueName);
            // The member is named in the form its lookup takes back. A form that another
            // listed name has as its own reaches that value: this one is left out.
            KivraNamedValues::FormOf(&valueName, &member);
            if (!member.Equals(&valueName)) {
                KoInt64 reached = names->Find(KivraValueKind::AP, &member).index;
                if (reached >= 0 && reached != i) continue;
            }
            link->FunExec(fn::APValue, i, &buffer);
            text.Clear();
            text.Append(buffer.floats[0]);
            KoLockGuard locked(moduleLock);
            values->SetAttr(&member, &text);
        }
    });
}

// Small accessors

void KivraModule::Collect() {
    if (Inherited()) return;
    {
        KoLockGuard locked(moduleLock);
        if (transportEngine) transportEngine->Collect();
        if (webAPI) {
            webAPI->CloseAll();
            webAPI->Collect();
        }
    }
    KorvaCollect(false);
}

// A task's lock may have been held by a parent scheduler thread: a child changes nothing.
void KivraModule::SetValueUpdateInterval(KoInt64 ms) {
    if (!Inherited()) taskValueUpdate->SetInterval(ms);
}
void KivraModule::SetValueCommitInterval(KoInt64 ms) {
    if (!Inherited()) taskValueCommit->SetInterval(ms);
}
void KivraModule::SetUpdateTaskInterval(KoInt64 ms) {
    if (!Inherited()) taskUpdateTask->SetInterval(ms);
}

void KivraModule::SetApiUrl(KoString* url) {
    if (Inherited()) return;
    KoLockGuard locked(moduleLock);
    apiUrl->Set(url);
}

KoString* KivraModule::GetApiUrl() { return apiUrl; }

// A child's copy gives empty texts, as a module without a URL or a device does.
void KivraModule::CopyApiTarget(KoString* url, KoString* serial) {
    if (Inherited()) {
        if (url) url->Clear();
        if (serial) serial->Clear();
        return;
    }
    KoLockGuard locked(moduleLock);
    if (url) url->Set(apiUrl);
    if (serial) serial->Set(GetSN());
}

KoString* KivraModule::GetWorkingDirectory() { return workingDirectory; }
KoString* KivraModule::GetSeries() { return name; }

KoSerialDevice* KivraModule::GetCurrentDevice() {
    if (Inherited()) return nullptr;
    KoLockGuard locked(moduleLock);
    return device.get();
}

void KivraModule::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    if ((*text)->IsDisposable()) {
        KoStringFactory::Recycle(text);
        return;
    }
    *text = nullptr;
}

KoUInt16 KivraModule::GetWebPort(KoString* of) { return PortFrom(30000, of); }
KoUInt16 KivraModule::GetEnginePort(KoString* of) { return PortFrom(20000, of); }
void KivraModule::SetWebPort(KoUInt16 port) { webPort = port; }
void KivraModule::SetEnginePort(KoUInt16 port) { enginePort = port; }

// The list's lock is the engine threads' too: a child's copy neither changes nor reads it.
void KivraModule::AllowRemotePeer(KoUInt32 address) {
    if (!Inherited()) remotePeers->Allow(address);
}
void KivraModule::ClearRemotePeers() {
    if (!Inherited()) remotePeers->Clear();
}
bool KivraModule::IsRemotePeerAllowed(KoUInt32 address) {
    return !Inherited() && remotePeers->Contains(address);
}
