#include "kivra/console/ko_script_engine.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kivra/console/ko_cmd_line.h"
#include "kivra/console/ko_cmd_method.h"
#include "kivra/console/ko_cmd_result.h"
#include "kivra/console/ko_script_inner.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "tests/child_support.h"
#include "tests/memory_support.h"

namespace {

std::u16string Units(KoString* s) {
    return s ? std::u16string(s->GetPointer(), static_cast<std::size_t>(s->GetLength()))
             : u"<null>";
}

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

// What a line or a script came to: a result (code and text) or an exception (its code and
// message).
struct Outcome {
    bool threw = false;
    KoInt64 code = 0;
    std::u16string text;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << (o.threw ? "threw " : "result ") << o.code << " \"" << Narrow(o.text) << "\"";
}

Outcome Caught(KoException* e) {
    Outcome o{true, e->GetCode(), Units(e->GetMsg())};
    KoExceptionFactory::Recycle(&e);
    return o;
}

Outcome Exec(KoScriptEngine& engine, const std::u16string& text) {
    KoString* s = KoStringFactory::CreateString(text.data(), 2 * static_cast<KoInt64>(text.size()));
    KoCmdLine line(s);
    KoStringFactory::Recycle(&s);
    try {
        KoObject* result = engine.Execute(&line);
        auto* r = static_cast<KoCmdResult*>(result);
        Outcome o{false, r->GetCode(), Units(r->GetText())};
        engine.Recycle(&result);
        EXPECT_EQ(result, nullptr);
        return o;
    } catch (KoException* e) {
        return Caught(e);
    }
}

// Runs the lines as one script; a null entry stays a null string in the collection.
Outcome RunScript(KoScriptEngine& engine, const std::vector<const char16_t*>& lines) {
    KoStringCollection* script = KoStringFactory::CreateStringCollection();
    for (const char16_t* l : lines) script->Push(l ? KoStringFactory::CreateString(l) : nullptr);
    Outcome o;
    try {
        engine.Run(script);
    } catch (KoException* e) {
        o = Caught(e);
    }
    while (script->Count() > 0) {
        KoString* s = script->Pop();
        if (s) KoStringFactory::Recycle(&s);
    }
    KoStringFactory::Recycle(&script);
    return o;
}

Outcome Result(KoInt64 code, std::u16string text) { return {false, code, std::move(text)}; }
Outcome Error(KoInt64 code, std::u16string text) { return {true, code, std::move(text)}; }

bool operator==(const Outcome& a, const Outcome& b) {
    return a.threw == b.threw && a.code == b.code && a.text == b.text;
}

KoInt32 Value(KoScriptEngine& engine, const char16_t* name) {
    KoString* s = KoStringFactory::CreateString(name);
    KoInt32 v = engine.GetVariable(s)->GetValue();
    KoStringFactory::Recycle(&s);
    return v;
}

// Answers with its arguments, each as [text] or "text" as it was quoted.
class Echo : public KoCmdMethod {
public:
    Echo() : KoCmdMethod(u"echo") {}
    KoCmdResult* Execute(KoCmdLine* line) override {
        KoString* text = KoStringFactory::CreateString();
        for (KoInt64 i = 0; i < line->GetArgCount(); i++) {
            KoString* arg = line->GetArg(i);
            text->Append(line->IsArgQuoted(i) ? u"\"" : u"[");
            text->Append(arg);
            text->Append(line->IsArgQuoted(i) ? u"\"" : u"]");
            line->Recycle(&arg);
        }
        auto* result = new KoCmdResult(0, text);
        KoStringFactory::Recycle(&text);
        return result;
    }
};

// Answers with the code of its first argument, or throws a file error for "throw".
class Fail : public KoCmdMethod {
public:
    Fail() : KoCmdMethod(u"fail") {}
    KoCmdResult* Execute(KoCmdLine* line) override {
        if (line->ArgEquals(0, u"throw"))
            throw KoExceptionFactory::CreateIOException(KoIOExceptionCode::FileNotFound);
        return new KoCmdResult(static_cast<KoInt32>(line->GetArgInt(0)), u"failed");
    }
};

class ScriptEngine : public ::testing::Test {
protected:
    ScriptEngine() {
        engine.AddMethod(&echo);
        engine.AddMethod(&fail);
    }
    ~ScriptEngine() override {
        engine.RemoveMethod(&echo);
        engine.RemoveMethod(&fail);
    }
    Outcome Exec(const std::u16string& line) { return ::Exec(engine, line); }
    Outcome Run(const std::vector<const char16_t*>& lines) { return RunScript(engine, lines); }
    KoInt32 Value(const char16_t* name) { return ::Value(engine, name); }

    KoScriptEngine engine;
    Echo echo;
    Fail fail;
};

constexpr KoInt64 OutOfRange = KoExceptionCode::ArgumentOutOfRange;

}  // namespace

// Each step runs on the same engine, one after the other.
TEST_F(ScriptEngine, BuiltInCommands) {
    struct {
        const char16_t* line;
        Outcome outcome;
    } steps[] = {
        {u"declare x int", Result(0, u"success")},
        {u"print x", Result(0, u"0")},
        {u"set x 5", Result(0, u"success")},
        {u"print x", Result(0, u"5")},
        {u"set x x + 1", Result(0, u"success")},
        {u"print x", Result(0, u"6")},
        {u"declare x int", Error(0, u"redefined \"x\"")},
        {u"declare X int", Error(0, u"redefined \"X\"")},
        {u"declare y long", Error(0, u"unknow type \"long\"")},
        {u"declare y INT", Error(0, u"unknow type \"INT\"")},
        {u"declare int y", Error(0, u"unknow type \"y\"")},
        {u"declare y", Result(-1, u"bad param")},
        {u"print y", Error(0, u"\"y\" is undefine")},
        {u"print \"y\"", Result(0, u"y")},
        {u"print 12", Result(0, u"12")},
        {u"print -12", Result(0, u"-12")},
        {u"print ?", Result(0, u"?")},
        {u"print X", Result(0, u"6")},
        {u"set x 7 % 2", Error(0, u"\"%\" use unknown operator")},
        {u"set x 7 / 2", Result(-1, u"bad param")},
        {u"set x 7 \"/\" 2", Result(0, u"success")},
        {u"print x", Result(0, u"3")},
        {u"set x -7 \"/\" 2", Result(0, u"success")},
        {u"print x", Result(0, u"-3")},
        {u"set x 7 - 9", Result(0, u"success")},
        {u"print x", Result(0, u"-2")},
        {u"set x 6 * x", Result(0, u"success")},
        {u"print x", Result(0, u"-12")},
        {u"set x 1 2", Result(-1, u"bad param")},
        {u"set x", Result(-1, u"bad param")},
        {u"set y 1", Error(0, u"\"y\" is undefine")},
        {u"set x y + 1", Error(0, u"\"y\" is undefine")},
        {u"set x 1 + y", Error(0, u"\"y\" is undefine")},
        {u"print x x", Result(-1, u"bad param")},
        {u"print", Result(-1, u"bad param")},
        // "set" takes its value as written, never as a variable.
        {u"set x 0x10", Result(0, u"success")},
        {u"print x", Result(0, u"16")},
        {u"set x 0xFFFFFFFF", Result(0, u"success")},
        {u"print x", Result(0, u"-1")},
        {u"SET x 5", Error(0, u"\"-1\" is undefine")},
        {u"nothing", Result(-1, u"UNKNOWN METHOD")},
        {u"nothing 1 \"a\"", Result(-1, u"UNKNOWN METHOD")},
        {u"nothing y", Error(0, u"\"y\" is undefine")},
        // The console hands loop lines to Execute as plain commands.
        {u"loop count 3", Error(0, u"\"count\" is undefine")},
        {u"?", Result(0, u"declare set print echo fail ")},
        {u"? anything", Result(0, u"declare set print echo fail ")},
    };
    for (const auto& s : steps) EXPECT_EQ(Exec(s.line), s.outcome) << Narrow(s.line);
}

TEST_F(ScriptEngine, ArithmeticWrapsAndDivisionNeverTraps) {
    ASSERT_EQ(Exec(u"declare x int"), Result(0, u"success"));
    ASSERT_EQ(Exec(u"declare m int"), Result(0, u"success"));
    ASSERT_EQ(Exec(u"set m -2147483648"), Result(0, u"success"));
    struct {
        const char16_t* line;
        Outcome outcome;
        KoInt32 value;
    } cases[] = {
        {u"set x 2147483647 + 1", Result(0, u"success"), -2147483647 - 1},
        {u"set x m - 1", Result(0, u"success"), 2147483647},
        {u"set x 65536 * 65536", Result(0, u"success"), 0},
        {u"set x m \"/\" -1", Result(0, u"success"), -2147483647 - 1},
        {u"set x m * -1", Result(0, u"success"), -2147483647 - 1},
        {u"set x 7 \"/\" -2", Result(0, u"success"), -3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Exec(c.line), c.outcome) << Narrow(c.line);
        EXPECT_EQ(Value(u"x"), c.value) << Narrow(c.line);
    }
    ASSERT_EQ(Exec(u"set x 5"), Result(0, u"success"));
    Outcome byZero = Exec(u"set x 1 \"/\" 0");
    EXPECT_TRUE(byZero.threw);
    EXPECT_EQ(byZero.code, OutOfRange);
    Outcome byZeroVariable = Exec(u"set x m \"/\" y");
    EXPECT_EQ(byZeroVariable, Error(0, u"\"y\" is undefine"));
    EXPECT_EQ(Value(u"x"), 5);  // unchanged by the refused division
}

TEST_F(ScriptEngine, QuotedArgumentsSurviveTheVariablesPutBeforeThem) {
    ASSERT_EQ(Exec(u"declare x int"), Result(0, u"success"));
    ASSERT_EQ(Exec(u"set x 5"), Result(0, u"success"));
    struct {
        const char16_t* line;
        Outcome outcome;
    } cases[] = {
        {u"echo x \"a b\"", Result(0, u"[5]\"a b\"")},
        {u"echo x \"a.b\" x \"\" ?", Result(0, u"[5]\"a.b\"[5]\"\"[?]")},
        {u"echo \"x\" x/x", Result(0, u"\"x\"[5][5]")},
        {u"echo x \"c d\" y", Error(0, u"\"y\" is undefine")},
    };
    for (const auto& c : cases) EXPECT_EQ(Exec(c.line), c.outcome) << Narrow(c.line);
}

// Every reference is put in with one rebuild of the line, so a long line costs what its
// length does.
TEST_F(ScriptEngine, ManyReferencesOnALineAnswerAsAFewDo) {
    ASSERT_EQ(Exec(u"declare x int"), Result(0, u"success"));
    ASSERT_EQ(Exec(u"set x 5"), Result(0, u"success"));
    for (int n : {3, 16000}) {
        std::u16string line = u"echo", answer;
        for (int i = 0; i < n; i++) {
            line += i % 2 ? u" x" : u"/X";
            answer += u"[5]";
        }
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Exec(line), Result(0, answer)) << n;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << n;
    }
}

// A word with a NUL in it is shown whole in the error about it.
TEST_F(ScriptEngine, ErrorsKeepTheTextAfterANul) {
    using namespace std::string_literals;
    struct {
        std::u16string line;
        std::u16string message;
    } cases[] = {
        {u"print a\0b"s, u"\"a\0b\" is undefine"s},
        {u"declare y in\0t"s, u"unknow type \"in\0t\""s},
    };
    for (const auto& c : cases) EXPECT_EQ(Exec(c.line), Error(0, c.message)) << Narrow(c.line);
}

TEST_F(ScriptEngine, VariablesAndResults) {
    ASSERT_EQ(Exec(u"declare Count int"), Result(0, u"success"));
    ASSERT_EQ(Exec(u"set count -5"), Result(0, u"success"));
    KoString* name = KoStringFactory::CreateString(u"COUNT");
    KoScriptInnerTypeInteger* v = engine.GetVariable(name);
    KoStringFactory::Recycle(&name);
    EXPECT_EQ(v->GetType(), 0x8900000);
    EXPECT_EQ(v->GetValue(), -5);
    KoString* text = v->ToString();
    EXPECT_EQ(Units(text), u"-5");
    KoStringFactory::Recycle(&text);

    EXPECT_EQ(engine.GetType(), 0x8300005);
    int asserts = 0;
    static int* counter = &asserts;
    KorvaSetFunctionAssert([](bool ok) {
        if (!ok) ++*counter;
    });
    KoObject* none = nullptr;
    engine.Recycle(&none);
    engine.Recycle(nullptr);
    // A locked object is only dropped.
    KoObject locked;
    locked.SetDisposable(12345, false);
    KoObject* p = &locked;
    engine.Recycle(&p);
    EXPECT_EQ(p, nullptr);
    locked.SetDisposable(12345, true);
    KorvaSetFunctionAssert(nullptr);
    EXPECT_EQ(asserts, 2);
}

TEST_F(ScriptEngine, RunsBlocks) {
    struct {
        const char* name;
        std::vector<const char16_t*> script;
        KoInt32 i;
    } cases[] = {
        {"three passes",
         {u"declare i int", u"loop count 3", u"set i i + 1", u"loop end", u"set i i * 10"},
         30},
        {"nested",
         {u"declare i int", u"loop count 3", u"loop count 2", u"set i i + 1", u"loop end",
          u"loop end"},
         6},
        {"lines after a nested block run on every pass",
         {u"declare i int", u"loop COUNT 2", u"loop count 2", u"set i i + 1", u"loop END",
          u"set i i + 10", u"loop End"},
         24},
        {"count from a variable",
         {u"declare i int", u"declare n int", u"set n 4", u"loop count n", u"set i i + 1",
          u"loop end"},
         4},
        {"hexadecimal and quoted counts",
         {u"declare i int", u"loop count 0x3", u"set i i + 1", u"loop end", u"loop count \"2\"",
          u"set i i + 100", u"loop end"},
         203},
        {"a count of 0 skips to the matching end",
         {u"declare i int", u"loop count 0", u"set i 99", u"loop count 5", u"set i 98", u"loop end",
          u"nothing", u"loop end", u"set i i + 1"},
         1},
        {"a negative count skips too",
         {u"declare i int", u"declare n int", u"set n -3", u"loop count n", u"set i 99",
          u"loop end", u"set i i + 2"},
         2},
        {"a skipped block without its end skips the rest",
         {u"declare i int", u"set i 7", u"loop count 0", u"set i 99"},
         7},
        {"a block without its end ends at the last line",
         {u"declare i int", u"loop count 3", u"set i i + 1"},
         3},
        {"nested blocks without ends",
         {u"declare i int", u"loop count 2", u"set i i + 100", u"loop count 3", u"set i i + 1"},
         206},
        {"blank lines are skipped",
         {u"declare i int", u"", u"loop count 2", u"   ", nullptr, u"set i i + 1", u"\t",
          u"loop end", u""},
         2},
        {"a failing result ends the run quietly",
         {u"declare i int", u"loop count 5", u"set i i + 1", u"fail 3", u"loop end", u"set i 100"},
         1},
        {"so does an unknown command", {u"declare i int", u"set i 1", u"nothing", u"set i 2"}, 1},
        {"and a wrong argument count", {u"declare i int", u"set i 1", u"print 1 2", u"set i 2"}, 1},
    };
    for (const auto& c : cases) {
        KoScriptEngine fresh;
        EXPECT_EQ(RunScript(fresh, c.script), Outcome{}) << c.name;
        EXPECT_EQ(::Value(fresh, u"i"), c.i) << c.name;
    }
}

// The quiet stop leaves its line and result for the caller; a run to the end, or one that
// threw, leaves line 0.
TEST_F(ScriptEngine, RunTellsWhereAResultStoppedIt) {
    struct {
        const char* name;
        std::vector<const char16_t*> script;
        KoInt64 line;
        Outcome result;
    } cases[] = {
        {"line 2 of 5",
         {u"declare i int", u"fail 3", u"set i 1", u"set i 2", u"set i 3"},
         2,
         Result(3, u"failed")},
        {"in a block",
         {u"declare i int", u"loop count 2", u"", u"nothing", u"loop end"},
         4,
         Result(-1, u"UNKNOWN METHOD")},
        {"to the end", {u"declare i int", u"set i 1"}, 0, Result(0, u"")},
        {"thrown", {u"declare i int", u"print j", u"fail 3"}, 0, Result(0, u"")},
    };
    for (const auto& c : cases) {
        KoScriptEngine fresh;
        Fail failing;
        fresh.AddMethod(&failing);
        // A stop left by the run before is never read as this run's.
        ASSERT_EQ(RunScript(fresh, {u"fail 9"}), Outcome{});
        RunScript(fresh, c.script);
        KoInt32 code = 77;
        KoString text(u"old");
        EXPECT_EQ(fresh.GetRunStop(&code, &text), c.line) << c.name;
        EXPECT_EQ((Outcome{false, code, Units(&text)}), c.result) << c.name;
        EXPECT_EQ(fresh.GetRunStop(nullptr, nullptr), c.line) << c.name;
        fresh.RemoveMethod(&failing);
    }
}

TEST_F(ScriptEngine, RunErrorsNameTheirLineAndKeepTheirCode) {
    struct {
        const char* name;
        std::vector<const char16_t*> script;
        KoInt64 code;
        std::u16string message;  // the whole message, or only its end when it starts with *
    } cases[] = {
        {"language error on line 5",
         {u"declare i int", u"set i 1", u"", u"print i", u"print j"},
         0,
         u"\"j\" is undefine at line: 5"},
        {"inside a block",
         {u"declare i int", u"loop count 3", u"set i i + 1", u"fail \"throw\"", u"loop end"},
         KoIOExceptionCode::FileNotFound,
         u"* at line: 4"},
        {"division by zero", {u"declare i int", u"set i 1 \"/\" 0"}, OutOfRange, u"* at line: 2"},
        {"a loop line that is neither count nor end", {u"loop again"}, OutOfRange, u"* at line: 1"},
        {"a bare loop line", {u"declare i int", u"loop"}, OutOfRange, u"* at line: 2"},
        {"an end outside any block",
         {u"declare i int", u"loop count 1", u"loop end", u"loop end"},
         OutOfRange,
         u"* at line: 4"},
        {"a missing count", {u"loop count"}, OutOfRange, u"* at line: 1"},
        {"a count that is no whole number", {u"loop count \"x\""}, OutOfRange, u"* at line: 1"},
        {"a count of ?", {u"loop count ?"}, OutOfRange, u"* at line: 1"},
        {"a count above the bound", {u"", u"loop count 1000001"}, OutOfRange, u"* at line: 2"},
        {"a huge count", {u"loop count 99999999999999999999999999"}, OutOfRange, u"* at line: 1"},
        {"a variable count above the bound",
         {u"declare n int", u"set n 0x7FFFFFFF", u"loop count n"},
         OutOfRange,
         u"* at line: 3"},
        {"an undeclared count", {u"loop count n"}, 0, u"\"n\" is undefine at line: 1"},
    };
    for (const auto& c : cases) {
        KoScriptEngine fresh;
        Fail failing;
        fresh.AddMethod(&failing);
        Outcome o = RunScript(fresh, c.script);
        fresh.RemoveMethod(&failing);
        EXPECT_TRUE(o.threw) << c.name;
        EXPECT_EQ(o.code, c.code) << c.name;
        if (c.message[0] == u'*') {
            std::u16string end = c.message.substr(1);
            EXPECT_TRUE(o.text.size() > end.size() &&
                        o.text.compare(o.text.size() - end.size(), end.size(), end) == 0)
                << c.name << ": " << o;
        } else {
            EXPECT_EQ(o.text, c.message) << c.name;
        }
    }
}

TEST_F(ScriptEngine, RunKeepsTheKindOfException) {
    try {
        KoStringCollection* script = KoStringFactory::CreateStringCollection();
        script->Push(KoStringFactory::CreateString(u"fail \"throw\""));
        struct Give {
            KoStringCollection* s;
            ~Give() { KoStringFactory::Recycle(&s); }
        } give{script};
        engine.Run(script);
        FAIL() << "no exception";
    } catch (KoException* e) {
        EXPECT_EQ(e->GetType(), KoIOException::Type);
        EXPECT_EQ(e->GetCode(), KoIOExceptionCode::FileNotFound);
        KoExceptionFactory::Recycle(&e);
    }
    EXPECT_EQ(Run({}), Outcome{});
    Outcome none;
    try {
        engine.Run(nullptr);
    } catch (KoException* e) {
        none = Caught(e);
    }
    EXPECT_EQ(none.code, KoExceptionCode::NullPointer);
}

TEST_F(ScriptEngine, NestingIsBounded) {
    for (KoInt64 depth : {KoScriptEngine::MaxLoopDepth, KoScriptEngine::MaxLoopDepth + 1}) {
        std::vector<const char16_t*> script{u"declare i int"};
        for (KoInt64 d = 0; d < depth; d++) script.push_back(u"loop count 1");
        script.push_back(u"set i i + 1");
        for (KoInt64 d = 0; d < depth; d++) script.push_back(u"loop end");
        KoScriptEngine fresh;
        Outcome o = RunScript(fresh, script);
        if (depth == KoScriptEngine::MaxLoopDepth) {
            EXPECT_EQ(o, Outcome{});
            EXPECT_EQ(::Value(fresh, u"i"), 1);
        } else {
            EXPECT_EQ(o.code, OutOfRange);
            EXPECT_TRUE(o.text.ends_with(u" at line: 66")) << o;  // the 65th loop line
            EXPECT_EQ(::Value(fresh, u"i"), 0);
        }
    }
}

TEST_F(ScriptEngine, RunStepsBoundTheWork) {
    // The largest count is taken; the budget ends the run long before its last pass.
    engine.SetRunSteps(1000);
    Outcome o = Run({u"declare i int", u"loop count 1000000", u"set i i + 1", u"loop end"});
    EXPECT_EQ(o.code, KoExceptionCode::OperationFailed) << o;
    EXPECT_TRUE(o.text.ends_with(u" at line: 3") || o.text.ends_with(u" at line: 4")) << o;
    EXPECT_GT(Value(u"i"), 0);
    EXPECT_LT(Value(u"i"), 1000);

    // Every line visited is a step, and every variable put into a line one more.
    struct {
        KoInt64 steps;
        bool enough;
    } cases[] = {{5, true}, {4, false}};
    for (const auto& c : cases) {
        KoScriptEngine fresh;
        fresh.SetRunSteps(c.steps);
        Outcome r = RunScript(fresh, {u"declare x int", u"", u"print x x"});
        // print x x: one line and two variables.
        if (c.enough) {
            EXPECT_EQ(r, Outcome{}) << c.steps;
        } else {
            EXPECT_EQ(r.code, KoExceptionCode::OperationFailed) << c.steps;
            EXPECT_TRUE(r.text.ends_with(u" at line: 3")) << r;
        }
    }
    // Blocks left open at the end of the script, whose passes visit no line: the end each
    // pass reaches is a step too, or these ran 10^12 empty passes.
    engine.SetRunSteps(20000);
    o = Run({u"loop count 1000000", u"loop count 1000000"});
    EXPECT_EQ(o.code, KoExceptionCode::OperationFailed) << o;
    EXPECT_TRUE(o.text.ends_with(u" at line: 2")) << o;

    // Each run has the whole budget again.
    engine.SetRunSteps(3);
    EXPECT_EQ(Run({u"set i 1", u"set i 2", u"set i 3"}), Outcome{});
    EXPECT_EQ(Run({u"set i 1", u"set i 2", u"set i 3"}), Outcome{});
}

namespace {

std::u16string Repeat(std::size_t n, char16_t c) { return std::u16string(n, c); }

// The least budget that runs the script through, up to 100.
KoInt64 StepsOf(const std::vector<std::u16string>& lines) {
    std::vector<const char16_t*> script;
    for (const auto& l : lines) script.push_back(l.c_str());
    for (KoInt64 steps = 1; steps <= 100; steps++) {
        KoScriptEngine fresh;
        fresh.SetRunSteps(steps);
        Outcome o = RunScript(fresh, script);
        if (o.code != KoExceptionCode::OperationFailed) return o == Outcome{} ? steps : -1;
    }
    return -1;
}

// A script that counts how often the run reads its lines.
class CountedScript : public KoStringCollection {
public:
    KoString* GetElement(KoInt64 i) override {
        reads++;
        return KoStringCollection::GetElement(i);
    }
    KoInt64 reads = 0;
};

// CPU time of the calling thread: a loaded machine stretches it far less than the clock.
std::chrono::nanoseconds ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

// A visit costs a step whatever its line's length; only the text it hands on to a command
// (trimmed) or looks up as a count costs one more per 256 units started past the first.
TEST_F(ScriptEngine, LongTextCostsStepsByWhatAVisitHandsOn) {
    const std::u16string name = Repeat(257, u'n');
    struct {
        const char* name;
        std::vector<std::u16string> script;
        KoInt64 steps;
    } cases[] = {
        {"a short command", {u"print 1"}, 1},
        {"256 units", {u"print" + Repeat(250, u' ') + u"1"}, 1},
        {"257 units", {u"print" + Repeat(251, u' ') + u"1"}, 2},
        {"512 units", {u"print" + Repeat(506, u' ') + u"1"}, 2},
        {"513 units", {u"print" + Repeat(507, u' ') + u"1"}, 3},
        {"trailing blanks are not handed on", {u"print 1" + Repeat(1000, u' ')}, 1},
        {"a long blank line", {Repeat(1000, u' ')}, 1},
        {"a long skipped block",
         {u"loop count 0" + Repeat(1000, u' '), Repeat(1000, u'\t'),
          u"loop end" + Repeat(1000, u' ')},
         3},
        {"a variable along a long line",
         {u"declare x int", u"print" + Repeat(300, u' ') + u"x"},
         4},  // declare, print (306 units) 2, the variable 1
        {"a count variable with a long name",
         {u"declare " + name + u" int", u"loop count " + name, u"loop end"},
         5},  // declare (269 units) 2, the count line 1 and its name 1, the skipped end 1
    };
    for (const auto& c : cases) EXPECT_EQ(StepsOf(c.script), c.steps) << c.name;
}

// Long lines in a block run to the budget's end: each line is read once per run, and the
// run's time follows its steps, not its steps times the lines' length (before, each row took
// 20 to 50 s of CPU in a sanitized build with lines a third as long). The bound on the
// thread's CPU time is far above what these runs take.
TEST_F(ScriptEngine, LongLinesInABlockEndWithinTheBudget) {
    const std::size_t length = 300000;
    const std::u16string blanks = Repeat(length, u' ');
    const std::u16string name = Repeat(length, u'n');
    const char16_t* outer = u"loop count 1000000";
    struct {
        const char* name;
        std::vector<std::u16string> script;
    } cases[] = {
        {"a blank line", {outer, outer, blanks, u"loop end", u"loop end"}},
        {"a command line with trailing blanks",
         {u"declare i int", outer, outer, u"set i i + 1" + blanks, u"loop end", u"loop end"}},
        {"a skipped block",
         {outer, u"loop count 0", blanks, u"set i i + 1" + blanks, u"loop end" + blanks,
          u"loop end"}},
        {"a long argument",
         {outer, outer, u"print " + Repeat(length, u'1'), u"loop end", u"loop end"}},
        {"a variable far along its line",
         {u"declare i int", outer, outer, u"print" + blanks + u"i", u"loop end", u"loop end"}},
        {"a count variable with a long name",
         {u"declare " + name + u" int", u"set " + name + u" 2", outer, u"loop count " + name,
          u"loop end", u"loop end"}},
    };
    for (const auto& c : cases) {
        CountedScript script;
        for (const auto& l : c.script) script.Push(KoStringFactory::CreateString(l.c_str()));
        KoScriptEngine fresh;
        fresh.SetRunSteps(20000);
        Outcome o;
        auto start = ThreadCpu();
        try {
            fresh.Run(&script);
        } catch (KoException* e) {
            o = Caught(e);
        }
        auto spent = ThreadCpu() - start;
        EXPECT_EQ(o.code, KoExceptionCode::OperationFailed) << c.name << ": " << o;
        EXPECT_LE(script.reads, script.Count()) << c.name;
        EXPECT_LT(spent, std::chrono::seconds(20)) << c.name;
        while (script.Count() > 0) {
            KoString* s = script.Pop();
            KoStringFactory::Recycle(&s);
        }
    }
}

namespace {

// Notes the object id of each line it is handed, and what the process holds then.
class Probe : public KoCmdMethod {
public:
    Probe() : KoCmdMethod(u"probe") {}
    KoCmdResult* Execute(KoCmdLine* line) override {
        ids.push_back(line->GetObjectID());
        resident.push_back(memtest::Resident());
        return new KoCmdResult(0, u"");
    }
    std::vector<KoUInt64> ids;
    std::vector<std::int64_t> resident;
};

// A script of many lines that all name one string, or null, after a first line of its own:
// no list of them is made.
class SameLines : public KoStringCollection {
public:
    SameLines(KoInt64 count, const char16_t* first, const char16_t* rest)
        : count(count),
          first(KoStringFactory::CreateString(first)),
          rest(rest ? KoStringFactory::CreateString(rest) : nullptr) {}
    ~SameLines() override {
        KoStringFactory::Recycle(&first);
        if (rest) KoStringFactory::Recycle(&rest);
    }
    KoInt64 Count() override { return count; }
    KoString* GetElement(KoInt64 i) override { return i == 0 ? first : rest; }

private:
    KoInt64 count;
    KoString* first;
    KoString* rest;
};

}  // namespace

// Each object takes the next id when it is made, so the ids of the lines the command is
// handed tell how many objects were made from one line to the next. A line a run visits
// once makes as many as a line the console parses once and hands to Execute: one line and
// its result, and no second parse of it or copy of its text. A later pass of a block parses
// its line once again, as every pass gets a line of its own.
TEST_F(ScriptEngine, ALineIsParsedOnceAVisit) {
    Probe probe;
    engine.AddMethod(&probe);
    for (int i = 0; i < 3; i++) ASSERT_EQ(Exec(u"probe"), Result(0, u""));
    const KoUInt64 perLine = probe.ids[2] - probe.ids[1];
    struct {
        const char* name;
        std::vector<const char16_t*> script;
        std::size_t perPass;  // probe lines one after the other, within a pass
    } cases[] = {
        {"straight", {u"probe", u"probe", u"  probe  ", u"probe"}, 4},
        {"a block of two passes", {u"loop count 2", u"probe", u"probe", u"probe", u"loop end"}, 3},
    };
    for (const auto& c : cases) {
        probe.ids.clear();
        ASSERT_EQ(Run(c.script), Outcome{}) << c.name;
        for (std::size_t i = 1; i < probe.ids.size(); i++) {
            if (i % c.perPass == 0) continue;  // the "loop end" line lies between them
            EXPECT_EQ(probe.ids[i] - probe.ids[i - 1], perLine) << c.name << ", line " << i;
        }
    }
    engine.RemoveMethod(&probe);
}

// A run holds nothing for a line before it visits it, nor a copy of a line it ran: at its
// first step a run of 10,000,000 lines holds what a run of one line does, and 150,000
// entries that name one line hold no copy of it, run straight or in a block. Each run is
// measured in a child of its own, so that no strings pooled by another serve it.
TEST_F(ScriptEngine, ARunHoldsNothingPerLineItHasNotVisited) {
    constexpr std::int64_t Bound = 32 << 20;
    auto entries = [](std::vector<const char16_t*> head, std::vector<const char16_t*> tail) {
        KoStringCollection* script = KoStringFactory::CreateStringCollection();
        for (const char16_t* l : head) script->Push(KoStringFactory::CreateString(l));
        KoString* line = KoStringFactory::CreateString(u"print 1");
        for (int i = 0; i < 150000; i++) script->Push(line);
        for (const char16_t* l : tail) script->Push(KoStringFactory::CreateString(l));
        return script;
    };
    struct {
        const char* name;
        std::function<KoStringCollection*()> script;
        KoInt64 steps;
        KoInt64 code;  // with the line the run stopped at, when not 0
        const char16_t* stop;
    } cases[] = {
        {"10,000,000 lines at a budget of one step",
         [] { return new SameLines(10000000, u"probe", nullptr); }, 1,
         KoExceptionCode::OperationFailed, u" at line: 2"},
        {"150,000 entries naming one line", [&] { return entries({}, {u"probe"}); },
         KoScriptEngine::RunSteps, 0, u""},
        {"the same in a block",
         [&] {
             return entries({u"loop count 1"}, {u"probe", u"loop end"});
         },
         KoScriptEngine::RunSteps, 0, u""},
    };
    for (const auto& c : cases) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // What the child makes stays with it: it ends without giving anything back.
            KoStringCollection* script = c.script();
            Probe probe;
            KoScriptEngine fresh;
            fresh.AddMethod(&probe);
            fresh.SetRunSteps(c.steps);
            std::int64_t before = memtest::Resident();
            Outcome o;
            try {
                fresh.Run(script);
            } catch (KoException* e) {
                o = Caught(e);
            }
            fresh.RemoveMethod(&probe);
            EXPECT_EQ(o.code, c.code) << c.name << ": " << o;
            EXPECT_TRUE(o.text.ends_with(c.stop)) << c.name << ": " << o;
            EXPECT_EQ(probe.resident.size(), 1u) << c.name;
            std::int64_t held = probe.resident.empty() ? 0 : probe.resident[0] - before;
            EXPECT_LT(held, Bound) << c.name << ": " << (held >> 20) << " MiB";
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        EXPECT_EQ(childtest::EndOf(child), 0) << c.name;
    }
}

// A command that runs a script of its own in the middle of another run.
class Sub : public KoCmdMethod {
public:
    explicit Sub(KoScriptEngine* engine) : KoCmdMethod(u"sub"), engine(engine) {}
    KoCmdResult* Execute(KoCmdLine*) override {
        RunScript(*engine, {u"", u"set i i + 10"});
        return new KoCmdResult(0, u"");
    }

private:
    KoScriptEngine* engine;
};

TEST_F(ScriptEngine, ACommandMayRunAScriptOfItsOwn) {
    Sub sub(&engine);
    engine.AddMethod(&sub);
    EXPECT_EQ(Run({u"declare i int", u"loop count 2", u"sub", u"set i i + 1", u"loop end"}),
              Outcome{});
    EXPECT_EQ(Value(u"i"), 22);
    // The outer run goes on naming its own lines.
    Outcome o = Run({u"sub", u"", u"", u"print nothing"});
    EXPECT_EQ(o, Error(0, u"\"nothing\" is undefine at line: 4"));
    engine.RemoveMethod(&sub);
}

TEST(KoScriptEngineLifetime, DeletesItsOwnCommandsAndLeavesOthers) {
    int asserts = 0;
    static int* counter = &asserts;
    KorvaSetFunctionAssert([](bool ok) {
        if (!ok) ++*counter;
    });
    auto* echo = new Echo();
    {
        KoScriptEngine engine;
        engine.AddMethod(echo);
        ASSERT_EQ(Exec(engine, u"declare x int"), Result(0, u"success"));
        EXPECT_EQ(Exec(engine, u"echo x"), Result(0, u"[0]"));
    }
    KoScriptEngine other;
    EXPECT_TRUE(other.AddMethod(echo));
    other.RemoveMethod(echo);
    delete echo;
    KorvaSetFunctionAssert(nullptr);
    EXPECT_EQ(asserts, 0);
}
