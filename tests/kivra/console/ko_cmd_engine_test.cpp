/*
 * Runs command lines through a KoCmdEngine and checks which registered method answers, which
 * registrations are refused with which exception code, and who owns the commands and the result
 * texts. Call turns a text into a KoCmdLine, executes it and copies the answer into plain values,
 * so the tests compare code and text without holding library objects. The engine doesn't own its
 * methods: each test keeps them itself and ends their registration before they are destroyed.
 */
#include "kivra/console/ko_cmd_engine.h"

#include <gtest/gtest.h>

#include <string>

#include "kivra/console/ko_cmd_line.h"
#include "kivra/console/ko_cmd_method.h"
#include "kivra/console/ko_cmd_result.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"

namespace {

std::u16string Units(KoString* s) {
    // A null string gives a visible marker, so a test that expects u"" fails on null instead of
    // passing.
    return s ? std::u16string(s->GetPointer(), static_cast<std::size_t>(s->GetLength()))
             : u"<null>";
}

// The code of the library exception f throws (given back), or -1 when it throws none.
template <class F>
KoInt64 CodeOf(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        // The code is read first, because Recycle gives the exception object back to its factory.
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return -1;
}

// Answers with its own name and the line's argument count.
class Named : public KoCmdMethod {
public:
    explicit Named(const KoWChar* name) : KoCmdMethod(name) {}
    KoCmdResult* Execute(KoCmdLine* line) override {
        // For "STATUS a b " on a method registered as "status" this builds "status:2". Code 7 sets
        // such an answer apart from the engine's own -1.
        KoString* text = KoStringFactory::CreateString(GetName());
        text->Append(u":");
        text->Append(line->GetArgCount());
        auto* result = new KoCmdResult(7, text);
        // Recycling here is possible because the result holds its own copy of the text.
        KoStringFactory::Recycle(&text);
        return result;
    }
};

struct Answer {
    KoInt32 code;
    std::u16string text;
};

Answer Call(KoCmdEngine& engine, const char16_t* text) {
    KoString* s = KoStringFactory::CreateString(text);
    KoCmdLine line(s);
    KoStringFactory::Recycle(&s);
    KoCmdResult* result = engine.Execute(&line);
    // The text belongs to the result, so it is copied out before the delete.
    Answer a{result->GetCode(), Units(result->GetText())};
    delete result;
    return a;
}

int assertsFailed = 0;
void CountingAssert(bool condition) {
    if (!condition) assertsFailed++;
}

}  // namespace

TEST(KoCmdEngine, DispatchesByNameIgnoringCase) {
    KoCmdEngine engine;
    // Declared after the engine, the methods are destroyed before it, hence the removals at the
    // end.
    Named status(u"status"), reset(u"Reset");
    EXPECT_TRUE(engine.AddMethod(&status));
    EXPECT_TRUE(engine.AddMethod(&reset));
    // The answer shows the registered spelling, "Reset", not the typed one. A slash ends the name
    // as a space does, and "stat" and "status2" show that only a whole name matches.
    struct {
        const char16_t* line;
        KoInt32 code;
        const char16_t* text;
    } cases[] = {
        {u"status", 7, u"status:0"},   {u"  STATUS a b ", 7, u"status:2"},
        {u"reset/now", 7, u"Reset:1"}, {u"stat", -1, u"UNKNOWN METHOD"},
        {u"", -1, u"UNKNOWN METHOD"},  {u"status2", -1, u"UNKNOWN METHOD"},
    };
    for (const auto& c : cases) {
        Answer a = Call(engine, c.line);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.text, c.text);
    }
    EXPECT_TRUE(engine.RemoveMethod(&reset));
    EXPECT_FALSE(engine.RemoveMethod(&reset));
    EXPECT_FALSE(engine.RemoveMethod(nullptr));
    EXPECT_EQ(Call(engine, u"reset").text, u"UNKNOWN METHOD");
    EXPECT_TRUE(engine.RemoveMethod(&status));
}

TEST(KoCmdEngine, RefusesBadRegistrations) {
    KoCmdEngine engine, other;
    Named status(u"status"), shouting(u"STATUS"), unnamed(u""), nameless(nullptr);
    ASSERT_TRUE(engine.AddMethod(&status));
    EXPECT_EQ(CodeOf([&] { engine.AddMethod(&shouting); }), KoExceptionCode::KeyIsExists);
    EXPECT_EQ(CodeOf([&] { engine.AddMethod(&unnamed); }), KoExceptionCode::KeyIsBad);
    EXPECT_EQ(CodeOf([&] { engine.AddMethod(&nameless); }), KoExceptionCode::KeyIsBad);
    EXPECT_EQ(CodeOf([&] { engine.AddMethod(nullptr); }), KoExceptionCode::NullPointer);
    // One command belongs to one engine at a time.
    EXPECT_EQ(CodeOf([&] { other.AddMethod(&status); }), KoExceptionCode::ObjectIsLocked);
    // The refused calls left the first registration working.
    EXPECT_EQ(Call(engine, u"status").text, u"status:0");
    EXPECT_EQ(CodeOf([&] { engine.Execute(nullptr); }), KoExceptionCode::NullPointer);
    engine.RemoveMethod(&status);
}

TEST(KoCmdEngine, DestructorLeavesTheCommandsToTheirOwners) {
    // On the heap, the command can outlive the first engine and be deleted while the assert hook
    // is set.
    auto* command = new Named(u"status");
    {
        KoCmdEngine engine;
        engine.AddMethod(command);
    }
    KoCmdEngine again;
    EXPECT_TRUE(again.AddMethod(command));  // no longer locked by the first engine
    again.RemoveMethod(command);
    assertsFailed = 0;
    KorvaSetFunctionAssert(&CountingAssert);
    delete command;
    KorvaSetFunctionAssert(nullptr);
    EXPECT_EQ(assertsFailed, 0);
}

TEST(KoCmdMethod, BaseAnswersMinusOneWithAnEmptyText) {
    KoCmdEngine engine;
    KoCmdMethod plain(u"plain");
    engine.AddMethod(&plain);
    // An unknown method also gives -1; only the empty text tells the two apart.
    Answer a = Call(engine, u"plain x");
    EXPECT_EQ(a.code, -1);
    EXPECT_EQ(a.text, u"");
    EXPECT_EQ(Units(plain.GetName()), u"plain");
    EXPECT_EQ(plain.GetType(), 0x8300002);
    engine.RemoveMethod(&plain);
}

TEST(KoCmdResult, KeepsItsOwnCopyOfTheText) {
    KoString* text = KoStringFactory::CreateString(u"done");
    KoCmdResult fromString(3, text);
    text->Set(u"changed");
    KoStringFactory::Recycle(&text);
    EXPECT_EQ(fromString.GetCode(), 3);
    EXPECT_EQ(Units(fromString.GetText()), u"done");

    KoCmdResult fromUnits(-1, u"bad param");
    EXPECT_EQ(Units(fromUnits.GetText()), u"bad param");
    // The cast picks the overload, since a bare nullptr would fit both pointer types.
    KoCmdResult empty(0, static_cast<const KoWChar*>(nullptr));
    EXPECT_EQ(Units(empty.GetText()), u"");
    KoCmdResult emptyString(0, static_cast<KoString*>(nullptr));
    EXPECT_EQ(Units(emptyString.GetText()), u"");
    // The text is the result's: a factory may not take it back.
    KoString* owned = fromUnits.GetText();
    EXPECT_EQ(CodeOf([&] { KoStringFactory::Recycle(&owned); }), KoExceptionCode::ObjectIsLocked);
}

TEST(KoCmdEngine, TypeIds) {
    KoCmdEngine engine;
    KoCmdResult result(0, u"");
    EXPECT_EQ(engine.GetType(), 0x8300003);
    EXPECT_EQ(result.GetType(), 0x8300001);
}
