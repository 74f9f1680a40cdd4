#pragma once
// The task-list tests' derived module and fixture: a module that logs what its hooks see,
// the month file it records in, and a folder of its own for each test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivra/module/kivra_module.h"
#include "korva/core/ko_collection.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "korva/services/ko_task.h"
#include "korva/services/ko_task_scheduler.h"
#include "tests/kivra/module/module_fixture.h"
#include "tests/kivra/module/records_fixture.h"
#include "tools/cpsim/cpsim.h"

namespace tasktest {

using namespace moduletest;
using namespace recordtest;
using namespace std::chrono_literals;

inline constexpr const char* Download = "DownloadDeviceCommand";

inline std::string Json(KoJsonValue* value) {
    KoString* text = KoJsonFactory::SerializeObject(value);
    std::string out = Text(text);
    KoJsonFactory::Recycle(&text);
    return out;
}

// A task the hooks make: never due while a test runs.
class ListedTask : public KoTask {
public:
    ListedTask() { SetExecTime(KoEnvironment::GetCurrentTimestamp() + KoTaskInterval::Weekly); }
};

// A module with a given serial number whose hooks log what they see: "command:<json>",
// "clear", "task:<json>". An element with the member "skip" makes no task, one with "fail"
// throws. Its ClearTask works on the protected fields, as a derived module's does.
class TaskModule : public TestModule {
public:
    explicit TaskModule(cpsim::ControlPanel* panel, KoUInt8 online = 1,
                        const char16_t* serial = u"PV00000042", bool ownClear = true)
        : TestModule(u"PV-GM1", 0, -1, online), serial(serial), ownClear(ownClear) {
        SetWebPort(0);
        SetEnginePort(0);
        if (panel) {
            KoString url(panel->BaseUrl().c_str());
            SetApiUrl(&url);
        }
    }
    ~TaskModule() override {
        Stop();
        for (KoTask* t : made) {
            scheduler->RemoveTask(t);
            delete t;
        }
    }

    KoString* GetSN() override { return &serial; }

    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    void Forget() {
        std::lock_guard<std::mutex> guard(lock);
        seen.clear();
    }
    // Waits (up to 30 s) until ExecTask has ended n times in all.
    bool WaitApplied(int n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 30s, [&] { return applied >= n; });
    }
    int Applied() {
        std::lock_guard<std::mutex> guard(lock);
        return applied;
    }
    KoInt64 Scheduled() { return tasks->Count(); }
    // Runs call once on the module's scheduler, at once.
    void RunOnScheduler(std::function<void()> call) {
        KoTask* t = new CallTask(std::move(call));
        {
            std::lock_guard<std::mutex> guard(lock);
            made.push_back(t);
        }
        scheduler->AddTask(t);
    }
    std::atomic<bool> overlapped{false};

    void Apply() { ExecTask(); }
    using KivraModule::GetCurrentMonthFileName;
    using KivraModule::GetLastRecordTask;
    using KivraModule::InvalidFileStruct;
    using KivraModule::NormalFileStruct;
    using KivraModule::RecordTask;

protected:
    void UpdateCommand(KoJsonObject* command) override { Log("command:" + Json(command)); }
    KoTask* CreateTask(KoJsonObject* element) override {
        Log("task:" + Json(element));
        if (element->GetAttr(u"fail")) throw KoExceptionFactory::CreateException(u"bad task", 1024);
        if (element->GetAttr(u"skip")) return nullptr;
        KoTask* t = new ListedTask();
        std::lock_guard<std::mutex> guard(lock);
        made.push_back(t);
        return t;
    }
    void ClearTask() override {
        Log("clear");
        if (!ownClear) return KivraModule::ClearTask();
        for (KoInt64 i = 0; i < tasks->Count(); i++)
            scheduler->RemoveTask(reinterpret_cast<KoTask*>(tasks->GetElement(i)));
        tasks->Clear();
    }
    void ExecTask() override {
        if (inside.exchange(true)) overlapped = true;
        std::this_thread::sleep_for(2ms);  // room for another run to overlap, were it let in
        auto done = [&] {
            inside = false;
            std::lock_guard<std::mutex> guard(lock);
            applied++;
            changed.notify_all();
        };
        try {
            KivraModule::ExecTask();
        } catch (...) {
            done();
            throw;
        }
        done();
    }

private:
    void Log(const std::string& line) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(line);
    }

    KoString serial;
    bool ownClear;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;
    std::vector<KoTask*> made;
    int applied = 0;
    std::atomic<bool> inside{false};
};

inline std::string MonthNow(TaskModule& m) {
    KoString month;
    m.GetCurrentMonthFileName(&month);
    return Text(&month);
}

inline std::string TaskFile(TaskModule& m) { return "PV-GM1.DIR/TASK/" + MonthNow(m); }

// UpdateTask's thrown code and message; code -1 when it did not throw.
inline KoInt64 Update(TaskModule& m, std::string* message = nullptr) {
    return CodeOf([&] { m.UpdateTask(); }, message);
}

class TaskRecords : public InTempDir {
protected:
    // The one file moved aside, which must hold exactly the bytes it was left with when the
    // damage was met before anything was written.
    static void ExpectMovedAside(const FileDamage& damage, const std::string& damaged) {
        std::vector<std::string> moved = FilesIn("BAD_SECTOR_OCCUPY");
        ASSERT_EQ(moved.size(), 1u);
        if (damage.metAtOpen) {
            EXPECT_EQ(FileBytes("BAD_SECTOR_OCCUPY/" + moved[0]), damaged);
        }
    }
};

}  // namespace tasktest
