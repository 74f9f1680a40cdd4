/*
 * Checks how header and cookie text is split into objects and how collections of them look up,
 * copy and measure. Each test takes its objects from KoHttpFactory, compares their text through U,
 * and gives them back by Recycle. The collections are recycled as wholes, so an element put in
 * with Push is not given back on its own.
 */
#include "korva/net/ko_http_header.h"

#include <gtest/gtest.h>

#include "korva/net/ko_http_cookie.h"
#include "korva/net/ko_http_factory.h"
#include "tests/korva/net/ko_http_test_support.h"

using httptest::U;

namespace {

TEST(KoHttpHeader, ParsesOneLine) {
    struct {
        const char* line;
        std::u16string name, value;
    } cases[] = {
        {"Content-Type: text/html; charset=utf-8", u"Content-Type", u"text/html; charset=utf-8"},
        {"Host:10.0.0.5:8080", u"Host", u"10.0.0.5:8080"},
        {"  X-A  :  1 ", u"X-A", u"1"},
        {"no colon", u"old", u"value"},
        {": leading", u"old", u"value"},
    };
    for (auto& c : cases) {
        KoHttpHeader* h = KoHttpFactory::CreateHeader();
        // The old pair shows what a refused line does: without a colon, or with no name before it,
        // the header keeps "old" and "value".
        h->Set(u"old", u"value");
        KoString line(c.line);
        h->Set(&line);
        EXPECT_EQ(U(h->GetName()), c.name) << c.line;
        EXPECT_EQ(U(h->GetValue()), c.value) << c.line;
        KoHttpFactory::Recycle(&h);
    }
}

TEST(KoHttpHeaderCollection, LookupIgnoresCaseAndSizesCount) {
    KoString text("Content-Length: 1\r\nHost: ab\r\ncontent-length: 2");
    KoHttpHeaderCollection* list = KoHttpFactory::CreateHeaderCollection(&text);
    ASSERT_EQ(list->Count(), 3);
    KoString name("CONTENT-length");
    // With two headers of the same name the first one answers: "1", not "2".
    EXPECT_EQ(U(list->GetHeader(&name)->GetValue()), u"1");
    EXPECT_EQ(list->GetHeader(u"missing"), nullptr);
    KoHttpHeaderCollection* one = KoHttpFactory::CreateHeaderCollection();
    EXPECT_EQ(one->GetHeadersSize(), 0);
    KoHttpHeader* host = KoHttpFactory::CreateHeader();
    host->Set(u"Host", u"ab");
    one->Push(host);
    // Name and value are 4 + 2 characters; the other 6 are what the size adds for one header.
    EXPECT_EQ(one->GetHeadersSize(), 12);
    // A text ending in CR LF gives a last header with empty name and value.
    KoString trailing("Host: a\r\nX-B: 2\r\n");
    KoHttpHeaderCollection* three = KoHttpFactory::CreateHeaderCollection(&trailing);
    EXPECT_EQ(three->Count(), 3);
    EXPECT_EQ(U(three->GetElement(2)->GetName()), u"");
    // Copying sets by name and appends what is new.
    KoString from("content-type: x\r\nX-New: 1");
    KoString to("Content-Type: y");
    KoHttpHeaderCollection* a = KoHttpFactory::CreateHeaderCollection(&from);
    KoHttpHeaderCollection* b = KoHttpFactory::CreateHeaderCollection(&to);
    // "content-type: x" overwrites the value of "Content-Type: y" but leaves the target's spelling
    // of the name; X-New is appended, which makes two.
    EXPECT_TRUE(KoHttpFactory::CopyTo(a, b));
    ASSERT_EQ(b->Count(), 2);
    EXPECT_EQ(U(b->GetElement(0)->GetName()), u"Content-Type");
    EXPECT_EQ(U(b->GetElement(0)->GetValue()), u"x");
    for (KoHttpHeaderCollection* l : {list, one, three, a, b}) KoHttpFactory::Recycle(&l);
}

TEST(KoHttpCookie, ParsesText) {
    struct {
        const char* text;
        // The first part must be name=value, split at its first "=": "sid=ab=cd" gives "ab=cd",
        // while "flag" leaves everything empty and "a=b" does not take its place. Attribute names
        // match in either case, and the later of two paths wins.
        std::u16string name, value, path, domain, expires;
    } cases[] = {
        {"sid=ab=cd; Path=/; HttpOnly; Domain=lan", u"sid", u"ab=cd", u"/", u"lan", u""},
        {"flag; a=b", u"", u"", u"", u"", u""},
        {" k = v ; expires=Wed; path=/a; path=/b; Max-Age=5", u"k", u"v", u"/b", u"", u"Wed"},
    };
    for (auto& c : cases) {
        KoString text(c.text);
        KoHttpCookie* k = KoHttpFactory::CreateCookie(&text);
        EXPECT_EQ(U(k->GetName()), c.name) << c.text;
        EXPECT_EQ(U(k->GetValue()), c.value) << c.text;
        EXPECT_EQ(U(k->GetPath()), c.path) << c.text;
        EXPECT_EQ(U(k->GetDomain()), c.domain) << c.text;
        EXPECT_EQ(U(k->GetExpries()), c.expires) << c.text;
        KoHttpFactory::Recycle(&k);
    }
}

TEST(KoHttpCookieCollection, ParsesAndSetsValues) {
    KoString header("Cookie: a=1; b=2");
    KoHttpCookieCollection* list = KoHttpFactory::CreateCookieCollection(&header);
    ASSERT_EQ(list->Count(), 2);
    EXPECT_EQ(U(list->GetElement(1)->GetName()), u"b");
    KoString name("A"), value("  9 "), absent("zz");
    // The name is found whatever its case, and the new value is trimmed to "9".
    EXPECT_TRUE(list->SetValue(&name, &value));
    EXPECT_EQ(U(list->GetElement(0)->GetValue()), u"9");
    EXPECT_FALSE(list->SetValue(&absent, &value));
    // The refused "zz" added nothing: "a=9" and "b=2" count 1 + 1 + 2 each.
    EXPECT_EQ(list->GetCookiesSize(), 4 + 4);
    KoString trailing("a=1;");
    KoHttpCookieCollection* two = KoHttpFactory::CreateCookieCollection(&trailing);
    // The empty text after the last semicolon still becomes a cookie, one without a name.
    EXPECT_EQ(two->Count(), 2);
    EXPECT_EQ(U(two->GetElement(1)->GetName()), u"");
    KoHttpFactory::Recycle(&list);
    KoHttpFactory::Recycle(&two);
}

}  // namespace
