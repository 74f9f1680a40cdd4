#include "korva/net/ko_url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "tests/korva/core/string_test_support.h"

namespace {

std::u16string U(KoString* s) {
    return s ? std::u16string(s->GetPointer(), static_cast<std::size_t>(s->GetLength()))
             : u"<null>";
}

// Units as hex, for messages about text that is no ASCII.
std::string Hex(const std::u16string& units) {
    std::string out;
    char unit[8];
    for (char16_t u : units) {
        std::snprintf(unit, sizeof unit, " %04X", static_cast<unsigned>(u));
        out += unit;
    }
    return out;
}

std::u16string Params(KoUrl& url) {
    KoString* s = url.GetParamString();
    std::u16string out = U(s);
    KoUrl::Recycle(&s);
    return out;
}

TEST(KoUrl, Parses) {
    struct {
        const char* text;
        std::u16string protocol, host;
        KoUInt16 port;
        std::u16string path, params;
    } cases[] = {
        {"http://10.0.0.5:8080/api/status?id=5&name=x%20y#top", u"http", u"10.0.0.5", 8080,
         u"/api/status", u"id=5&name=x%20y"},
        {"HTTPS://host", u"https", u"host", 443, u"/", u""},
        {"/index.html?a=1", u"", u"", 80, u"/index.html", u"a=1"},
        {"station/x", u"", u"station", 80, u"/x", u""},
        {"/a//b//c", u"", u"", 80, u"/a/b/c", u""},
        {"//a/b", u"", u"a", 80, u"/b", u""},
        {"/a///b", u"", u"", 80, u"/a//b", u""},
        {"", u"", u"", 80, u"/", u""},
        {"/p?a=1&A=2&b", u"", u"", 80, u"/p", u"a=1"},
        {"/p?=5", u"", u"", 80, u"/p", u""},
        {"/p?", u"", u"", 80, u"/p", u""},
        {"/p?a= b=c &c=d#x=1", u"", u"", 80, u"/p", u"a=b&c=d"},
    };
    for (auto& c : cases) {
        KoUrl url(c.text);
        EXPECT_EQ(U(url.GetProtocol()), c.protocol) << c.text;
        EXPECT_EQ(U(url.GetHost()), c.host) << c.text;
        EXPECT_EQ(url.GetPort(), c.port) << c.text;
        EXPECT_EQ(U(url.GetPath()), c.path) << c.text;
        EXPECT_EQ(Params(url), c.params) << c.text;
    }
}

// A port is decimal digits of a value up to 65535, leading zeros and all; any other port
// text names no port (0), which a connection refuses, never the low 16 bits of another
// number (65617 was port 81, 80x was 872).
TEST(KoUrl, PortsAreTakenByTheirValue) {
    const struct {
        std::string text;
        KoUInt16 port;
    } cases[] = {
        {"http://h:8080/", 8080},
        {"http://h:00080/", 80},
        {"http://h:65535/", 65535},
        {"http://h:65617/", 0},
        {"http://h:80x/", 0},
        {"http://h:-1/", 0},
        {"http://h:" + std::string(25, '9') + "/", 0},
        {"http://h:/", 0},
        {"https://h:443 /", 0},
    };
    for (const auto& c : cases) {
        KoUrl url(c.text.c_str());
        EXPECT_EQ(url.GetPort(), c.port) << c.text;
    }
}

TEST(KoUrl, ReparseForgetsEverything) {
    KoUrl url(u"https://h:9/x?a=1");
    KoString next("plain/y?b=2");
    url.Set(&next);
    EXPECT_EQ(U(url.GetProtocol()), u"");
    EXPECT_EQ(url.GetPort(), 80);
    EXPECT_EQ(U(url.GetUrl()), u"plain/y?b=2");
    EXPECT_EQ(url.GetParam("a"), nullptr);
    EXPECT_EQ(U(url.GetParam(u"B")), u"2");
    // A getter's string is the URL's own: Recycle only drops the pointer.
    KoString* own = url.GetPath();
    KoUrl::Recycle(&own);
    EXPECT_EQ(own, nullptr);
    EXPECT_EQ(U(url.GetPath()), u"/y");
}

TEST(KoUrl, EncodeAndDecode) {
    struct {
        std::u16string plain, encoded;
    } cases[] = {
        {u"a b~", u"a+b%7E"},     {u"\n", u"%0A"},           {u"\u00e9", u"%C3%A9"},
        {u"!()*-._", u"!()*-._"}, {u"\u4e2d", u"%E4%B8%AD"},
    };
    for (auto& c : cases) {
        KoString plain(c.plain.c_str());
        KoString* e = KoUrl::Encode(&plain);
        EXPECT_EQ(U(e), c.encoded);
        KoString* d = KoUrl::Decode(e);
        EXPECT_EQ(U(d), c.plain);
        KoUrl::Recycle(&e);
        KoUrl::Recycle(&d);
    }
    // Malformed and unfinished escapes stay as written (they once gave NUL and read on);
    // raw text that is no ASCII stays the same characters, a surrogate pair one of them.
    // Each text is read also where it starts at an odd address.
    struct {
        std::u16string in, out;
    } decodes[] = {
        {u"%2f", u"/"},
        {u"%zz", u"%zz"},
        {u"a%", u"a%"},
        {u"a%4", u"a%4"},
        {u"%4g1", u"%4g1"},
        {u"100%", u"100%"},
        {u"caf\u00e9", u"caf\u00e9"},
        {u"\u4e2d+%E4%B8%AD", u"\u4e2d \u4e2d"},
        {u"\U0001F600%F0%9F%98%80", u"\U0001F600\U0001F600"},
        {u"\u00ff\u0100\u07ff\u0800\uffff", u"\u00ff\u0100\u07ff\u0800\uffff"},
        {std::u16string(u"a\xD800"
                        u"b\xDC00",
                        4),
         u"a\uFFFDb\uFFFD"},
    };
    for (auto& c : decodes) {
        KoString in(c.in.data(), static_cast<KoInt64>(c.in.size() * 2));
        KoString odd;
        ASSERT_NO_FATAL_FAILURE(stringtest::SetAtOddAddress(&odd, c.in));
        for (KoString* text : {&in, &odd}) {
            KoString* d = KoUrl::Decode(text);
            EXPECT_EQ(U(d), c.out) << Hex(c.in);
            KoUrl::Recycle(&d);
        }
    }
}

// Decode reads back every text Encode writes: each character of the basic plane but the
// surrogates, pairs beyond it, and the characters that Encode keeps or escapes.
TEST(KoUrl, DecodeReadsBackWhatEncodeWrites) {
    std::vector<std::u16string> texts = {
        u"", u"+", u"%", u"%25", u"a+b c", u"100%+%2B", u"\U0001F600\U0010FFFF\U00010000"};
    std::u16string all;
    for (char32_t c = 1; c <= 0xFFFF; c++) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        all += static_cast<char16_t>(c);
        if (all.size() == 4096) texts.push_back(std::exchange(all, u""));
    }
    texts.push_back(all);
    for (const auto& t : texts) {
        KoString plain(t.data(), static_cast<KoInt64>(t.size() * 2));
        KoString* e = KoUrl::Encode(&plain);
        KoString* d = KoUrl::Decode(e);
        EXPECT_EQ(U(d), t) << Hex(t.substr(0, 8));
        KoUrl::Recycle(&e);
        KoUrl::Recycle(&d);
    }
}

}  // namespace
