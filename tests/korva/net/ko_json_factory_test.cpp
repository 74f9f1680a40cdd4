/*
 * Exercises KoJsonFactory from creation to return: values come out of pools, are joined into
 * trees, written, formatted, minified, cloned and given back. Ownership runs through the tests:
 * whoever gets a free value or string recycles it, while a member belongs to its container and
 * goes back with it. The pools are shared by the whole process, so idle counts are compared before
 * and after a step, or read just after a collect. The last test stops the factory and must start
 * it again for whatever runs next.
 */
#include "korva/net/ko_json_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_json_exception.h"
#include "korva/net/ko_json_factory_internal.h"
#include "korva/net/ko_json_value.h"
#include "tests/korva/net/ko_json_test_support.h"

using jsontest::AssertCounter;
using jsontest::assertsFailed;
using jsontest::Caught;
using jsontest::CountingAssert;
using jsontest::Idle;
using jsontest::Serialized;
using jsontest::Units;

namespace {

// Parses text into a tree the caller must recycle. KoString takes its length in bytes, hence two
// per UTF-16 unit: "[]" passes 4.
KoJsonValue* Read(const std::u16string& text) {
    KoString s(text.c_str(), static_cast<KoInt64>(text.size() * 2));
    return KoJsonFactory::DeserializeObject(&s);
}

// Copies the result out before giving the factory's string back, then checks that Format left its
// input as it was.
std::u16string Formatted(const std::u16string& text) {
    KoString s(text.c_str(), static_cast<KoInt64>(text.size() * 2));
    KoString* out = KoJsonFactory::Format(&s);
    std::u16string r = Units(out);
    KoJsonFactory::Recycle(&out);
    EXPECT_EQ(Units(&s), text);
    return r;
}

// Holds Minify to the same contract as Formatted does Format: a new string for the caller, the
// input untouched.
std::u16string Minified(const std::u16string& text) {
    KoString s(text.c_str(), static_cast<KoInt64>(text.size() * 2));
    KoString* out = KoJsonFactory::Minify(&s);
    std::u16string r = Units(out);
    KoJsonFactory::Recycle(&out);
    EXPECT_EQ(Units(&s), text);
    return r;
}

// In the order in which GetStatus lists the pools. The table of returned counts in the recycle
// test uses the same indexes, so the two must change together.
const KoWChar* const poolKeys[] = {
    u"JsonValueCache",  u"JsonDecimalCache", u"JsonBoolCache",           u"JsonStringCache",
    u"JsonObjectCache", u"JsonNullCache",    u"JsonValueCollectionCache"};

// A kind the factory does not know.
struct Stranger : KoJsonValue {
    KoInt64 GetType() const override { return 0x8010070; }
};

}  // namespace

TEST(KoJsonFactoryTest, StatusListsEveryPool) {
    KoJsonObject* status = KoJsonFactory::GetStatus();
    // Stops the test on a wrong count, since the loop below indexes up to 6.
    ASSERT_EQ(status->AttrCount(), 7);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(Units(status->GetAttrName(i)), poolKeys[i]);
        EXPECT_EQ(status->GetAttrValue(i)->GetType(), KoJsonDecimal::Type);
    }
    // Must come before the collect below: the status is itself a pooled object with pooled
    // numbers, which would show as idle if they went back afterwards.
    KoJsonFactory::Recycle(&status);
    EXPECT_EQ(status, nullptr);

    // Emptied pools show nothing idle, however many values went through them before.
    KoJsonFactory::Collect(false);
    status = KoJsonFactory::GetStatus();
    for (int i = 0; i < 7; i++) EXPECT_EQ(Units(status->GetAttrValue(i)->Val()), u"0");
    KoJsonFactory::Recycle(&status);
    KorvaCollect(true);
}

TEST(KoJsonFactoryTest, RecycleGivesBackTheWholeTree) {
    KoJsonValue* tree =
        Read(u"{\"s\":\"x\",\"n\":1,\"b\":true,\"z\":null,\"a\":[2,{\"x\":[]}],\"o\":{}}");
    ASSERT_NE(tree, nullptr);
    // The last element of "a" is the object {"x":[]}. The unchecked casts hold only as long as the
    // text above keeps this shape.
    auto* inner = static_cast<KoJsonObject*>(
        static_cast<KoJsonValueCollection*>(static_cast<KoJsonObject*>(tree)->GetAttr(u"a"))
            ->GetLast());
    // The text yields no plain KoJsonValue, so one is added by hand to give the first pool
    // something to get back. It now belongs to inner and must not be recycled on its own.
    inner->SetAttr(u"plain", KoJsonFactory::CreateValue());

    KoInt64 before[7];
    for (int i = 0; i < 7; i++) before[i] = Idle(poolKeys[i]);
    KoJsonFactory::Recycle(&tree);
    EXPECT_EQ(tree, nullptr);
    // value, decimal, bool, string, object, null, array
    const KoInt64 returned[] = {1, 2, 1, 1, 3, 1, 2};
    // Objects are the root, the one inside "a" and "o", which makes 3; arrays are "a" and "x",
    // which makes 2; the numbers 1 and 2 make 2 decimals. The other kinds occur once each.
    for (int i = 0; i < 7; i++) EXPECT_EQ(Idle(poolKeys[i]), before[i] + returned[i]) << i;

    // A value handed out again is empty.
    KoJsonString* s = KoJsonFactory::CreateString(u"");
    EXPECT_EQ(Units(s->Val()), u"");
    KoJsonFactory::Recycle(&s);
    KoJsonObject* o = KoJsonFactory::CreateObject();
    // Objects with members went into the pool a moment ago, so 0 shows that old members do not
    // come back with a reused object.
    EXPECT_EQ(o->AttrCount(), 0);
    KoJsonFactory::Recycle(&o);
}

// Giving back a member of a container only lets go of it: the pointer is nulled and the
// container keeps the member whole, nested members included.
TEST(KoJsonFactoryTest, RecycleOfAMemberOnlyDropsItAndRefusesStrangers) {
    KoJsonValue* tree = Read(u"{\"a\":{\"b\":[1,2]},\"c\":\"x\"}");
    auto* root = static_cast<KoJsonObject*>(tree);
    KoJsonValue* pointer = root->GetAttr(u"a");
    EXPECT_FALSE(Caught([&] { KoJsonFactory::Recycle(&pointer); }).thrown);
    EXPECT_EQ(pointer, nullptr);
    // The same rule through a pointer of the exact kind, which Recycle also accepts.
    auto* text = static_cast<KoJsonString*>(root->GetAttr(u"c"));
    EXPECT_FALSE(Caught([&] { KoJsonFactory::Recycle(&text); }).thrown);
    EXPECT_EQ(text, nullptr);
    auto* list = static_cast<KoJsonValueCollection*>(
        static_cast<KoJsonObject*>(root->GetAttr(u"a"))->GetAttr(u"b"));
    // Here the container is an array, itself nested two levels down.
    KoJsonValue* element = list->GetFirst();
    KoJsonFactory::Recycle(&element);
    EXPECT_EQ(element, nullptr);
    EXPECT_EQ(Serialized(tree), u"{\"a\":{\"b\":[1,2]},\"c\":\"x\"}");
    KoJsonFactory::Recycle(&tree);

    // An idle value is held by its pool: giving it back twice leaves it there, once.
    KoJsonNull* once = KoJsonFactory::CreateNull();
    // Copied before the first Recycle, which nulls only the pointer it is given.
    KoJsonNull* twice = once;
    KoJsonFactory::Recycle(&once);
    // Reading the count does not disturb it: a status consists of an object and decimals, so no
    // null value is taken or given back.
    auto idleNulls = [] {
        KoJsonObject* o = KoJsonFactory::GetStatus();
        std::u16string n = Units(o->GetAttr(u"JsonNullCache")->Val());
        KoJsonFactory::Recycle(&o);
        return n;
    };
    std::u16string idle = idleNulls();
    EXPECT_FALSE(Caught([&] { KoJsonFactory::Recycle(&twice); }).thrown);
    EXPECT_EQ(twice, nullptr);
    EXPECT_EQ(idleNulls(), idle);

    // Not from the factory. The refusal must leave the pointer as it was, because the test still
    // owns the value and deletes it itself.
    auto* stranger = new Stranger();
    KoJsonValue* s = stranger;
    auto f = Caught([&] { KoJsonFactory::Recycle(&s); });
    EXPECT_EQ(f.type, 0x81b0000);
    EXPECT_EQ(f.code, 256);
    EXPECT_EQ(s, stranger);
    delete stranger;
}

TEST(KoJsonFactoryTest, NullArgumentsAssert) {
    AssertCounter counter;
    KoJsonValue* none = nullptr;
    KoJsonFactory::Recycle(&none);
    KoJsonFactory::Recycle(static_cast<KoJsonObject**>(nullptr));
    KoString* noText = nullptr;
    KoJsonFactory::Recycle(&noText);
    KoJsonFactory::Recycle(static_cast<KoString**>(nullptr));
    // One assert for each Recycle above: a null value and a null address, first for JSON values,
    // then for strings. Control comes back after each of them.
    EXPECT_EQ(assertsFailed, 4);

    EXPECT_EQ(Serialized(nullptr), u"");
    EXPECT_EQ(KoJsonFactory::Clone(nullptr), nullptr);
    // Without input, Format and Minify yield empty text instead of throwing, and what they return
    // is given back like any other result.
    KoString* f = KoJsonFactory::Format(nullptr);
    KoString* m = KoJsonFactory::Minify(nullptr);
    EXPECT_EQ(Units(f), u"");
    EXPECT_EQ(Units(m), u"");
    KoJsonFactory::Recycle(&f);
    KoJsonFactory::Recycle(&m);
}

TEST(KoJsonFactoryTest, RecycleOfALockedStringOnlyDropsIt) {
    KoJsonString* s = KoJsonFactory::CreateString("t\xc3\xa9xt");
    // Val lends out the value's own string. Recycling it may only null the borrowed pointer, as s
    // still needs the text. The bytes c3 a9 are UTF-8 and read back as the single unit 00e9.
    KoString* own = s->Val();
    KoJsonFactory::Recycle(&own);
    EXPECT_EQ(own, nullptr);
    EXPECT_EQ(Units(s->Val()), u"t\u00e9xt");
    KoJsonFactory::Recycle(&s);
}

TEST(KoJsonFactoryTest, ReaderFailuresArriveUnchanged) {
    KoString text(u"{\"a\":+1}");
    // Without this flag the test would also pass if nothing were thrown.
    bool caughtAsKind = false;
    try {
        KoJsonFactory::DeserializeObject(&text);
    } catch (KoJsonException* e) {
        // Reached only if the exception keeps its own type; one rethrown as a plain KoException
        // would not match this handler.
        caughtAsKind = true;
        EXPECT_EQ(e->GetCode(), KoJsonExceptionCode::UnknwonDataType);
        EXPECT_EQ(Units(e->GetStackTrace()), u")");  // no frame added on the way
        // Exceptions are thrown as pointers, so whoever catches one has to give it back.
        KoExceptionFactory::Recycle(&e);
    }
    EXPECT_TRUE(caughtAsKind);
}

TEST(KoJsonFactoryTest, CloneMakesADeepCopy) {
    KoJsonValue* tree = Read(u"{\"a\":[1,{\"b\":\"x\\\"y\"}],\"c\":null}");
    KoJsonValue* copy = KoJsonFactory::Clone(tree);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, tree);
    EXPECT_EQ(Serialized(copy), Serialized(tree));
    // Replaces the null in the copy. The original must still write null, which it could not if the
    // two shared the object.
    static_cast<KoJsonObject*>(copy)->SetAttr(u"c", 5);
    EXPECT_EQ(Serialized(tree), u"{\"a\":[1,{\"b\":\"x\\\"y\"}],\"c\":null}");
    KoJsonFactory::Recycle(&copy);
    KoJsonFactory::Recycle(&tree);

    KoJsonValue* plain = KoJsonFactory::CreateValue();
    KoJsonValue* null = KoJsonFactory::CreateNull();
    // A null result is no failure here: plain and null values have nothing to copy and give
    // nullptr without throwing.
    EXPECT_EQ(KoJsonFactory::Clone(plain), nullptr);
    EXPECT_EQ(KoJsonFactory::Clone(null), nullptr);
    // Clone refuses lone scalars. The string is one of them although its text looks like an array:
    // the kind counts, not the content.
    KoJsonValue* scalars[] = {KoJsonFactory::CreateBool(true), KoJsonFactory::CreateDecimal(3),
                              KoJsonFactory::CreateString(u"[1]")};
    // Taken by reference so that Recycle nulls the slot in the array, not a copy of the pointer.
    for (auto*& v : scalars) {
        auto f = Caught([&] { KoJsonFactory::Clone(v); });
        EXPECT_EQ(f.type, 0x81b0000);
        EXPECT_EQ(f.code, 1024);
        KoJsonFactory::Recycle(&v);
    }
    KoJsonFactory::Recycle(&plain);
    KoJsonFactory::Recycle(&null);
}

TEST(KoJsonFactoryTest, FormatBreaksAndIndents) {
    // A bracket directly before a brace gets no line break but still counts as a level: in
    // [{"a":1}] the member stands at two tabs, the closing brace at one and the closing bracket at
    // none. An empty object is still opened up, while an empty array stays as it is.
    struct {
        std::u16string text;
        std::u16string formatted;
    } cases[] = {
        {u"[]", u"[]"},
        {u"{}", u"{\r\n\t\r\n}"},
        {u"[{\"a\":1}]", u"[{\r\n\t\t\"a\":1\r\n\t}\r\n]"},
        {u"{\"a\":{\"b\":1},\"c\":[1,2]}",
         u"{\r\n\t\"a\":{\r\n\t\t\"b\":1\r\n\t},\r\n\t\"c\":[\r\n\t\t1,\r\n\t\t2\r\n\t]\r\n}"},
        {u"[{\"a\":1},{\"b\":2}]", u"[{\r\n\t\t\"a\":1\r\n\t},{\r\n\t\t\"b\":2\r\n\t}\r\n]"},
        // Strings are copied as they are, escaped quotes included.
        {u"{\"k\":\"a, {b} [c]\"}", u"{\r\n\t\"k\":\"a, {b} [c]\"\r\n}"},
        {u"{\"k\":\"x\\\"{,\"}", u"{\r\n\t\"k\":\"x\\\"{,\"\r\n}"},
        {u"{\"k\":\"[\"}", u"{\r\n\t\"k\":\"[\"\r\n}"},
        // Line breaks already there are indented the same way.
        {u"{\n\"a\":1}", u"{\r\n\t\n\t\"a\":1\r\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(Formatted(c.text), c.formatted) << jsontest::Utf8(c.text);

    // Indents stop growing at the reader's depth limit.
    std::u16string deep(2000, u'[');
    std::u16string out = Formatted(deep);
    // Allows each bracket 512 tabs, two units for the line break and itself: 2000 * 515 =
    // 1,030,000. Indents growing by one tab per bracket without a cap would come to about
    // 2,001,000 tabs and fail. The brackets are never closed, so Format must also cope with
    // incomplete text.
    EXPECT_LT(out.size(), 2000u * (512 + 3));
}

// The reader reads the text that Format and Minify make of a written tree as the same tree.
TEST(KoJsonFactoryTest, FormattedAndMinifiedTextReadsBack) {
    const std::u16string texts[] = {
        u"{\"a\":{\"b\":1},\"c\":[1,2],\"e\":[],\"o\":{},\"n\":null}",
        u"[{\"s\":\"x\\\"y\\\\ {[,]} \\n\\t\\u0001\"},{\"t\":true,\"f\":false}]",
        u"[[[[]]],-1.5e-13,1e+300,\"\u00e9\\ud83d\\ude00\"]",
        u"[\"   spaced   \", \"\\\\\", \"]\"]",
    };
    for (const auto& t : texts) {
        KoString text(t.data(), static_cast<KoInt64>(t.size() * 2));
        KoJsonValue* tree = KoJsonFactory::DeserializeObject(&text);
        ASSERT_NE(tree, nullptr) << jsontest::Utf8(t);
        // Serves as the reference instead of t, whose blanks and escapes need not be written back
        // the same way.
        KoString* written = KoJsonFactory::SerializeObject(tree);
        KoString* formatted = KoJsonFactory::Format(written);
        // Works on the formatted text, so it has to undo what Format added.
        KoString* minified = KoJsonFactory::Minify(formatted);
        for (KoString* form : {formatted, minified}) {
            KoJsonValue* back = nullptr;
            // Caught here so that a failure is reported with its text and the strings below are
            // still given back.
            auto failure = Caught([&] { back = KoJsonFactory::DeserializeObject(form); });
            EXPECT_FALSE(failure.thrown) << failure.code << " " << jsontest::Utf8(Units(form));
            if (!back) continue;
            EXPECT_EQ(Serialized(back), Units(written)) << jsontest::Utf8(Units(form));
            KoJsonFactory::Recycle(&back);
        }
        EXPECT_EQ(Units(minified), Units(written));
        KoJsonFactory::Recycle(&minified);
        KoJsonFactory::Recycle(&formatted);
        KoJsonFactory::Recycle(&written);
        KoJsonFactory::Recycle(&tree);
    }
}

TEST(KoJsonFactoryTest, MinifyDropsBlanksOutsideStrings) {
    // Blanks ahead of the first brace stay, as the two leading ones in the second case do. In the
    // case without braces, the blank before the line break stays and the one after it goes.
    struct {
        std::u16string text;
        std::u16string minified;
    } cases[] = {
        {u"{ \"a\" : 1 }", u"{\"a\":1}"},
        {u"  {\"a\": 1}", u"  {\"a\":1}"},
        {u"{\"k\":\"a, {b} [c]\"}", u"{\"k\":\"a, {b} [c]\"}"},
        {u"[ \"x \\\" y\" , 2 ]", u"[\"x \\\" y\",2]"},
        {u"x y\r\nz w", u"x yzw"},
        {u"{\r\n\t\"a\" :\t[ 1 ,2 ]\r\n}", u"{\"a\":[1,2]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(Minified(c.text), c.minified) << jsontest::Utf8(c.text);

    const std::u16string compact[] = {u"{\"a\":{\"b\":1},\"c\":[1,2]}", u"[{\"a\":1},{\"b\":[]}]",
                                      u"{}", u"{\"s\":\"q\\\"{ , }\",\"t\":[[],[{}]]}"};
    // Minify has to reverse Format exactly on text that was compact to begin with. Even {} takes
    // the trip: it gains two line breaks and a tab, then loses them again.
    for (const auto& c : compact) EXPECT_EQ(Minified(Formatted(c)), c) << jsontest::Utf8(c);
}

TEST(KoJsonFactoryTest, CreateFillsTheValue) {
    KoJsonString* fromNarrow = KoJsonFactory::CreateString("\xe4\xb8\xad");
    // The cast picks the narrow overload, as a bare nullptr would fit several. Null gives empty
    // text.
    KoJsonString* fromNull = KoJsonFactory::CreateString(static_cast<const char*>(nullptr));
    KoString source(u"copied");
    KoJsonString* fromString = KoJsonFactory::CreateString(&source);
    // Changed after the value was made: "copied" must remain, so the value cannot share the
    // caller's string.
    source.Set(u"changed");
    EXPECT_EQ(Units(fromNarrow->Val()), u"\u4e2d");
    EXPECT_EQ(Units(fromNull->Val()), u"");
    EXPECT_EQ(Units(fromString->Val()), u"copied");
    KoJsonFactory::Recycle(&fromNarrow);
    KoJsonFactory::Recycle(&fromNull);
    KoJsonFactory::Recycle(&fromString);

    KoJsonBool* b = KoJsonFactory::CreateBool(false);
    EXPECT_EQ(Units(b->Val()), u"false");
    KoJsonFactory::Recycle(&b);
    KoJsonValue* v = KoJsonFactory::CreateValue();
    EXPECT_EQ(Units(v->Val()), u"");
    KoJsonFactory::Recycle(&v);
}

TEST(KoJsonFactoryTest, ManyThreadsShareThePools) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Each thread gets its own copy of t, which the loop goes on changing. The rest is shared by
    // reference and outlives the threads because they are joined below.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; i++) {
                KoJsonObject* o = KoJsonFactory::CreateObject();
                o->SetAttr(u"t", t);
                o->SetAttr(u"i", i);
                KoJsonValueCollection* a = KoJsonFactory::CreateValueCollection();
                // Ownership moves inward: the bool to the array, then the array to the object, so
                // recycling o alone returns everything.
                a->Push(KoJsonFactory::CreateBool(true));
                o->SetAttr(u"a", a);
                // Builds the digit from t, which works for a single digit only. With t = 2 and i =
                // 37 the text is {"t":2,"i":37,"a":[true]}.
                std::u16string expected = u"{\"t\":" + std::u16string(1, u'0' + t) + u",\"i\":";
                for (char d : std::to_string(i)) expected += static_cast<KoWChar>(d);
                expected += u",\"a\":[true]}";
                // A value handed to two threads at once would most likely show as foreign text
                // here.
                if (Serialized(o) != expected) wrong++;
                KoJsonFactory::Recycle(&o);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(KoJsonFactoryTest, StartAndStopSteps) {
    // Made while the factory still runs, so that there is something to give back after the stop.
    KoJsonValue* kept = KoJsonFactory::CreateString(u"out while stopped");
    KoJsonFactoryDispose();
    KoJsonFactoryDispose();
    // Outside start and stop nothing is made; what is given back is destroyed.
    EXPECT_EQ(Caught([] { KoJsonFactory::CreateObject(); }).code, 5120);
    KoJsonFactory::Recycle(&kept);
    EXPECT_EQ(kept, nullptr);
    // Collecting while stopped must pass without an exception.
    KoJsonFactory::Collect(true);
    KoJsonFactoryInit();
    // A second start, like the second stop above, must do no harm. Later tests in this process
    // need the factory running again.
    KoJsonFactoryInit();
    KoJsonObject* o = KoJsonFactory::CreateObject();
    EXPECT_EQ(Serialized(o), u"{}");
    KoJsonFactory::Recycle(&o);
}
