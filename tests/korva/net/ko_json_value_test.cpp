/*
 * Checks the JSON value tree through its public calls: values are made by the factory, filled,
 * written to UTF-16 text and compared with literals. Putting a value into an object or array hands
 * it to that container, so recycling the root is enough; a value taken out again must be recycled
 * by whoever took it. The pools behind the factory outlive a single test, so pool checks compare
 * idle counts before and after a step, not absolute numbers. Refusals are checked by error code,
 * misuse of Recycle by counting failed asserts.
 */
#include "korva/net/ko_json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_json_exception.h"
#include "korva/net/ko_json_factory.h"
#include "tests/korva/net/ko_json_test_support.h"

using jsontest::AssertCounter;
using jsontest::assertsFailed;
using jsontest::Caught;
using jsontest::CountingAssert;
using jsontest::Serialized;
using jsontest::Units;

namespace {

// Takes a copy of the text before the decimal is recycled, since the string from Val() belongs to
// the value and must not be read once the value is back in its pool.
std::u16string DecimalText(double x) {
    KoJsonDecimal* d = KoJsonFactory::CreateDecimal(x);
    std::u16string text = Units(d->Val());
    KoJsonFactory::Recycle(&d);
    return text;
}

}  // namespace

TEST(KoJsonValueTest, KindsReportTheirTypeIds) {
    KoJsonValue* values[] = {KoJsonFactory::CreateValue(),
                             KoJsonFactory::CreateBool(true),
                             KoJsonFactory::CreateDecimal(1),
                             KoJsonFactory::CreateString(u"s"),
                             KoJsonFactory::CreateValueCollection(),
                             KoJsonFactory::CreateObject(),
                             KoJsonFactory::CreateNull()};
    // Runs parallel to the values above, so a new kind needs an entry at the same place in both
    // arrays and a higher loop bound.
    const KoInt64 types[] = {0x8010000, 0x8010010, 0x8010020, 0x8010030,
                             0x8010040, 0x8010050, 0x8010060};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(values[i]->GetType(), types[i]);
        // Recycling works through a base pointer for each of these kinds, and it clears the
        // pointer in the array itself, which the next check relies on.
        KoJsonFactory::Recycle(&values[i]);
        EXPECT_EQ(values[i], nullptr);
    }
}

TEST(KoJsonValueTest, ScalarsWriteTheirText) {
    // The narrow literal holds the two bytes C3 A9, which must come out as the one unit U+00E9:
    // narrow text is taken as UTF-8. The plain value writes no text at all when it stands alone.
    struct {
        KoJsonValue* value;
        std::u16string text;
    } cases[] = {
        {KoJsonFactory::CreateValue(), u""},
        {KoJsonFactory::CreateBool(false), u"false"},
        {KoJsonFactory::CreateBool(true), u"true"},
        {KoJsonFactory::CreateDecimal(42), u"42"},
        {KoJsonFactory::CreateNull(), u"null"},
        {KoJsonFactory::CreateString(u"ab c"), u"\"ab c\""},
        {KoJsonFactory::CreateString("\xc3\xa9"), u"\"\u00e9\""},
        {KoJsonFactory::CreateValueCollection(), u"[]"},
        {KoJsonFactory::CreateObject(), u"{}"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(Serialized(c.value), c.text);
        KoJsonFactory::Recycle(&c.value);
    }
}

TEST(KoJsonValueTest, StringsAreEscaped) {
    struct {
        std::u16string text;
        std::u16string json;
    } cases[] = {
        {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
        {u"C:\\dir", u"\"C:\\\\dir\""},
        {u"a\nb\r\tc\b\f", u"\"a\\nb\\r\\tc\\b\\f\""},
        {std::u16string(u"\x01\x1f", 2), u"\"\\u0001\\u001F\""},
        {std::u16string(u"\0z", 2), u"\"\\u0000z\""},
        {u"/ \u007f \u2028 \U0001F600", u"\"/ \u007f \u2028 \U0001F600\""},
    };
    for (const auto& c : cases) {
        // The size is given in bytes, two for each unit. Passing it keeps the zero unit in the
        // text; a string built from the pointer alone would stop there.
        KoString text(c.text.c_str(), static_cast<KoInt64>(c.text.size() * 2));
        KoJsonString* s = KoJsonFactory::CreateString(&text);
        EXPECT_EQ(Serialized(s), c.json);
        KoJsonObject* o = KoJsonFactory::CreateObject();
        // Names are written the same way.
        o->SetAttr(&text, 1);
        EXPECT_EQ(Serialized(o), u"{" + c.json + u":1}");
        KoJsonFactory::Recycle(&o);
        KoJsonFactory::Recycle(&s);
    }
}

TEST(KoJsonValueTest, NumbersInAutomaticPrecision) {
    // Fractions are rounded at the twelfth decimal and trailing zeros dropped: 0.9999999999999
    // becomes 1, and -0.0129999999999995 becomes -0.013. 12345.678901234567 comes out with sixteen
    // significant digits. 9007199254740993 has no double of its own and is already
    // 9007199254740992 when passed in. 9223372036854774784, the largest double below 2^63, is
    // still written in full, while -2^63 and 1e19 take exponent form. NaN and the infinities
    // become null because JSON has no literal for them.
    struct {
        double value;
        std::u16string text;
    } cases[] = {
        {0, u"0"},
        {-0.0, u"0"},
        {42, u"42"},
        {2.0, u"2"},
        {100.0, u"100"},
        {-7, u"-7"},
        {0.1, u"0.1"},
        {0.5, u"0.5"},
        {-0.5, u"-0.5"},
        {2.5, u"2.5"},
        {-2.5, u"-2.5"},
        {-1.25, u"-1.25"},
        {1.0 / 3, u"0.333333333333"},
        // Below the twelfth decimal a number is not 0: its shortest digits, in exponent form.
        {1e-13, u"1e-13"},
        {1e-12, u"1e-12"},
        {-1.5e-13, u"-1.5e-13"},
        {-1e-78, u"-1e-78"},
        {5e-324, u"5e-324"},
        {1.5e-12, u"0.000000000002"},
        {0.9999999999999, u"1"},
        {-0.0129999999999995, u"-0.013"},
        {12345.678901234567, u"12345.67890123457"},
        {9007199254740993.0, u"9007199254740992"},
        {9223372036854774784.0, u"9223372036854774784"},
        {-9223372036854775808.0, u"-9.223372036854776e+18"},
        {1e19, u"1e+19"},
        {1.2345678901234567e300, u"1.2345678901234567e+300"},
        {std::numeric_limits<double>::quiet_NaN(), u"null"},
        {std::numeric_limits<double>::infinity(), u"null"},
        {-std::numeric_limits<double>::infinity(), u"null"},
    };
    // This reads Val(), not written JSON, so the rounding and the null for NaN are already in the
    // decimal's own text.
    for (const auto& c : cases) EXPECT_EQ(DecimalText(c.value), c.text) << c.value;
}

TEST(KoJsonValueTest, ArraysAndObjectsWriteCompactText) {
    KoJsonObject* o = KoJsonFactory::CreateObject();
    // The text overload makes a string value, so this zero is written in quotes, unlike the
    // decimals in the array below. Members are written in the order they were first set.
    o->SetAttr(u"errorno", u"0");
    o->SetAttr(u"message", u"OK");
    KoJsonValueCollection* data = KoJsonFactory::CreateValueCollection();
    data->Push(KoJsonFactory::CreateDecimal(1));
    data->Push(KoJsonFactory::CreateDecimal(2.5));
    o->SetAttr(u"data", data);
    EXPECT_EQ(Serialized(o), u"{\"errorno\":\"0\",\"message\":\"OK\",\"data\":[1,2.5]}");
    // One call gives back the whole tree: the array belongs to the object and the decimals to the
    // array, so recycling them separately would be wrong.
    KoJsonFactory::Recycle(&o);
}

// Text that Val puts into a number or boolean is the caller's: only a literal of the
// kind is written bare, so the written text stays JSON whatever was set.
TEST(KoJsonValueTest, WrittenTextStaysJsonWhateverValSet) {
    // A bool matches its word in any letter case and is written in lower case, so TRUE gives true.
    // Empty or blank text gives null. Anything else that is no literal of the kind, such as 0x1F,
    // is written as a quoted and escaped string, so a comma or quote in it cannot add members. A
    // null ignores its text, and a plain value inside a container writes null.
    struct {
        KoJsonValue* value;
        const KoWChar* text;
        std::u16string json;
    } cases[] = {
        {KoJsonFactory::CreateBool(true), u"yes", u"\"yes\""},
        {KoJsonFactory::CreateBool(false), u"TRUE", u"true"},
        {KoJsonFactory::CreateBool(false), u"", u"null"},
        {KoJsonFactory::CreateDecimal(0), u"1.50", u"1.50"},
        {KoJsonFactory::CreateDecimal(0), u"-2e+3", u"-2e+3"},
        {KoJsonFactory::CreateDecimal(0), u"", u"null"},
        {KoJsonFactory::CreateDecimal(0), u"   ", u"null"},
        {KoJsonFactory::CreateDecimal(0), u"1,\"admin\":true", u"\"1,\\\"admin\\\":true\""},
        {KoJsonFactory::CreateDecimal(0), u"0x1F", u"\"0x1F\""},
        {KoJsonFactory::CreateNull(), u"whatever", u"null"},
        {KoJsonFactory::CreateValue(), u"{\"raw\":1}", u"null"},
    };
    for (auto& c : cases) {
        KoString text(c.text);
        c.value->Val(&text);
        // Val() must return the text exactly as it was set; the adaptation happens only while
        // writing, so reading the value back shows no trace of it.
        EXPECT_EQ(Units(c.value->Val()), c.text);
        KoJsonObject* o = KoJsonFactory::CreateObject();
        // The value is written as a member because a plain value writes nothing when alone but
        // null here. From this call on the object owns it, and recycling the object covers both.
        o->SetAttr(u"a", c.value);
        EXPECT_EQ(Serialized(o), u"{\"a\":" + c.json + u"}") << Units(&text).size();
        KoJsonFactory::Recycle(&o);
    }
    // A plain value on its own writes nothing.
    KoJsonValue* plain = KoJsonFactory::CreateValue();
    KoString raw(u"x");
    plain->Val(&raw);
    EXPECT_EQ(Serialized(plain), u"");
    KoJsonFactory::Recycle(&plain);
}

TEST(KoJsonValueTest, BoolValSetsItsWord) {
    KoJsonBool* b = KoJsonFactory::CreateBool(false);
    EXPECT_EQ(Units(b->Val()), u"false");
    b->Val(true);
    EXPECT_EQ(Units(b->Val()), u"true");
    // Clearing leaves empty text and does not fall back to false, so a cleared bool counts as
    // having no value.
    b->Clear();
    EXPECT_EQ(Units(b->Val()), u"");
    KoJsonFactory::Recycle(&b);
}

// Names are exact, as JSON has them: names in other letter case are other members, and
// nothing read is silently dropped.
TEST(KoJsonValueTest, MemberNamesAreExact) {
    KoString text(u"{\"a\":1,\"A\":2}");
    KoJsonValue* read = KoJsonFactory::DeserializeObject(&text);
    ASSERT_NE(read, nullptr);
    auto* both = static_cast<KoJsonObject*>(read);
    ASSERT_EQ(both->AttrCount(), 2);
    EXPECT_EQ(Units(both->GetAttr(u"a")->Val()), u"1");
    EXPECT_EQ(Units(both->GetAttr(u"A")->Val()), u"2");
    EXPECT_EQ(Serialized(both), u"{\"a\":1,\"A\":2}");
    KoJsonFactory::Recycle(&read);

    KoJsonObject* o = KoJsonFactory::CreateObject();
    o->SetAttr(u"data", 1);
    o->SetAttr(u"next", 2);
    KoString upper(u"Data");
    o->SetAttr(&upper, u"x");
    EXPECT_EQ(Serialized(o), u"{\"data\":1,\"next\":2,\"Data\":\"x\"}");
    EXPECT_EQ(o->GetAttr(u"DATA"), nullptr);
    // The differently cased name was appended as a third member, so the exact lookup and place 2
    // must give the same pointer.
    EXPECT_EQ(o->GetAttr(u"Data"), o->GetAttrValue(2));
    // The same name again replaces the value in its place.
    o->SetAttr(u"data", u"y");
    EXPECT_EQ(Serialized(o), u"{\"data\":\"y\",\"next\":2,\"Data\":\"x\"}");
    // RemoveAttr reports only success, so the pointer has to be fetched first. After the removal
    // nothing else leads to the value, and it would be lost to its pool.
    KoJsonValue* gone = o->GetAttr(u"Data");
    EXPECT_FALSE(o->RemoveAttr("DATA"));
    EXPECT_TRUE(o->RemoveAttr("Data"));
    KoJsonFactory::Recycle(&gone);
    EXPECT_EQ(o->AttrCount(), 2);
    EXPECT_EQ(Units(o->GetAttrName(0)), u"data");
    // A name or place that is not there gives null and throws nothing, unlike GetElement on an
    // array, which throws for an index out of range.
    EXPECT_EQ(o->GetAttr(u"none"), nullptr);
    EXPECT_EQ(o->GetAttrValue(5), nullptr);
    EXPECT_EQ(o->GetAttrName(-1), nullptr);

    // Setting a member's own value again changes nothing.
    KoJsonValue* same = o->GetAttrValue(1);
    o->SetAttr(u"next", same);
    EXPECT_EQ(Serialized(o), u"{\"data\":\"y\",\"next\":2}");

    // The old value goes back to its pool when replaced.
    KoJsonValue* kept = o->GetAttrValue(1);
    // The member being replaced is a decimal and its successor a string, so the decimal pool can
    // only gain here. Replacing it with another number would take one from the same pool and blur
    // the count.
    KoInt64 idle = jsontest::Idle(u"JsonDecimalCache");
    o->SetAttr(u"next", u"z");
    EXPECT_EQ(jsontest::Idle(u"JsonDecimalCache"), idle + 1);
    // The old value is in its pool by now, so its pointer is only compared, never followed.
    EXPECT_NE(o->GetAttrValue(1), kept);
    KoJsonFactory::Recycle(&o);
}

// Refusals throw before anything is changed. An empty name gives 2048, a value that already sits
// in another container gives 1280, and a null value gives 1792.
TEST(KoJsonValueTest, RefusedMembersLeaveTheObjectUnchanged) {
    KoJsonObject* o = KoJsonFactory::CreateObject();
    o->SetAttr(u"a", 1);
    KoJsonValueCollection* other = KoJsonFactory::CreateValueCollection();
    KoJsonDecimal* held = KoJsonFactory::CreateDecimal(5);
    other->Push(held);

    EXPECT_EQ(Caught([&] { o->SetAttr(u"", 2); }).code, 2048);
    EXPECT_EQ(Caught([&] { o->SetAttr(u"", u"text"); }).code, 2048);
    // The name exists here, so this also shows that the old value 1 is not given up before the new
    // one is accepted.
    EXPECT_EQ(Caught([&] { o->SetAttr(u"a", held); }).code, 1280);
    EXPECT_EQ(Caught([&] { o->SetAttr(u"b", held); }).code, 1280);
    // The cast picks the overload for values; a bare nullptr would fit several pointer overloads.
    EXPECT_EQ(Caught([&] { o->SetAttr(u"b", static_cast<KoJsonValue*>(nullptr)); }).code, 1792);
    EXPECT_EQ(Serialized(o), u"{\"a\":1}");
    EXPECT_EQ(Serialized(other), u"[5]");
    KoJsonFactory::Recycle(&other);
    KoJsonFactory::Recycle(&o);
}

// A value counts as disposable only while no container holds it, so IsDisposable changes from
// false to true across the removal.
TEST(KoJsonValueTest, RemovedMemberBelongsToTheCaller) {
    KoJsonObject* o = KoJsonFactory::CreateObject();
    o->SetAttr(u"a", 1);
    o->SetAttr(u"b", u"two");
    o->SetAttr(u"c", 3);
    KoJsonValue* b = o->GetAttr(u"b");
    EXPECT_FALSE(b->IsDisposable());
    EXPECT_FALSE(o->RemoveAttr("B"));
    EXPECT_TRUE(o->RemoveAttr("b"));
    EXPECT_TRUE(b->IsDisposable());
    EXPECT_FALSE(o->RemoveAttr(u"b"));
    // Places out of range, above or below, are answered with false and raise no exception.
    EXPECT_FALSE(o->RemoveAttr(7));
    EXPECT_FALSE(o->RemoveAttr(-3));
    // With b gone the later members moved up, so c is now at place 1 instead of 2.
    KoJsonValue* c = o->GetAttrValue(1);
    EXPECT_TRUE(o->RemoveAttr(1));
    KoString a(u"a");
    KoJsonValue* first = o->GetAttrValue(0);
    EXPECT_TRUE(o->RemoveAttr(&a));
    EXPECT_EQ(o->AttrCount(), 0);
    // The three removed values are no longer reachable from the object, so each needs its own
    // recycle.
    KoJsonFactory::Recycle(&b);
    KoJsonFactory::Recycle(&c);
    KoJsonFactory::Recycle(&first);
    KoJsonFactory::Recycle(&o);
}

// Recycling a member only lets go of the caller's pointer: the member stays in place.
TEST(KoJsonValueTest, ObjectRecycleLeavesMembersAlone) {
    AssertCounter counter;
    KoJsonObject* o = KoJsonFactory::CreateObject();
    o->SetAttr(u"a", u"x");
    KoJsonValue* member = o->GetAttr(u"a");
    // A second variable is used because Recycle clears the pointer it is given; the first one
    // stays valid for the checks that follow.
    KoJsonValue* pointer = member;
    o->Recycle(&pointer);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(o->GetAttr(u"a"), member);
    EXPECT_FALSE(member->IsDisposable());
    EXPECT_EQ(Serialized(o), u"{\"a\":\"x\"}");

    KoJsonValue* loose = KoJsonFactory::CreateString(u"y");
    o->Recycle(&loose);
    EXPECT_EQ(loose, nullptr);

    KoJsonValue* none = nullptr;
    o->Recycle(&none);
    o->Recycle(static_cast<KoJsonValue**>(nullptr));
    // One failed assert comes from the address of a null pointer, the other from a null address.
    // Both calls return normally afterwards, and the two recycles before them raise none.
    EXPECT_EQ(assertsFailed, 2);
    KoJsonFactory::Recycle(&o);
}

TEST(KoJsonValueTest, ToStringResultIsGivenBackButOwnTextIsNot) {
    AssertCounter counter;
    KoJsonString* s = KoJsonFactory::CreateString(u"keep");
    // ToString hands out a separate string that the caller must give back, while Val() hands out
    // the text the value goes on using. Recycle accepts both and clears the pointer, but the
    // value's own text must survive.
    KoString* written = s->ToString();
    s->Recycle(&written);
    EXPECT_EQ(written, nullptr);
    KoString* own = s->Val();
    s->Recycle(&own);
    EXPECT_EQ(own, nullptr);
    EXPECT_EQ(Units(s->Val()), u"keep");
    // The pointer was cleared by the call before, so this is the one recycle that fails the
    // assert.
    s->Recycle(&own);
    EXPECT_EQ(assertsFailed, 1);
    KoJsonFactory::Recycle(&s);
}

TEST(KoJsonValueTest, ArrayOperationsFollowTheList) {
    KoJsonValueCollection* a = KoJsonFactory::CreateValueCollection();
    EXPECT_EQ(a->Pop(), nullptr);
    EXPECT_EQ(a->DeQueue(), nullptr);
    EXPECT_EQ(a->GetFirst(), nullptr);
    // Push, EnQueue and AddLast all append, and AddFirst puts its value in front. Adding 2, 3, 4
    // and then 1 therefore gives [1,2,3,4].
    a->Push(KoJsonFactory::CreateDecimal(2));
    a->EnQueue(KoJsonFactory::CreateDecimal(3));
    a->AddLast(KoJsonFactory::CreateDecimal(4));
    a->AddFirst(KoJsonFactory::CreateDecimal(1));
    EXPECT_EQ(a->Count(), 4);
    EXPECT_EQ(Serialized(a), u"[1,2,3,4]");
    EXPECT_EQ(Units(a->GetElement(0)->Val()), u"1");
    EXPECT_EQ(a->GetElement(3), a->GetLast());
    EXPECT_EQ(a->GetElement(0), a->GetFirst());
    EXPECT_EQ(Caught([&] { a->GetElement(4); }).code, 256);
    EXPECT_EQ(Caught([&] { a->Push(nullptr); }).code, 1792);
    KoJsonValue* first = a->GetFirst();
    // Even the array that already holds a value refuses it a second time, so one value can never
    // stand at two places and be recycled twice.
    EXPECT_EQ(Caught([&] { a->Push(first); }).code, 1280);

    // DeQueue takes the 1 from the front and Pop the 4 from the back. Both leave the array's
    // ownership and are recycled separately below.
    KoJsonValue* head = a->DeQueue();
    KoJsonValue* tail = a->Pop();
    EXPECT_TRUE(head->IsDisposable());
    EXPECT_EQ(Serialized(a), u"[2,3]");
    // Writing walks the elements and leaves their order as it was.
    EXPECT_EQ(Serialized(a), u"[2,3]");
    KoJsonFactory::Recycle(&head);
    KoJsonFactory::Recycle(&tail);
    KoJsonFactory::Recycle(&a);
}

TEST(KoJsonValueTest, DeepTreesWriteWithoutRecursion) {
    constexpr int depth = 50000;
    KoJsonValueCollection* root = KoJsonFactory::CreateValueCollection();
    KoJsonValueCollection* inner = root;
    // The root is the first level, so the loop starts at 1 and adds 49999 more. Each new array is
    // attached before it gets a child of its own, which keeps the whole chain owned by the root.
    for (int i = 1; i < depth; i++) {
        KoJsonValueCollection* next = KoJsonFactory::CreateValueCollection();
        inner->Push(next);
        inner = next;
    }
    std::u16string text = Serialized(root);
    EXPECT_EQ(text, std::u16string(depth, u'[') + std::u16string(depth, u']'));
    // Giving the tree back has to get through the same 50000 levels as writing it, so this line is
    // part of the test too.
    KoJsonFactory::Recycle(&root);
}

TEST(KoJsonValueTest, JsonExceptionKind) {
    // The message is the caller's text, a space and the name of the code. With no text the space
    // remains, hence the leading blank in the expected message.
    KoJsonException* e = KoExceptionFactory::CreateJsonException(768);
    EXPECT_EQ(e->GetType(), 0x8310027);
    EXPECT_EQ(e->GetCode(), 768);
    EXPECT_EQ(Units(e->GetMsg()), u" UnknwonDataType");
    KoExceptionFactory::Recycle(&e);
    EXPECT_EQ(e, nullptr);

    // Without a code the message stays empty; the name of code 0 is not filled in, although
    // ErrorCodeToMessage(0) does return a text.
    e = KoExceptionFactory::CreateJsonException();
    EXPECT_EQ(e->GetCode(), 0);
    EXPECT_EQ(Units(e->GetMsg()), u"");
    e->Set(u"bad", 1024, 0);
    EXPECT_EQ(Units(e->GetMsg()), u"bad UnexpectedSymbols");
    KoExceptionFactory::Recycle(&e);

    struct {
        KoInt64 code;
        std::u16string message;
    } names[] = {{256, u"ArgumentOutOfRange"}, {512, u"JsonFormatException"},
                 {768, u"UnknwonDataType"},    {1024, u"UnexpectedSymbols"},
                 {5, u"Unknown Exception"},    {0, u"Unknown Exception"}};
    for (const auto& n : names) EXPECT_EQ(KoJsonException::ErrorCodeToMessage(n.code), n.message);

    // A handler of the base kind catches it.
    auto f = Caught([] { throw KoExceptionFactory::CreateJsonException(512); });
    EXPECT_EQ(f.type, 0x8310027);
    EXPECT_EQ(f.message, u" JsonFormatException");
}

// What the library writes, a standard reader reads to the same values.
TEST(KoJsonValueTest, WrittenTextIsStandardJson) {
    if (!jsontest::HasPython()) GTEST_SKIP() << "python3 is not installed";
    std::vector<std::pair<std::u16string, std::string>> cases;
    // The text is taken at once and the value recycled, so the caller's own pointer is stale after
    // this call and must not be used again. The expected JSON may be spelled differently, 1e19
    // against 1e+19 for example, because the comparison is of values.
    auto add = [&](KoJsonValue* v, const std::string& expected) {
        cases.emplace_back(Serialized(v), expected);
        KoJsonFactory::Recycle(&v);
    };
    KoJsonObject* o = KoJsonFactory::CreateObject();
    o->SetAttr(u"q\"uote", u"a\"b\\c/d");
    // Sixteen bytes are eight units: the zero, 0x01, 0x1F and the five controls with short
    // escapes. Without the size the text would end at its first unit.
    KoString controls(u"\0\x01\x1f\n\r\t\b\f", 16);
    o->SetAttr(u"ctl", &controls);
    KoString withNul(u"x\0y", 6);
    o->SetAttr(u"nul", &withNul);
    o->SetAttr(u"uni", u"\u00e9\u4e2d\U0001F600\u2028");
    o->SetAttr(u"n", -1234567);
    KoJsonValueCollection* a = KoJsonFactory::CreateValueCollection();
    // One third is expected back as 0.333333333333, not as the full double, because writing rounds
    // at twelve decimals.
    for (double x : {0.1, -0.5, 1.0 / 3, 1e19, 1e300, -1e-13, 2.675})
        a->Push(KoJsonFactory::CreateDecimal(x));
    a->Push(KoJsonFactory::CreateDecimal(std::nan("")));
    a->Push(KoJsonFactory::CreateBool(true));
    a->Push(KoJsonFactory::CreateNull());
    a->Push(KoJsonFactory::CreateValue());
    a->Push(KoJsonFactory::CreateObject());
    a->Push(KoJsonFactory::CreateValueCollection());
    o->SetAttr(u"arr", a);
    add(o,
        "{\"q\\\"uote\":\"a\\\"b\\\\c/d\",\"ctl\":\"\\u0000\\u0001\\u001f\\n\\r\\t\\b\\f\","
        "\"nul\":\"x\\u0000y\",\"uni\":\"\\u00e9\\u4e2d\\ud83d\\ude00\\u2028\",\"n\":-1234567,"
        "\"arr\":[0.1,-0.5,0.333333333333,1e19,1e300,-1e-13,2.675,null,true,null,null,{},[]]}");
    KoJsonBool* odd = KoJsonFactory::CreateBool(true);
    KoString yes(u"yes");
    odd->Val(&yes);
    KoJsonValueCollection* wrap = KoJsonFactory::CreateValueCollection();
    wrap->Push(odd);
    add(wrap, "[\"yes\"]");
    add(KoJsonFactory::CreateString(u"top\""), "\"top\\\"\"");
    add(KoJsonFactory::CreateDecimal(-0.25), "-0.25");

    std::string report;
    EXPECT_TRUE(jsontest::PythonAgrees(cases, report, "value")) << report;
    // The library's own reader reads the containers back to the same text.
    for (size_t i = 0; i < 2; i++) EXPECT_EQ(jsontest::Reread(cases[i].first), cases[i].first);
}

// A read object with many members: a later member of the same name replaces the value in
// place, a name in other letter case finds nothing, removals from the middle keep every
// other name found, and giving the tree back returns every member to its pool.
TEST(KoJsonValueTest, ManyMembersReadReplacedRemovedAndGivenBack) {
    const int count = 5000;
    std::u16string text = u"{";
    // Gives key12 or KEY12 for 12. The prefix is three units long in both forms, and the substr(3)
    // calls below depend on that to get the bare digits.
    auto name = [](int i, bool upper) {
        std::u16string s = upper ? u"KEY" : u"key";
        for (char c : std::to_string(i)) s += static_cast<char16_t>(c);
        return s;
    };
    // Appended piece by piece: GCC 12 warns falsely on "..." + std::u16string here.
    for (int i = 0; i < count; i++) {
        text += u'"';
        text += name(i, false);
        text += u"\":";
        text += name(i, false).substr(3);
        text += u',';
    }
    // Every third member again, as text.
    for (int i = 0; i < count; i += 3) {
        text += u'"';
        text += name(i, false);
        text += u"\":\"s\",";
    }
    // Each member was written with a comma after it, so the last comma is overwritten by the
    // closing brace.
    text.back() = u'}';
    KoString source(text.c_str());
    KoJsonValue* tree = KoJsonFactory::DeserializeObject(&source);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->GetType(), KoJsonObject::Type);
    auto* o = static_cast<KoJsonObject*>(tree);
    // The repeated names replaced values and added no members, so the count is still 5000.
    ASSERT_EQ(o->AttrCount(), count);

    std::vector<int> order;  // member numbers in place order
    for (int i = 0; i < count; i++) order.push_back(i);
    // Goes downwards from 2500 in steps of 11, ending at 3, which makes 228 removals. A removal
    // only shifts the places above it, so member i is still at place i when its turn comes, and
    // one number serves as name, place and index into the order list.
    for (int i = count / 2; i > 0; i -= 11) {
        KoJsonValue* gone = o->GetAttr(name(i, false).c_str());
        ASSERT_NE(gone, nullptr);
        ASSERT_FALSE(o->RemoveAttr(name(i, true).c_str()));
        // The step is odd, so the parity of i alternates and removal by place and by name take
        // turns. Both have to keep the name lookup in step with the moved members.
        ASSERT_TRUE(i % 2 ? o->RemoveAttr(static_cast<KoInt64>(i))
                          : o->RemoveAttr(name(i, false).c_str()));
        order.erase(order.begin() + i);
        KoJsonFactory::Recycle(&gone);
    }
    ASSERT_EQ(o->AttrCount(), static_cast<KoInt64>(order.size()));
    for (std::size_t at = 0; at < order.size(); at++) {
        int i = order[at];
        EXPECT_EQ(Units(o->GetAttrName(static_cast<KoInt64>(at))), name(i, false));
        EXPECT_EQ(o->GetAttr(name(i, true).c_str()), nullptr) << i;
        KoJsonValue* v = o->GetAttr(name(i, false).c_str());
        // Finding the same pointer by name and by place shows that a name leads to the member's
        // present place, not to the one it had before the removals.
        ASSERT_EQ(v, o->GetAttrValue(static_cast<KoInt64>(at))) << i;
        EXPECT_EQ(Units(v->Val()), i % 3 == 0 ? u"s" : name(i, false).substr(3)) << i;
    }
    EXPECT_EQ(o->GetAttr(name(count / 2, false).c_str()), nullptr);

    KoInt64 strings = 0, numbers = 0;
    // Multiples of three were overwritten with text, so the survivors divide into strings and
    // numbers by that rule alone.
    for (int i : order) (i % 3 == 0 ? strings : numbers)++;
    // The idle counts are read after the removed values went back and before the tree does, so the
    // differences below come from the surviving members and the object itself.
    KoInt64 idleStrings = jsontest::Idle(u"JsonStringCache");
    KoInt64 idleNumbers = jsontest::Idle(u"JsonDecimalCache");
    KoInt64 idleObjects = jsontest::Idle(u"JsonObjectCache");
    KoJsonFactory::Recycle(&tree);
    EXPECT_EQ(jsontest::Idle(u"JsonStringCache"), idleStrings + strings);
    EXPECT_EQ(jsontest::Idle(u"JsonDecimalCache"), idleNumbers + numbers);
    EXPECT_EQ(jsontest::Idle(u"JsonObjectCache"), idleObjects + 1);

    // The object comes back from its pool empty and takes names anew.
    KoJsonObject* again = KoJsonFactory::CreateObject();
    EXPECT_EQ(again->AttrCount(), 0);
    EXPECT_EQ(again->GetAttr(u"key1"), nullptr);
    again->SetAttr(u"key1", 1);
    EXPECT_EQ(Serialized(again), u"{\"key1\":1}");
    KoJsonFactory::Recycle(&again);
}

// Texts and names are kept in several forms (in the value, in a heap run of bytes or of
// UTF-16 units, in the handed-out string); every form gives back the same units, whether
// read through Val(), written, or read again from the written text.
TEST(KoJsonValueTest, TextsOfEveryLengthAndRangeKeepTheirUnits) {
    const std::u16string texts[] = {
        u"",
        u"a",
        u"1234567",               // the longest kept in the value
        u"12345678",              // the shortest in a run
        u"\u00e9t\u00e9 \u00ff",  // below 0x100: one byte a unit
        u"\u4e2d\u6587",          // UTF-16 units
        u"mixed \u00e9 and \u4e2d, longer than seven",
        std::u16string(u"nul\0inside", 10),
        std::u16string(300, u'x'),
    };
    for (const auto& t : texts) {
        KoString source(t.c_str(), static_cast<KoInt64>(t.size() * 2));
        KoJsonString* s = KoJsonFactory::CreateString(&source);
        std::u16string json = Serialized(s);
        KoJsonObject* o = KoJsonFactory::CreateObject();
        // An empty text is refused as a name with code 2048, so for it only the value form and an
        // object without members are tested.
        if (!t.empty()) {
            o->SetAttr(&source, u"v");
            // The lookup by pointer ends at the first zero unit. The name with a zero inside is
            // then searched for as "nul" and must not be found, while the others must.
            EXPECT_EQ(o->GetAttr(t.c_str()) != nullptr, t.find(u'\0') == std::u16string::npos);
        }
        KoString* written = KoJsonFactory::SerializeObject(o);
        KoJsonValue* back = KoJsonFactory::DeserializeObject(written);
        // The written string goes back before the names are compared, so the tree that was read
        // must hold its own copy of them.
        KoJsonFactory::Recycle(&written);
        if (!t.empty()) {
            auto* read = static_cast<KoJsonObject*>(back);
            ASSERT_EQ(read->AttrCount(), 1);
            EXPECT_EQ(Units(read->GetAttrName(0)), t);
            EXPECT_EQ(Units(o->GetAttrName(0)), t);
        }
        KoJsonFactory::Recycle(&back);
        // Written, then handed out as a string, then changed through it: all one text.
        KoString* own = s->Val();
        EXPECT_EQ(Units(own), t);
        EXPECT_EQ(Serialized(s), json);
        // The string from Val() is the value's live text: a change made through it shows in the
        // value, and asking again returns the same pointer.
        own->Append(u"!");
        EXPECT_EQ(Units(s->Val()), t + u"!");
        EXPECT_EQ(s->Val(), own);
        KoJsonFactory::Recycle(&o);
        KoJsonFactory::Recycle(&s);
    }
}

// A string of odd size keeps its last byte, as a value and as a member name, and a name
// differing only in that byte is another name.
TEST(KoJsonValueTest, OddSizedTextsKeepTheirLastByte) {
    // Three bytes are the unit for a and only the first byte of the one for b. The four-byte
    // string has both units whole, so the two differ in the last byte alone.
    KoString odd(u"ab", 3);
    KoString even(u"ab", 4);
    KoJsonString* s = KoJsonFactory::CreateString(&odd);
    EXPECT_EQ(s->Val()->GetSize(), 3);
    KoJsonObject* o = KoJsonFactory::CreateObject();
    o->SetAttr(&odd, 1);
    o->SetAttr(&even, 2);
    EXPECT_EQ(o->AttrCount(), 2);
    EXPECT_EQ(o->GetAttrName(0)->GetSize(), 3);
    // A lookup by literal always has whole units, so it can only match the four-byte name, which
    // was added second.
    EXPECT_EQ(o->GetAttr(u"ab"), o->GetAttrValue(1));
    KoJsonValue* removed = o->GetAttrValue(0);
    EXPECT_TRUE(o->RemoveAttr(&odd));
    EXPECT_EQ(o->AttrCount(), 1);
    KoJsonFactory::Recycle(&removed);
    KoJsonFactory::Recycle(&o);
    KoJsonFactory::Recycle(&s);
}

// Past eight members names are found by hash; removals that bring an object back below
// that still find every member by its exact name, and never by a name in other case.
TEST(KoJsonValueTest, MembersAreFoundAcrossTheIndexThreshold) {
    KoJsonObject* o = KoJsonFactory::CreateObject();
    auto name = [](int i) {
        return u"member" + std::u16string(1, static_cast<char16_t>(u'a' + i));
    };
    for (int i = 0; i < 12; i++) o->SetAttr(name(i).c_str(), i);
    // Round i starts with i + 1 members and removes the last, so the object shrinks from 12 to 3
    // and crosses the threshold on the way. Every remaining name is looked up in each round.
    for (int i = 11; i >= 3; i--) {
        for (int k = 0; k <= i; k++) {
            std::u16string upper = name(k);
            upper[0] = u'M';
            EXPECT_EQ(o->GetAttr(upper.c_str()), nullptr) << i << " " << k;
            KoJsonValue* v = o->GetAttr(name(k).c_str());
            ASSERT_NE(v, nullptr) << i << " " << k;
            EXPECT_EQ(Units(v->Val()), Units(o->GetAttrValue(k)->Val()));
        }
        KoString last(name(i).c_str());
        // A known name again replaces the value in place.
        o->SetAttr(&last, u"x");
        EXPECT_EQ(o->AttrCount(), i + 1);
        // Fetched after the replacement, because the number that stood here before has already
        // gone back to its pool.
        KoJsonValue* removed = o->GetAttrValue(i);
        EXPECT_TRUE(o->RemoveAttr(name(i).c_str()));
        EXPECT_EQ(o->GetAttr(name(i).c_str()), nullptr);
        KoJsonFactory::Recycle(&removed);
    }
    // The loop stops at i = 3, so the first three members were never replaced and still have their
    // original numbers.
    EXPECT_EQ(Serialized(o), u"{\"membera\":0,\"memberb\":1,\"memberc\":2}");
    KoJsonFactory::Recycle(&o);
}
