/*
 * Requests the module's web pages over HTTP while it runs against a simulated serial device, and
 * checks status codes, content types and bodies. The status JSON is reached by three routes, the
 * web port, a direct call and a remote call on the engine port, and must read the same on each.
 * The shared fixture builds the simulator, then the serial ports on its path, then the module, and
 * updates the values once before a test begins.
 */
#include "kivra/module/kivra_module_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "korva/core/ko_string_factory.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "tests/kivra/module/online_fixture.h"
#include "tools/cpsim/cpsim.h"

namespace {

using namespace std::chrono_literals;
using online::HttpGet;
using online::Utf8;

// The caller gives the status string back to the factory, so its text is copied out before
// Recycle.
std::string StatusText(KivraModule& module) {
    KoString* text = module.GetStatusText();
    std::string out = Utf8(text);
    KoStringFactory::Recycle(&text);
    return out;
}

// A module whose device reports a firmware version that is markup, as any device text
// could be.
class WebApi : public online::InFreshFolder {
protected:
    void SetUp() override {
        InFreshFolder::SetUp();
        pvsim::DeviceConfig config = moduletest::Config("PV00000042");
        // The leading quote matters as much as the tag: it would end the JSON string early if it
        // were written unescaped. The text is 12 bytes long, so it fits whole.
        config.version = "\"<script>x()";  // 16 bytes at most
        sim = std::make_unique<pvsim::Simulator>(moduletest::Generic(), config, 115200);
        ports = std::make_unique<moduletest::SerialPorts>(sim->Path());
        module = std::make_unique<online::Module>(u"PV-GM1", 1, 115200);
        KoString url(panel.BaseUrl().c_str());
        module->SetApiUrl(&url);
        module->Start();
        // A fatal failure here skips the test body, but TearDown still runs; resetting a pointer
        // that was never filled does nothing.
        ASSERT_TRUE(module->IsDeviceConnected());
        ASSERT_NE(module->WebPort(), 0);
        module->ValueUpdate();
    }
    // Takes things down in the reverse order of SetUp: the module goes while its port and device
    // still exist, and the folder is left last.
    void TearDown() override {
        module.reset();
        ports.reset();
        sim.reset();
        InFreshFolder::TearDown();
    }

    cpsim::ControlPanel panel;
    std::unique_ptr<pvsim::Simulator> sim;
    std::unique_ptr<moduletest::SerialPorts> ports;
    std::unique_ptr<online::Module> module;
};

TEST_F(WebApi, IndexPageNamesTheModule) {
    online::HttpReply index = HttpGet(module->WebPort(), "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.Header("Content-Type")->find("text/html"), std::string::npos);
    EXPECT_NE(index.body.find("PV-GM1"), std::string::npos) << index.body;
}

// "/status" is the status object as JSON, the same text the remote method answers, served as
// JSON so that the device's texts can never run in a browser.
TEST_F(WebApi, StatusIsJsonAndEqualsTheRemoteMethod) {
    online::HttpReply status = HttpGet(module->WebPort(), "/status");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(status.Header("Content-Length"), std::to_string(status.body.size()));
    // The two texts are taken one after the other, so they match only while the status stays
    // unchanged in between.
    EXPECT_EQ(status.body, StatusText(*module));
    // The raw string needs the delimiter j because the expected text itself contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    EXPECT_NE(status.body.find(R"j("FirmwareVersion":"\"<script>x()")j"), std::string::npos)
        << status.body;
    EXPECT_NE(status.body.find("\"Voltage\":\"12.5\""), std::string::npos);
    KoString text(status.body.c_str());
    KoJsonValue* parsed = KoJsonFactory::DeserializeObject(&text);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->GetType(), KoJsonObject::Type);
    KoJsonFactory::Recycle(&parsed);

    online::Caller caller;
    EXPECT_EQ(caller.Call(module->EnginePort(), "status").Get("return"), status.body);
}

TEST_F(WebApi, PathsMatchIgnoringCaseAndNothingElseIsServed) {
    struct {
        const char* target;
        int status;
    } cases[] = {
        {"/STATUS", 200},      {"/Status?x=1", 200}, {"/status/", 404},    {"/index.html", 404},
        {"/status.json", 404}, {"/../status", 404},  {"/PV-GM1.DIR", 404},
    };
    // A query is ignored, but a trailing slash or a parent step is not tidied away, so both of
    // those give 404. The 404 body still names the module.
    for (const auto& c : cases) {
        online::HttpReply reply = HttpGet(module->WebPort(), c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8") << c.target;
        }
        if (c.status == 404) {
            EXPECT_NE(reply.body.find("PV-GM1"), std::string::npos) << c.target;
        }
    }
}

// Status requests at once, while the snapshot and the remote method run too, each get a
// whole JSON object.
TEST_F(WebApi, StatusRequestsAtOnceEachGetAWholeObject) {
    std::atomic<bool> stop{false};
    std::thread snapshots([&] {
        while (!stop) module->ValueUpdate();
    });
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    for (int i = 0; i < 4; i++)
        clients.emplace_back([&] {
            for (int k = 0; k < 10; k++) {
                online::HttpReply reply = HttpGet(module->WebPort(), "/status");
                if (reply.status == 200 && reply.body.front() == '{' && reply.body.back() == '}' &&
                    reply.body.find("\"Values\":{") != std::string::npos)
                    whole++;
            }
        });
    for (auto& c : clients) c.join();
    // Set only after the clients have been joined, so that value updates keep running during their
    // requests; 4 clients with 10 requests each make the 40 expected below.
    stop = true;
    snapshots.join();
    EXPECT_EQ(whole, 40);
}

// Does not build on WebApi, whose SetUp would already have started a module on a different
// simulated device.
class WebApiNames : public online::InFreshFolder {};

// Value names that are no UTF-8: "/status" and the remote method "status" name each value in
// the same form of its own, and each name read back from the page reaches its own value.
TEST_F(WebApiNames, StatusNamesEachValueInAFormItsLookupTakes) {
    // A lone E9 or E8 byte starts a UTF-8 sequence that never continues. The names differ only in
    // that byte, so replacing it with a common substitute would make them equal.
    pvsim::Simulator sim(
        std::make_unique<pvsim::GenericModule>(
            "PV-GM1A1", std::vector<pvsim::NamedValue>{{"Volt\xE9", 12.0f}, {"Volt\xE8", 13.0f}},
            std::vector<pvsim::NamedValue>{}),
        moduletest::Config(), 115200);
    moduletest::SerialPorts ports(sim.Path());
    online::Module module(u"PV-GM1", 1, 115200);
    module.Start();
    ASSERT_TRUE(module.IsDeviceConnected());
    module.ValueUpdate();

    online::HttpReply status = HttpGet(module.WebPort(), "/status");
    ASSERT_EQ(status.status, 200);
    // The doubled backslash is JSON escaping: once parsed, the name holds one backslash followed
    // by xE9 as plain characters.
    EXPECT_NE(status.body.find(R"("Values":{"Volt\\xE9":"12","Volt\\xE8":"13"})"),
              std::string::npos)
        << status.body;
    online::Caller caller;
    EXPECT_EQ(caller.Call(module.EnginePort(), "status").Get("return"), status.body);

    KoString text(status.body.c_str());
    KoJsonValue* parsed = KoJsonFactory::DeserializeObject(&text);
    ASSERT_NE(parsed, nullptr);
    auto* values =
        static_cast<KoJsonObject*>(static_cast<KoJsonObject*>(parsed)->GetAttr(u"Values"));
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->AttrCount(), 2);
    // Attribute order follows the device's list, so index 0 must read 12 and index 1 must read 13.
    for (KoInt64 i = 0; i < values->AttrCount(); i++)
        EXPECT_FLOAT_EQ(module.GetAPValue(values->GetAttrName(i)), 12.0f + static_cast<float>(i))
            << Utf8(values->GetAttrName(i));
    KoJsonFactory::Recycle(&parsed);
}

}  // namespace
