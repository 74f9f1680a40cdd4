/*
 * Checks HTTP messages as they are written to bytes and read back, and the factory that pools
 * them. Expected heads are compared byte for byte, so the order of headers and cookies matters.
 * The factory tests read its idle counts, which the whole process shares; a test that needs an
 * exact count therefore empties the pools first. The last test takes the library down and must
 * bring it up again for whatever runs after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_memory.h"
#include "korva/korva.h"
#include "korva/net/ko_http_constant.h"
#include "korva/net/ko_http_cookie.h"
#include "korva/net/ko_http_exception.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_header.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "korva/net/ko_url.h"
#include "tests/korva/core/string_test_support.h"
#include "tests/korva/net/ko_http_test_support.h"

using httptest::Bytes;
using httptest::CodeOf;
using httptest::U;

namespace {

// Gives the whole message, body included, not the head alone. The data from ToData goes back
// through the message that made it, after its bytes have been copied out.
std::string Head(KoHttpResponse* r) {
    KoData* d = r->ToData();
    std::string s = Bytes(d);
    r->Recycle(&d);
    return s;
}

std::string Head(KoHttpRequest* r) {
    KoData* d = r->ToData();
    std::string s = Bytes(d);
    r->Recycle(&d);
    return s;
}

// The length is the string's own, so a zero byte inside the text would not end it.
KoData Raw(const std::string& s) { return KoData(s.data(), static_cast<KoInt64>(s.size())); }

TEST(KoHttpResponse, WritesHeadAndBody) {
    KoHttpResponse* r = KoHttpFactory::CreateResponse();
    KoString* head = r->GetHead();
    // No Content-Length yet: the head is written before there is a body. ToData below puts in the
    // length, 2, although the body was set directly on the content object.
    EXPECT_EQ(U(head), u"HTTP/1.1 200 OK\r\n\r\n");
    r->Recycle(&head);
    r->GetContent()->Set("hi", 2);
    EXPECT_EQ(Head(r), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");

    KoHttpFactory::Recycle(&r);
    r = KoHttpFactory::CreateResponse();
    KoHttpFactory::Clear(r->GetHeaders());
    KoString name("sid"), value("1");
    KoHttpCookie* c = KoHttpFactory::CreateCookie();
    // Attributes given as null are still written, with nothing after their "=".
    c->Set(&name, &value, nullptr, nullptr, nullptr);
    r->GetCookies()->Push(c);
    KoString* h = r->GetHead();
    EXPECT_EQ(U(h), u"HTTP/1.1 200 OK\r\nSet-Cookie: sid=1; domain=; expires=; path=\r\n\r\n");
    r->Recycle(&h);
    KoHttpFactory::Recycle(&r);
}

TEST(KoHttpResponse, ValuesNeverBreakTheHead) {
    // A value holding CR LF once wrote a second header line of the caller's making.
    KoHttpResponse* r = KoHttpFactory::CreateResponse();
    // CR and LF each turn into one blank, so the text survives as "a  Set-Cookie: evil=1" inside
    // the X-Note line.
    r->SetHeader(u"X-Note", u"a\r\nSet-Cookie: evil=1");
    r->SetStatus(u"200 OK\r\nX-Injected: 1");
    std::string wire = Head(r);
    // The searches include the line break, because the words themselves may stay in the head as
    // long as they do not start a line.
    EXPECT_EQ(wire.find("\r\nSet-Cookie"), std::string::npos);
    EXPECT_EQ(wire.find("\r\nX-Injected"), std::string::npos);
    EXPECT_NE(wire.find("X-Note: a  Set-Cookie: evil=1\r\n"), std::string::npos);
    KoHttpFactory::Recycle(&r);
}

TEST(KoHttpResponse, ReadsHeads) {
    std::string raw =
        "HTTP/1.1 404 Not Found\r\ncontent-length:5\r\nX-A: 1\r\nset-cookie: s=2; "
        "path=/p\r\n\r\nhello";
    KoData bytes = Raw(raw);
    KoHttpResponse* r = KoHttpFactory::CreateResponse(&bytes);
    EXPECT_EQ(U(r->GetStatus()), u"404 Not Found");
    // Without a blank after the colon the header once got lost.
    ASSERT_NE(r->GetHeader(u"Content-Length"), nullptr);
    EXPECT_EQ(U(r->GetHeader(u"Content-Length")->GetValue()), u"5");
    EXPECT_EQ(U(r->GetHeader(u"x-a")->GetValue()), u"1");
    // The value form: the same header's own text, or null.
    KoString contentLength("CONTENT-LENGTH");
    ASSERT_NE(r->GetHeaderValue(&contentLength), nullptr);
    // Compares addresses, not text: the result is the header's own string, so a caller must not
    // recycle it.
    EXPECT_EQ(r->GetHeaderValue(&contentLength), r->GetHeader(u"Content-Length")->GetValue());
    EXPECT_EQ(U(r->GetHeaderValue(u"x-A")), u"1");
    EXPECT_EQ(r->GetHeaderValue(u"X-Missing"), nullptr);
    // The cast picks the overload that takes a KoString; a bare null would fit the character
    // pointer as well.
    EXPECT_EQ(r->GetHeaderValue(static_cast<KoString*>(nullptr)), nullptr);
    ASSERT_EQ(r->GetCookies()->Count(), 1);
    EXPECT_EQ(U(r->GetCookies()->GetElement(0)->GetPath()), u"/p");
    EXPECT_EQ(Bytes(r->GetContent()), "hello");
    // The source keeps the bytes as received, head and body, beside the parsed parts.
    EXPECT_EQ(Bytes(r->GetSource()), raw);
    KoHttpFactory::Recycle(&r);

    // A status line needs something after the code: "200" alone is refused, and so is empty input.
    KoData shortLine = Raw("HTTP/1.1 200\r\n\r\n");
    EXPECT_EQ(CodeOf([&] { KoHttpFactory::CreateResponse(&shortLine); }),
              KoHttpExceptionCode::BadResponseData);
    KoData empty;
    EXPECT_EQ(CodeOf([&] { KoHttpFactory::CreateResponse(&empty); }),
              KoHttpExceptionCode::BadResponseData);

    // A head without its closing blank line is not refused here, unlike a request's. Nothing of it
    // is taken: the status stays 200 OK instead of 500, and the X header is absent.
    KoData noEnd = Raw("HTTP/1.1 500 Oops\r\nX: 1\r\n");
    r = KoHttpFactory::CreateResponse(&noEnd);
    EXPECT_EQ(U(r->GetStatus()), u"200 OK");
    ASSERT_EQ(r->GetHeaders()->Count(), 1);
    EXPECT_EQ(U(r->GetHeaders()->GetElement(0)->GetName()), u"Content-Length");
    EXPECT_EQ(r->GetContent()->GetSize(), 0);
    KoHttpFactory::Recycle(&r);
}

TEST(KoHttpResponse, StatusPhrasesAndContent) {
    EXPECT_EQ(std::u16string(KoHttpStatusCode::ToMessage(431)), u"Request Header Fields Too Large");
    EXPECT_EQ(KoHttpStatusCode::ToMessage(418), nullptr);
    KoHttpResponse* r = KoHttpFactory::CreateResponse();
    r->SetStatus(204);
    EXPECT_EQ(U(r->GetStatus()), u"204 No Content");
    // A code without a known phrase is accepted and written as the number and a blank, though
    // ToMessage gives null for it.
    r->SetStatus(418);
    EXPECT_EQ(U(r->GetStatus()), u"418 ");
    struct {
        std::u16string text;
        // The length counts UTF-8 bytes, not characters: the two Chinese characters take 3 bytes
        // each, hence 6. The second round also shows that the earlier length of 3 is replaced.
        std::u16string length;
    } cases[] = {{u"abc", u"3"}, {u"\u4e2d\u6587", u"6"}};
    for (auto& c : cases) {
        KoString text(c.text.c_str());
        r->SetContent(&text);
        EXPECT_EQ(U(r->GetHeader(u"Content-Type")->GetValue()), u"text/html; charset=utf-8");
        EXPECT_EQ(U(r->GetHeader(u"Content-Length")->GetValue()), c.length);
        KoString* back = r->GetContentString();
        EXPECT_EQ(U(back), c.text);
        r->Recycle(&back);
    }
    KoHttpFactory::Recycle(&r);
    // Exception codes are numbered apart from statuses: 547 has the phrase of status 431. An
    // unknown code gives a text here, where ToMessage gives null.
    EXPECT_EQ(std::u16string(KoHttpException::ErrorCodeToMessage(547)),
              u"Request Header Fields Too Large");
    EXPECT_EQ(std::u16string(KoHttpException::ErrorCodeToMessage(1)), u"Unknown error");
}

TEST(KoHttpRequest, WritesRequestLine) {
    KoHttpRequest* r = KoHttpFactory::CreateRequest();
    // The method is turned to upper case, as the request line and GetMethod both show.
    r->SetMethod(u"get");
    KoString url("/a?x=1");
    r->SetUrl(&url);
    KoHttpFactory::Clear(r->GetHeaders());
    r->SetHeader(u"Host", u"h");
    // Separate cookies are joined by "; " into one Cookie line, which follows the headers.
    for (const char* text : {"a=1", "b=2"}) {
        KoString t(text);
        KoHttpCookie* c = KoHttpFactory::CreateCookie(&t);
        r->GetCookies()->Push(c);
    }
    EXPECT_EQ(Head(r),
              "GET /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nCookie: a=1; b=2\r\n\r\n");
    EXPECT_EQ(U(r->GetMethod()), u"GET");
    KoHttpFactory::Recycle(&r);
}

TEST(KoHttpRequest, LineBreaksInTheTargetAreEncoded) {
    // CR LF in a path once went out raw and made the rest of it a header.
    KoHttpRequest* r = KoHttpFactory::CreateRequest();
    // The breaks stand in the path and in the query, since both parts end up in the request line.
    // The blank after "X-Injected:" is left as it is.
    KoString url(u"/a\r\nX-Injected: 1\r\n?q=1\r\n2");
    r->SetUrl(&url);
    std::string wire = Head(r);
    // Cuts at the first real line break, so a raw CR LF let through would shorten the line and
    // fail the comparison.
    EXPECT_EQ(wire.substr(0, wire.find("\r\n")),
              "GET /a%0D%0AX-Injected: 1%0D%0A?q=1%0D%0A2 HTTP/1.1");
    KoHttpFactory::Recycle(&r);
}

TEST(KoHttpRequest, ReadsHeads) {
    struct {
        std::string raw;
        // The headers column lists "name=value;" in stored order. The source address of a PROXY
        // line is appended as X-Forwarded-For unless the request brings that header itself, in
        // whatever case. Lines with no colon or no name are dropped.
        std::u16string method, path, headers, body;
    } cases[] = {
        {"POST /x?a=1 HTTP/1.0\r\nX-A:1\r\nHost: h\r\n\r\nbody", u"POST", u"/x", u"X-A=1;Host=h;",
         u"body"},
        {"PROXY TCP4 10.1.2.3 10.0.0.1 51000 80\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", u"GET", u"/",
         u"Host=a;X-Forwarded-For=10.1.2.3;", u""},
        {"PROXY TCP4 10.1.2.3 10.0.0.1 51000 80\r\nGET / HTTP/1.1\r\nx-forwarded-for: "
         "9.9.9.9\r\n\r\n",
         u"GET", u"/", u"x-forwarded-for=9.9.9.9;", u""},
        {"GET / HTTP/1.1\r\nnocolon\r\n: x\r\n\r\n", u"GET", u"/", u"", u""},
    };
    auto headersOf = [](KoHttpRequest* r) {
        std::u16string headers;
        for (KoInt64 i = 0; i < r->GetHeaders()->Count(); i++) {
            KoHttpHeader* h = r->GetHeaders()->GetElement(i);
            headers += U(h->GetName()) + u"=" + U(h->GetValue()) + u";";
        }
        return headers;
    };
    for (auto& c : cases) {
        KoData bytes = Raw(c.raw);
        KoHttpRequest* r = KoHttpFactory::CreateRequest(&bytes);
        EXPECT_EQ(U(r->GetMethod()), c.method);
        EXPECT_EQ(U(r->GetUrl()->GetPath()), c.path);
        // The version does not follow the text: the first row sends HTTP/1.0 and still reads as
        // HTTP/1.1.
        EXPECT_EQ(U(r->GetVersion()), u"HTTP/1.1");
        EXPECT_EQ(headersOf(r), c.headers);
        KoString* body = r->GetContentString();
        EXPECT_EQ(U(body), c.body);
        r->Recycle(&body);
        KoHttpFactory::Recycle(&r);

        // The head alone, also where its text starts at an odd address (an odd prepend).
        std::string head = c.raw.substr(0, c.raw.find("\r\n\r\n") + 4);
        KoString odd;
        // A fatal assertion inside the helper leaves the helper alone; this macro makes it end the
        // test before an unprepared string is parsed.
        ASSERT_NO_FATAL_FAILURE(
            stringtest::SetAtOddAddress(&odd, std::u16string(head.begin(), head.end())));
        KoHttpRequest* o = KoHttpFactory::CreateRequest();
        o->SetHead(&odd);
        EXPECT_EQ(U(o->GetMethod()), c.method);
        EXPECT_EQ(U(o->GetUrl()->GetPath()), c.path);
        EXPECT_EQ(headersOf(o), c.headers);
        KoHttpFactory::Recycle(&o);
    }
    KoData cookies = Raw("GET / HTTP/1.1\r\nCookie: a=1; b=2; =3\r\n\r\n");
    KoHttpRequest* r = KoHttpFactory::CreateRequest(&cookies);
    // The part "=3" has no name and is not kept, so two cookies remain of three parts.
    EXPECT_EQ(r->GetCookies()->Count(), 2);
    KoHttpFactory::Recycle(&r);
}

TEST(KoHttpRequest, RefusesBadHeadsAndGivesTheRequestBack) {
    // Empties the pools of what earlier tests gave back, so that the counts below start from zero.
    KoHttpFactory::Collect(false);
    // The idle counts of the pools as JSON text. Its two objects go back to different factories:
    // the status to KoHttpFactory, the text to KoJsonFactory.
    auto idle = [] {
        KoJsonObject* status = KoHttpFactory::GetStatus();
        KoString* text = KoJsonFactory::SerializeObject(status);
        std::u16string out = U(text);
        KoJsonFactory::Recycle(&text);
        KoHttpFactory::Recycle(&status);
        return out;
    };
    EXPECT_EQ(idle(),
              u"{\"RequestCache\":0,\"ResponseCache\":0,\"HeaderCache\":0,\"HeaderCollection\":0,"
              u"\"CookieCache\":0,\"CookieCollectionCache\":0,\"ConnectCache\":0}");
    // In turn: no target after the method, no blank line to end the head, and a blank line before
    // any request line.
    const char* bad[] = {"GET\r\n\r\n", "GET / HTTP/1.1\r\n", "\r\n\r\nGET / HTTP/1.1"};
    for (const char* text : bad) {
        KoData bytes = Raw(text);
        EXPECT_EQ(CodeOf([&] { KoHttpFactory::CreateRequest(&bytes); }),
                  KoHttpExceptionCode::BadRequestData)
            << text;
    }
    // Three refusals leave one idle request: each puts its request back and the next takes the
    // same one. A count of 0 would mean that a refused request was lost. The 17 characters reach
    // just past the digit.
    EXPECT_EQ(idle().substr(0, 17), u"{\"RequestCache\":1");
    KoData proxyOnly = Raw("PROXY TCP4\r\n\r\n");
    EXPECT_EQ(CodeOf([&] { KoHttpFactory::CreateRequest(&proxyOnly); }),
              KoExceptionCode::MemoryInaccessible);
}

TEST(KoHttpFactory, LockedObjectsAreRefusedUntouched) {
    KoHttpResponse* r = KoHttpFactory::CreateResponse();
    r->SetHeader(u"X-Held", u"1");
    KoHttpHeader* held = r->GetHeader(u"X-Held");
    // The header belongs to the response, so it cannot go back alone. A refused Recycle leaves the
    // caller's pointer as it was, while a successful one sets it to null.
    EXPECT_EQ(CodeOf([&] { KoHttpFactory::Recycle(&held); }), KoExceptionCode::ObjectIsLocked);
    EXPECT_NE(held, nullptr);
    KoHttpHeader* loose = KoHttpFactory::CreateHeader();
    KoHttpFactory::Recycle(&loose);
    EXPECT_EQ(loose, nullptr);

    // A locked request is refused before it is cleared (it once lost its content first).
    KoHttpRequest* q = KoHttpFactory::CreateRequest();
    q->SetHeader(u"X-Keep", u"1");
    q->SetContent("abc", 3);
    const KoUInt64 owner = 42;
    // Locks the request under this owner's number. The same number unlocks it below, which has to
    // happen before the final Recycle.
    q->SetDisposable(owner, false);
    // Recycle works on a second pointer, so that q can still reach the request whatever happens to
    // the argument.
    KoHttpRequest* copy = q;
    EXPECT_EQ(CodeOf([&] { KoHttpFactory::Recycle(&copy); }), KoExceptionCode::ObjectIsLocked);
    EXPECT_EQ(copy, q);
    EXPECT_NE(q->GetHeader(u"X-Keep"), nullptr);
    EXPECT_EQ(q->GetContent()->GetSize(), 3);
    q->SetDisposable(owner, true);
    KoHttpFactory::Recycle(&q);
    KoHttpFactory::Recycle(&r);
}

TEST(KoHttpFactory, LibraryCollectsDropIdleMessages) {
    auto idleResponses = [] {
        KoJsonObject* status = KoHttpFactory::GetStatus();
        KoString* text = KoJsonFactory::SerializeObject(status);
        bool none = U(text).find(u"\"ResponseCache\":0,") != std::u16string::npos;
        KoJsonFactory::Recycle(&text);
        KoHttpFactory::Recycle(&status);
        return !none;
    };
    // The unary plus turns each lambda into a plain function pointer; without it the two would
    // differ in type and could not share a list.
    for (void (*collect)() : {+[] { KoMemManager::Collect(); }, +[] { KorvaCollect(false); }}) {
        KoHttpResponse* r = KoHttpFactory::CreateResponse();
        KoHttpFactory::Recycle(&r);
        // Makes sure that a response is idle before the collect, as the check after it would
        // otherwise prove nothing.
        EXPECT_TRUE(idleResponses());
        collect();
        EXPECT_FALSE(idleResponses());
    }
}

// A message goes back to its pool with buffers of ordinary size: what a large body made
// them grow is freed, what an ordinary one did is kept for the next message.
TEST(KoHttpFactory, PooledMessagesKeepNoGrownBuffers) {
    struct {
        std::size_t body;
        // 100 KiB counts as ordinary and 3 MiB as grown; the test does not fix where between them
        // the limit lies.
        bool kept;
    } cases[] = {{100 * 1024, true}, {3 * 1024 * 1024, false}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.body);
        std::string body(t.body, 'x');
        std::string raw =
            "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(t.body) + "\r\n\r\n" + body;
        KoData bytes(raw.data(), static_cast<KoInt64>(raw.size()));
        KoHttpRequest* request = KoHttpFactory::CreateRequest(&bytes);
        KoHttpResponse* response = KoHttpFactory::CreateResponse();
        response->SetContent(body.data(), static_cast<KoInt64>(body.size()));
        // Recycle sets the pointers to null, so the addresses are noted first to recognise the
        // same objects later.
        KoHttpRequest* oldRequest = request;
        KoHttpResponse* oldResponse = response;
        KoHttpFactory::Recycle(&request);
        KoHttpFactory::Recycle(&response);
        // The pools hand out what came back last.
        request = KoHttpFactory::CreateRequest();
        response = KoHttpFactory::CreateResponse();
        // Must hold before the sizes mean anything: the buffers of another object would say
        // nothing about the one that carried the body.
        ASSERT_EQ(request, oldRequest);
        ASSERT_EQ(response, oldResponse);
        // Compares the memory held, not the content's length. The request is checked twice because
        // reading it filled both its content and its source.
        for (KoData* d : {request->GetContent(), request->GetSource(), response->GetContent()})
            EXPECT_EQ(d->GetMemorySize() > static_cast<KoInt64>(t.body), t.kept);
        KoHttpFactory::Recycle(&request);
        KoHttpFactory::Recycle(&response);
    }
}

TEST(KoHttpConstant, LiveWithTheLibrary) {
    ASSERT_NE(KoHttpConstant::EmptyLine, nullptr);
    EXPECT_EQ(Bytes(KoHttpConstant::EmptyLine), "\r\n\r\n");
    EXPECT_EQ(Bytes(KoHttpConstant::HeaderNameTransferEncoding), "Transfer-Encoding");
    EXPECT_EQ(U(KoHttpConstant::HeaderNameXFFString), u"X-Forwarded-For");
    KoData* constant = KoHttpConstant::NewLine;
    // Constants are shared by the whole library and locked, so the data factory refuses to take
    // one back.
    EXPECT_EQ(CodeOf([&] { KoDataFactory::Recycle(&constant); }), KoExceptionCode::ObjectIsLocked);
    // Dispose sets the constants to null, but not a copy such as the local pointer above, which
    // must not be used from here on. Init then makes them anew; without it later tests in this
    // process would meet null constants.
    KorvaDispose();
    EXPECT_EQ(KoHttpConstant::NewLine, nullptr);
    EXPECT_EQ(KoHttpConstant::HeaderNameHostString, nullptr);
    KorvaInit();
    EXPECT_NE(KoHttpConstant::HeaderNameHost, nullptr);
}

}  // namespace
