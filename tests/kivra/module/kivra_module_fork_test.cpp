// Modules in a child forked while the parent's threads use them: run in the unsanitized
// build only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kivra/module/kivra_hub_client.h"
#include "kivra/module/kivra_hub_client_internal.h"
#include "kivra/module/kivra_module.h"
#include "kivra/module/kivra_module_api.h"
#include "kivra/transport/ko_dp_packet.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string_factory.h"
#include "korva/services/ko_task.h"
#include "korva/services/ko_task_scheduler.h"
#include "tests/child_support.h"
#include "tests/kivra/module/module_fixture.h"
#include "tests/kivra/module/online_fixture.h"
#include "tests/kivra/transport/inherited_socket.h"
#include "tools/cpsim/cpsim.h"

using namespace moduletest;
using namespace std::chrono_literals;
using online::Bytes;

namespace {

// A console whose reads wait at a gate, then find no line.
class HeldConsole : public RecordingConsole {
public:
    HeldConsole(std::shared_ptr<Transcript> to, std::shared_ptr<online::Gate> gate)
        : RecordingConsole(std::move(to)), gate(std::move(gate)) {}
    KoString* Read() override {
        gate->Pass();
        return nullptr;
    }

private:
    std::shared_ptr<online::Gate> gate;
};

// An online module whose status (made under the module lock), console reads and one task of
// its scheduler can be held at gates.
class HeldModule : public online::HeldStatusModule {
public:
    HeldModule() : HeldStatusModule(u"PV-GM1", 1, 115200) {}
    ~HeldModule() override {
        Stop();
        scheduler->RemoveTask(&task);
    }
    void RunHeldTask() {
        task.SetExecTime(KoEnvironment::GetCurrentTimestamp());
        scheduler->AddTask(&task);
    }
    // Shared, as the status gate is.
    std::shared_ptr<online::Gate> consoleGate = std::make_shared<online::Gate>();
    std::shared_ptr<online::Gate> taskGate = std::make_shared<online::Gate>();

protected:
    KoConsole* CreateConsole() override { return new HeldConsole(out, consoleGate); }

private:
    CallTask task{[gate = taskGate] { gate->Pass(); }};
};

class ModuleFork : public online::InFreshFolder {};
class WebApiFork : public online::InFreshFolder {};
class HubClientFork : public online::InFreshFolder {};

void SetUrl(KivraModule& module, const std::string& url) {
    KoString text(url.c_str());
    module.SetApiUrl(&text);
}

// A hub client whose packets the test keeps: it has a pool of its own, and sending keeps
// a copy of the packet and its address.
class Capturing : public KivraHubClient {
public:
    using KivraHubClient::KivraHubClient;
    ~Capturing() override { StopTicks(); }
    KoDPPacket* AllocPacket() override { return pool ? new KoDPPacket() : nullptr; }
    void SendPacket(KoDPPacket* packet) override {
        std::lock_guard<std::mutex> guard(lock);
        sent.push_back(Bytes(packet->GetHeader(), packet->GetHeader() + packet->GetSize()));
        addresses.push_back(Bytes(packet->GetAddress(), packet->GetAddress() + 128));
        delete packet;
    }
    bool pool = true;
    std::mutex lock;
    std::vector<Bytes> sent, addresses;
};

// Lookups that wait until the test lets them go.
struct HeldLookups {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int entered = 0;
};
HeldLookups held;

KoUInt32 HeldResolve(KoString*) {
    std::unique_lock<std::mutex> guard(held.lock);
    held.entered++;
    held.changed.notify_all();
    held.changed.wait_for(guard, 30s, [] { return held.released; });
    return online::Loopback;
}

}  // namespace

// A child made by fork deletes the running online module it inherited. Its scheduler, its
// engines, its console and its panel calls run on the parent's threads, which do not run in
// the child: the deletion waits for none of them, idle or while one of them is under way (a
// remote call making the status under the module lock, the console reading, a task), and
// leaves the child no copy of the engine's socket or of the web API's listening socket. What
// the child does there touches nothing of the parent's: the parent's module answers on, its
// request in flight once released and new ones after the child has ended, and its
// control-panel calls still get their answers.
TEST_F(ModuleFork, AForkedChildDeletesTheModuleItInheritedAtOnce) {
    enum class Busy { Nothing, StatusCall, Console, Task };
    struct {
        const char* name;
        Busy busy;
    } cases[] = {
        {"idle", Busy::Nothing},
        {"a remote call making the status", Busy::StatusCall},
        {"the console reading", Busy::Console},
        {"a task running", Busy::Task},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pvsim::Simulator sim(Generic(), Config("PV00000042"), 115200);
        SerialPorts serial(sim.Path());
        cpsim::ControlPanel panel;
        online::UdpListener hub;
        auto module = std::make_unique<HeldModule>();
        module->hubPort = hub.Port();
        KoString url(panel.BaseUrl().c_str());
        module->SetApiUrl(&url);
        module->Start();
        ASSERT_TRUE(module->IsDeviceConnected());
        KoUInt16 web = module->WebPort(), engine = module->EnginePort();
        ASSERT_TRUE(web != 0 && engine != 0);
        online::Caller caller;
        std::future<online::Answer> call;
        std::thread console;
        switch (c.busy) {
            case Busy::Nothing:
                break;
            case Busy::StatusCall:
                module->statusGate->Close();
                call = std::async(std::launch::async,
                                  [&caller, engine] { return caller.Call(engine, "status"); });
                ASSERT_TRUE(module->statusGate->WaitForOne());
                break;
            case Busy::Console:
                module->consoleGate->Close();
                console = std::thread([&] { module->Console(); });
                ASSERT_TRUE(module->consoleGate->WaitForOne());
                break;
            case Busy::Task:
                module->taskGate->Close();
                module->RunHeldTask();
                ASSERT_TRUE(module->taskGate->WaitForOne());
                break;
        }
        // Kept here, so that the child's deletion of the module leaves them to the threads
        // that wait at them.
        std::vector<std::shared_ptr<online::Gate>> gates = {module->statusGate, module->consoleGate,
                                                            module->taskGate};
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (!kivra_test::HoldsListener(web) || !kivra_test::HoldsPort(engine)) _exit(2);
            KivraModule* inherited = module.get();
            delete inherited;
            _exit(kivra_test::HoldsListener(web) || kivra_test::HoldsPort(engine) ? 3 : 0);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        for (const auto& gate : gates) gate->Open();
        if (call.valid()) {
            EXPECT_TRUE(call.get().arrived);
        }
        EXPECT_TRUE(caller.Call(engine, "status").Get("return"));
        EXPECT_EQ(online::HttpGet(web, "/status").status, 200);
        // A panel that takes its time: the call waits for the answer, and a stop of the
        // parent's calls would end it.
        panel.SetHandler("DownloadDeviceCommand", [](const cpsim::Request&) {
            std::this_thread::sleep_for(300ms);
            return cpsim::Reply::Ok("[]");
        });
        std::string failed;
        EXPECT_EQ(CodeOf([&] { module->UpdateTask(); }, &failed), -1) << failed;
        module->Stop();
        if (console.joinable()) console.join();
        module.reset();
    }
}

// A child made by fork deletes the running web API it inherited: the server's threads are the
// parent's and do not run in the child, so the deletion waits for none of them, idle or with
// a "/status" request in flight (its page waiting with the module lock held), takes no lock
// they may hold, and leaves the child no copy of the listening socket. The parent serves on:
// the request in flight once released, and a new one after the child has ended.
TEST_F(WebApiFork, AForkedChildDeletesTheApiItInheritedAtOnce) {
    struct {
        const char* name;
        bool inFlight;
    } cases[] = {{"idle", false}, {"a status request in flight", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        online::HeldStatusModule module;
        module.Start();
        KoUInt16 port = module.WebPort();
        ASSERT_NE(port, 0);
        ASSERT_EQ(online::HttpGet(port, "/").status, 200);
        std::future<online::HttpReply> held;
        if (c.inFlight) {
            module.statusGate->Close();
            held =
                std::async(std::launch::async, [port] { return online::HttpGet(port, "/status"); });
            ASSERT_TRUE(module.statusGate->WaitForOne());
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (!kivra_test::HoldsListener(port)) _exit(2);
            delete module.Api();
            _exit(kivra_test::HoldsListener(port) ? 3 : 0);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        module.statusGate->Open();
        if (c.inFlight) {
            EXPECT_EQ(held.get().status, 200);
        }
        online::HttpReply after = online::HttpGet(port, "/status");
        EXPECT_EQ(after.status, 200);
        EXPECT_NE(after.body.find("\"Values\""), std::string::npos) << after.body;
        module.Stop();
    }
}

// A child made by fork deletes the running hub client it inherited: its ticks run on the
// parent's scheduler thread, which does not run in the child, so the deletion waits for none,
// idle or with a tick waiting for its lookup. The parent's client announces on.
TEST_F(HubClientFork, AForkedChildDeletesTheClientItInheritedAtOnce) {
    struct {
        const char* name;
        bool lookupUnderWay;
    } cases[] = {{"idle", false}, {"a tick waiting for its lookup", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kivra::HubResolver before =
            kivra::SetHubResolver(c.lookupUnderWay ? &HeldResolve : nullptr);
        online::Module module;
        module.UseSerial(u"PV00000001");
        SetUrl(module, c.lookupUnderWay ? "http://hub.invalid/api/" : "http://127.0.0.1/api/");
        KoInt64 made = KoEnvironment::GetCurrentTimestamp();
        auto* client = new Capturing(&module);
        client->Start();
        auto sent = [&] {
            std::lock_guard<std::mutex> guard(client->lock);
            return client->sent.size();
        };
        auto until = std::chrono::steady_clock::now() + 30s;
        if (c.lookupUnderWay) {
            std::unique_lock<std::mutex> guard(held.lock);
            ASSERT_TRUE(held.changed.wait_for(guard, 30s, [] { return held.entered > 0; }));
        } else {
            while (sent() == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            // The announcement at the start, and one for each point of the clock's 10 s grid
            // passed since the client was made, where the periodic one falls: on a slow
            // machine one may pass before the first announcement is seen.
            std::size_t seen = sent();
            KoInt64 interval = KivraHubClient::AliveInterval;
            auto grid = KoEnvironment::GetCurrentTimestamp() / interval - made / interval;
            ASSERT_GE(seen, 1u);
            ASSERT_LE(seen, 1u + static_cast<std::size_t>(grid));
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            delete client;
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        {
            std::lock_guard<std::mutex> guard(held.lock);
            held.released = true;
            held.changed.notify_all();
        }
        // The held tick ends with its announcement.
        while (sent() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        std::size_t announced = sent();
        EXPECT_GE(announced, 1u);
        client->Tick();
        EXPECT_GT(sent(), announced);
        EXPECT_EQ(client->GetHubAddress(), online::Loopback);
        client->Stop();
        delete client;
        kivra::SetHubResolver(before);
    }
}

namespace {

// The code a step throws (given back), 0 when it throws nothing.
template <class F>
KoInt64 Refusal(F&& step) {
    try {
        step();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

// A module of the calling process's own, online on free ports: whether its web API answers.
bool FreshModuleServes() {
    online::Module own;
    own.Start();
    bool served = own.WebPort() != 0 && online::HttpGet(own.WebPort(), "/status").status == 200;
    own.Stop();
    return served;
}

// A hub client of the calling process's own, on a module of its own: whether it announces.
bool FreshClientAnnounces() {
    kivra::SetHubResolver(nullptr);
    online::Module own;
    own.UseSerial(u"PV00000002");
    SetUrl(own, "http://127.0.0.1/api/");
    Capturing client(&own);
    client.Start();
    auto until = std::chrono::steady_clock::now() + 60s;
    bool announced = false;
    while (!announced && std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> guard(client.lock);
            announced = !client.sent.empty();
        }
        std::this_thread::sleep_for(5ms);
    }
    client.Stop();
    return announced;
}

// A web API of the calling process's own: whether its index page answers.
bool FreshApiServes() {
    online::Module own;
    KoString name(u"PV-GM1");
    KivraModuleAPI api(&own, &name, nullptr, 0);
    api.Start();
    return online::HttpGet(api.GetPort(), "/").status == 200;
}

class InheritedFork : public online::InFreshFolder {};

}  // namespace

// A module, a hub client and a web API that a child made by fork inherited running, each
// while a parent thread was inside it: a remote call making the status under the module lock,
// a tick waiting for its lookup, a status request in its page. In the child the object
// refuses its operations at once (a start as a started object's, the named values as without
// a device, a tick sends nothing), its deletion ends at once and leaves no copy of its
// sockets, and an object of the same class that the child makes works. The parent's serves
// on once its thread is let go.
TEST_F(InheritedFork, AnInheritedObjectRefusesAndGoesAndANewOneWorks) {
    enum class Kind { Module, HubClient, WebApi };
    struct {
        const char* name;
        Kind kind;
    } cases[] = {
        {"module, a remote call making the status", Kind::Module},
        {"hub client, a tick waiting for its lookup", Kind::HubClient},
        {"web API, a status request in its page", Kind::WebApi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> guard(held.lock);
            held.released = false;
            held.entered = 0;
        }
        kivra::HubResolver before = kivra::SetHubResolver(&HeldResolve);
        auto module = std::make_unique<online::HeldStatusModule>();
        SetUrl(*module, "http://hub.invalid/api/");
        Capturing* client = nullptr;
        if (c.kind == Kind::HubClient) {
            client = new Capturing(module.get());
            client->Start();
            std::unique_lock<std::mutex> guard(held.lock);
            ASSERT_TRUE(held.changed.wait_for(guard, 60s, [] { return held.entered > 0; }));
        } else {
            module->Start();
        }
        KoUInt16 web = module->WebPort(), engine = module->EnginePort();
        online::Caller caller;
        std::future<online::Answer> call;
        std::future<online::HttpReply> request;
        if (c.kind == Kind::Module) {
            module->statusGate->Close();
            call = std::async(std::launch::async,
                              [&caller, engine] { return caller.Call(engine, "status"); });
            ASSERT_TRUE(module->statusGate->WaitForOne());
        } else if (c.kind == Kind::WebApi) {
            module->statusGate->Close();
            request =
                std::async(std::launch::async, [web] { return online::HttpGet(web, "/status"); });
            ASSERT_TRUE(module->statusGate->WaitForOne());
        }
        // Kept here, so that the child's deletion leaves it to the thread that waits there.
        std::shared_ptr<online::Gate> gate = module->statusGate;
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            switch (c.kind) {
                case Kind::Module: {
                    KivraModule* inherited = module.release();
                    if (Refusal([&] { inherited->Start(); }) != 256) _exit(2);
                    if (Refusal([&] { inherited->GetAPValue("Voltage"); }) != 250) _exit(3);
                    if (inherited->ConnectDevice(115200) || inherited->IsDeviceConnected())
                        _exit(4);
                    inherited->Console();  // returns at once
                    delete inherited;
                    if (kivra_test::HoldsListener(web) || kivra_test::HoldsPort(engine)) _exit(5);
                    _exit(FreshModuleServes() ? 0 : 6);
                }
                case Kind::HubClient:
                    if (Refusal([&] { client->Start(); }) != 256) _exit(2);
                    client->Tick();
                    if (!client->sent.empty()) _exit(3);
                    delete client;
                    _exit(FreshClientAnnounces() ? 0 : 4);
                case Kind::WebApi: {
                    KivraModuleAPI* api = module->Api();
                    if (Refusal([&] { api->Start(); }) == 0) _exit(2);
                    delete api;
                    if (kivra_test::HoldsListener(web)) _exit(3);
                    _exit(FreshApiServes() ? 0 : 4);
                }
            }
            _exit(9);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        gate->Open();
        {
            std::lock_guard<std::mutex> guard(held.lock);
            held.released = true;
            held.changed.notify_all();
        }
        switch (c.kind) {
            case Kind::Module:
                EXPECT_TRUE(call.get().arrived);
                EXPECT_TRUE(caller.Call(engine, "status").Get("return"));
                break;
            case Kind::HubClient: {
                auto until = std::chrono::steady_clock::now() + 60s;
                std::size_t sent = 0;
                while (sent == 0 && std::chrono::steady_clock::now() < until) {
                    {
                        std::lock_guard<std::mutex> guard(client->lock);
                        sent = client->sent.size();
                    }
                    std::this_thread::sleep_for(5ms);
                }
                EXPECT_GE(sent, 1u);  // the held tick's announcement
                client->Stop();
                delete client;
                break;
            }
            case Kind::WebApi:
                EXPECT_EQ(request.get().status, 200);
                EXPECT_EQ(online::HttpGet(web, "/status").status, 200);
                break;
        }
        module->Stop();
        module.reset();
        kivra::SetHubResolver(before);
    }
}

namespace {

// An online module that a parent thread can hold inside the status (under the module lock),
// inside the list applied at start (under the task lock) or inside a value update (a pass of
// its periodic task).
class HeldInside : public online::HeldStatusModule {
public:
    ~HeldInside() override { Stop(); }
    using KivraModule::GetLastRecordTask;
    using KivraModule::RecordTask;
    std::shared_ptr<online::Gate> listGate = std::make_shared<online::Gate>();
    std::shared_ptr<online::Gate> valueGate = std::make_shared<online::Gate>();
    void ValueUpdate() override {
        valueGate->Pass();
        HeldStatusModule::ValueUpdate();
    }

protected:
    void ExecTask() override {
        listGate->Pass();
        HeldStatusModule::ExecTask();
    }
};

// The child's side: every operation of the inherited module returns or refuses at once; 0
// when all did as they should, else the step that did not.
int InheritedModuleAnswersAtOnce(HeldInside* inherited) {
    KoString text(u"[]"), url, serial;
    if (Refusal([&] { inherited->UpdateTask(); }) != 256) return 2;
    if (Refusal([&] { inherited->RecordTask(&text); }) != 256) return 3;
    if (inherited->GetLastRecordTask(&text)) return 4;
    if (!inherited->KivraModule::GetStatus()) return 5;
    KoString* status = inherited->GetStatusText();
    if (!status) return 6;
    KoStringFactory::Recycle(&status);
    KoString other(u"http://127.0.0.1/other/");
    inherited->SetApiUrl(&other);
    inherited->CopyApiTarget(&url, &serial);
    if (url.GetLength() != 0 || serial.GetLength() != 0) return 7;
    if (inherited->GetCurrentDevice() || inherited->IsDeviceConnected()) return 8;
    inherited->Collect();
    inherited->DisconnectDevice();
    inherited->AllowRemotePeer(0x0100000A);
    if (inherited->IsRemotePeerAllowed(0x0100000A)) return 9;
    inherited->ClearRemotePeers();
    inherited->SetValueUpdateInterval(1000);
    inherited->SetValueCommitInterval(1000);
    inherited->SetUpdateTaskInterval(1000);
    delete inherited;
    return 0;
}

}  // namespace

// A module that a child made by fork inherited while a parent thread was inside it, holding
// the module lock (a remote call making the status), the task lock (the start applying the
// recorded list) or a pass of a periodic task (a value update). In the child the status, the
// task list and its records, the API target, the device, the remote peers and the intervals
// all answer at once as a module that does not run there (refusals with 256, empty answers,
// setters that change nothing), its deletion ends at once, and a new module works.
TEST_F(InheritedFork, EveryOperationOfAnInheritedModuleAnswersAtOnce) {
    enum class Inside { Status, TaskList, ValueUpdate };
    struct {
        const char* name;
        Inside inside;
    } cases[] = {
        {"the module lock, a remote call making the status", Inside::Status},
        {"the task lock, the start applying the recorded list", Inside::TaskList},
        {"a value update of the periodic task", Inside::ValueUpdate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto module = std::make_unique<HeldInside>();
        SetUrl(*module, "http://127.0.0.1:9/api/");
        module->SetValueUpdateInterval(20);
        std::future<void> start;
        std::shared_ptr<online::Gate> gate;
        online::Caller caller;
        std::future<online::Answer> call;
        if (c.inside == Inside::TaskList) {
            gate = module->listGate;
            gate->Close();
            start = std::async(std::launch::async, [m = module.get()] { m->Start(); });
        } else {
            module->Start();
            gate = c.inside == Inside::Status ? module->statusGate : module->valueGate;
            gate->Close();
            if (c.inside == Inside::Status) {
                KoUInt16 engine = module->EnginePort();
                call = std::async(std::launch::async,
                                  [&caller, engine] { return caller.Call(engine, "status"); });
            }
        }
        ASSERT_TRUE(gate->WaitForOne());
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int code = InheritedModuleAnswersAtOnce(module.release());
            _exit(code != 0 ? code : FreshModuleServes() ? 0 : 20);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        gate->Open();
        if (start.valid()) start.get();
        if (call.valid()) {
            EXPECT_TRUE(call.get().arrived);
        }
        EXPECT_EQ(module->GetState(), KivraModuleState::Running);
        module->Stop();
        module.reset();
    }
}
