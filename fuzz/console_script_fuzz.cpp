// Console text: any text splits into the method name and arguments that a unit-by-unit
// walk of the line rules gives; putting a value in place of one argument changes that
// argument alone; and any text run as a script finishes within its step budget, either
// quietly or with an exception of a known code whose message names a line of the script.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "kivra/console/ko_cmd_line.h"
#include "kivra/console/ko_script_engine.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string_factory.h"

namespace {

// Checks the library's line splitter against a simpler one kept here, then runs the same text as a
// script. The input is decoded once; CheckLine trims it, has Walk build the expected Arg list and
// compares that with what ArgsOf reads from a KoCmdLine, and RunScript cuts the untrimmed text at
// line feeds for a KoScriptEngine. Arg compares both its members, so a wrong quoted flag fails a
// check just as wrong text does.
struct Arg {
    std::u16string text;
    bool quoted;
    bool operator==(const Arg&) const = default;
};

bool Separator(char16_t c) { return c == u' ' || c == u'/' || c == u'.'; }
bool Trimmed(char16_t c) { return c == 0 || (c >= 9 && c <= 13) || c == u' '; }

std::u16string Trim(const std::u16string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && Trimmed(s[a])) ++a;
    while (b > a && Trimmed(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// The line rules walked one unit at a time.
std::vector<Arg> Walk(const std::u16string& t) {
    std::vector<Arg> args;
    bool inQuotes = false;
    std::size_t n = t.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (t[i] == u'"') {
            inQuotes = !inQuotes;
            continue;
        }
        // Only the last separator of a run starts an argument, and one that ends the text starts
        // none: `get  a/"b c"` gives a, then b c as quoted.
        if (inQuotes || !Separator(t[i]) || i + 1 >= n || Separator(t[i + 1])) continue;
        if (t[i + 1] == u'"') {
            // Without a closing quote the argument takes the rest of the text.
            std::size_t j = i + 2;
            while (j < n && t[j] != u'"') ++j;
            args.push_back({t.substr(i + 2, j - (i + 2)), true});
            if (i + 2 < n && t[i + 2] == u'"') {
                i += 2;  // an empty pair: quoting stays off after it
            } else {
                inQuotes = true;
                i += 1;
            }
        } else {
            // A quote ends a bare argument as well: `x b"c d"` gives only b, since the quote then
            // switches quoting on and hides the space before d.
            std::size_t j = i + 1;
            while (j < n && !Separator(t[j]) && t[j] != u'"') ++j;
            args.push_back({t.substr(i + 1, j - (i + 1)), false});
        }
    }
    return args;
}

std::vector<Arg> ArgsOf(KoCmdLine& line) {
    std::vector<Arg> args;
    for (KoInt64 i = 0; i < line.GetArgCount(); ++i) {
        KoString* s = line.GetArg(i);
        args.push_back({fuzz::Units(s), line.IsArgQuoted(i)});
        FUZZ_CHECK(line.ArgEquals(i, s));
        // The result is ignored: the argument may be no number, and the call only has to return.
        line.GetArgInt(i);
        line.Recycle(&s);
    }
    return args;
}

void CheckLine(KoString* text) {
    std::u16string trimmed = Trim(fuzz::Units(text));
    std::vector<Arg> expected = Walk(trimmed);
    // The method ends at the first separator, quoted or not, so it is empty when the trimmed text
    // starts with one.
    std::size_t end = 0;
    while (end < trimmed.size() && !Separator(trimmed[end])) ++end;

    KoCmdLine line(text);
    FUZZ_CHECK(fuzz::Units(line.GetText()) == trimmed);
    FUZZ_CHECK(fuzz::Units(line.GetMethod()) == trimmed.substr(0, end));
    FUZZ_CHECK(ArgsOf(line) == expected);

    KoString* seven = KoStringFactory::CreateString(u"7");
    for (std::size_t i = 0; i < expected.size() && i < 8; ++i) {
        // Each replacement starts from a fresh parse, so an earlier SetArg can't hide or cause a
        // difference.
        KoCmdLine changed(text);
        changed.SetArg(static_cast<KoInt64>(i), seven);
        std::vector<Arg> want = expected;
        // Only the text changes in the expected list: a quoted argument must still read as quoted
        // after SetArg.
        want[i].text = u"7";
        FUZZ_CHECK(ArgsOf(changed) == want);
        FUZZ_CHECK(fuzz::Units(changed.GetMethod()) == trimmed.substr(0, end));
    }
    KoStringFactory::Recycle(&seven);
}

void RunScript(const std::u16string& text) {
    KoStringCollection* script = KoStringFactory::CreateStringCollection();
    std::size_t start = 0;
    for (;;) {
        std::size_t stop = text.find(u'\n', start);
        std::u16string line =
            text.substr(start, stop == std::u16string::npos ? stop : stop - start);
        // The length is in bytes, two for each UTF-16 unit. Empty lines are pushed too, so "a\n"
        // makes two lines and empty input one.
        script->Push(
            KoStringFactory::CreateString(line.c_str(), 2 * static_cast<KoInt64>(line.size())));
        if (stop == std::u16string::npos) break;
        start = stop + 1;
    }
    KoScriptEngine engine;
    engine.SetRunSteps(20000);
    try {
        engine.Run(script);
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        FUZZ_CHECK(code == 0 || code == KoExceptionCode::ArgumentOutOfRange ||
                   code == KoExceptionCode::KeyIsBad || code == KoExceptionCode::OperationFailed);
        std::u16string message = fuzz::Units(e->GetMsg());
        // Searched from the end, because the message may quote script text that holds the same
        // words. The phrase is 10 units long, hence at + 10 below.
        std::size_t at = message.rfind(u" at line: ");
        FUZZ_CHECK(at != std::u16string::npos);
        KoInt64 number = 0;
        for (std::size_t i = at + 10; i < message.size(); ++i) {
            FUZZ_CHECK(message[i] >= u'0' && message[i] <= u'9');
            number = number * 10 + (message[i] - u'0');
        }
        // Line numbers count from 1. A message with no digits after the phrase leaves 0 and fails
        // here.
        FUZZ_CHECK(number >= 1 && number <= script->Count());
        fuzz::Drop(e);
    }
    KoStringFactory::Recycle(&script);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    KoString* text = KoEncoding::GetString(KoEncodingType::UTF8, data, static_cast<KoInt64>(size));
    CheckLine(text);
    RunScript(fuzz::Units(text));
    KoEncoding::Recycle(&text);
    return 0;
}
