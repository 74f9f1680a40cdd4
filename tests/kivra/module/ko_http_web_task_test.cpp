// The control-panel HTTP task against the control-panel simulator on 127.0.0.1.

#include "kivra/module/ko_http_web_task.h"

#include <gtest/gtest.h>

#include "korva/core/ko_string_factory.h"
#include "korva/net/ko_http_exception.h"
#include "korva/net/ko_http_response.h"
#include "tests/kivra/module/module_fixture.h"
#include "tools/cpsim/cpsim.h"

using namespace moduletest;

namespace {

// The base address ends in "/api/": the first test sends "Ping?SN=PV1" and the panel records
// "/api/Ping?SN=PV1". So the rest must not begin with a slash.
KoString Url(cpsim::ControlPanel& panel, const std::string& rest) {
    return KoString((panel.BaseUrl() + rest).c_str());
}

// Encodes each code unit by itself into one to three bytes, so test texts must stay below U+10000,
// where no surrogate pairs occur. For example, ü (U+00FC) becomes C3 BC and 温 (U+6E29) becomes E6
// B8 A9. A null string gives empty text.
std::string Utf8(KoString* s) {
    std::string out;
    for (KoInt64 i = 0; s && i < s->GetLength(); i++) {
        char32_t c = s->CharAt(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

TEST(KoHttpWebTask, GetSendsDefaultHeadersAndReturnsTheBody) {
    cpsim::ControlPanel panel;
    panel.Enqueue("Ping", cpsim::Reply::Json(R"({"errorno":"0","message":"","data":"pong"})"));
    KoHttpWebTask task(false);
    task.SetTimeout(10000);
    // Set in lower case on purpose: the name has to match the task's own "User-Agent" entry
    // whatever its case.
    task.SetHeader(u"user-agent", u"KIVRA-CONTROLPANEL");
    KoString url = Url(panel, "Ping?SN=PV1");
    // The cast chooses the KoString overload, as a bare nullptr would fit both body types. The
    // method is given in lower case too, and the panel must still see "GET".
    KoString* reply = task.Request(&url, u"get", static_cast<KoString*>(nullptr));
    EXPECT_EQ(Text(reply), R"({"errorno":"0","message":"","data":"pong"})");
    EXPECT_EQ(Text(task.GetResponse()->GetStatus()), "200 OK");
    // The reply goes back through the task that made it, which also clears the caller's pointer.
    task.Recycle(&reply);
    EXPECT_EQ(reply, nullptr);

    // Must be an ASSERT: the next line indexes the list, which is undefined if no request came.
    ASSERT_EQ(panel.Requests().size(), 1u);
    cpsim::Request request = panel.Requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/Ping?SN=PV1");
    EXPECT_EQ(request.Header("User-Agent"), "KIVRA-CONTROLPANEL");
    EXPECT_EQ(request.Header("Accept-Encoding"), "UTF-8");
    EXPECT_EQ(request.Header("Connection"), "close");
    // Not the default port: "Host" names it.
    EXPECT_EQ(request.Header("Host"), "127.0.0.1:" + std::to_string(panel.Port()));
    // Counts exact matches, because a lookup by name could not show a second entry. Two would mean
    // the header set above was added beside the default instead of replacing it.
    int agents = 0;
    for (const auto& [name, value] : request.headers) agents += name == "User-Agent";
    EXPECT_EQ(agents, 1);
}

TEST(KoHttpWebTask, PostCarriesUtf8BothWays) {
    cpsim::ControlPanel panel;
    panel.Enqueue("Echo", cpsim::Reply::Json("Grüße, 温度"));
    KoHttpWebTask task(false);
    KoString url = Url(panel, "Echo?SN=PV1");
    KoString* reply = task.Request(&url, u"POST", u"Temperatur 21 °C");
    // Read with Utf8 rather than Text, since 温 and 度 do not fit in the single byte that Text keeps
    // of a code unit.
    EXPECT_EQ(Utf8(reply), "Grüße, 温度");
    cpsim::Request request = panel.Requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "Temperatur 21 °C");
    // The length counts bytes, not characters: "Temperatur 21 °C" has 16 characters but 17 bytes,
    // as the degree sign takes two.
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.body.size()));

    // Without a body: nothing sent, length 0.
    panel.ClearRequests();
    task.Request(&url, u"post", static_cast<const KoWChar*>(nullptr));
    // Index 0 is the second request here, because the list was cleared just before it.
    EXPECT_EQ(panel.Requests()[0].body, "");
    EXPECT_EQ(panel.Requests()[0].Header("Content-Length"), "0");
}

TEST(KoHttpWebTask, OtherMethodsAreRefusedBeforeSending) {
    cpsim::ControlPanel panel;
    KoHttpWebTask task(false);
    KoString url = Url(panel, "Ping?SN=PV1");
    std::string message;
    EXPECT_EQ(CodeOf([&] { task.Request(&url, u"PUT", u"x"); }, &message), 548);
    // The code's text once: it is the whole message.
    EXPECT_EQ(message, "Unknown Method");
    // An empty list shows that the refusal came from the task itself and not from an answer of the
    // panel.
    EXPECT_TRUE(panel.Requests().empty());
}

TEST(KoHttpWebTask, StatusOtherThan200FailsWithItsTextAndTheTaskGoesOn) {
    cpsim::ControlPanel panel;
    // Answers queued under one name are served in order, one for each request: 302 first, then
    // 500, then the panel's default 200 once the queue is empty.
    panel.Enqueue("Ping", cpsim::Reply::Status(302, "Found", "moved"));
    panel.Enqueue("Ping", cpsim::Reply::Status(500, "Internal Server Error"));
    KoHttpWebTask task(false);
    KoString url = Url(panel, "Ping?SN=PV1");
    std::string message, stack;
    CodeOf([&] { task.Request(&url, u"GET", u""); }, &message, &stack);
    EXPECT_EQ(message, "302 Found");
    EXPECT_NE(stack.find("KoHttpWebTask::Request("), std::string::npos) << stack;
    // The response stays readable after a failing status, so a caller can still look at it once
    // the exception is caught.
    ASSERT_NE(task.GetResponse(), nullptr);
    EXPECT_EQ(Text(task.GetResponse()->GetStatus()), "302 Found");
    CodeOf([&] { task.Request(&url, u"GET", u""); }, &message);
    EXPECT_EQ(message, "500 Internal Server Error");
    // Two calls made exactly two requests, so neither the redirect nor the server error was
    // followed or sent again.
    EXPECT_EQ(panel.Requests().size(), 2u);

    KoString* reply = task.Request(&url, u"GET", u"");
    EXPECT_EQ(Text(reply), R"({"errorno":"0","message":"","data":""})");
    KoString* whole = task.ResponseToString(task.GetResponse());
    // A search backwards from position 0 can match only at the start, so this tests a prefix: the
    // text begins with the status line.
    EXPECT_EQ(Text(whole).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << Text(whole);
    task.Recycle(&whole);
}

TEST(KoHttpWebTask, NoAnswerFails) {
    cpsim::ControlPanel panel;
    // Every attempt of the client (it retries a closed connection) is closed unanswered.
    panel.SetDefault("Ping", cpsim::Reply::CloseWithoutAnswer());
    KoHttpWebTask task(false);
    KoString url = Url(panel, "Ping?SN=PV1");
    EXPECT_NE(CodeOf([&] { task.Request(&url, u"GET", u""); }), -1);
    // Unlike after a 302 or 500, there is no response to look at, since none arrived.
    EXPECT_EQ(task.GetResponse(), nullptr);
}

TEST(KoHttpWebTask, KeepAliveReusesTheConnection) {
    cpsim::ControlPanel panel;
    // With true, each request asks for "keep-alive"; with false, as in the first test, it asks for
    // "close".
    KoHttpWebTask task(true);
    KoString url = Url(panel, "Ping?SN=PV1");
    for (int i = 0; i < 2; i++) {
        KoString* reply = task.Request(&url, u"GET", u"");
        EXPECT_EQ(Text(reply), R"({"errorno":"0","message":"","data":""})");
    }
    ASSERT_EQ(panel.Requests().size(), 2u);
    for (const auto& request : panel.Requests())
        EXPECT_EQ(request.Header("Connection"), "keep-alive");
}
