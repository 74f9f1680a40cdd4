// The module reporter posting to the control-panel simulator as "DeviceReport".

#include "kivra/module/kivra_report.h"

#include <gtest/gtest.h>

#include <thread>

#include "korva/core/ko_string_factory.h"
#include "tests/kivra/module/module_fixture.h"
#include "tools/cpsim/cpsim.h"

using namespace moduletest;

namespace {

// A started module whose serial number is given, pointed at the simulator.
class Reporting : public TestModule {
public:
    // A null panel leaves the API URL unset, so that module reports to the console only. Start
    // runs last, in this body, when the URL is set, serial is built and GetSN already resolves to
    // the override below.
    Reporting(cpsim::ControlPanel* panel, const char16_t* serial)
        : TestModule(u"PV-GM1", 0, -1, 0), serial(serial) {
        if (panel) {
            KoString url(panel->BaseUrl().c_str());
            SetApiUrl(&url);
        }
        Start();
    }
    KoString* GetSN() override { return &serial; }
    // The post is over by the time Report returns, so the tests count the panel's requests right
    // after a call, while console text is awaited with WaitFor.
    void Say(const char16_t* text, KoUInt8 flag = 0) {
        KoString s(text);
        Report(&s, flag);
    }

private:
    KoString serial;
};

}  // namespace

TEST(KivraReport, PostsEachReportAsDeviceReport) {
    cpsim::ControlPanel panel;
    Reporting module(&panel, u"PV00000042");
    module.Say(u"first report");
    ASSERT_EQ(panel.Requests("DeviceReport").size(), 1u);
    cpsim::Request request = panel.Requests("DeviceReport")[0];
    EXPECT_EQ(request.method, "POST");
    // An alphanumeric serial number goes out byte for byte.
    EXPECT_EQ(request.target, "/api/DeviceReport?SN=PV00000042&IsException=False");
    EXPECT_EQ(request.body, "first report");
    EXPECT_EQ(request.Header("User-Agent"), "KIVRA-CONTROLPANEL");
    EXPECT_TRUE(module.out->WaitFor("first report\n"));

    // Console only.
    module.Say(u"local note", 1);
    EXPECT_TRUE(module.out->WaitFor("local note\n"));
    EXPECT_EQ(panel.Requests().size(), 1u);

    KoException* e = KoExceptionFactory::CreateException(u"went wrong", 1024);
    module.GetReporter()->Report(e);
    KoExceptionFactory::Recycle(&e);
    ASSERT_EQ(panel.Requests("DeviceReport").size(), 2u);
    request = panel.Requests("DeviceReport")[1];
    EXPECT_EQ(request.Query("IsException"), "True");
    // With start position 0, rfind can match only at the very beginning, which makes this a prefix
    // test.
    EXPECT_EQ(request.body.rfind("<Exception> Message:went wrong", 0), 0u) << request.body;
    EXPECT_NE(request.body.find(" Code:1024"), std::string::npos);
}

TEST(KivraReport, RepeatWithinTheHourIsDroppedUnlessThePostFailed) {
    cpsim::ControlPanel panel;
    panel.Enqueue("DeviceReport", cpsim::Reply::Status(500, "Internal Server Error"));
    Reporting module(&panel, u"PV00000042");
    module.Say(u"same text");
    // The failure's status text comes before the report on the console.
    EXPECT_TRUE(module.out->WaitFor("500 Internal Server Error\n"));
    module.Say(u"same text");
    module.Say(u"same text");
    // The queued 500 answers only the first post. That failure is not remembered, so the second
    // call posts again and succeeds; the third is a repeat and reaches neither panel nor console,
    // leaving 2 requests and 2 printed lines.
    EXPECT_EQ(panel.Requests().size(), 2u);
    EXPECT_EQ(module.out->CountNow("same text\n"), 2);
    module.Say(u"other text");
    module.Say(u"same text");
    // Only the latest text is remembered: "other text" displaces "same text", which then counts as
    // new, so both post and 2 becomes 4.
    EXPECT_EQ(panel.Requests().size(), 4u);
}

TEST(KivraReport, RefusalMessageIsShownAndCountsAsPosted) {
    cpsim::ControlPanel panel;
    panel.Enqueue("DeviceReport", cpsim::Reply::Refused("Unbind serial number"));
    Reporting module(&panel, u"PV00000042");
    module.Say(u"refused text");
    module.Say(u"refused text");
    EXPECT_TRUE(module.out->WaitFor("Unbind serial number\n"));
    EXPECT_EQ(panel.Requests().size(), 1u);
}

// What the panel answers reaches the console with its control characters made visible, so it
// can neither retitle nor clear the terminal nor overwrite a line; the panel's own text and the
// report go out as they are.
TEST(KivraReport, PanelTextReachesTheConsoleEscaped) {
    // The last two bytes are UTF-8 for the single control character U+009B, so they appear as one
    // escape rather than two, while printable parts such as "]0;TITLE" pass unchanged.
    const std::string forged = "\x1b]0;TITLE\x07\x1b[2J\rFORGED\xc2\x9b";
    const std::string shown = "\\u001B]0;TITLE\\u0007\\u001B[2J\\u000DFORGED\\u009B\n";
    struct {
        const char* name;
        cpsim::Reply reply;
        std::string expected;
    } cases[] = {
        {"message", cpsim::Reply::Refused(forged), shown},
        {"status text", cpsim::Reply::Status(500, "Bad\x1b[2J\x07X"),
         "500 Bad\\u001B[2J\\u0007X\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpsim::ControlPanel panel;
        panel.Enqueue("DeviceReport", c.reply);
        // Each case needs a new module: the refusal in the first case counts as posted, so a
        // shared module would drop the identical text of the second.
        Reporting module(&panel, u"PV00000042");
        module.Say(u"line\x1b[Kone\nline two");
        EXPECT_TRUE(module.out->WaitFor(c.expected)) << module.out->Get();
        EXPECT_TRUE(module.out->WaitFor("line\\u001B[Kone\\u000Aline two\n"));
        EXPECT_EQ(module.out->Get().find_first_of("\x1b\x07\r"), std::string::npos);
        ASSERT_EQ(panel.Requests("DeviceReport").size(), 1u);
        EXPECT_EQ(panel.Requests("DeviceReport")[0].body, "line\x1b[Kone\nline two");
    }
}

// A reported exception's message is shown escaped, while its traces, the program's own lines,
// keep them.
TEST(KivraReport, ExceptionTracesKeepTheirLines) {
    Reporting module(nullptr, u"PV00000042");
    // The switch is static, shared by the whole process, so its old value is kept and put back for
    // the tests that follow.
    bool traced = KoException::IsStackTrace;
    KoException::IsStackTrace = true;
    KoException* e = KoExceptionFactory::CreateException(u"bad\x1b[2J", 1024);
    module.GetReporter()->Report(e);
    KoExceptionFactory::Recycle(&e);
    KoException::IsStackTrace = traced;
    EXPECT_TRUE(module.out->WaitFor("<Exception> Message:bad\\u001B[2J")) << module.out->Get();
    EXPECT_TRUE(module.out->WaitFor(" Code:1024\r\nStackTrace:\r\n")) << module.out->Get();
}

TEST(KivraReport, SerialNumberIsPercentEncodedAndControlCharactersRefused) {
    cpsim::ControlPanel panel;
    {
        Reporting module(&panel, u"PV 1&x=2/é");
        module.Say(u"encoded");
        ASSERT_EQ(panel.Requests().size(), 1u);
        cpsim::Request request = panel.Requests()[0];
        // Space becomes "+", "&" %26, "=" %3D, "/" %2F, and "é" its two UTF-8 bytes %C3%A9. The
        // serial number therefore stays one value, and its "x=2" cannot turn into a query
        // parameter.
        EXPECT_EQ(request.target, "/api/DeviceReport?SN=PV+1%26x%3D2%2F%C3%A9&IsException=False");
        EXPECT_EQ(request.Query("x"), std::nullopt);
    }
    // The panel outlives the first module, so its request is cleared to let the empty check below
    // speak for the second module alone.
    panel.ClearRequests();
    // Percent-encoding is not applied to CR and LF: the post is given up before anything reaches
    // the panel, and the console gets the reason along with the report.
    Reporting module(&panel, u"PV1\r\nX-Evil: 1");
    module.Say(u"not posted");
    EXPECT_TRUE(module.out->WaitFor("not posted\n"));
    EXPECT_TRUE(panel.Requests().empty());
    EXPECT_NE(module.out->Get().find("Control character"), std::string::npos);
}

TEST(KivraReport, WithoutApiUrlOrSerialNumberOnlyTheConsole) {
    cpsim::ControlPanel panel;
    {
        Reporting module(nullptr, u"PV00000042");
        module.Say(u"no url");
        EXPECT_TRUE(module.out->WaitFor("no url\n"));
    }
    // Here the URL is set but the serial number is empty, which alone is enough to prevent the
    // post.
    Reporting module(&panel, u"");
    module.Say(u"no serial");
    EXPECT_TRUE(module.out->WaitFor("no serial\n"));
    EXPECT_TRUE(panel.Requests().empty());
}

// Threads of one module report at once: the repeat check and its last text stay whole.
TEST(KivraReport, ConcurrentReportsKeepTheLastTextWhole) {
    cpsim::ControlPanel panel;
    Reporting module(&panel, u"PV00000042");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&module, t] {
            // Every thread alternates "odd report" with "A" or "B", so its own neighbouring texts
            // always differ; a repeat arises only when threads interleave. The index t is captured
            // by value because the loop goes on changing it.
            for (int i = 0; i < 10; i++) module.Say(i % 2 ? u"odd report" : (t % 2 ? u"A" : u"B"));
        });
    for (auto& thread : threads) thread.join();
    // How many of the 40 calls are dropped as repeats depends on scheduling, so only a lower bound
    // can be checked.
    EXPECT_GE(panel.Requests().size(), 2u);
    module.Stop();
}
