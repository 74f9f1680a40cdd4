/*
 * Checks the responses KoHttpServer builds, with no server running: status pages, redirects and
 * answers that carry a file. The page tests call the static builders directly, while the file
 * tests use a fixture with a small site folder and a secret file beside it. A Page holds each
 * response under test and gives it back to KoHttpFactory when its scope ends, a moment the
 * descriptor test relies on. Helpers turn headers and bodies into plain strings, so an absent one
 * compares like a value.
 */
#include "korva/net/ko_http_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_header.h"
#include "korva/net/ko_http_response.h"
#include "tests/korva/net/ko_http_test_support.h"
#include "tests/korva/services/file_test_support.h"

namespace {

using httptest::U;

std::u16string Header(KoHttpResponse* r, const KoWChar* name) {
    KoHttpHeader* h = r->GetHeader(name);
    return h ? U(h->GetValue()) : u"<none>";
}

// Null content comes out as "<null>", so a comparison with "" passes only for content that exists
// and has no bytes.
std::string Body(KoHttpResponse* r) { return httptest::Bytes(r->GetContent()); }

// Owns one response for a scope. Null is allowed, because a refused file gives no response and the
// destructor then has nothing to recycle.
struct Page {
    KoHttpResponse* r;
    explicit Page(KoHttpResponse* r) : r(r) {}
    ~Page() {
        if (r) KoHttpFactory::Recycle(&r);
    }
};

TEST(HttpServerPagesTest, StatusPagesCarryCodePhraseAndEscapedTexts) {
    // Holds the four characters that need escaping: angle brackets, double quote and ampersand.
    // The ampersand comes last and must turn into &amp; without the entities before it being
    // escaped a second time.
    KoString path(u"/a/<script>alert(\"x\")</script>&");
    Page p404(KoHttpServer::Page404(u"srv<1>", &path));
    EXPECT_EQ(U(p404.r->GetStatus()), u"404 Not Found");
    std::string body = Body(p404.r);
    EXPECT_NE(body.find("<title>404 Not Found</title>"), std::string::npos);
    EXPECT_NE(body.find("RequestPath:/a/&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;"),
              std::string::npos);
    EXPECT_EQ(body.find("<script>"), std::string::npos);
    EXPECT_NE(body.find("srv&lt;1&gt;"), std::string::npos);
    // Matches up to the closing html tag, so a page cut off after the inserted texts would fail
    // here.
    EXPECT_NE(body.find("\xE8\xBF\x94\xE5\x9B\x9E</div></a></div></div></body></html>"),
              std::string::npos);
    EXPECT_EQ(Header(p404.r, u"Content-Type"), u"text/html; charset=utf-8");

    KoString message(u"bad <b>");
    // The null name must not keep the page from being built; only the message is looked for.
    Page p500(KoHttpServer::Page500(nullptr, &message));
    EXPECT_EQ(U(p500.r->GetStatus()), u"500 Internal Server Error");
    EXPECT_NE(Body(p500.r).find("bad &lt;b&gt;"), std::string::npos);

    // The type of make selects the overload with one argument. Page404 was called with two above,
    // and a default argument could not fit this pointer.
    struct {
        KoHttpResponse* (*make)(const KoWChar*);
        const char16_t* status;
    } cases[] = {
        {KoHttpServer::Page204, u"204 No Content"},
        {KoHttpServer::Page400, u"400 Bad Request"},
        {KoHttpServer::Page401, u"401 Unauthorized"},
        {KoHttpServer::Page403, u"403 Forbidden"},
        {KoHttpServer::Page404, u"404 Not Found"},
        {KoHttpServer::Page405, u"405 Method Not Allowed"},
        {KoHttpServer::Page413, u"413 Payload Too Large"},
        {KoHttpServer::Page431, u"431 Request Header Fields Too Large"},
    };
    for (auto& t : cases) {
        Page p(t.make(u"n"));
        EXPECT_EQ(U(p.r->GetStatus()), t.status);
        // Holds for 204 too: its builder is expected to fill in a page like the others.
        EXPECT_FALSE(Body(p.r).empty());
    }
    Page index(KoHttpServer::DefaultIndex(nullptr));
    EXPECT_NE(Body(index.r).find("<title>Welcome! web server is working</title>"),
              std::string::npos);
    EXPECT_NE(Body(index.r).find("font-size:1.5vw"), std::string::npos);
}

TEST(HttpServerPagesTest, RedirectsHaveLocationAndNoBody) {
    KoString to(u"/login");
    Page r302(KoHttpServer::Response302(&to));
    EXPECT_EQ(U(r302.r->GetStatus()), u"302 Temporarily Moved");
    EXPECT_EQ(Header(r302.r, u"Location"), u"/login");
    // Empty content, not missing content, which would read "<null>".
    EXPECT_EQ(Body(r302.r), "");
    Page r301(KoHttpServer::Response301(&to));
    EXPECT_EQ(U(r301.r->GetStatus()), u"301 Permanently Moved");
}

// Gives each test a fresh site folder to serve. The secret lies one level above it, so a single
// step up from the site reaches it.
class SiteTest : public filetest::TempFolder {
protected:
    void SetUp() override {
        // Has to run first, since the paths below are built on the base's root.
        TempFolder::SetUp();
        site = root / "site";
        std::filesystem::create_directories(site / "sub");
        filetest::WriteBytes((site / "sub" / "a.txt").string(), "hello");
        filetest::WriteBytes((root / "secret.txt").string(), "secret");
    }
    // Returns null when the file is refused; otherwise the caller must recycle the response. Both
    // strings die on return while the body may be read later, so the response has to stand without
    // them.
    KoHttpResponse* Serve(const std::string& relative) {
        KoString r(site.string().c_str());
        KoString p(relative.c_str());
        return KoHttpServer::ResponseFile(&r, &p);
    }
    std::filesystem::path site;
};

TEST_F(SiteTest, ContentTypeByExtension) {
    // Every file goes with its bytes; the extension picks the type.
    struct {
        const char* name;
        const char16_t* type;  // u"<none>" for no header
    } cases[] = {
        {"photo.JPG", u"image/jpeg"},
        {"icon.PNG", u"image/png"},
        {"a.JPEG", u"image/jpeg"},
        {"s.css", u"text/css"},
        {"i.htm", u"text/html"},
        {"f.woff2", u"application/font-woff2"},
        {"model.obj", u"<none>"},
        // Files the system's table does not name: by their standard type, else plain bytes.
        {"reply.JSON", u"application/json"},
        {"frame.bmp", u"image/bmp"},
        {"table.csv", u"text/csv"},
        {"run.log", u"text/plain"},
        {"archive.tar.gz", u"application/gzip"},
        {"data.bin", u"application/octet-stream"},
        {"readme", u"application/octet-stream"},
        {"index.php", u"application/octet-stream"},
    };
    for (auto& t : cases) {
        filetest::WriteBytes((site / t.name).string(), "bytes");
        Page p(Serve(std::string("/") + t.name));
        // Stops the test here, as the lines below would go through a null pointer.
        ASSERT_NE(p.r, nullptr) << t.name;
        EXPECT_EQ(U(p.r->GetStatus()), u"200 OK");
        EXPECT_EQ(Header(p.r, u"Content-Type"), t.type) << t.name;
        EXPECT_EQ(Body(p.r), "bytes") << t.name;
        EXPECT_EQ(Header(p.r, u"Content-Length"), u"5") << t.name;
        EXPECT_EQ(Header(p.r, u"Cache-Control"), u"max-age=3600");
    }
}

// A file of zero bytes is still a hit: status 200 and empty content, not the null that stands for
// a refusal.
TEST_F(SiteTest, EmptyFileIsServedEmpty) {
    filetest::WriteBytes((site / "empty.txt").string(), "");
    Page p(Serve("/empty.txt"));
    ASSERT_NE(p.r, nullptr);
    EXPECT_EQ(U(p.r->GetStatus()), u"200 OK");
    EXPECT_EQ(Header(p.r, u"Content-Type"), u"text/plain");
    EXPECT_EQ(Body(p.r), "");
}

TEST_F(SiteTest, OnlyRegularFilesInsideTheRoot) {
    // Shows first that the site can be served at all, so the nulls below come from the paths and
    // not from a broken setup.
    Page ok(Serve("/sub/a.txt"));
    ASSERT_NE(ok.r, nullptr);
    EXPECT_EQ(Body(ok.r), "hello");

    ASSERT_EQ(symlink((root / "secret.txt").c_str(), (site / "out.txt").c_str()), 0);
    ASSERT_EQ(symlink((site / "sub" / "a.txt").c_str(), (site / "in.txt").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, so a server that opened it
    // before testing its kind could hang here.
    ASSERT_EQ(mkfifo((site / "pipe.txt").c_str(), 0600), 0);
    std::filesystem::create_directories(site / "dir.txt");
    // Covers climbs written with slashes, backslashes and bars, a path that ends on the site
    // folder itself, a link leading out, things that are not regular files, a missing name, and a
    // file used as a folder.
    const char* refused[] = {"/../secret.txt",   "/sub/../../secret.txt",
                             "\\..\\secret.txt", "|..|secret.txt",
                             "/sub/..",          "/out.txt",
                             "/pipe.txt",        "/dir.txt",
                             "/missing.txt",     "/sub/a.txt/x"};
    for (const char* probe : refused) {
        Page p(Serve(probe));
        EXPECT_EQ(p.r, nullptr) << probe;
    }
    Page in(Serve("/in.txt"));  // a link that stays inside is served
    ASSERT_NE(in.r, nullptr);
    EXPECT_EQ(Body(in.r), "hello");

    // The one-path form keeps the ".." refusal and the regular-file test.
    KoString direct((site / "sub" / "a.txt").string().c_str());
    Page d(KoHttpServer::ResponseFile(&direct));
    ASSERT_NE(d.r, nullptr);
    // Names the same file as direct, which was just served, so the null can only come from the
    // ".." in the text.
    KoString dotted((site / "sub" / ".." / "sub" / "a.txt").string().c_str());
    Page dd(KoHttpServer::ResponseFile(&dotted));
    EXPECT_EQ(dd.r, nullptr);
    KoString fifo((site / "pipe.txt").string().c_str());
    Page f(KoHttpServer::ResponseFile(&fifo));
    EXPECT_EQ(f.r, nullptr);
}

// Listing the folder takes a descriptor of its own, which is counted as well. Only differences
// between two calls mean anything.
std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
    return n;
}

TEST_F(SiteTest, AFileBodyIsReadWhenAskedForAndItsFileClosedWithTheResponse) {
    std::size_t before = OpenDescriptors();
    for (int i = 0; i < 50; i++) {
        Page p(Serve("/sub/a.txt"));  // given back unread
        ASSERT_NE(p.r, nullptr);
    }
    EXPECT_EQ(OpenDescriptors(), before);

    // Read once, when first asked for; the file is closed then.
    Page read(Serve("/sub/a.txt"));
    ASSERT_NE(read.r, nullptr);
    EXPECT_EQ(Body(read.r), "hello");
    // The file is closed by now, so the second answer has to come from bytes the response kept.
    EXPECT_EQ(Body(read.r), "hello");
    EXPECT_EQ(OpenDescriptors(), before);

    // Whatever replaces a file body, or clears the response, closes the file.
    Page replaced(Serve("/sub/a.txt"));
    ASSERT_NE(replaced.r, nullptr);
    // Exactly one more: this unread response holds its file, while the one read above has let go.
    EXPECT_EQ(OpenDescriptors(), before + 1);
    replaced.r->SetContent("x", 1);
    EXPECT_EQ(Body(replaced.r), "x");
    // The length must follow the new content: 1, no longer the 5 of "hello".
    EXPECT_EQ(Header(replaced.r, u"Content-Length"), u"1");
    Page cleared(Serve("/sub/a.txt"));
    ASSERT_NE(cleared.r, nullptr);
    cleared.r->Clear();
    EXPECT_EQ(Body(cleared.r), "");
    // The three responses above are still alive here, so their files were closed by reading,
    // replacing and clearing, not by the destructor of Page.
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
