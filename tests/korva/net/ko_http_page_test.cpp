/*
 * Checks how a page container routes requests to pages. Route turns a target into a raw GET
 * request, hands it to the container and returns the answer's status text. Each NamedPage puts its
 * own name there, so that text tells which page answered. The test then changes the container's
 * list and checks the errors for pages it can't take.
 */
#include "korva/net/ko_http_page.h"

#include <gtest/gtest.h>

#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "tests/korva/net/ko_http_test_support.h"

namespace {

using httptest::U;

// Answers with its name as the status text; refuses when told to.
class NamedPage : public KoHttpPage {
public:
    NamedPage(const KoWChar* path, const KoWChar* name, bool refuse = false)
        : KoHttpPage(path), name(name), refuse(refuse) {}
    KoHttpResponse* ToResponse(KoHttpRequest*) override {
        answered++;
        KoHttpResponse* r = KoHttpFactory::CreateResponse();
        r->SetStatus(name);
        return r;
    }
    // A null result lets the request go on to ToResponse; a response returned here becomes the
    // answer in its place.
    KoHttpResponse* Verification(KoHttpRequest*) override {
        if (!refuse) return nullptr;
        KoHttpResponse* r = KoHttpFactory::CreateResponse();
        r->SetStatus(401);
        return r;
    }
    // Counts the ToResponse calls, so a test can show that a page was never asked.
    int answered = 0;

private:
    const KoWChar* name;
    bool refuse;
};

// The status text of the routed answer, "<null>" when no page took the request.
std::u16string Route(KoHttpPageContainer& c, const std::string& target) {
    std::string raw = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
    KoData bytes(raw.data(), static_cast<KoInt64>(raw.size()));
    KoHttpRequest* request = KoHttpFactory::CreateRequest(&bytes);
    KoHttpResponse* r = c.ToResponse(request);
    // The text is copied out first, because the response holding it is recycled on the next line.
    std::u16string status = r ? U(r->GetStatus()) : u"<null>";
    if (r) KoHttpFactory::Recycle(&r);
    KoHttpFactory::Recycle(&request);
    return status;
}

TEST(HttpPageTest, RoutesByPathIgnoringCaseFirstAddedWins) {
    NamedPage status(u"/status", u"status");
    NamedPage root(u"/", u"root");
    NamedPage again(u"/STATUS", u"again");
    NamedPage locked(u"/locked", u"locked", true);
    // Declared after the four pages it lists, so it is destroyed before them.
    KoHttpPageContainer c;
    c.AddPage(&status);
    c.AddPage(&root);
    c.AddPage(&again);
    c.AddPage(&locked);
    // The query plays no part in the match, so "/status?x=1" reaches "/status"; the whole path
    // must match, so "/status/x" finds no page.
    struct {
        const char* target;
        const char16_t* expected;
    } cases[] = {
        {"/STATUS", u"status"},   {"/status?x=1", u"status"}, {"/", u"root"},
        {"/status/x", u"<null>"}, {"/other", u"<null>"},      {"/locked", u"401 Unauthorized"},
    };
    for (auto& t : cases) EXPECT_EQ(Route(c, t.target), t.expected) << t.target;
    EXPECT_EQ(again.answered, 0);
    EXPECT_EQ(locked.answered, 0);  // refused before it was asked

    // With the first page gone, the later one whose path differs only in case takes over.
    c.RemovePage(&status);
    EXPECT_EQ(Route(c, "/status"), u"again");
    NamedPage stranger(u"/x", u"x");
    c.RemovePage(&stranger);  // not listed: left alone
    KoHttpPageContainer other;
    // The root page is still listed in the first container, so a second one refuses it.
    EXPECT_EQ(httptest::CodeOf([&] { other.AddPage(&root); }), KoExceptionCode::ObjectIsLocked);
    EXPECT_EQ(httptest::CodeOf([&] { other.AddPage(nullptr); }), KoExceptionCode::NullPointer);
}

}  // namespace
