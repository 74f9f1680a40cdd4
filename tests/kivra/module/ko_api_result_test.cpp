/*
 * Checks how KoApiResult parses a JSON envelope of errorno, message and data, and how it writes
 * one back. Parsing cases build a fresh result per reply and compare its getters. The writing test
 * keeps one result throughout, so each expected text also depends on fields set earlier.
 */
#include "kivra/module/ko_api_result.h"

#include <gtest/gtest.h>

#include "korva/core/ko_string_factory.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "tests/kivra/module/module_fixture.h"

using namespace moduletest;

namespace {

// Copies the text out before Recycle, which must also null the caller's pointer.
std::string Written(KoApiResult& result) {
    KoString* text = result.ToString();
    std::string out = Text(text);
    result.Recycle(&text);
    EXPECT_EQ(text, nullptr);
    return out;
}

}  // namespace

TEST(KoApiResult, ReadsTheEnvelope) {
    struct {
        const char* reply;
        const char* errorno;
        const char* message;
        const char* data;
        // True in the rows whose data is an array or object; plain text or absent data gives
        // false.
        bool json;
    } cases[] = {
        {R"({"errorno":"0","message":"ok","data":"a text"})", "0", "ok", "a text", false},
        {R"({"errorno":0,"message":"ok","data":[1,2]})", "0", "ok", "[1,2]", true},
        {R"({"errorno":"5","data":{"TaskList":[]}})", "5", "", "{\"TaskList\":[]}", true},
        {R"({"message":"no number"})", "", "no number", "", false},
        // Member names are exact.
        {R"({"ErrorNo":"0","Message":"m","Data":"d"})", "", "", "", false},
        {"", "", "", "", false},
        {"null", "", "", "", false},
        {"[1,2,3]", "", "", "", false},
    };
    // Empty text, null and an array root must yield empty fields, not an exception.
    for (const auto& c : cases) {
        KoString reply(c.reply);
        KoApiResult result(&reply);
        EXPECT_EQ(Text(result.GetErrorNo()), c.errorno) << c.reply;
        EXPECT_EQ(Text(result.GetMessage()), c.message) << c.reply;
        EXPECT_EQ(Text(result.GetData()), c.data) << c.reply;
        EXPECT_EQ(result.IsJson(), c.json) << c.reply;
    }
}

TEST(KoApiResult, TextThatIsNotJsonThrows) {
    KoString reply(u"{\"errorno\":");
    EXPECT_NE(CodeOf([&] { KoApiResult result(&reply); }), -1);
}

TEST(KoApiResult, WritesTheEnvelopeInOrder) {
    KoApiResult result;
    KoString zero(u"0"), message(u"done"), data(u"  {\"a\":1}  ");
    result.SetErrorNo(&zero);
    result.SetMessage(&message);
    result.SetData(&data);
    // Text data stays a quoted string with its inner quotes escaped, even when it looks like JSON.
    EXPECT_EQ(Written(result), R"({"errorno":"0","message":"done","data":"{\"a\":1}"})");
    EXPECT_EQ(Text(result.GetData()), "{\"a\":1}");  // trimmed in place

    KoJsonObject* object = KoJsonFactory::CreateObject();
    object->SetAttr(u"a", 1);
    result.SetData(object);
    // Released before writing, so the result must still hold the data without the caller's
    // pointer.
    KoJsonFactory::Recycle(&object);
    EXPECT_TRUE(result.IsJson());
    EXPECT_EQ(Written(result), R"({"errorno":"0","message":"done","data":{"a":1}})");

    // Text replaces the object set above: three blanks trim to "", and the word null stays quoted.
    KoString blank(u"   ");
    result.SetData(&blank);
    EXPECT_EQ(Written(result), R"({"errorno":"0","message":"done","data":""})");
    KoString null(u"null");
    result.SetData(&null);
    EXPECT_EQ(Written(result), R"({"errorno":"0","message":"done","data":"null"})");
}

TEST(KoApiResult, OwnStringsAreOnlyDropped) {
    KoApiResult result;
    // This string belongs to the result, so Recycle may clear only the local pointer.
    KoString* own = result.GetMessage();
    result.Recycle(&own);
    EXPECT_EQ(own, nullptr);
    EXPECT_NE(result.GetMessage(), nullptr);
    KoString* other = KoStringFactory::CreateString(u"x");
    result.Recycle(&other);
    EXPECT_EQ(other, nullptr);
}
