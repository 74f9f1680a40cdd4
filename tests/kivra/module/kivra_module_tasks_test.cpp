// The control-panel task list against the control-panel simulator: download, apply through
// the derived module's hooks, the monthly task records read back with the database classes,
// restarts, damaged and held month files, the moves aside, the outcome and status posts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "kivra/module/kivra_module.h"
#include "kivra/module/kivra_module_api.h"
#include "kivra/module/kivra_month_file_internal.h"
#include "kivra/module/kivra_report.h"
#include "korva/core/ko_collection.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_string_factory.h"
#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_db_engine_internal.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "korva/services/ko_task.h"
#include "korva/services/ko_task_scheduler.h"
#include "tests/kivra/module/records_fixture.h"
#include "tests/kivra/module/task_module_fixture.h"
#include "tests/korva/net/scripted_peer.h"
#include "tools/cpsim/cpsim.h"

using namespace moduletest;
using namespace recordtest;
using namespace tasktest;

TEST_F(TaskRecords, DownloadAppliesTheListAndRecordsEachChange) {
    cpsim::ControlPanel panel;
    const std::string a = R"([{"id":1},{"id":2}])";
    const std::string b = R"({"Mode":"auto","TaskList":[{"id":3}]})";
    panel.Enqueue(Download, cpsim::Reply::Ok(a));
    // The list as a JSON value rather than as a string: the same text reaches the module.
    panel.Enqueue(Download, cpsim::Reply::Json(cpsim::EnvelopeJson("0", "", a)));
    panel.Enqueue(Download, cpsim::Reply::Ok(b));
    TaskModule m(&panel, 0);
    m.Start();

    EXPECT_EQ(Update(m), -1);
    EXPECT_EQ(m.Seen(),
              (std::vector<std::string>{"clear", R"(task:{"id":1})", R"(task:{"id":2})"}));
    EXPECT_EQ(m.Scheduled(), 2);
    cpsim::Request request = panel.Requests(Download).at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/DownloadDeviceCommand?SN=PV00000042");
    EXPECT_EQ(request.Header("User-Agent"), "KIVRA-CONTROLPANEL");
    EXPECT_EQ(request.Header("Connection"), "close");

    // The same list again: applied again, recorded once.
    m.Forget();
    EXPECT_EQ(Update(m), -1);
    EXPECT_EQ(m.Seen(),
              (std::vector<std::string>{"clear", R"(task:{"id":1})", R"(task:{"id":2})"}));
    EXPECT_EQ(ReadRows(TaskFile(m), u"TaskRecord").size(), 1u);

    // The object form: the command object first, then its list.
    m.Forget();
    EXPECT_EQ(Update(m), -1);
    EXPECT_EQ(m.Seen(), (std::vector<std::string>{"command:" + b, "clear", R"(task:{"id":3})"}));
    EXPECT_EQ(m.Scheduled(), 1);

    // The month file as the database classes read it.
    EXPECT_EQ(FieldsOf(TaskFile(m), u"TaskRecord"),
              (std::vector<std::string>{"TIMESTAMP:" + std::to_string(0x2080700),
                                        "TASK:" + std::to_string(0x2010200),
                                        "SN:" + std::to_string(0x2010200)}));
    std::vector<Row> rows = ReadRows(TaskFile(m), u"TaskRecord");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["TASK"], a);
    EXPECT_EQ(rows[1]["TASK"], b);
    EXPECT_EQ(rows[1]["SN"], "PV00000042");
    KoInt64 stamp = std::stoll(rows[1]["TIMESTAMP"]);
    EXPECT_LE(stamp, KoEnvironment::GetCurrentTimestamp());
    EXPECT_GT(stamp, KoEnvironment::GetCurrentTimestamp() - 600000);
}

TEST_F(TaskRecords, FailedDownloadKeepsAndReappliesTheListHeld) {
    cpsim::ControlPanel panel;
    const std::string a = R"([{"id":1}])";
    panel.Enqueue(Download, cpsim::Reply::Ok(a));
    TaskModule m(&panel, 0);
    m.Start();
    ASSERT_EQ(Update(m), -1);

    struct {
        const char* name;
        cpsim::Reply reply;
        KoInt64 code;         // 0: any code but 0
        const char* message;  // how the message begins
    } failures[] = {
        {"refused", cpsim::Reply::Refused("Device busy", "7"), KoExceptionCode::OperationFailed,
         "Device busy"},
        {"refused with errorno 0 as a number",
         cpsim::Reply::Json(R"({"errorno":1,"message":"Odd","data":"[]"})"),
         KoExceptionCode::OperationFailed, "Odd"},
        {"status 500", cpsim::Reply::Status(500, "Internal Server Error"), 500,
         "500 Internal Server Error"},
        {"no answer", cpsim::Reply::CloseWithoutAnswer(), KoExceptionCode::OperationFailed,
         "No response."},
        {"no JSON", cpsim::Reply::Json("<html>"), 0, ""},
    };
    for (auto& f : failures) {
        SCOPED_TRACE(f.name);
        // Every try of the client's gets the failure.
        panel.SetDefault(Download, f.reply);
        m.Forget();
        std::string message;
        KoInt64 code = Update(m, &message);
        if (f.code != 0)
            EXPECT_EQ(code, f.code) << message;
        else
            EXPECT_GT(code, 0) << message;
        EXPECT_EQ(message.rfind(f.message, 0), 0u) << message;
        EXPECT_EQ(m.Seen(), (std::vector<std::string>{"clear", R"(task:{"id":1})"}));
        EXPECT_EQ(m.Scheduled(), 1);
        EXPECT_EQ(ReadRows(TaskFile(m), u"TaskRecord").size(), 1u);
    }
    EXPECT_TRUE(m.out->WaitFor("Device busy\n"));

    // Blank, "null" and "NULL" data of a successful reply are no list: the tasks go, and the
    // empty list is recorded.
    const char* empties[] = {"", "null", "NULL", "  "};
    for (const char* data : empties) {
        SCOPED_TRACE(data);
        panel.Enqueue(Download, cpsim::Reply::Ok(a));
        ASSERT_EQ(Update(m), -1);
        panel.Enqueue(Download, cpsim::Reply::Ok(data));
        m.Forget();
        EXPECT_EQ(Update(m), -1);
        EXPECT_EQ(m.Seen(), std::vector<std::string>{"clear"});
        EXPECT_EQ(m.Scheduled(), 0);
        std::vector<Row> recorded = ReadRows(TaskFile(m), u"TaskRecord");
        ASSERT_GE(recorded.size(), 2u);
        EXPECT_EQ(recorded[recorded.size() - 2]["TASK"], a);
        EXPECT_EQ(recorded.back()["TASK"], "");
    }
}

// A refused download's message reaches the console with its control characters made visible.
TEST_F(TaskRecords, RefusedDownloadMessageReachesTheConsoleEscaped) {
    cpsim::ControlPanel panel;
    panel.SetDefault(Download, cpsim::Reply::Refused("\x1b[2J\rBusy\x07"));
    TaskModule m(&panel, 0);
    m.Start();
    EXPECT_GT(Update(m), 0);
    EXPECT_TRUE(m.out->WaitFor("\\u001B[2J\\u000DBusy\\u0007\n")) << m.out->Get();
    EXPECT_EQ(m.out->Get().find_first_of("\x1b\x07\r"), std::string::npos);
}

// A call that the control panel leaves without a reply says "No response.", as the control
// panel's tools word it, on every path; a call that found no control panel says its own.
TEST_F(TaskRecords, OnlyAnUnansweredCallSaysNoResponse) {
    cpsim::ControlPanel panel;
    for (const char* operation : {Download, "CommandResponse", "DeviceReport"})
        panel.SetDefault(operation, cpsim::Reply::CloseWithoutAnswer());
    // Every call is read whole and then reset, unanswered: it is not sent again, and the
    // reporter posts each failure as well. (Reset before the read, a connection may be reset
    // before the client's connect has returned, on a busy machine above all: that call never
    // reached the panel, and is tried again and reported unreachable.)
    peertest::ScriptedPeer resetting;
    for (int i = 0; i < 10; i++) resetting.Accept().ReadRequest().Reset();
    resetting.Start();
    peertest::ScriptedPeer gone;
    std::string nobody = "http://127.0.0.1:" + std::to_string(gone.Port()) + "/api/";
    gone.Stop();

    struct {
        const char* name;
        std::string apiUrl;
        bool unanswered;
    } servers[] = {
        {"closed unanswered", panel.BaseUrl(), true},
        {"reset unanswered", "http://127.0.0.1:" + std::to_string(resetting.Port()) + "/api/",
         true},
        {"nothing listening", nobody, false},
    };
    struct {
        const char* name;
        std::function<void(TaskModule&)> call;
        const char* says;  // on the console, once the call failed unanswered
    } calls[] = {
        {"download", [](TaskModule& m) { EXPECT_GT(Update(m), 0); },
         "<Exception> Message:No response."},
        {"command response", [](TaskModule& m) { m.TaskReport(nullptr, nullptr, 1); },
         "<Exception> Message:No response."},
        {"device report",
         [](TaskModule& m) {
             KoString note(u"note");
             m.GetReporter()->ReportMessage(&note, 0);
         },
         "No response."},
    };
    for (const auto& server : servers) {
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(server.name) + ", " + call.name);
            TaskModule m(nullptr, 0);
            KoString url(server.apiUrl.c_str());
            m.SetApiUrl(&url);
            m.Start();
            call.call(m);
            EXPECT_EQ(m.out->CountNow(call.says) > 0, server.unanswered) << m.out->Get();
        }
    }
}

// A call under way on the module's scheduler, against a panel that never answers: Stop ends it
// at once instead of waiting for its time-out and attempts, and nothing is sent again.
TEST_F(TaskRecords, StopEndsAControlPanelCallUnderWay) {
    cpsim::ControlPanel panel;
    for (const char* operation : {Download, "CommandResponse", "DeviceReport"})
        panel.SetDefault(operation, cpsim::Reply::NeverAnswer());
    struct {
        const char* name;
        const char* operation;
        std::function<void(TaskModule&)> call;
    } calls[] = {
        {"download", Download, [](TaskModule& m) { Update(m); }},
        {"task report", "CommandResponse",
         [](TaskModule& m) { m.TaskReport(nullptr, nullptr, 1); }},
        {"device report", "DeviceReport",
         [](TaskModule& m) {
             KoString note(u"note");
             m.Report(&note, 0);
         }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        panel.ClearRequests();
        TaskModule m(&panel, 0);
        m.Start();
        m.RunOnScheduler([&] { c.call(m); });
        ASSERT_TRUE(panel.WaitForRequests(c.operation, 1, 30s));
        auto before = std::chrono::steady_clock::now();
        m.Stop();
        // The call alone would wait 10 s for its answer; a busy machine gets a wide margin.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
        EXPECT_EQ(panel.Requests().size(), 1u);
    }
}

// A panel that takes a task's outcome and then closes, or answers only after the time-out,
// gets it once: a request it may have is not sent again. The failure is reported once.
TEST_F(TaskRecords, OutcomeReachesASlowPanelOnce) {
    struct {
        const char* name;
        cpsim::Reply reply;
    } panels[] = {
        {"closes unanswered", cpsim::Reply::CloseWithoutAnswer()},
        {"slow past the time-out", cpsim::Reply::NeverAnswer()},
    };
    for (const auto& p : panels) {
        SCOPED_TRACE(p.name);
        cpsim::ControlPanel panel;
        panel.SetDefault("CommandResponse", p.reply);
        TaskModule m(&panel, 0);
        m.Start();
        m.TaskReport(nullptr, nullptr, 1);
        // A call that timed out may end before the panel's thread has read it.
        EXPECT_TRUE(panel.WaitForRequests("CommandResponse", 1, 60s));
        EXPECT_EQ(panel.Requests("CommandResponse").size(), 1u);
        EXPECT_EQ(panel.Requests("DeviceReport").size(), 1u);
    }
}

// A panel that refuses connections has not got the call, and no attempt was made: a report,
// and an outcome with the report of its failure, each fail at once, without the 9 s of pauses
// between attempts.
TEST_F(TaskRecords, RefusingPanelFailsEachCallAtOnce) {
    korva::SetHttpRetryPause(nullptr);  // the real pauses
    peertest::ScriptedPeer gone;
    std::string nobody = "http://127.0.0.1:" + std::to_string(gone.Port()) + "/api/";
    gone.Stop();
    TaskModule m(nullptr, 0);
    KoString url(nobody.c_str());
    m.SetApiUrl(&url);
    m.Start();
    struct {
        const char* name;
        std::function<void()> call;
    } calls[] = {
        {"report",
         [&] {
             KoString note(u"note");
             m.Report(&note, 0);
         }},
        {"task report", [&] { m.TaskReport(nullptr, nullptr, 1); }},
    };
    for (const auto& c : calls) {
        auto before = std::chrono::steady_clock::now();
        c.call();
        // A refusal takes milliseconds; a busy machine gets a wide margin below the 9 s a call
        // with pauses takes.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << c.name;
    }
    EXPECT_TRUE(m.out->WaitFor("connect failed"));
}

TEST_F(TaskRecords, ListShapesReachTheHooksAsObjectsOnly) {
    struct {
        const char* text;
        std::vector<std::string> seen;
        KoInt64 code;  // -1: no failure; 0: any code but 0
        const char* message = "";
    } cases[] = {
        {R"([{"a":1},5,"x",null,[1],true,{"b":2}])",
         {"clear", R"(task:{"a":1})", R"(task:{"b":2})"},
         -1},
        // Escapes reach the hook decoded once: a backslash in a list is kept.
        {R"([{"path":"C:\\dir","say":"a\"b"}])",
         {"clear", R"(task:{"path":"C:\\dir","say":"a\"b"})"},
         -1},
        {R"({"TaskList":[]})", {R"(command:{"TaskList":[]})", "clear"}, -1},
        {R"({"TaskList":{"a":1}})",
         {R"(command:{"TaskList":{"a":1}})", "clear"},
         KoExceptionCode::WrongFormat,
         "Invalid device command, attr TaskList not exists."},
        {R"({"Other":1})",
         {R"(command:{"Other":1})", "clear"},
         KoExceptionCode::WrongFormat,
         "Invalid device command, attr TaskList not exists."},
        {R"([{"skip":1},{"skip":2}])", {"clear", R"(task:{"skip":1})", R"(task:{"skip":2})"}, -1},
        {R"([{"a":1},{"fail":1},{"c":1}])",
         {"clear", R"(task:{"a":1})", R"(task:{"fail":1})"},
         1024,
         "bad task"},
        {"5", {}, 0},
        {R"("text")", {}, 0},
        {"not json", {}, 0},
        {"[{\"a\":1}", {}, 0},
    };
    cpsim::ControlPanel panel;
    TaskModule m(&panel, 0);
    m.Start();
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        panel.Enqueue(Download, cpsim::Reply::Ok(c.text));
        m.Forget();
        std::string message;
        KoInt64 code = Update(m, &message);
        if (c.code == 0)
            EXPECT_GT(code, 0) << message;
        else
            EXPECT_EQ(code, c.code) << message;
        if (*c.message) {
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        }
        EXPECT_EQ(m.Seen(), c.seen);
    }
    // The elements that were no objects were reported, by their place in the list.
    for (int i : {1, 2, 3, 4, 5})
        EXPECT_TRUE(m.out->WaitFor("Invalid device command, TaskList[" + std::to_string(i) +
                                   "] is not an object.\n"));
    // The task made before the failing one stays scheduled.
    EXPECT_GE(m.Scheduled(), 1);
}

TEST_F(TaskRecords, BaseClearTaskRefusesToDropTasksItDidNotMake) {
    cpsim::ControlPanel panel;
    panel.SetDefault(Download, cpsim::Reply::Ok(R"([{"id":1}])"));
    TaskModule m(&panel, 0, u"PV00000042", false);
    m.Start();
    ASSERT_EQ(Update(m), -1);
    std::string message;
    EXPECT_EQ(Update(m, &message), KoExceptionCode::OperationFailed);
    EXPECT_EQ(message.rfind("KivraModule::ClearTask not override", 0), 0u) << message;
    m.Stop();
}

TEST_F(TaskRecords, NoCallWithoutApiUrlOrSerialNumber) {
    cpsim::ControlPanel panel;
    TaskModule noUrl(nullptr, 0);
    noUrl.Start();
    TaskModule noSerial(&panel, 0, u" ");
    noSerial.Start();
    EXPECT_EQ(Update(noUrl), -1);
    EXPECT_EQ(Update(noSerial), -1);
    noSerial.TaskReport(nullptr, nullptr, 1);
    EXPECT_TRUE(panel.Requests().empty());
    EXPECT_TRUE(noUrl.Seen().empty());
    EXPECT_FALSE(fs::exists("PV-GM1.DIR/TASK"));
}

// The download period and a month's end on a test clock: each download on schedule, each
// change recorded in the month it happened, and a restart that resumes the newest list.
TEST_F(TaskRecords, ScheduledDownloadsAcrossMonthEndAndRestart) {
    TestClock clock(2031, 1, 31, 23, 50, 0);
    cpsim::ControlPanel panel;
    const std::string january = R"([{"month":1}])";
    const std::string february = R"([{"month":2}])";
    panel.Enqueue(Download, cpsim::Reply::Ok(january));
    panel.SetDefault(Download, cpsim::Reply::Ok(february));
    {
        TaskModule m(&panel);
        m.Start();
        ASSERT_TRUE(m.WaitApplied(1));  // the empty list held at start
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(panel.Requests(Download).empty());

        clock.Advance(30000);  // the first download, 30 s after construction
        ASSERT_TRUE(panel.WaitForRequests(Download, 1, 30s));
        ASSERT_TRUE(m.WaitApplied(2));
        clock.Advance(599000);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(panel.Requests(Download).size(), 1u);
        clock.Advance(1000);  // 00:00:30 on the first of February
        ASSERT_TRUE(panel.WaitForRequests(Download, 2, 30s));
        ASSERT_TRUE(m.WaitApplied(3));
        EXPECT_EQ(m.Seen().back(), R"(task:{"month":2})");
        m.Stop();
    }
    std::vector<Row> jan = ReadRows("PV-GM1.DIR/TASK/" + MonthName(2031, 1), u"TaskRecord");
    std::vector<Row> feb = ReadRows("PV-GM1.DIR/TASK/" + MonthName(2031, 2), u"TaskRecord");
    ASSERT_EQ(jan.size(), 1u);
    ASSERT_EQ(feb.size(), 1u);
    EXPECT_EQ(jan[0]["TASK"], january);
    EXPECT_EQ(feb[0]["TASK"], february);
    EXPECT_LT(std::stoll(jan[0]["TIMESTAMP"]), std::stoll(feb[0]["TIMESTAMP"]));

    // Restarted without the control panel: the newest list of this device is applied.
    TaskModule restarted(nullptr);
    restarted.Start();
    ASSERT_TRUE(restarted.WaitApplied(1));
    EXPECT_EQ(restarted.Seen(), (std::vector<std::string>{"clear", R"(task:{"month":2})"}));
    // Another device's records are not its own.
    TaskModule other(nullptr, 1, u"PV00000099");
    other.Start();
    ASSERT_TRUE(other.WaitApplied(1));
    EXPECT_EQ(other.Seen(), std::vector<std::string>{"clear"});
}

TEST_F(TaskRecords, NewestRecordOfTheNewestMonthWins) {
    TaskModule m(nullptr, 0);
    {
        TestClock clock(2030, 11, 15, 12, 0, 0);
        KoString first(u"[{\"n\":1}]"), second(u"[{\"n\":2}]");
        m.RecordTask(&first);
        m.RecordTask(&second);
    }
    {
        TestClock clock(2030, 12, 1, 0, 0, 0);
        KoString third(u"[{\"n\":3}]");
        m.RecordTask(&third);
    }
    WriteBytes("PV-GM1.DIR/TASK/notes", "not a month file");
    KoString out;
    EXPECT_TRUE(m.GetLastRecordTask(&out));
    EXPECT_EQ(Text(&out), "[{\"n\":3}]");
    fs::remove("PV-GM1.DIR/TASK/" + MonthName(2030, 12));
    EXPECT_TRUE(m.GetLastRecordTask(&out));
    EXPECT_EQ(Text(&out), "[{\"n\":2}]");
    EXPECT_TRUE(fs::exists("PV-GM1.DIR/TASK/notes"));
}

// A damaged month file is moved aside, and neither it nor a recorded list that does not
// apply keeps the module from starting.
TEST_F(TaskRecords, DamagedMonthFileAndBadListDoNotStopTheStart) {
    {
        TaskModule writer(nullptr, 0);
        TestClock clock(2030, 11, 15, 12, 0, 0);
        KoString list(u"[{\"kept\":1}]");
        writer.RecordTask(&list);
    }
    WriteBytes("PV-GM1.DIR/TASK/" + MonthName(2030, 12), std::string(64, 'x'));
    {
        TaskModule m(nullptr);
        m.Start();
        EXPECT_EQ(m.GetState(), KivraModuleState::Running);
        ASSERT_TRUE(m.WaitApplied(1));
        EXPECT_EQ(m.Seen(), (std::vector<std::string>{"clear", R"(task:{"kept":1})"}));
    }
    EXPECT_FALSE(fs::exists("PV-GM1.DIR/TASK/" + MonthName(2030, 12)));
    std::vector<std::string> moved = FilesIn("BAD_SECTOR_OCCUPY");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size("BAD_SECTOR_OCCUPY/" + moved[0]), 64u);

    // The newest recorded list is no JSON: reported, and the module runs all the same.
    {
        TaskModule writer(nullptr, 0);
        TestClock clock(2031, 1, 2, 12, 0, 0);
        KoString list(u"{not json");
        writer.RecordTask(&list);
    }
    TaskModule m(nullptr);
    m.Start();
    EXPECT_EQ(m.GetState(), KivraModuleState::Running);
    ASSERT_TRUE(m.WaitApplied(1));
    EXPECT_TRUE(m.out->WaitFor("<Exception> Message:"));
    EXPECT_TRUE(m.Seen().empty());
}

namespace {
// Lists enough to take a month file well past its head, recorded now: so much that half
// the file holds records, past the zero bytes the database keeps ahead.
void FillMonthFile(TaskModule& m) {
    for (int i = 0; i < 8; i++) {
        std::string list =
            R"([{"n":)" + std::to_string(i) + R"(,"pad":")" + std::string(10000, 'x') + R"("}])";
        KoString text(list.c_str());
        m.RecordTask(&text);
    }
    ASSERT_GT(fs::file_size(TaskFile(m)), 3 * 4096u);
}
}  // namespace

// A damaged file of this month found at the start is moved aside and said. Its newest list it
// still reads goes into a new file and is resumed; a file that reads none leaves the search
// to the month before, whose newest list is resumed. The next list follows in the new file.
TEST_F(TaskRecords, DamagedMonthFileFoundAtTheStartIsMovedAside) {
    cpsim::ControlPanel panel;
    for (const FileDamage& damage : FileDamages) {
        SCOPED_TRACE(damage.what);
        fs::remove_all("PV-GM1.DIR");
        fs::remove_all("BAD_SECTOR_OCCUPY");
        std::string file;
        {
            TaskModule writer(nullptr, 0);
            {
                TestClock clock(2030, 11, 15, 12, 0, 0);
                KoString older(u"[{\"november\":1}]");
                writer.RecordTask(&older);
            }
            TestClock clock(2030, 12, 15, 12, 0, 0);
            FillMonthFile(writer);
            file = TaskFile(writer);
        }
        damage.apply(file);
        std::string damaged = FileBytes(file);
        std::vector<Row> readable = ReadableRows(file, u"TaskRecord");
        std::string resumed = readable.empty() ? R"([{"november":1}])" : readable.back()["TASK"];

        TestClock clock(2030, 12, 16, 12, 0, 0);
        TaskModule m(&panel);
        m.Start();
        ASSERT_TRUE(m.WaitApplied(1));
        ASSERT_EQ(m.Seen().size(), 2u);
        EXPECT_EQ(m.Seen()[0], "clear");
        EXPECT_TRUE(m.Seen()[1] == "task:" + resumed.substr(1, resumed.size() - 2));
        ExpectMovedAside(damage, damaged);
        EXPECT_NE(m.out->Get().find("Damaged file moved aside: PV-GM1.DIR/TASK/" +
                                    MonthName(2030, 12) + " to BAD_SECTOR_OCCUPY/"),
                  std::string::npos)
            << m.out->Get();
        EXPECT_EQ(m.out->CountNow("<Exception>"), 0) << m.out->Get();
        if (FilesIn("BAD_SECTOR_OCCUPY").size() != 1) continue;  // the rest reads the file

        panel.Enqueue(Download, cpsim::Reply::Ok(R"([{"next":1}])"));
        std::string message;
        EXPECT_EQ(Update(m, &message), -1) << message;
        EXPECT_EQ(ReadRows(file, u"TaskRecord").size(), readable.empty() ? 1u : 2u);
        EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
    }
}

// A month file another process holds is healthy: it is reported, nothing is recorded, and it
// is left in place.
TEST_F(TaskRecords, HeldMonthFileStaysWhereItIs) {
    TaskModule m(nullptr, 0);
    KoString list(u"[{\"held\":1}]");
    m.RecordTask(&list);
    std::string path = TaskFile(m);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    m.Start();
    KoString out;
    EXPECT_GT(CodeOf([&] { m.GetLastRecordTask(&out); }), 0);
    KoString next(u"[{\"next\":1}]");
    EXPECT_GT(CodeOf([&] { m.RecordTask(&next); }), 0);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists("BAD_SECTOR_OCCUPY"));
    ::close(fd);
    EXPECT_TRUE(m.GetLastRecordTask(&out));
    EXPECT_EQ(Text(&out), "[{\"held\":1}]");
}

// Damage that the database reports as an unknown node kind or text encoding is damage like
// any other: the file is moved aside, the search goes on to the month before, and the next
// list starts a new file.
TEST_F(TaskRecords, MonthFilesTheDatabaseCannotReadAreMovedAside) {
    TaskModule m(nullptr, 0);
    for (const auto& c : UnreadableEntries) {
        SCOPED_TRACE(c.what);
        fs::remove_all("PV-GM1.DIR");
        fs::remove_all("BAD_SECTOR_OCCUPY");
        {
            TestClock clock(2030, 11, 15, 12, 0, 0);
            KoString older(u"[\"november\"]");
            m.RecordTask(&older);
        }
        TestClock clock(2030, 12, 15, 12, 0, 0);
        KoString newest(u"[\"december\"]");
        m.RecordTask(&newest);
        std::string december = TaskFile(m);
        DamageTableEntry(december, u"TaskRecord", c.element, c.mask);
        ASSERT_EQ(OpenCode(december, u"TaskRecord", {u"SN", u"TIMESTAMP", u"TASK"}), c.code);

        KoString out;
        KoUInt8 found = 0;
        EXPECT_EQ(CodeOf([&] { found = m.GetLastRecordTask(&out); }), -1);
        EXPECT_TRUE(found);
        EXPECT_EQ(Text(&out), "[\"november\"]");
        EXPECT_FALSE(fs::exists(december));
        EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);

        KoString next(u"[\"next\"]");
        EXPECT_EQ(CodeOf([&] { m.RecordTask(&next); }), -1);
        EXPECT_TRUE(m.GetLastRecordTask(&out));
        EXPECT_EQ(Text(&out), "[\"next\"]");
    }
}

// Damage anywhere in this month's file, at its head or only past it, is found where the
// next list is recorded: the file is moved aside, the console says so, and the list goes to
// a new file, after the newest list the damaged one still reads (when it reads one).
TEST_F(TaskRecords, DamagedMonthFileIsMovedAsideAndTheNextListRecorded) {
    cpsim::ControlPanel panel;
    TestClock clock(2030, 12, 15, 12, 0, 0);
    for (const FileDamage& damage : FileDamages) {
        SCOPED_TRACE(damage.what);
        fs::remove_all("PV-GM1.DIR");
        fs::remove_all("BAD_SECTOR_OCCUPY");
        TaskModule m(&panel, 0);
        FillMonthFile(m);
        m.Start();
        std::string file = TaskFile(m);
        damage.apply(file);
        std::string damaged = FileBytes(file);
        std::vector<Row> readable = ReadableRows(file, u"TaskRecord");

        panel.Enqueue(Download, cpsim::Reply::Ok(R"([{"next":1}])"));
        std::string message;
        EXPECT_EQ(Update(m, &message), -1) << message;
        ExpectMovedAside(damage, damaged);
        EXPECT_NE(m.out->Get().find("Damaged file moved aside: " + file + " to BAD_SECTOR_OCCUPY/"),
                  std::string::npos)
            << m.out->Get();
        EXPECT_EQ(m.Seen().back(), R"(task:{"next":1})");
        if (FilesIn("BAD_SECTOR_OCCUPY").size() != 1) continue;  // the rest reads the file
        std::vector<Row> rows = ReadRows(file, u"TaskRecord");
        ASSERT_EQ(rows.size(), readable.empty() ? 1u : 2u);
        if (!readable.empty()) {
            EXPECT_TRUE(rows[0] == readable.back());
        }
        EXPECT_EQ(rows.back()["TASK"], R"([{"next":1}])");
        KoString out;
        EXPECT_TRUE(m.GetLastRecordTask(&out));
        EXPECT_EQ(Text(&out), R"([{"next":1}])");
    }
}

// A month file whose newest row is damaged keeps the newest list of each device it still
// reads: recording the next list replaces it by a new file holding those lists, in order,
// and then the new one; a search for the newest list, as a start makes it, replaces it the
// same way and resumes the newest readable list of that month, not one of the month before.
TEST_F(TaskRecords, DamagedMonthFileKeepsTheNewestReadableLists) {
    for (bool recording : {true, false}) {
        SCOPED_TRACE(recording ? "recording" : "searching");
        fs::remove_all("PV-GM1.DIR");
        fs::remove_all("BAD_SECTOR_OCCUPY");
        TaskModule a(nullptr, 0, u"PV00000001"), b(nullptr, 0, u"PV00000002");
        {
            TestClock clock(2030, 11, 15, 12, 0, 0);
            KoString november(u"[\"november\"]");
            a.RecordTask(&november);
        }
        TestClock clock(2030, 12, 15, 12, 0, 0);
        for (const char16_t* list :
             {u"[\"a1\"]", u"[\"b1\"]", u"[\"a2\"]", u"[\"b2\"]", u"[\"a3\"]"}) {
            KoString text(list);
            (list[2] == u'a' ? a : b).RecordTask(&text);
        }
        std::string file = TaskFile(a);
        DamageNewestRow(file);

        KoString out;
        if (recording) {
            KoString next(u"[\"next\"]");
            EXPECT_EQ(CodeOf([&] { a.RecordTask(&next); }), -1);
            std::vector<std::string> lists;
            for (Row& row : ReadRows(file, u"TaskRecord")) lists.push_back(row["TASK"]);
            EXPECT_EQ(lists, (std::vector<std::string>{"[\"a2\"]", "[\"b2\"]", "[\"next\"]"}));
            EXPECT_TRUE(a.GetLastRecordTask(&out));
            EXPECT_EQ(Text(&out), "[\"next\"]");
        } else {
            EXPECT_TRUE(a.GetLastRecordTask(&out));
            EXPECT_EQ(Text(&out), "[\"a2\"]");
        }
        EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
        EXPECT_TRUE(b.GetLastRecordTask(&out));
        EXPECT_EQ(Text(&out), "[\"b2\"]");
    }
}

// A link cut between two recorded lists ends the walk back from the newest short of the
// first record the table names, which is damage: the file is replaced by one with the newest
// list of each device, found in turn, where the cut walk would have found none of the first
// device's.
TEST_F(TaskRecords, ACutLinkDoesNotHideTheNewestList) {
    TestClock clock(2030, 12, 15, 12, 0, 0);
    TaskModule a(nullptr, 0, u"PV00000001"), b(nullptr, 0, u"PV00000002");
    for (const char16_t* list : {u"[\"a1\"]", u"[\"b1\"]", u"[\"a2\"]", u"[\"b2\"]"}) {
        KoString text(list);
        (list[2] == u'a' ? a : b).RecordTask(&text);
    }
    std::string file = TaskFile(a);
    CutLink(file, u"TaskRecord", 3, true);
    KoString out;
    EXPECT_TRUE(a.GetLastRecordTask(&out));
    EXPECT_EQ(Text(&out), "[\"a2\"]");
    EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
    std::vector<std::string> lists;
    for (Row& row : ReadRows(file, u"TaskRecord")) lists.push_back(row["TASK"]);
    EXPECT_EQ(lists, (std::vector<std::string>{"[\"a2\"]", "[\"b2\"]"}));
}

// A damaged month file that another process holds when its replace comes is not moved aside
// unread: the replace throws, and the file stays where it is, byte for byte, until it can be
// read into its new file.
TEST_F(TaskRecords, ADamagedFileHeldElsewhereIsNotMovedUnread) {
    TestClock clock(2030, 12, 15, 12, 0, 0);
    TaskModule m(nullptr, 0);
    for (const char16_t* list : {u"[1]", u"[2]", u"[3]"}) {
        KoString text(list);
        m.RecordTask(&text);
    }
    std::string file = TaskFile(m);
    DamageNewestRow(file);
    const std::string damaged = FileBytes(file);
    constexpr kivra::MonthField fields[] = {{u"TIMESTAMP", KoDataType::TIMESTAMP},
                                            {u"TASK", KoDataType::TEXTUTF16LE},
                                            {u"SN", KoDataType::TEXTUTF16LE}};
    const kivra::MonthTable table{u"TaskRecord", fields, u"SN"};
    KoString path(file.c_str()), movedTo;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_GT(CodeOf([&] { kivra::ReplaceDamaged(&path, table, {}, &movedTo); }), 0);
    ::close(fd);
    EXPECT_TRUE(FileBytes(file) == damaged) << "the held file changed";
    EXPECT_FALSE(fs::exists("BAD_SECTOR_OCCUPY"));
    EXPECT_EQ(Text(&movedTo), "");

    EXPECT_EQ(CodeOf([&] { kivra::ReplaceDamaged(&path, table, {}, &movedTo); }), -1);
    EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
    KoString out;
    EXPECT_TRUE(m.GetLastRecordTask(&out));
    EXPECT_EQ(Text(&out), "[2]");
}

// A list whose flush failed is reported not recorded and taken out again: no later flush of
// its file stores it, and it is never found as the newest list.
TEST_F(TaskRecords, ListReportedNotRecordedIsNeverFound) {
    TaskModule m(nullptr, 0);
    KoString first(u"[1]"), second(u"[2]");
    m.RecordTask(&first);
    {
        FlushFailsOnce failing;
        EXPECT_GT(CodeOf([&] { m.RecordTask(&second); }), 0);
        EXPECT_TRUE(FlushFailsOnce::Failed());
    }
    KoString out;
    EXPECT_TRUE(m.GetLastRecordTask(&out));
    EXPECT_EQ(Text(&out), "[1]");
    EXPECT_EQ(ReadRows(TaskFile(m), u"TaskRecord").size(), 1u);
}

// The structure check passes every state a sound month file may be found in, and fails the
// damage that its head does not show.
TEST_F(TaskRecords, StructureCheckTellsSoundFilesFromDamagedOnes) {
    TaskModule m(nullptr, 0);
    auto record = [&](int lists) {
        for (int i = 0; i < lists; i++) {
            std::string list = "[" + std::to_string(i) + ",\"" + std::string(3000, 'x') + "\"]";
            KoString text(list.c_str());
            m.RecordTask(&text);
        }
    };
    auto removeFirst = [&](int rows) {
        std::string file = TaskFile(m);
        std::u16string p(file.begin(), file.end());
        KoChannel* channel = KoChannel::Open(p.c_str());
        KoDbTable* table = KoDbTable::Open(channel, u"TaskRecord");
        for (int i = 0; i < rows; i++) table->DataRemove(table->DataGetFirst());
        KoDbTable::Close(&table);
        KoChannel::Close(&channel);
    };
    struct {
        const char* what;
        std::function<void()> make;
        bool damaged;
    } cases[] = {
        {"made, its table not yet",
         [&] {
             fs::create_directories(fs::path(TaskFile(m)).parent_path());
             KoString path(TaskFile(m).c_str());
             ASSERT_TRUE(KoChannel::Create(&path, 5, 3, false));
         },
         false},
        {"rows", [&] { record(6); }, false},
        {"rows, the first ones removed", [&] { record(6), removeFirst(4); }, false},
        {"rows, every one removed", [&] { record(3), removeFirst(3); }, false},
        {"zeros past the head",
         [&] {
             record(6);
             OverwriteFrom(TaskFile(m), 4096, false);
         },
         true},
        {"the newest row's entry",
         [&] {
             record(6);
             DamageNewestRow(TaskFile(m));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("PV-GM1.DIR");
        c.make();
        std::string file = TaskFile(m);
        std::u16string p(file.begin(), file.end());
        KoChannel* channel = KoChannel::Open(p.c_str());
        EXPECT_EQ(kivra::StructureDamaged(channel), c.damaged);
        KoChannel::Close(&channel);
    }
}

// Another module of the series records into the file while the check walks it: the rows
// linked in meanwhile are no damage.
TEST_F(TaskRecords, StructureCheckOfAFileBeingRecordedFindsNoDamage) {
    TaskModule writer(nullptr, 0);
    KoString first(u"[0]");
    writer.RecordTask(&first);
    std::string file = TaskFile(writer);
    std::atomic<bool> done{false};
    std::thread recording([&] {
        for (int i = 1; i <= 300; i++) {
            std::string list = "[" + std::to_string(i) + "]";
            KoString text(list.c_str());
            writer.RecordTask(&text);
        }
        done = true;
    });
    std::u16string p(file.begin(), file.end());
    KoChannel* channel = KoChannel::Open(p.c_str());
    int checks = 0, damaged = 0;
    while (!done) {
        if (kivra::StructureDamaged(channel)) damaged++;
        checks++;
    }
    KoChannel::Close(&channel);
    recording.join();
    EXPECT_GT(checks, 0);
    EXPECT_EQ(damaged, 0) << "of " << checks << " checks";
    EXPECT_EQ(ReadRows(file, u"TaskRecord").size(), 301u);
}

// A month file that cannot grow (a file-size limit plays the full disk): each list refused
// throws, costs no structure check, and the program goes on; the lists recorded before stay,
// and the newest of them is found once the limit is lifted.
TEST_F(TaskRecords, FullDiskRefusesListsAndKeepsThoseBefore) {
    int code = InChild([&] {
        TaskModule m(nullptr, 0);
        KoString first(u"[0]");
        m.RecordTask(&first);
        std::string newest = "[0]";
        int refused = 0;
        FileSizeLimit limit(fs::file_size(TaskFile(m)) + 1);
        if (!limit.ok) return 1;
        KoInt64 checks = kivra::StructureChecks();
        for (int i = 1; i <= 10; i++) {
            std::string list = "[" + std::to_string(i) + ",\"" + std::string(20000, 'x') + "\"]";
            KoString text(list.c_str());
            KoInt64 thrown = CodeOf([&] { m.RecordTask(&text); });
            if (thrown == 0) return 2;  // a refusal the caller cannot tell from success
            if (thrown > 0) refused++;
            if (thrown == -1) {
                if (refused > 0) return 3;  // nothing more fits once a list did not
                newest = list;
            }
        }
        if (refused == 0) return 4;
        // No sign of damage: the sound file was not checked for them.
        if (kivra::StructureChecks() != checks) return 9;
        if (!limit.Lift()) return 5;
        KoString out;
        if (!m.GetLastRecordTask(&out) || Text(&out) != newest) return 6;
        KoString after(u"[\"after\"]");
        if (CodeOf([&] { m.RecordTask(&after); }) != -1) return 7;
        if (!m.GetLastRecordTask(&out) || Text(&out) != "[\"after\"]") return 8;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// a records ["a"] and b records ["b"], at once: both are to be recorded.
template <class A, class B>
void RecordFirstListsAtOnce(A& a, B& b) {
    KoString listA(u"[\"a\"]"), listB(u"[\"b\"]");
    std::string failedA, failedB;
    KoInt64 codeA = 0, codeB = 0;
    AtOnce([&] { codeA = CodeOf([&] { a.RecordTask(&listA); }, &failedA); },
           [&] { codeB = CodeOf([&] { b.RecordTask(&listB); }, &failedB); });
    EXPECT_EQ(codeA, -1) << failedA;
    EXPECT_EQ(codeB, -1) << failedB;
}

// Two modules of one series in one host share their working directory: when both record
// this month's first list at once, the file and its table are made once and both lists
// are kept.
TEST_F(TaskRecords, TwoModulesOfOneNameRecordTheirFirstListsAtOnce) {
    TaskModule a(nullptr, 0, u"PV00000001"), b(nullptr, 0, u"PV00000002");
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        fs::remove_all("PV-GM1.DIR");
        RecordFirstListsAtOnce(a, b);
        EXPECT_EQ(ReadRows(TaskFile(a), u"TaskRecord").size(), 2u);
        KoString out;
        EXPECT_TRUE(a.GetLastRecordTask(&out));
        EXPECT_EQ(Text(&out), "[\"a\"]");
        EXPECT_TRUE(b.GetLastRecordTask(&out));
        EXPECT_EQ(Text(&out), "[\"b\"]");
        if (HasFailure()) break;
    }
}

// Two modules of one series share their month file: while one records the first list of a
// month whose file does not exist yet, the other looks for its newest list again and again.
// The file and table being made, and the row being linked in, are never taken for damage:
// nothing is moved aside, and once the list is reported recorded it is found.
TEST_F(TaskRecords, AMonthFileBeingMadeIsNotTakenForDamage) {
    TaskModule recorder(nullptr, 0), looker(nullptr, 0);
    int lost = 0, moved = 0;
    for (int round = 0; round < 100; round++) {
        // Even rounds start on a new folder, odd ones with the folder and no month file.
        if (round % 2 == 0) fs::remove_all("PV-GM1.DIR");
        fs::remove(TaskFile(recorder));
        fs::remove_all("BAD_SECTOR_OCCUPY");
        const std::string list = "[" + std::to_string(round) + "]";
        KoString text(list.c_str());
        std::atomic<bool> recorded{false};
        std::string failed, lookFailed;
        KoInt64 code = 0;
        AtOnce(
            [&] {
                code = CodeOf([&] { recorder.RecordTask(&text); }, &failed);
                recorded = true;
            },
            [&] {
                while (!recorded) {
                    KoString out;
                    if (CodeOf([&] { looker.GetLastRecordTask(&out); }, &lookFailed) != -1) break;
                }
            });
        ASSERT_EQ(code, -1) << failed;
        EXPECT_TRUE(lookFailed.empty()) << lookFailed;
        KoString out;
        if (!looker.GetLastRecordTask(&out) || Text(&out) != list) lost++;
        if (!FilesIn("BAD_SECTOR_OCCUPY").empty()) moved++;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(moved, 0);
}

// One lock of the process for the month files of a folder, however a path spells it, and
// for a folder not made yet however it is reached; another folder's lock is free meanwhile.
TEST_F(TaskRecords, AFolderHasOneLockHoweverItIsSpelt) {
    fs::create_directories("q");
    fs::create_directories("r");
    fs::create_directory_symlink(root / "q", "link");
    KoString made(u"q/202601"), notMade(u"q/new/202601");
    kivra::MonthFolderLock holding(&made), holdingNew(&notMade);
    struct {
        std::string path;
        bool free;
    } cases[] = {
        {"q/202602", false},    {"./q/202601", false},       {(root / "q/x").string(), false},
        {"link/202601", false}, {"q\\202601", false},        {"q|202601", false},
        {"link/new/x", false},  {"r/202601", true},          {"202601", true},
        {"q/new/y/x", true},    {"link/other/202601", true},
    };
    for (const auto& c : cases) {
        bool free = false;
        std::thread other([&] {
            KoString spelt(c.path.c_str());
            kivra::MonthFolder folder(&spelt);
            free = folder.Lock().TryLock();
            if (free) folder.Lock().Unlock();
        });
        other.join();
        EXPECT_EQ(free, c.free) << c.path;
    }
}

// A spelling met before names the folder it names now: a link pointed elsewhere, or another
// current directory, leads to that folder's lock.
TEST_F(TaskRecords, ASpellingMetBeforeFollowsWhatItNamesNow) {
    fs::create_directories("q/in");
    fs::create_directories("r/in");
    fs::create_directory_symlink(root / "q", "link");
    auto freeFrom = [](const char* path) {
        bool free = false;
        std::thread other([&] {
            KoString spelt(path);
            kivra::MonthFolder folder(&spelt);
            free = folder.Lock().TryLock();
            if (free) folder.Lock().Unlock();
        });
        other.join();
        return free;
    };
    KoString inQ(u"q/202601");
    kivra::MonthFolderLock holding(&inQ);
    EXPECT_FALSE(freeFrom("link/202601"));
    fs::remove("link");
    fs::create_directory_symlink(root / "r", "link");
    EXPECT_TRUE(freeFrom("link/202601"));
    fs::current_path(root / "q" / "in");
    EXPECT_FALSE(freeFrom("../202601"));
    fs::current_path(root / "r" / "in");
    EXPECT_TRUE(freeFrom("../202601"));
    fs::current_path(root);
    // Moved, with a link left at its old name: its new name leads to the lock held.
    fs::rename("q", "m");
    fs::create_directory_symlink(root / "m", "q");
    EXPECT_FALSE(freeFrom("m/202601"));
}

namespace {
// The next write-back of a database file stops in the thread that flushes it until released,
// as on a slow disk.
struct HeldFlush {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false, held = false, released = false;
};
HeldFlush heldFlush;
void HoldFlush() {
    std::unique_lock<std::mutex> guard(heldFlush.lock);
    if (!heldFlush.armed) return;
    heldFlush.armed = false;
    heldFlush.held = true;
    heldFlush.changed.notify_all();
    heldFlush.changed.wait(guard, [] { return heldFlush.released; });
}

// A module of another series records task lists with a module's file of its own.
class OtherSeries : public TestModule {
public:
    explicit OtherSeries(const char16_t* name = u"PV-GM2") : TestModule(name, 0, -1, 0) {}
    KoString* GetSN() override { return &serial; }
    using KivraModule::GetLastRecordTask;
    using KivraModule::RecordTask;

private:
    KoString serial{u"PV00000043"};
};
}  // namespace

// Month files of different series go side by side: while the flush of one series' list is
// held up, a module of another series records its lists, and both are found afterwards.
TEST_F(TaskRecords, AnotherSeriesRecordsWhileAFlushIsHeldUp) {
    TaskModule held(nullptr, 0);
    OtherSeries other;
    KoString first(u"[\"first\"]"), slow(u"[\"slow\"]"), meanwhile(u"[\"meanwhile\"]");
    held.RecordTask(&first);
    other.RecordTask(&first);
    heldFlush.armed = true;
    KoDbTestAfterWriteBack = &HoldFlush;
    std::string failed;
    std::thread flushing([&] { EXPECT_EQ(CodeOf([&] { held.RecordTask(&slow); }, &failed), -1); });
    bool recorded = false;
    {
        std::unique_lock<std::mutex> guard(heldFlush.lock);
        EXPECT_TRUE(heldFlush.changed.wait_for(guard, 60s, [] { return heldFlush.held; }));
    }
    std::string otherFailed;
    std::thread recording([&] {
        CodeOf([&] { other.RecordTask(&meanwhile); }, &otherFailed);
        std::lock_guard<std::mutex> guard(heldFlush.lock);
        recorded = true;
        heldFlush.changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard(heldFlush.lock);
        heldFlush.changed.wait_for(guard, 60s, [&] { return recorded; });
        EXPECT_TRUE(recorded) << "the other series waited for the held flush";
        heldFlush.released = true;
        heldFlush.changed.notify_all();
    }
    flushing.join();
    recording.join();
    KoDbTestAfterWriteBack = nullptr;
    EXPECT_TRUE(failed.empty()) << failed;
    EXPECT_TRUE(otherFailed.empty()) << otherFailed;
    KoString out;
    EXPECT_TRUE(held.GetLastRecordTask(&out));
    EXPECT_EQ(Text(&out), "[\"slow\"]");
    EXPECT_TRUE(other.GetLastRecordTask(&out));
    EXPECT_EQ(Text(&out), "[\"meanwhile\"]");
}

// A folder moved after a module recorded in it, a link left at its old name: modules that
// reach it by either name record this month's first lists at once, and both are kept.
TEST_F(TaskRecords, AMovedFolderIsOneFolderByEitherName) {
    fs::create_directories("W/A");
    OtherSeries byOldName(u"W/A/M");
    KoString list(u"[\"before\"]");
    byOldName.RecordTask(&list);
    const std::vector<std::string> month = FilesIn("W/A/M.DIR/TASK");
    ASSERT_EQ(month.size(), 1u);
    fs::rename("W/A", "W/B");
    fs::create_directory_symlink("B", "W/A");
    OtherSeries byNewName(u"W/B/M");
    const std::string file = "W/B/M.DIR/TASK/" + month[0];
    for (int round = 0; round < 100 && !HasFailure(); round++) {
        SCOPED_TRACE(round);
        fs::remove(file);
        RecordFirstListsAtOnce(byOldName, byNewName);
        EXPECT_EQ(ReadRows(file, u"TaskRecord").size(), 2u);
    }
}

TEST_F(TaskRecords, MovesNeverReplaceAFile) {
    TestClock clock(2031, 3, 10, 8, 0, 0);  // held still: every move has one timestamp
    TaskModule m(nullptr, 0);
    for (const char* name : {"a", "b", "c"}) WriteBytes(std::string("in/") + name, name);
    for (const char* name : {"a", "b", "c"}) {
        KoString path((std::string("in/") + name).c_str());
        m.InvalidFileStruct(&path);
    }
    std::vector<std::string> moved = FilesIn("BAD_SECTOR_OCCUPY");
    ASSERT_EQ(moved.size(), 3u);
    std::string stamp = std::to_string(KoEnvironment::GetCurrentTimestamp());
    EXPECT_EQ(moved, (std::vector<std::string>{stamp, stamp + "_1", stamp + "_2"}));
    std::string contents;
    for (const std::string& name : moved) {
        std::ifstream f("BAD_SECTOR_OCCUPY/" + name);
        contents += std::string(std::istreambuf_iterator<char>(f), {});
    }
    EXPECT_EQ(contents, "abc");

    // This month's file stays; an earlier month's goes to "NORMAL_OCCUPY".
    WriteBytes("q/" + MonthName(2031, 3), "now");
    WriteBytes("q/" + MonthName(2031, 2), "old");
    for (int month : {3, 2}) {
        KoString path(("q/" + MonthName(2031, month)).c_str());
        m.NormalFileStruct(&path);
    }
    EXPECT_EQ(FilesIn("q"), std::vector<std::string>{MonthName(2031, 3)});
    EXPECT_EQ(FilesIn("NORMAL_OCCUPY"), std::vector<std::string>{stamp});
}

// A month file moved aside leaves no commit log behind under its old name.
TEST_F(TaskRecords, MovedMonthFilesLeaveNoLogBehind) {
    TaskModule m(nullptr, 0);
    struct {
        int month;
        std::function<void(KoString*)> move;
        std::string to;
    } cases[] = {
        {1, [&](KoString* path) { m.InvalidFileStruct(path); }, "BAD_SECTOR_OCCUPY"},
        {2, [&](KoString* path) { m.NormalFileStruct(path); }, "NORMAL_OCCUPY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        std::string file;
        {
            TestClock clock(2031, c.month, 10, 8, 0, 0);
            for (const char16_t* list : {u"[1]", u"[2]"}) {
                KoString text(list);
                m.RecordTask(&text);
            }
            file = TaskFile(m);
        }
        // The second row changed what the first one wrote: that commit kept a log.
        std::string log = "PV-GM1.DIR/TASK/.kodb/" + MonthName(2031, c.month) + ".log";
        ASSERT_TRUE(fs::exists(log));
        TestClock clock(2031, 3, 10, 8, 0, 0);
        KoString path(file.c_str());
        c.move(&path);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(log));
        std::vector<std::string> moved = FilesIn(c.to);
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(ReadRows(c.to + "/" + moved[0], u"TaskRecord").size(), 2u);
    }
}

namespace {
// The disk is low while "NORMAL_OCCUPY" holds more than one file.
KoUInt64 LowWhileMoreThanOne() {
    std::error_code e;
    int n = 0;
    for (auto it = fs::directory_iterator("NORMAL_OCCUPY", e); !e && it != fs::directory_iterator();
         ++it)
        n++;
    return n > 1 ? 1000 : 200000000;
}
KoUInt64 AlwaysLow() { return 0; }
}  // namespace

TEST_F(TaskRecords, LowDiskTrimsTheOldestMovedFilesFirst) {
    TaskModule m(nullptr, 0);
    for (const char* name : {"63000000000000", "63000000000001", "63000000000002"})
        WriteBytes(std::string("NORMAL_OCCUPY/") + name, name);
    WriteBytes("q/199901", "old month");
    auto previous = kivra::SetDiskFreeSource(&LowWhileMoreThanOne);
    KoString path(u"q/199901");
    m.NormalFileStruct(&path);
    // The old month came in, and the oldest went until one was left.
    std::vector<std::string> left = FilesIn("NORMAL_OCCUPY");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_GT(left[0], "63000000000002");

    // Nothing left to trim: quiet, however low the disk.
    kivra::SetDiskFreeSource(&AlwaysLow);
    fs::remove_all("NORMAL_OCCUPY");
    WriteBytes("q/" + MonthNow(m), "this month");
    KoString current(("q/" + MonthNow(m)).c_str());
    EXPECT_EQ(CodeOf([&] { m.NormalFileStruct(&current); }), -1);
    kivra::SetDiskFreeSource(previous);
}

TEST_F(TaskRecords, DownloadsFromTwoThreadsTakeTurns) {
    cpsim::ControlPanel panel;
    std::atomic<int> n{0};
    panel.SetHandler(Download, [&](const cpsim::Request&) {
        std::this_thread::sleep_for(5ms);
        return cpsim::Reply::Ok("[{\"n\":" + std::to_string(n++ % 3) + "}]");
    });
    TaskModule m(&panel, 0);
    m.Start();
    auto run = [&] {
        for (int i = 0; i < 8; i++) EXPECT_EQ(Update(m), -1);
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_FALSE(m.overlapped);
    // The newest record is the list applied last.
    KoString out;
    ASSERT_TRUE(m.GetLastRecordTask(&out));
    EXPECT_EQ("task:" + Text(&out).substr(1, Text(&out).size() - 2), m.Seen().back());
}

TEST_F(TaskRecords, TaskReportPostsCommandAndResponse) {
    cpsim::ControlPanel panel;
    TaskModule m(&panel, 0);
    m.Start();
    KoString commandText(u"{\"cmd\":\"Set\",\"args\":[1,\"a\\\"b\"]}");
    KoString responseText(u"{\"ok\":true}");
    KoJsonValue* command = KoJsonFactory::DeserializeObject(&commandText);
    KoJsonValue* response = KoJsonFactory::DeserializeObject(&responseText);
    auto* c = static_cast<KoJsonObject*>(command);
    auto* r = static_cast<KoJsonObject*>(response);

    m.TaskReport(c, r, 1);
    panel.Enqueue("CommandResponse", cpsim::Reply::Refused("Unknown command"));
    m.TaskReport(c, r, 0);
    ASSERT_EQ(panel.Requests("CommandResponse").size(), 2u);
    cpsim::Request first = panel.Requests("CommandResponse")[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, "/api/CommandResponse?SN=PV00000042&SUCCESS=True");
    EXPECT_EQ(first.body, R"({"Command":{"cmd":"Set","args":[1,"a\"b"]},"Response":{"ok":true}})");
    EXPECT_EQ(panel.Requests("CommandResponse")[1].Query("SUCCESS"), "False");
    EXPECT_TRUE(m.out->WaitFor("Unknown command\n"));
    // The caller's objects are left as they were.
    EXPECT_EQ(Json(command), Text(&commandText));

    // Nothing to post to: reported, never thrown.
    panel.Stop();
    EXPECT_EQ(CodeOf([&] { m.TaskReport(c, nullptr, 1); }), -1);
    EXPECT_TRUE(m.out->WaitFor("<Exception> Message:"));
    KoJsonFactory::Recycle(&command);
    KoJsonFactory::Recycle(&response);
}

namespace {
// An online module on the device simulator with a web API, so that it posts its status.
class StatusModule : public TaskModule {
public:
    explicit StatusModule(cpsim::ControlPanel* panel) : TaskModule(panel) {}

protected:
    KivraModuleAPI* CreateWebAPI(KoUInt16 port) override {
        return new KivraModuleAPI(this, GetSeries(), GetReporter(), port);
    }
};
}  // namespace

TEST_F(TaskRecords, StatusIsPostedWithTheDeviceValues) {
    cpsim::ControlPanel panel;
    pvsim::Simulator sim(
        std::make_unique<pvsim::GenericModule>(
            "PV-GM1A1", std::vector<pvsim::NamedValue>{{"Vo\"lt\\", 12.5f}, {"Amp", 0.5f}},
            std::vector<pvsim::NamedValue>{}),
        Config());
    SerialPorts ports(sim.Path());
    StatusModule m(&panel);
    m.Start();
    ASSERT_TRUE(m.ConnectDevice(115200));
    m.ValueUpdate();
    m.ReportStatus();
    ASSERT_EQ(panel.Requests("CommitDeviceStatus").size(), 1u);
    cpsim::Request posted = panel.Requests("CommitDeviceStatus")[0];
    EXPECT_EQ(posted.target, "/api/CommitDeviceStatus?SN=PV00000042");
    EXPECT_NE(posted.body.find(R"("Values":{"Vo\"lt\\":"12.5","Amp":"0.5"})"), std::string::npos)
        << posted.body;
    EXPECT_NE(posted.body.find(R"("FirmwareVersion":"3.1.4")"), std::string::npos);

    panel.Enqueue("CommitDeviceStatus", cpsim::Reply::Refused("Status rejected"));
    m.ReportStatus();
    EXPECT_TRUE(m.out->WaitFor("Status rejected\n"));
    // Without a web API (offline), nothing is posted.
    TaskModule offline(&panel, 0);
    offline.Start();
    offline.ReportStatus();
    EXPECT_EQ(panel.Requests("CommitDeviceStatus").size(), 2u);
}

namespace {
// A module on the device simulator whose tasks do what the panel's list says, as a device
// program's tasks do: {"Set":name,"Value":v} writes the measured value of that name, or else
// the control value, {"Read":name} reads it; each posts its outcome with the value read.
class ValueModule : public TestModule {
public:
    explicit ValueModule(cpsim::ControlPanel* panel) : TestModule(u"PV-GM1", 0, 115200, 1) {
        SetWebPort(0);
        SetEnginePort(0);
        KoString url(panel->BaseUrl().c_str());
        SetApiUrl(&url);
    }
    ~ValueModule() override {
        Stop();
        ClearTask();
        for (KoJsonObject* c : commands) KoJsonFactory::Recycle(&c);
    }

protected:
    KivraModuleAPI* CreateWebAPI(KoUInt16 port) override {
        return new KivraModuleAPI(this, GetSeries(), GetReporter(), port);
    }
    KoTask* CreateTask(KoJsonObject* element) override {
        auto* command = static_cast<KoJsonObject*>(KoJsonFactory::Clone(element));
        commands.push_back(command);
        made.push_back(std::make_unique<CallTask>([this, command] { Run(command); }));
        return made.back().get();
    }
    void ClearTask() override {
        for (KoInt64 i = 0; i < tasks->Count(); i++)
            scheduler->RemoveTask(reinterpret_cast<KoTask*>(tasks->GetElement(i)));
        tasks->Clear();
    }

private:
    void Run(KoJsonObject* command) {
        KoJsonObject* response = KoJsonFactory::CreateObject();
        bool done = false;
        try {
            KoJsonValue* set = command->GetAttr(u"Set");
            KoJsonValue* read = command->GetAttr(u"Read");
            KoString* name = (set ? set : read)->Val();
            bool ap = IsSupportAP(name);
            if (set) {
                KoFloat v = KoConvert::StringToFloat(command->GetAttr(u"Value")->Val());
                if (ap)
                    SetAPValue(name, v);
                else
                    SetCPValue(name, v);
            }
            KoFloat now = 0;
            if (ap)
                now = GetAPValue(name);
            else
                GetCPValue(name, &now);
            response->SetAttr(u"Value", KoJsonFactory::CreateDecimal(now));
            done = true;
        } catch (KoException* e) {
            response->SetAttr(u"Error", e->GetMsg());
            KoExceptionFactory::Recycle(&e);
        }
        TaskReport(command, response, done ? 1 : 0);
        KoJsonFactory::Recycle(&response);
    }

    std::vector<KoJsonObject*> commands;
    std::vector<std::unique_ptr<KoTask>> made;
};

// The members of "Values" in a posted status, as the panel reads them (UTF-8 names).
std::vector<std::string> PostedValueNames(const std::string& body) {
    KoString text(body.c_str());
    KoJsonValue* parsed = KoJsonFactory::DeserializeObject(&text);
    std::vector<std::string> names;
    auto* values =
        parsed ? static_cast<KoJsonObject*>(static_cast<KoJsonObject*>(parsed)->GetAttr(u"Values"))
               : nullptr;
    for (KoInt64 i = 0; values && i < values->AttrCount(); i++) {
        KoData* bytes = KoEncoding::GetData(KoEncodingType::UTF8, values->GetAttrName(i));
        names.emplace_back(reinterpret_cast<char*>(bytes->GetPointer()),
                           static_cast<std::size_t>(bytes->GetSize()));
        KoEncoding::Recycle(&bytes);
    }
    KoJsonFactory::Recycle(&parsed);
    return names;
}
}  // namespace

// Value names that are no UTF-8, through the panel: the status it gets names each value in a
// form of its own, and a task list made of those names reads and writes each value; a task
// in the form the panel got before (U+FFFD for each such byte) still reaches a value that
// form names alone.
TEST_F(TaskRecords, TasksReachTheValuesTheStatusNames) {
    cpsim::ControlPanel panel;
    pvsim::Simulator sim(
        std::make_unique<pvsim::GenericModule>(
            "PV-GM1A1", std::vector<pvsim::NamedValue>{{"Volt\xE9", 12.0f}, {"Volt\xE8", 13.0f}},
            std::vector<pvsim::NamedValue>{{"Outp\xE9", 1.0f}}),
        Config(), 115200);
    SerialPorts ports(sim.Path());
    ValueModule m(&panel);
    m.Start();
    ASSERT_TRUE(m.ConnectDevice(115200));
    m.ValueUpdate();
    m.ReportStatus();
    ASSERT_EQ(panel.Requests("CommitDeviceStatus").size(), 1u);
    std::string status = panel.Requests("CommitDeviceStatus")[0].body;
    EXPECT_NE(status.find(R"("Values":{"Volt\\xE9":"12","Volt\\xE8":"13"})"), std::string::npos)
        << status;
    std::vector<std::string> names = PostedValueNames(status);
    ASSERT_EQ(names.size(), 2u);

    // Reads first, then writes, each list once the one before has run.
    std::string reads = "[", writes = "[";
    for (std::size_t i = 0; i < names.size(); i++) {
        reads += R"({"Read":)" + cpsim::JsonString(names[i]) + "},";
        writes += R"({"Set":)" + cpsim::JsonString(names[i]) + R"(,"Value":)" +
                  std::to_string(20 + i) + "},";
    }
    reads += R"({"Set":"Outp\\xE9","Value":7},{"Read":"Volt\uFFFD"}])";
    writes += R"({"Set":"Outp\uFFFD","Value":8}])";
    panel.Enqueue(Download, cpsim::Reply::Json(cpsim::EnvelopeJson("0", "", reads)));
    panel.Enqueue(Download, cpsim::Reply::Json(cpsim::EnvelopeJson("0", "", writes)));
    EXPECT_EQ(CodeOf([&] { m.UpdateTask(); }), -1);
    ASSERT_TRUE(panel.WaitForRequests("CommandResponse", 4, 30s));
    EXPECT_EQ(CodeOf([&] { m.UpdateTask(); }), -1);
    ASSERT_TRUE(panel.WaitForRequests("CommandResponse", 7, 30s));

    std::vector<std::string> outcomes;
    for (const cpsim::Request& r : panel.Requests("CommandResponse"))
        outcomes.push_back(*r.Query("SUCCESS") + " " + r.body);
    std::sort(outcomes.begin(), outcomes.end());  // the scheduler's order is its own
    const std::string fffd = "\xEF\xBF\xBD";      // the posted command as the module read it
    EXPECT_EQ(
        outcomes,
        (std::vector<std::string>{
            R"(False {"Command":{"Read":"Volt)" + fffd +
                R"("},"Response":{"Error":"target CP value not support"}})",
            R"(True {"Command":{"Read":"Volt\\xE8"},"Response":{"Value":13}})",
            R"(True {"Command":{"Read":"Volt\\xE9"},"Response":{"Value":12}})",
            R"(True {"Command":{"Set":"Outp\\xE9","Value":7},"Response":{"Value":7}})",
            R"(True {"Command":{"Set":"Outp)" + fffd + R"(","Value":8},"Response":{"Value":8}})",
            R"(True {"Command":{"Set":"Volt\\xE8","Value":21},"Response":{"Value":21}})",
            R"(True {"Command":{"Set":"Volt\\xE9","Value":20},"Response":{"Value":20}})",
        }));
    auto device = [&](auto f) {
        return sim.Inspect([&](pvsim::Device& d) {
            return f(static_cast<pvsim::GenericModule&>(d.GetPersonality()));
        });
    };
    EXPECT_FLOAT_EQ(device([](pvsim::GenericModule& g) { return g.Ap()[0].first; }), 20.0f);
    EXPECT_FLOAT_EQ(device([](pvsim::GenericModule& g) { return g.Ap()[1].first; }), 21.0f);
    EXPECT_FLOAT_EQ(device([](pvsim::GenericModule& g) { return g.Cp()[0].first; }), 8.0f);
}
