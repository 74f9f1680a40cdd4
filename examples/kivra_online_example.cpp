// An online device program on the framework, from start to stop: a module of the generic
// series PV-GM1 that finds its device, runs the task list its control panel gives it, reports
// each task's outcome, its status and a message to the control panel, serves its status page,
// and stops.
//
//   kivra_online_example API_URL
//
// API_URL is the control panel's address with its trailing "/", as cpsim prints it. The
// module keeps its task records in PV-GM1.DIR beside where it runs; a restart in the same
// place applies the newest recorded list before the first download.
//   pvsim &                  # prints its device's path, e.g. /tmp/pvsim.zWEsZR/tty
//   cpsim --reply "DownloadDeviceCommand=$reply" &   # prints its API URL
//   KORVA_SERIAL_PORTS=<device path> kivra_online_example <API URL>
// with reply='{"errorno":"0","message":"","data":[{"Read":"Voltage"}]}', for example.
//
// The elements of a task list this module understands (others are refused in their report):
//   {"Set": "Output", "Value": 7}   sets the device's value of that name
//   {"Read": "Voltage"}             reads it

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivra/kivra.h"
#include "kivra/module/kivra_module.h"
#include "kivra/module/kivra_module_api.h"
#include "kivra/module/ko_http_web_task.h"
#include "korva/core/ko_collection.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "korva/services/ko_task.h"
#include "korva/services/ko_task_scheduler.h"

namespace {

std::string Utf8(KoString* text) {
    if (text == nullptr) return "";
    KoInt64 bytes = KoEncoding::GetBytes(KoEncodingType::UTF8, text, nullptr, 0);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) KoEncoding::GetBytes(KoEncodingType::UTF8, text, out.data(), bytes);
    return out;
}

class OnlineMeter;

// One element of the task list, run once by the module's scheduler.
class ValueTask : public KoTask {
public:
    ValueTask(OnlineMeter* module, KoJsonObject* element, KoInt64 generation)
        : module(module),
          command(static_cast<KoJsonObject*>(KoJsonFactory::Clone(element))),
          generation(generation) {}
    ~ValueTask() override { KoJsonFactory::Recycle(&command); }
    void Execute() override;

    KoJsonObject* Command() const { return command; }
    KoInt64 Generation() const { return generation; }

private:
    OnlineMeter* module;
    KoJsonObject* command;  // the list goes once the tasks are made: a copy
    KoInt64 generation;
};

class OnlineMeter : public KivraModule {
public:
    // Online: the periodic tasks, the web API, the transport engine with its hub
    // announcements and the task download all run from Start.
    OnlineMeter() : KivraModule(u"PV-GM1", 1, -1, 1) {
        // Any free ports, so that two programs of one name never meet; the defaults are
        // 30000 and 20000 plus the sum of the name's code units.
        SetWebPort(0);
        SetEnginePort(0);
    }
    ~OnlineMeter() override {
        Stop();       // no task or page of this class runs after this line
        ClearTask();  // a task still listed in the scheduler cannot be freed
    }

    KoUInt16 WebPort() { return webApi ? webApi->GetPort() : 0; }

    // Waits until every task of the current list has run once.
    bool WaitForTasks(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(lock);
        return ran.wait_for(guard, limit, [&] { return pending == 0; });
    }

    // A task's work and its outcome, posted as "CommandResponse".
    void Run(ValueTask* task) {
        KoJsonObject* command = task->Command();
        KoJsonObject* response = KoJsonFactory::CreateObject();
        bool done = false;
        try {
            KoJsonValue* set = command->GetAttr(u"Set");
            KoJsonValue* read = command->GetAttr(u"Read");
            KoJsonValue* value = command->GetAttr(u"Value");
            if (set && value) {
                SetCPValue(set->Val(), KoConvert::StringToFloat(value->Val()));
                response->SetAttr(u"Value", Read(set->Val()));
                done = true;
            } else if (read) {
                response->SetAttr(u"Value", Read(read->Val()));
                done = true;
            } else {
                response->SetAttr(u"Error", u"neither Set with Value nor Read");
            }
        } catch (KoException* e) {
            response->SetAttr(u"Error", e->GetMsg());
            KoExceptionFactory::Recycle(&e);
        }
        TaskReport(command, response, done ? 1 : 0);
        KoJsonFactory::Recycle(&response);
        std::printf("task %s: %s\n", done ? "done" : "refused", Json(command).c_str());
        std::fflush(stdout);

        std::lock_guard<std::mutex> guard(lock);
        if (task->Generation() == generation && pending > 0) pending--;
        ran.notify_all();
    }

protected:
    // One task per object of the list; the task belongs to `tasks` and the scheduler.
    KoTask* CreateTask(KoJsonObject* element) override {
        std::lock_guard<std::mutex> guard(lock);
        made.push_back(std::make_unique<ValueTask>(this, element, generation));
        pending++;
        return made.back().get();
    }
    // The tasks of the previous list leave the scheduler. One may still be finishing its run,
    // so the objects themselves are freed with the module, after Stop.
    void ClearTask() override {
        for (KoInt64 i = 0; i < tasks->Count(); i++)
            scheduler->RemoveTask(reinterpret_cast<KoTask*>(tasks->GetElement(i)));
        tasks->Clear();
        std::lock_guard<std::mutex> guard(lock);
        generation++;
        pending = 0;
    }

    // The web API on any free port: kept to learn which.
    KivraModuleAPI* CreateWebAPI(KoUInt16 port) override {
        webApi = KivraModule::CreateWebAPI(port);
        return webApi;
    }
    void RecycleWebAPI(KivraModuleAPI** api) override {
        webApi = nullptr;
        KivraModule::RecycleWebAPI(api);
    }

private:
    KoJsonDecimal* Read(KoString* name) {
        KoFloat value = 0;
        if (IsSupportAP(name))
            value = GetAPValue(name);
        else
            GetCPValue(name, &value);
        return KoJsonFactory::CreateDecimal(value);
    }

    static std::string Json(KoJsonValue* value) {
        KoString* text = KoJsonFactory::SerializeObject(value);
        std::string out = Utf8(text);
        KoJsonFactory::Recycle(&text);
        return out;
    }

    KivraModuleAPI* webApi = nullptr;
    std::mutex lock;  // guards: made, generation, pending
    std::condition_variable ran;
    std::vector<std::unique_ptr<ValueTask>> made;
    KoInt64 generation = 0;  // which list the scheduled tasks belong to
    KoInt64 pending = 0;     // tasks of the current list that have not run yet
};

void ValueTask::Execute() { module->Run(this); }

// The module's own status page, as a browser or the control panel's staff would ask it.
void ShowStatusPage(KoUInt16 port) {
    KoString url(u"http://127.0.0.1:");
    url.Append(static_cast<KoInt32>(port));
    url.Append(u"/status");
    KoHttpWebTask web(false);
    KoString* body = web.Request(&url, u"GET", static_cast<KoString*>(nullptr));
    std::printf("%s: %s\n", Utf8(&url).c_str(), Utf8(body).c_str());
}

bool Work(OnlineMeter& module) {
    if (!module.IsDeviceConnected()) {
        std::fprintf(stderr, "no PV-GM1 device found: set KORVA_SERIAL_PORTS\n");
        return false;
    }
    std::printf("device %s, web API on port %u\n", Utf8(module.GetSN()).c_str(),
                static_cast<unsigned>(module.WebPort()));
    std::fflush(stdout);

    // "DownloadDeviceCommand": the list is recorded when it changed and applied; tasks run on
    // the module's scheduler. A failed download applies the list held and throws.
    module.UpdateTask();
    if (!module.WaitForTasks(std::chrono::seconds(60))) {
        std::fprintf(stderr, "the tasks did not run in time\n");
        return false;
    }

    // "CommitDeviceStatus" with the status object, its "Values" read just now; and a
    // message on the console that also goes to the control panel as "DeviceReport".
    module.ValueUpdate();
    module.ReportStatus();
    KoString text(u"task list done");
    module.Report(&text, 0);
    ShowStatusPage(module.WebPort());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kivra_online_example API_URL\n");
        return 2;
    }
    KivraInit();
    bool ok = false;
    {
        OnlineMeter module;
        KoString apiUrl(argv[1]);
        module.SetApiUrl(&apiUrl);
        try {
            module.Start();
            ok = Work(module);
        } catch (KoException* e) {
            std::fprintf(stderr, "failed: %s\n", Utf8(e->GetMsg()).c_str());
            KoExceptionFactory::Recycle(&e);
        }
        module.Stop();
    }
    KivraDispose();
    std::printf("%s\n", ok ? "done" : "failed");
    return ok ? 0 : 1;
}
