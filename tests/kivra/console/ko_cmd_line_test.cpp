/*
 * Checks how KoCmdLine turns one console line into a method name and arguments, and how it changes
 * them. Most tests are tables: each row builds a fresh line from a literal, reads it back through
 * the helpers below, and compares text and quoting with the expected values. Strings handed out by
 * a line go back through that line's Recycle, while strings the tests make go back to
 * KoStringFactory. One test swaps the process-wide assert function for a counter and takes it out
 * again before checking.
 */
#include "kivra/console/ko_cmd_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"

namespace {

// Copies by length, so a NUL inside the text does not cut it short. A null string becomes a
// visible marker that differs from the empty string.
std::u16string Units(KoString* s) {
    return s ? std::u16string(s->GetPointer(), static_cast<std::size_t>(s->GetLength()))
             : u"<null>";
}

// A line made from a literal; the text given to it is the test's and goes back at once.
struct Line {
    // Owned by this struct: made in the constructor and deleted with it.
    KoCmdLine* line;
    explicit Line(const char16_t* text) {
        KoString* s = KoStringFactory::CreateString(text);
        line = new KoCmdLine(s);
        KoStringFactory::Recycle(&s);
    }
    ~Line() { delete line; }
    KoCmdLine* operator->() const { return line; }
};

struct Arg {
    std::u16string text;
    bool quoted;
    // Lets EXPECT_EQ compare whole argument lists, so a wrong quoted flag fails a case as surely
    // as wrong text.
    bool operator==(const Arg&) const = default;
};

// Reads the arguments through the public calls only. The text is copied into the list before the
// string goes back to the line, so the result stays valid after later changes to the line.
std::vector<Arg> ArgsOf(KoCmdLine* line) {
    std::vector<Arg> args;
    for (KoInt64 i = 0; i < line->GetArgCount(); i++) {
        KoString* s = line->GetArg(i);
        args.push_back({Units(s), line->IsArgQuoted(i)});
        line->Recycle(&s);
    }
    return args;
}

// Makes failure messages readable: an unquoted x followed by a quoted a b shows as [x] "a b".
// Units of 128 and above show as a question mark.
std::string Show(const std::vector<Arg>& args) {
    std::string out;
    for (const Arg& a : args) {
        out += a.quoted ? "\"" : "[";
        for (char16_t c : a.text) out += c < 128 ? static_cast<char>(c) : '?';
        out += a.quoted ? "\" " : "] ";
    }
    return out;
}

// Global because the assert hook is a plain function and can carry no state; a test sets it to 0
// before counting.
int assertsFailed = 0;
void CountingAssert(bool condition) {
    if (!condition) assertsFailed++;
}

}  // namespace

// Space, dot and slash separate arguments outside quotes, and a run of them counts as one. In
// pr"int a "b c the quote in the method name opens quoting, so the a lies inside it; the second
// quote closes it, the b touching that quote is dropped, and only c is left.
TEST(KoCmdLine, SplitsMethodAndArguments) {
    struct {
        const char16_t* line;
        const char16_t* method;
        std::vector<Arg> args;
    } cases[] = {
        {u"  status \t", u"status", {}},
        {u"set x", u"set", {{u"x", false}}},
        {u"set x ", u"set", {{u"x", false}}},
        {u"set  x", u"set", {{u"x", false}}},
        {u"set x 5", u"set", {{u"x", false}, {u"5", false}}},
        {u"set  x  5", u"set", {{u"x", false}, {u"5", false}}},
        {u"print \"a b\"", u"print", {{u"a b", true}}},
        {u"print \"\"", u"print", {{u"", true}}},
        {u"print \"\" x", u"print", {{u"", true}, {u"x", false}}},
        {u"print a/b.c", u"print", {{u"a", false}, {u"b", false}, {u"c", false}}},
        {u"run/now", u"run", {{u"now", false}}},
        {u"/now", u"", {{u"now", false}}},
        {u"print ./ ", u"print", {}},
        {u"print \"a.b/c d\"", u"print", {{u"a.b/c d", true}}},
        {u"print \"a b", u"print", {{u"a b", true}}},
        {u"print x \"a b\" y", u"print", {{u"x", false}, {u"a b", true}, {u"y", false}}},
        // An unquoted argument ends at a quote, and the quoted text after it is no argument.
        {u"print a\"b c\" d", u"print", {{u"a", false}, {u"d", false}}},
        {u"print \"a\"b", u"print", {{u"a", true}}},
        // Quotes in the method name still toggle quoting for the walk.
        {u"pr\"int a \"b c", u"pr\"int", {{u"c", false}}},
        {u"\"quoted method\" a", u"\"quoted", {{u"a", false}}},
        // TAB is trimmed at the ends but separates nothing.
        {u"print \t x", u"print", {{u"\t", false}, {u"x", false}}},
        {u"", u"", {}},
        {u"   ", u"", {}},
    };
    for (const auto& c : cases) {
        Line line(c.line);
        // Taken before the method is checked so that both messages can show the arguments.
        std::vector<Arg> args = ArgsOf(line.line);
        EXPECT_EQ(Units(line->GetMethod()), c.method) << Show(args);
        EXPECT_EQ(args, c.args) << "got " << Show(args);
        EXPECT_EQ(line->GetArgCount(), static_cast<KoInt64>(c.args.size()));
    }
}

// Space, TAB, CR and LF go from both ends, while the two inner spaces stay. A null string gives an
// empty line.
TEST(KoCmdLine, KeepsTheTrimmedText) {
    Line line(u" \r\nprint  \"a b\"\t\n");
    EXPECT_EQ(Units(line->GetText()), u"print  \"a b\"");
    KoCmdLine empty(nullptr);
    EXPECT_EQ(Units(empty.GetText()), u"");
    EXPECT_EQ(empty.GetArgCount(), 0);
}

// The indexes lie before the first argument, just past the last, and far beyond. ArgEquals is
// false even against empty text, which tells a missing argument from a quoted empty one.
TEST(KoCmdLine, MissingArgumentsAreEmptyAndUnquoted) {
    Line line(u"print \"x\"");
    for (KoInt64 i : {-1, 1, 100}) {
        KoString* s = line->GetArg(i);
        EXPECT_EQ(Units(s), u"");
        line->Recycle(&s);
        EXPECT_FALSE(line->IsArgQuoted(i));
        EXPECT_FALSE(line->ArgEquals(i, u""));
    }
}

// Lengths must match, and units may differ by 32 even when they are not letters: @ is 0x40 and the
// backquote 0x60, 1 is 0x31 and matches 0x11.
TEST(KoCmdLine, ArgEqualsMatchesUnitsThirtyTwoApart) {
    struct {
        const char16_t* arg;
        const char16_t* other;
        bool equal;
    } cases[] = {
        {u"count", u"COUNT", true}, {u"count", u"cou", false}, {u"count", u"counts", false},
        {u"CoUnT", u"cOuNt", true}, {u"@", u"`", true},        {u"1", u"\x11", true},
        {u"a", u"b", false},        {u"\"\"", u"", true},      {u"end", u"END", true},
    };
    for (const auto& c : cases) {
        std::u16string text = std::u16string(u"loop ") + c.arg;
        Line line(text.c_str());
        EXPECT_EQ(line->ArgEquals(0, c.other), c.equal) << std::string(c.other, c.other + 0);
        KoString* other = KoStringFactory::CreateString(c.other);
        EXPECT_EQ(line->ArgEquals(0, other), c.equal);
        KoStringFactory::Recycle(&other);
    }
    Line line(u"loop count");
    // The casts choose the overload; a bare nullptr would fit both.
    EXPECT_FALSE(line->ArgEquals(0, static_cast<const KoWChar*>(nullptr)));
    EXPECT_FALSE(line->ArgEquals(0, static_cast<KoString*>(nullptr)));
}

// Values keep their low 32 bits as a signed number, so 4294967297, which is 2^32 + 1, reads as 1.
// Digits are not checked: 12a gives 12 * 10 + ('a' - '0') = 120 + 49 = 169.
TEST(KoCmdLine, GetArgIntReadsLeniently) {
    struct {
        const char16_t* line;
        KoInt64 value;
    } cases[] = {
        {u"f 12", 12},        {u"f -7", -7},         {u"f 0x1F", 31},
        {u"f 4294967297", 1}, {u"f 0xFFFFFFFF", -1}, {u"f 2147483648", -2147483648LL},
        {u"f 12a", 169},      {u"f \"42\"", 42},
    };
    for (const auto& c : cases) {
        Line line(c.line);
        EXPECT_EQ(line->GetArgInt(0), c.value);
    }
    for (const char16_t* text : {u"f", u"f \"\""}) {
        Line line(text);
        // Cleared first so that an error left by an earlier call cannot satisfy the check below.
        KoLastError = 0;
        EXPECT_EQ(line->GetArgInt(0), 0);
        EXPECT_EQ(KoLastError, KoExceptionCode::ArgumentOutOfRange);
    }
}

TEST(KoCmdLine, SetArgReplacesOneArgumentAndKeepsTheOthersQuoting) {
    struct {
        const char16_t* line;
        KoInt64 index;
        const char16_t* value;
        const char16_t* text;
        std::vector<Arg> args;
    } cases[] = {
        {u"print x", 0, u"5", u"print 5", {{u"5", false}}},
        // A quoted argument after a replaced one stays one argument.
        {u"echo x \"a b\"", 0, u"5", u"echo 5 \"a b\"", {{u"5", false}, {u"a b", true}}},
        {u"echo \"a b\" x", 1, u"-7", u"echo \"a b\" -7", {{u"a b", true}, {u"-7", false}}},
        {u"echo x \"a.b\" y \"\"",
         2,
         u"3",
         u"echo x \"a.b\" 3 \"\"",
         {{u"x", false}, {u"a.b", true}, {u"3", false}, {u"", true}}},
        // A quoted argument keeps its quotes around the value.
        {u"print \"x\"", 0, u"a b", u"print \"a b\"", {{u"a b", true}}},
        {u"print \"a b\"c d", 0, u"5", u"print \"5\"c d", {{u"5", true}, {u"d", false}}},
        {u"print \"a b", 0, u"5", u"print \"5", {{u"5", true}}},
        // The rest of the line keeps its layout.
        {u"run/x.y", 1, u"z", u"run/x.z", {{u"x", false}, {u"z", false}}},
        // A value with a separator becomes several arguments; an empty one removes it.
        {u"print x y", 0, u"a b", u"print a b y", {{u"a", false}, {u"b", false}, {u"y", false}}},
        {u"print x y", 0, u"", u"print  y", {{u"y", false}}},
        // No such argument: nothing changes.
        {u"print x", 1, u"5", u"print x", {{u"x", false}}},
        {u"print x", -1, u"5", u"print x", {{u"x", false}}},
    };
    for (const auto& c : cases) {
        Line line(c.line);
        KoString* value = KoStringFactory::CreateString(c.value);
        line->SetArg(c.index, value);
        KoStringFactory::Recycle(&value);
        // Read again after the change, since the new text can split into more or fewer arguments
        // than before.
        std::vector<Arg> args = ArgsOf(line.line);
        EXPECT_EQ(Units(line->GetText()), c.text);
        EXPECT_EQ(args, c.args) << "got " << Show(args);
    }
}

// Argument 0 is c here, because the stray quotes hide the a. Replacing it must leave the quote
// inside the method name alone.
TEST(KoCmdLine, SetArgKeepsTheMethodName) {
    Line line(u"pr\"int a \"b c");
    KoString* value = KoStringFactory::CreateString(u"5");
    line->SetArg(0, value);
    KoStringFactory::Recycle(&value);
    EXPECT_EQ(Units(line->GetMethod()), u"pr\"int");
    EXPECT_EQ(ArgsOf(line.line), (std::vector<Arg>{{u"5", false}}));
}

TEST(KoCmdLine, RecycleGivesBackArgumentsAndOnlyDropsItsOwnStrings) {
    Line line(u"print x");
    KoString* arg = line->GetArg(0);
    line->Recycle(&arg);
    EXPECT_EQ(arg, nullptr);
    KoString* method = line->GetMethod();
    line->Recycle(&method);
    EXPECT_EQ(method, nullptr);
    // The method string belongs to the line, so recycling it above only cleared the caller's
    // pointer and the name can still be read.
    EXPECT_EQ(Units(line->GetMethod()), u"print");

    assertsFailed = 0;
    KorvaSetFunctionAssert(&CountingAssert);
    KoString* none = nullptr;
    line->Recycle(&none);
    line->Recycle(nullptr);
    KorvaSetFunctionAssert(nullptr);
    // One failed assert for the pointer to a null string and one for the null pointer itself.
    EXPECT_EQ(assertsFailed, 2);
}

TEST(KoCmdLine, TypeId) {
    Line line(u"x");
    EXPECT_EQ(line->GetType(), 0x8300000);
    EXPECT_EQ(KoCmdLine::Type, 0x8300000);
}
