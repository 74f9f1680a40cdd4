#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_string.h"
#include "korva/net/ko_json_exception.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_reader_internal.h"
#include "korva/net/ko_json_value.h"
#include "korva/os/os_system.h"
#include "tests/korva/core/string_test_support.h"
#include "tests/korva/net/ko_json_test_support.h"

using jsontest::Caught;
using jsontest::Reread;
using jsontest::Serialized;
using jsontest::Units;

// Memory that runs out on purpose: on the thread that set a budget, every request after
// the budget fails, in the language's allocator (below) and in the library's (the heap
// hook) alike, as when the process has no memory left.
namespace {
thread_local bool budgeted = false;
thread_local KoInt64 budgetLeft = 0;
bool OutOfBudget() { return budgeted && budgetLeft-- <= 0; }

struct MemoryBudget {
    explicit MemoryBudget(KoInt64 requests) {
        budgetLeft = requests;
        budgeted = true;
        korva::os::SetHeapFailHook(&OutOfBudget);
    }
    ~MemoryBudget() {
        korva::os::SetHeapFailHook(nullptr);
        budgeted = false;
    }
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;
};
}  // namespace

void* operator new(std::size_t n) {
    void* p = OutOfBudget() ? nullptr : std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return OutOfBudget() ? nullptr : std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr KoInt64 JsonType = 0x8310027;
constexpr KoInt64 PlainType = 0x81b0000;

KoJsonValue* Read(const std::u16string& text) {
    KoString s(text.c_str(), static_cast<KoInt64>(text.size() * 2));
    return KoJsonFactory::DeserializeObject(&s);
}

std::u16string Repeat(const std::u16string& unit, int times) {
    std::u16string out;
    for (int i = 0; i < times; i++) out += unit;
    return out;
}

// A small fixed generator, so that every run reads the same texts.
struct Random {
    uint64_t state;
    uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
};

}  // namespace

TEST(KoJsonReaderTest, NoValue) {
    const std::u16string texts[] = {u"", u"   ", u" \t\r\n", u"null", u"NULL", u"nUlL"};
    for (const auto& t : texts) EXPECT_EQ(Read(t), nullptr);
    EXPECT_EQ(KoJsonFactory::DeserializeObject(nullptr), nullptr);
}

TEST(KoJsonReaderTest, ReadsToTheSameTree) {
    struct {
        std::u16string text;
        std::u16string written;
    } cases[] = {
        {u"{\"a\":1,\"b\":\"x\",\"c\":true,\"d\":null,\"e\":[1,2],\"f\":{}}",
         u"{\"a\":1,\"b\":\"x\",\"c\":true,\"d\":null,\"e\":[1,2],\"f\":{}}"},
        // Names are exact: two names in other letter case are two members, and the same
        // name again replaces the value in its place.
        {u"{\"A\":1,\"a\":2}", u"{\"A\":1,\"a\":2}"},
        {u"{\"a\":1,\"b\":2,\"a\":3}", u"{\"a\":3,\"b\":2}"},
        {u"{\"a\":TRUE,\"b\":False,\"c\":NULL}", u"{\"a\":true,\"b\":false,\"c\":null}"},
        {u"{\"a\":1,}", u"{\"a\":1}"},
        {u"{ \"a\" : [ 1, 2 ] }", u"{\"a\":[1,2]}"},
        {u" \r\n\t[ ]\n", u"[]"},
        {u"[\"a,b\",\"c\"]", u"[\"a,b\",\"c\"]"},
        {u"{\"k\":\"x,y\"}", u"{\"k\":\"x,y\"}"},
        {u"{\"k\":\"a[b]\"}", u"{\"k\":\"a[b]\"}"},
        {u"{\"a\":1}{\"b\":2}", u"{\"b\":2}"},
        {u"garbage{\"a\":1} trailing", u"{\"a\":1}"},
        {u"cb({\"a\":\"x\"});", u"{\"a\":\"x\"}"},
        {u"[}", u"[]"},
        {u"[[[]],[{}]]", u"[[[]],[{}]]"},
        {u"[1e3,-2.5E-1,0,-0,1.5e+2,007,0.1,123456789012]",
         u"[1000,-0.25,0,0,150,7,0.1,123456789012]"},
        {u"[1e-400,12345678901234567890]", u"[0,1.2345678901234567e+19]"},
        // Brackets, commas, colons and quotes inside strings count for nothing.
        {u"{\"k\":\"a[b\"}", u"{\"k\":\"a[b\"}"},
        {u"{\"k\":\"}{][,:\"}", u"{\"k\":\"}{][,:\"}"},
        {u"\"[\" {\"a\":1} \"]\"", u"{\"a\":1}"},
        {u"{\"q\\\"}\":\"v\\\"]\"}", u"{\"q\\\"}\":\"v\\\"]\"}"},
        // Raw control characters are taken as they are and written escaped.
        {u"[\"a\tb\nc\"]", u"[\"a\\tb\\nc\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(Reread(c.text), c.written) << jsontest::Utf8(c.text);
}

// A number read and written once writes the same text on every later trip, whatever
// digits it came with.
TEST(KoJsonReaderTest, NumbersSettleAfterOneTrip) {
    struct {
        std::u16string number;
        std::u16string written;
    } cases[] = {
        // A rounding carry leaves no zeros behind.
        {u"-12.9999999999995e-3", u"-0.013"},
        {u"0.9999999999999", u"1"},
        {u"-0.9999999999999", u"-1"},
        {u"0.1000000000001", u"0.1"},
        {u"2.0000000000004", u"2"},
        // Shortest forms come back as they were.
        {u"0.1", u"0.1"},
        {u"-1.25", u"-1.25"},
        {u"0.000001", u"0.000001"},
        {u"4503599627370495.5", u"4503599627370495.5"},
        // Exponents, and the zeros: a minus zero writes 0, while a number too small for
        // twelve decimals, subnormals included, keeps its shortest digits in exponent form.
        {u"1.5E+2", u"150"},
        {u"-2.5e-1", u"-0.25"},
        {u"7e-7", u"0.0000007"},
        {u"1e-12", u"1e-12"},
        {u"1.5e-13", u"1.5e-13"},
        {u"-1e-78", u"-1e-78"},
        {u"0.0000000000004", u"4e-13"},
        {u"-0", u"0"},
        {u"-0.0e5", u"0"},
        {u"5e-324", u"5e-324"},
        {u"-2.2250738585072011e-308", u"-2.225073858507201e-308"},
        // 17 significant digits: 12 decimals while they read back stably, otherwise the
        // shortest digits of the double itself.
        {u"0.30000000000000004", u"0.3"},
        {u"0.12345678901234567", u"0.123456789012"},
        {u"12345.678901234567", u"12345.67890123457"},
        {u"-98765432.123456789", u"-98765432.1234568"},
        // Integers within int64 keep their digits (the table writer's int64 cells), and
        // only those.
        {u"9007199254740993", u"9007199254740993"},
        {u"9223372036854775807", u"9223372036854775807"},
        {u"-9223372036854775808", u"-9223372036854775808"},
        {u"9223372036854775808", u"9.223372036854776e+18"},
        {u"-9223372036854775809", u"-9.223372036854776e+18"},
        {u"9007199254740993.0", u"9007199254740992"},
        // Long digit strings.
        {u"0." + std::u16string(60, u'3'), u"0.333333333333"},
        {u"3.14159265358979323846264338327950288", u"3.14159265359"},
        {u"1" + std::u16string(40, u'0'), u"1e+40"},
        {u"0." + std::u16string(40, u'0') + u"1", u"1e-41"},
    };
    for (const auto& c : cases) {
        std::u16string once = Reread(u"[" + c.number + u"]");
        EXPECT_EQ(once, u"[" + c.written + u"]") << jsontest::Utf8(c.number);
        EXPECT_EQ(Reread(once), once) << jsontest::Utf8(c.number);
    }

    // Numbers of every size and digit count, from a fixed generator.
    Random random{0x9E3779B97F4A7C15u};
    for (int round = 0; round < 200; round++) {
        std::u16string text = u"[";
        for (int k = 0; k < 50; k++) {
            if (k) text += u",";
            std::string mantissa = std::to_string(random.Next() >> random.Below(64));
            int whole = static_cast<int>(mantissa.size());
            auto point = static_cast<std::size_t>(whole > 1 ? 1 + random.Below(whole - 1) : whole);
            std::string digits;
            if (random.Below(2)) digits += '-';
            digits.append(mantissa, 0, point);
            if (point < mantissa.size()) {
                digits += '.';
                digits.append(mantissa, point);
            }
            digits += 'e';
            digits += std::to_string(random.Below(60) - 40);
            text += std::u16string(digits.begin(), digits.end());
        }
        text += u"]";
        std::u16string once = Reread(text);
        ASSERT_EQ(Reread(once), once) << jsontest::Utf8(text);
    }
}

// The writer's escapes are decoded; a backslash that starts none is kept with the
// character after it, as peers that write paths raw send them.
TEST(KoJsonReaderTest, EscapesAreDecodedAndOtherBackslashesKept) {
    const struct {
        std::u16string raw;  // between the quotes
        std::u16string read;
    } cases[] = {
        {u"\\\"\\\\\\/\\b\\f\\n\\r\\t", u"\"\\/\b\f\n\r\t"},
        {u"\\u0041\\u00e9\\u4E2D\\ud83d\\ude00\\u0000",
         std::u16string(u"A\u00e9\u4e2d\U0001F600\0", 6)},
        // A lone surrogate is kept as the unit it names.
        {u"\\uD800x", std::u16string(u"\xD800x", 2)},
        // An escaped backslash before n is a backslash and an n.
        {u"a\\\\n", u"a\\n"},
        {u"C:\\data\\x", u"C:\\data\\x"},
        {u"\\'\\a\\\\\\q", u"\\'\\a\\\\q"},
        {u"C:\\users\\n", u"C:\\users\n"},
        {u"\\u12G4", u"\\u12G4"},
        {u"\\u12", u"\\u12"},
        {u"\\u", u"\\u"},
        {u"\\\u00e9\\]", u"\\\u00e9\\]"},
    };
    for (const auto& c : cases) {
        for (const std::u16string& text :
             {u"[\"" + c.raw + u"\"]", u"{\"k\\d" + c.raw + u"\":\"" + c.raw + u"\"}"}) {
            KoJsonValue* v = Read(text);
            std::string shown = jsontest::Utf8(text);
            ASSERT_NE(v, nullptr) << shown;
            if (v->GetType() == KoJsonObject::Type) {
                auto* o = static_cast<KoJsonObject*>(v);
                ASSERT_EQ(o->AttrCount(), 1) << shown;
                EXPECT_EQ(Units(o->GetAttrValue(0)->Val()), c.read) << shown;
                EXPECT_EQ(Units(o->GetAttrName(0)), u"k\\d" + c.read) << shown;
            } else {
                auto* a = static_cast<KoJsonValueCollection*>(v);
                ASSERT_EQ(a->Count(), 1) << shown;
                EXPECT_EQ(Units(a->GetElement(0)->Val()), c.read) << shown;
            }
            KoJsonFactory::Recycle(&v);
        }
    }
}

// A string's text may start at an odd address (after a prepend of an odd number of
// bytes); the reader reads it as any other.
TEST(KoJsonReaderTest, TextAtAnOddAddressIsRead) {
    const struct {
        std::u16string text;
        std::u16string written;
    } cases[] = {
        {u" {\"a\":[1,\"x\\ny\",TRUE,null,{}]} ", u"{\"a\":[1,\"x\\ny\",true,null,{}]}"},
        {u"\t \"s\" [\"\\u00e9\\d\"]", u"[\"\u00e9\\\\d\"]"},
        {u"NuLl", u"<none>"},
        {u"   ", u"<none>"},
    };
    for (const auto& c : cases) {
        KoString text;
        ASSERT_NO_FATAL_FAILURE(stringtest::SetAtOddAddress(&text, c.text));
        std::u16string written = u"<none>";
        auto f = Caught([&] {
            KoJsonValue* v = KoJsonFactory::DeserializeObject(&text);
            if (v) written = Serialized(v);
            if (v) KoJsonFactory::Recycle(&v);
        });
        EXPECT_FALSE(f.thrown) << f.code << jsontest::Utf8(f.message);
        EXPECT_EQ(written, c.written) << jsontest::Utf8(c.text);
    }
}

TEST(KoJsonReaderTest, KindsOfValues) {
    KoJsonValue* v = Read(u"{\"s\":\"x\",\"n\":2.5,\"b\":true,\"z\":null,\"a\":[],\"o\":{}}");
    ASSERT_NE(v, nullptr);
    auto* o = static_cast<KoJsonObject*>(v);
    const KoInt64 types[] = {0x8010030, 0x8010020, 0x8010010, 0x8010060, 0x8010040, 0x8010050};
    ASSERT_EQ(o->AttrCount(), 6);
    for (int i = 0; i < 6; i++) EXPECT_EQ(o->GetAttrValue(i)->GetType(), types[i]);
    EXPECT_EQ(Units(o->GetAttr(u"n")->Val()), u"2.5");
    EXPECT_EQ(Units(o->GetAttr(u"b")->Val()), u"true");
    KoJsonFactory::Recycle(&v);
}

// Malformed and hostile texts fail with their codes, and give back whatever was built
// (the leak checker sees any value that stays out).
TEST(KoJsonReaderTest, HostileTextsFailWithTheirCodes) {
    const std::u16string deep = Repeat(u"[", 100000);
    const std::u16string limit = Repeat(u"[", 512) + Repeat(u"]", 512);
    const std::u16string tooDeep = Repeat(u"{\"a\":", 512) + u"[]" + Repeat(u"}", 512);
    const std::u16string hugeNumber = u"[1" + std::u16string(400, u'0') + u"]";
    const std::u16string longNumber = u"[0." + std::u16string(100000, u'1') + u"]";
    const std::u16string openString = u"[\"" + std::u16string(100000, u'x');
    struct {
        std::u16string text;
        KoInt64 type;
        KoInt64 code;
        std::u16string message;  // checked when given
    } cases[] = {
        // No complete bracket pair: the plain MemoryInaccessible.
        {u" null", PlainType, 1024, u" MemoryInaccessible"},
        {u"5", PlainType, 1024, u""},
        {u"\"abc\"", PlainType, 1024, u""},
        {u"true", PlainType, 1024, u""},
        {u"[1", PlainType, 1024, u""},
        {u"{\"a\":\"x\"", PlainType, 1024, u""},
        {u"[\"a\\", PlainType, 1024, u""},
        {u"[\"abc]", PlainType, 1024, u""},
        {u"\"{\"a\":1}", PlainType, 1024, u""},
        {openString, PlainType, 1024, u""},
        {deep, JsonType, 1024, u" UnexpectedSymbols at index 512"},
        // Stray and unclosed brackets.
        {u"}", JsonType, 1024, u" UnexpectedSymbols at index 0"},
        {u"{\"a\":1}}", JsonType, 1024, u" UnexpectedSymbols at index 7"},
        {u"[[1]", JsonType, 1024, u" UnexpectedSymbols at index 0"},
        {u"[] [\"x", JsonType, 1024, u" UnexpectedSymbols at index 3"},
        {u"{\"a\":[1}", JsonType, 1024, u" UnexpectedSymbols at index 0"},
        {u"{\"a\":1}{\"b\":", JsonType, 1024, u" UnexpectedSymbols at index 7"},
        {tooDeep, JsonType, 1024, u" UnexpectedSymbols at index 2560"},
        // Text where a separator belongs.
        {u"[1 2]", JsonType, 1024, u" UnexpectedSymbols at index 3"},
        {u"{\"a\":1 \"b\":2}", JsonType, 1024, u" UnexpectedSymbols at index 7"},
        {u"{\"a\":\"x\" \"y\"}", JsonType, 1024, u" UnexpectedSymbols at index 9"},
        {u"[true1]", JsonType, 768, u""},
        {u"[12abc]", JsonType, 1024, u" UnexpectedSymbols at index 3"},
        // Values of no kind, or none at all.
        {u"{\"a\":+1}", JsonType, 768, u" UnknwonDataType"},
        {u"{\"a\":}", JsonType, 768, u""},
        {u"[1,]", JsonType, 768, u""},
        {u"[,1]", JsonType, 768, u""},
        {u"[1,,2]", JsonType, 768, u""},
        {u"[-]", JsonType, 768, u""},
        {u"[--1]", JsonType, 768, u""},
        {u"[1.]", JsonType, 768, u""},
        {u"[.5]", JsonType, 768, u""},
        {u"[1e]", JsonType, 768, u""},
        {u"[1.2.3]", JsonType, 768, u""},
        {u"[1e5e5]", JsonType, 768, u""},
        {u"[NaN]", JsonType, 768, u""},
        {u"[Infinity]", JsonType, 768, u""},
        {u"[-Infinity]", JsonType, 768, u""},
        {u"[tru]", JsonType, 768, u""},
        {u"[nulls]", JsonType, 768, u""},
        {u"['a']", JsonType, 768, u""},
        {hugeNumber, JsonType, 768, u""},
        {u"[-1e999]", JsonType, 768, u""},
        {u"[1e99999999999999999999999]", JsonType, 768, u""},
        // Member names.
        {u"{a:1}", JsonType, 512, u" JsonFormatException"},
        {u"{1:2}", JsonType, 512, u""},
        {u"{\"a\":1,b}", JsonType, 512, u""},
        {u"{\"a\" 1}", PlainType, 1024, u""},
        {u"{\"a\"}", PlainType, 1024, u""},
        {u"{\"\":1}", PlainType, 2048, u" KeyIsBad"},
        {u"{\"a\":[1,{\"\":2}]}", PlainType, 2048, u""},
        // An escape cut by the end of the text.
        {u"[\"\\u12", PlainType, 1024, u""},
    };
    for (const auto& c : cases) {
        auto f = Caught([&] {
            KoJsonValue* v = Read(c.text);
            KoJsonFactory::Recycle(&v);
        });
        std::string shown = jsontest::Utf8(c.text.substr(0, 40));
        EXPECT_TRUE(f.thrown) << shown;
        EXPECT_EQ(f.type, c.type) << shown;
        EXPECT_EQ(f.code, c.code) << shown;
        if (!c.message.empty()) {
            EXPECT_EQ(f.message, c.message) << shown;
        }
    }
    // Long but well-formed texts are read.
    EXPECT_EQ(Reread(limit), limit);
    EXPECT_EQ(Reread(longNumber), u"[0.111111111111]");
}

TEST(KoJsonReaderTest, LargeTextsAreReadInOnePass) {
    constexpr int count = 20000;
    std::u16string text = u"[";
    for (int i = 0; i < count; i++) {
        if (i) text += u",";
        text += u"[\"a,]\",1]";
    }
    text += u"]";
    KoJsonValue* v = Read(text);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(static_cast<KoJsonValueCollection*>(v)->Count(), count);
    EXPECT_EQ(Serialized(v), text);
    KoJsonFactory::Recycle(&v);

    std::u16string longString = u"[\"" + std::u16string(1 << 20, u'q') + u"\\n\"]";
    v = Read(longString);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(static_cast<KoJsonValueCollection*>(v)->GetFirst()->Val()->GetLength(),
              (1 << 20) + 1);
    KoJsonFactory::Recycle(&v);
}

// Random texts built from JSON's own characters: every one either fails with a library
// exception or reads to a tree whose text reads back to the same text.
TEST(KoJsonReaderTest, RandomTextsNeverBreakTheReader) {
    const std::u16string pieces[] = {u"{",      u"}",     u"[",  u"]",      u",",     u":", u"\"",
                                     u"\\",     u"\"a\"", u"1",  u"-",      u"e",     u".", u"0",
                                     u"true",   u"null",  u" ",  u"\\u",    u"00",    u"x", u"\n",
                                     u"\"k\":", u"[1,2]", u"{}", u"\xD800", u"\u00e9"};
    const int kinds = static_cast<int>(sizeof pieces / sizeof pieces[0]);
    Random random{0x9E3779B97F4A7C15ull};
    int read = 0, refused = 0;
    std::vector<std::pair<std::u16string, std::string>> written;
    for (int round = 0; round < 10000; round++) {
        std::u16string text;
        int length = 1 + random.Below(24);
        for (int i = 0; i < length; i++) text += pieces[random.Below(kinds)];
        KoJsonValue* v = nullptr;
        auto f = Caught([&] { v = Read(text); });
        if (f.thrown) {
            refused++;
            EXPECT_TRUE(f.type == JsonType || f.type == PlainType);
            continue;
        }
        if (!v) continue;
        read++;
        std::u16string once = Serialized(v);
        KoJsonFactory::Recycle(&v);
        EXPECT_EQ(Reread(once), once) << jsontest::Utf8(text);
        // Lone surrogates do not survive UTF-8 on the way to Python.
        if (once.find_first_of(std::u16string(u"\xD800", 1)) == std::u16string::npos)
            written.emplace_back(once, "");
    }
    EXPECT_GT(read, 100);
    EXPECT_GT(refused, 100);
    if (jsontest::HasPython()) {
        std::string report;
        EXPECT_TRUE(jsontest::PythonAgrees(written, report, "reader_random")) << report;
    }
}

TEST(KoJsonReaderTest, RoundTripOfGeneratedTrees) {
    Random random{12345};
    std::vector<std::pair<std::u16string, std::string>> written;
    for (int round = 0; round < 300; round++) {
        // Build a random tree without recursion: a list of open containers.
        KoJsonValueCollection* root = KoJsonFactory::CreateValueCollection();
        std::vector<KoJsonValue*> open{root};
        int nodes = 1 + random.Below(60);
        for (int i = 0; i < nodes; i++) {
            KoJsonValue* parent =
                open[static_cast<size_t>(random.Below(static_cast<int>(open.size())))];
            KoJsonValue* child;
            switch (random.Below(7)) {
                case 0:
                    child = KoJsonFactory::CreateObject();
                    break;
                case 1:
                    child = KoJsonFactory::CreateValueCollection();
                    break;
                case 2:
                    child = KoJsonFactory::CreateBool(random.Below(2) == 1);
                    break;
                case 3:
                    child = KoJsonFactory::CreateNull();
                    break;
                case 4: {
                    // Binary fractions: their text reads back to the very same double.
                    // (Automatic precision is not a shortest round-trip form: 813.73851
                    // can come back as 813.738510000000.)
                    auto whole = static_cast<int64_t>(random.Next() % 2000000001) - 1000000000;
                    double x =
                        static_cast<double>(whole) / static_cast<double>(1 << random.Below(5));
                    child = KoJsonFactory::CreateDecimal(x);
                    break;
                }
                default: {
                    std::u16string s;
                    for (int k = random.Below(12); k > 0; k--) {
                        const KoWChar units[] = {u'a', u'"', u'\\', u'/', u'\n',  0,   0x1f,
                                                 u'{', u']', u',',  0xe9, 0x4e2d, 0x7f};
                        s += units[random.Below(13)];
                    }
                    if (random.Below(4) == 0) s += u"\U0001F600";
                    KoString text(s.c_str(), static_cast<KoInt64>(s.size() * 2));
                    child = KoJsonFactory::CreateString(&text);
                }
            }
            if (parent->GetType() == KoJsonObject::Type) {
                // Unique names: no member is replaced, so the open list stays valid.
                std::u16string name = u"k";
                for (char d : std::to_string(i)) name += static_cast<KoWChar>(d);
                if (random.Below(3) == 0) name += u"\"\\";
                KoString key(name.c_str(), static_cast<KoInt64>(name.size() * 2));
                static_cast<KoJsonObject*>(parent)->SetAttr(&key, child);
            } else {
                static_cast<KoJsonValueCollection*>(parent)->Push(child);
            }
            KoInt64 t = child->GetType();
            if (t == KoJsonObject::Type || t == KoJsonValueCollection::Type) open.push_back(child);
        }
        std::u16string text = Serialized(root);
        EXPECT_EQ(Reread(text), text);
        KoJsonValue* copy = KoJsonFactory::Clone(root);
        EXPECT_EQ(Serialized(copy), text);
        KoJsonFactory::Recycle(&copy);
        KoJsonFactory::Recycle(&root);
        written.emplace_back(text, "");
    }
    if (jsontest::HasPython()) {
        std::string report;
        EXPECT_TRUE(jsontest::PythonAgrees(written, report, "reader_trees")) << report;
    }
}

TEST(KoJsonReaderTest, ManyThreadsReadAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; i++) {
                std::u16string text = u"{\"a\":[1,2,{\"b\":\"c\"}],\"d\":true}";
                if (Reread(text) != text) wrong++;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(KoJsonReaderTest, MemoryRunningOutGivesOutOfMemory) {
    // Every kind of value, escapes, nesting and members enough to grow the reader's buffers.
    std::u16string text =
        u"{\"s\":\"a\\n\\u00e9b\",\"n\":-1.5e3,\"t\":true,\"f\":false,\"z\":null,"
        u"\"a\":[1,[2,[3,{\"x\":[]}]],{}],\"o\":{\"p\":{\"q\":\"r\"}}";
    for (int i = 0; i < 40; i++)
        text += u",\"m" + std::u16string(1, u'a' + i % 26) +
                std::u16string(static_cast<std::size_t>(i), u'x') + u"\":[" +
                std::u16string(1, u'0' + i % 10) + u"]";
    text += u"}";
    KoJsonValue* whole = Read(text);
    ASSERT_NE(whole, nullptr);
    std::u16string expected = Serialized(whole);
    KoJsonFactory::Recycle(&whole);

    // Each budget runs out at a later request, until the read needs no more than it has.
    // The partial tree goes back without memory; LeakSanitizer sees any value left behind.
    for (KoInt64 budget = 0;; budget++) {
        KorvaCollect(false);  // every value is made anew, so each budget fails elsewhere
        KoJsonValue* tree = nullptr;
        KoException* failure = nullptr;
        {
            MemoryBudget limit(budget);
            try {
                tree = Read(text);
            } catch (KoException* e) {
                failure = e;
            }
        }
        if (tree) {
            EXPECT_EQ(Serialized(tree), expected);
            KoJsonFactory::Recycle(&tree);
            EXPECT_GT(budget, 0);
            break;
        }
        ASSERT_NE(failure, nullptr) << budget;
        EXPECT_EQ(failure->GetCode(), KoExceptionCode::OutOfMemory) << budget;
        KoExceptionFactory::Recycle(&failure);
        ASSERT_LT(budget, 100000) << "the read never succeeds";
    }
}

// The text tools and the number maker report memory running out as the reader does, never
// as the language's own failure.
TEST(KoJsonReaderTest, TextToolsRunningOutGiveOutOfMemory) {
    const std::u16string text = u"{\"a\":[1,2,{\"b\":\"x y\"}],\r\n \"c\" : true}";
    KoString source(text.c_str(), static_cast<KoInt64>(text.size() * 2));
    struct {
        const char* name;
        std::function<void()> run;  // gives back what it made
    } cases[] = {
        {"Format",
         [&] {
             KoString* s = KoJsonFactory::Format(&source);
             KoJsonFactory::Recycle(&s);
         }},
        {"Minify",
         [&] {
             KoString* s = KoJsonFactory::Minify(&source);
             KoJsonFactory::Recycle(&s);
         }},
        {"CreateDecimal",
         [] {
             KoJsonValue* d = KoJsonFactory::CreateDecimal(-0.0129999999999995);
             KoJsonFactory::Recycle(&d);
         }},
    };
    for (const auto& c : cases) {
        for (KoInt64 budget = 0;; budget++) {
            KorvaCollect(false);
            KoException* failure = nullptr;
            bool escaped = false;
            {
                MemoryBudget limit(budget);
                try {
                    c.run();
                } catch (KoException* e) {
                    failure = e;
                } catch (const std::bad_alloc&) {
                    escaped = true;
                }
            }
            if (escaped) {
                ADD_FAILURE() << c.name << " let bad_alloc out at budget " << budget;
                continue;
            }
            if (!failure) break;
            EXPECT_EQ(failure->GetCode(), KoExceptionCode::OutOfMemory) << c.name << budget;
            KoExceptionFactory::Recycle(&failure);
            ASSERT_LT(budget, 100000) << c.name << " never succeeds";
        }
    }
}
