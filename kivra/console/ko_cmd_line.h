#pragma once
// One line of console text, split into a method name and arguments.
//
// Separators are the blank, "/" and "."; a run of them counts once, and one at the end
// starts nothing. The method name is the text up to the first separator (quotes are plain
// characters there). Walking the line from its start, a double quote toggles quoting;
// outside quotes, a separator followed by a character that is no separator starts an
// argument. An argument that begins with a quote is quoted: its text runs to the next quote
// or the end of the line ("" is an empty quoted argument). Any other argument runs to the
// next separator or quote. Separators inside quotes belong to the argument, so
// "print a.b" has two arguments and `print "a.b"` one.
//
// Arguments are compared (ArgEquals) unit by unit, two units matching when they are equal
// or exactly 32 apart: ASCII letters match in either case, and so do other pairs 32 apart
// (@ and `), as console commands have always matched them.
//
// One thread at a time per line.

#include <utility>
#include <vector>

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoString;

class KIVRA_API KoCmdLine : public KoObject {
public:
    static const KoInt64 Type;  // 0x8300000

    // Keeps a trimmed copy of the text (NUL, blank, TAB, LF, VT, FF and CR cut at both
    // ends); null reads as an empty line.
    explicit KoCmdLine(KoString* text);
    ~KoCmdLine() override;
    KoCmdLine(const KoCmdLine&) = delete;
    KoCmdLine& operator=(const KoCmdLine&) = delete;
    KoInt64 GetType() const override;

    KoString* GetText();    // the whole trimmed line, owned by the line
    KoString* GetMethod();  // owned by the line
    KoInt64 GetArgCount();

    // A new pooled string with the argument's text (without its quotes), empty when there
    // is no such argument; given back with Recycle.
    KoString* GetArg(KoInt64 index);
    // The argument read as an integer (decimal with an optional "-", or hexadecimal after
    // "0x"; other characters are read without complaint), cut to 32 bits and widened with
    // its sign. A missing or empty argument gives 0 and sets KoLastError to
    // ArgumentOutOfRange.
    KoInt64 GetArgInt(KoInt64 index);
    // False for a missing argument or a null text.
    bool ArgEquals(KoInt64 index, KoString* text);
    bool ArgEquals(KoInt64 index, const KoWChar* text);
    bool IsArgQuoted(KoInt64 index);

    // Puts the value in place of the argument's text. The rest of the line stays as it was,
    // so every other argument keeps its text and its quoting, and a quoted argument keeps
    // its quotes around the value. The value goes in as it is: a separator or a quote in it
    // changes the arguments from there on, and an empty value removes an unquoted argument.
    // An index with no argument changes nothing; the method name never changes.
    void SetArg(KoInt64 index, KoString* value);

    // A string of GetArg goes back to its pool; a locked one (the line's own method name)
    // is only dropped. Nulls the pointer; a null one asserts false.
    virtual void Recycle(KoString** text);

private:
    friend class KoScriptEngine;

    // SetArg for many arguments at once (indexes rising), with one rebuild of the line:
    // the same line as SetArg for each in turn, when no value holds a separator or a quote
    // and none is empty.
    void SetArgs(const std::vector<std::pair<KoInt64, KoString*>>& values);

    // Where an argument's text lies in the line, in code units.
    struct Span {
        KoInt64 start;
        KoInt64 length;
        bool quoted;
    };

    // The argument walk over a text: every argument in order.
    static std::vector<Span> Split(KoString* line);
    const Span* At(KoInt64 index) const;
    bool ArgEqualsUnits(KoInt64 index, const KoWChar* units, KoInt64 length);

    KoString* text;    // locked with the line's id
    KoString* method;  // locked with the line's id
    std::vector<Span> args;
};
