#include "kivra/console/ko_script_engine.h"

#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "kivra/console/ko_cmd_line.h"
#include "kivra/console/ko_cmd_result.h"
#include "kivra/console/ko_script_inner.h"
#include "kivra/console/ko_script_inner_internal.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_key_value_collection.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"

const KoInt64 KoScriptEngine::Type = 0x8300005;

// A script line as the run first read it: what it is, and what its later visits need of it.
struct KoScriptEngine::ScriptLine {
    enum class Kind : KoByte { Unread, Blank, Command, LoopCount, LoopEnd, LoopOther };
    Kind kind = Kind::Unread;
    bool ownText = false;  // text is the run's own copy; else it is the script's string
    KoInt32 count = 0;     // a "loop count" line's literal count, its magnitude held near the bound
    KoString* text = nullptr;  // a kept command's trimmed line, or the count's variable
};

// Each line is read and classified once per run, at its first visit, so that a visit costs
// the same whatever the line's length. Only a line that a later pass may visit again keeps
// its record; nothing is made for a line before its first visit.
struct KoScriptEngine::RunState {
    RunState(KoStringCollection* script, KoInt64 steps)
        : script(script), lineCount(script->Count()), stepsLeft(steps) {}
    ~RunState() {
        Forget();
        Drop(once);
    }
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    static void Drop(ScriptLine& line) {
        if (line.ownText) KoStringFactory::Recycle(&line.text);
        line = {};
    }
    void Forget() {
        for (ScriptLine& line : kept) Drop(line);
        kept.clear();
    }

    KoStringCollection* script;
    KoInt64 lineCount;  // as many as the script had at the start
    KoInt64 stepsLeft;
    // The records of the lines from firstKept on, made as each is first visited.
    std::vector<ScriptLine> kept;
    KoInt64 firstKept = 0;
    ScriptLine once;  // the line being visited that no later pass visits again
};

namespace {

// The language's own error texts, kept byte for byte: consoles and scripts show them.
constexpr const KoWChar* UnknownType = u"unknow type ";
constexpr const KoWChar* Redefined = u"redefined ";
constexpr const KoWChar* Undefined = u" is undefine";
constexpr const KoWChar* UnknownOperator = u" use unknown operator";
constexpr const KoWChar* AtLineText = u" at line: ";

// A visit that hands on or looks up a line's text pays one step per this many code units
// of it, so that a step's work stays bounded on a long line.
constexpr KoInt64 UnitsPerStep = 256;

// A count the line itself refuses: missing, or no whole number.
constexpr KoInt64 RefusedCount = KoScriptEngine::MaxLoopCount + 1;

// A language error: before, the word between double quotes, after; code 0.
KoException* LanguageError(const KoWChar* before, KoString* word, const KoWChar* after) {
    korva::StringHold text(KoStringFactory::CreateString(before));
    text->Append(u"\"");
    text->Append(word);
    text->Append(u"\"");
    text->Append(after);
    return KoExceptionFactory::CreateException(text.get());
}

KoException* Refused(KoInt64 code) { return KoExceptionFactory::CreateException(code); }

void NotNull(const void* p) {
    if (!p) throw Refused(KoExceptionCode::NullPointer);
}

// A literal pass count: an optional "-" and decimal digits, or "0x" and hexadecimal digits.
// Its magnitude is held just above the largest count (RefusedCount), which it then fails.
bool ReadCountText(KoString* text, KoInt64* count) {
    const KoWChar* t = text->GetPointer();
    KoInt64 n = text->GetLength(), i = 0, base = 10, value = 0;
    bool negative = n > 0 && t[0] == u'-';
    if (negative) {
        i = 1;
    } else if (n > 2 && t[0] == u'0' && t[1] == u'x') {
        i = 2;
        base = 16;
    }
    if (i >= n) return false;
    for (; i < n; i++) {
        KoWChar c = t[i];
        KoInt64 digit = c >= u'0' && c <= u'9'                 ? c - u'0'
                        : base == 16 && c >= u'a' && c <= u'f' ? c - u'a' + 10
                        : base == 16 && c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                               : -1;
        if (digit < 0) return false;
        if (value <= KoScriptEngine::MaxLoopCount) value = value * base + digit;
    }
    *count = negative ? -value : value;
    return true;
}

}  // namespace

KoScriptEngine::KoScriptEngine()
    : variables(new KoKeyValueCollection()),
      stopText(new KoString()),
      declareCommand(new KoScriptInnerCmdDeclare(this)),
      setCommand(new KoScriptInnerCmdSet(this)),
      printCommand(new KoScriptInnerCmdPrint(this)) {
    AddMethod(declareCommand);
    AddMethod(setCommand);
    AddMethod(printCommand);
}

KoScriptEngine::~KoScriptEngine() {
    std::vector<KoObject*> values;
    for (KoInt64 i = 0, n = variables->Count(); i < n; i++)
        values.push_back(variables->GetElement(i));
    delete variables;  // unlocks the values
    for (KoObject* v : values) delete v;
    RemoveMethod(printCommand);
    RemoveMethod(setCommand);
    RemoveMethod(declareCommand);
    delete printCommand;
    delete setCommand;
    delete declareCommand;
    delete stopText;
}

KoInt64 KoScriptEngine::GetType() const { return Type; }

KoCmdResult* KoScriptEngine::Execute(KoCmdLine* line) {
    return korva::Traced("KoScriptEngine", "Execute", [&]() -> KoCmdResult* {
        NotNull(line);
        KoString* method = line->GetMethod();
        if (method->Equals(u"?")) {
            korva::StringHold list(CommandList());
            return new KoCmdResult(0, list.get());
        }
        if (!method->Equals(u"declare") && !method->Equals(u"set")) PutVariables(line);
        return KoCmdEngine::Execute(line);
    });
}

// A variable's text holds no separator or quote and is never empty, so the arguments keep
// their places and quoting: all of them go into the line with one rebuild.
void KoScriptEngine::PutVariables(KoCmdLine* line) {
    std::deque<korva::StringHold> texts;
    std::vector<std::pair<KoInt64, KoString*>> values;
    for (KoInt64 i = 0, n = line->GetArgCount(); i < n; i++) {
        if (line->IsArgQuoted(i)) continue;
        korva::StringHold arg(line->GetArg(i));
        if (KoString::IsNumberic(arg) || arg->Equals(u"?")) continue;
        KoScriptInnerTypeInteger* variable = GetVariable(arg);
        if (run) Spend();
        texts.emplace_back(variable->ToString());
        values.emplace_back(i, texts.back().get());
    }
    if (!values.empty()) line->SetArgs(values);
}

KoString* KoScriptEngine::CommandList() {
    return korva::PooledString([&](KoString* list) {
        KoStringCollection* names = GetMethodNames();
        for (KoInt64 i = 0, n = names->Count(); i < n; i++) {
            list->Append(names->GetElement(i));
            list->Append(u" ");
        }
    });
}

KoScriptInnerTypeInteger* KoScriptEngine::GetVariable(KoString* name) {
    return korva::Traced("KoScriptEngine", "GetVariable", [&] {
        NotNull(name);
        auto* variable = static_cast<KoScriptInnerTypeInteger*>(variables->GetElement(name));
        if (!variable) throw LanguageError(u"", name, Undefined);
        return variable;
    });
}

void KoScriptEngine::Recycle(KoObject** object) {
    if (!object || !*object) return KorvaAssert(false);
    if ((*object)->IsDisposable()) delete *object;
    *object = nullptr;
}

void KoScriptEngine::Declare(KoString* name, KoString* type) {
    korva::Traced("KoScriptEngine", "Declare", [&] {
        NotNull(name);
        NotNull(type);
        if (!type->Equals(u"int")) throw LanguageError(UnknownType, type, u"");
        if (variables->IsExists(name)) throw LanguageError(Redefined, name, u"");
        auto* variable = new KoScriptInnerTypeInteger();
        try {
            variables->Add(name, variable);
        } catch (KoException*) {
            delete variable;
            throw;
        }
    });
}

void KoScriptEngine::Assign(KoString* name, KoString* value) {
    korva::Traced("KoScriptEngine", "Assign", [&] {
        NotNull(value);
        GetVariable(name)->SetValue(value);
    });
}

KoInt32 KoScriptEngine::Operand(KoString* text) {
    NotNull(text);
    return KoString::IsNumberic(text) ? KoConvert::StringToInt32(text)
                                      : GetVariable(text)->GetValue();
}

void KoScriptEngine::Compute(KoString* name, KoString* left, KoString* op, KoString* right) {
    korva::Traced("KoScriptEngine", "Compute", [&] {
        KoScriptInnerTypeInteger* target = GetVariable(name);
        KoInt32 a = Operand(left), b = Operand(right);
        NotNull(op);
        // Unsigned arithmetic wraps where the signed form would be undefined.
        auto ua = static_cast<KoUInt32>(a), ub = static_cast<KoUInt32>(b);
        KoUInt32 result;
        if (op->Equals(u"+")) {
            result = ua + ub;
        } else if (op->Equals(u"-")) {
            result = ua - ub;
        } else if (op->Equals(u"*")) {
            result = ua * ub;
        } else if (op->Equals(u"/")) {
            if (b == 0) throw Refused(KoExceptionCode::ArgumentOutOfRange);
            bool wraps = a == std::numeric_limits<KoInt32>::min() && b == -1;
            result = wraps ? ua : static_cast<KoUInt32>(a / b);
        } else {
            throw LanguageError(u"", op, UnknownOperator);
        }
        korva::StringHold text(KoConvert::Int32ToString(static_cast<KoInt32>(result)));
        target->SetValue(text);
    });
}

void KoScriptEngine::SetRunSteps(KoInt64 steps) { runSteps = steps < 1 ? 1 : steps; }

void KoScriptEngine::Run(KoStringCollection* script) {
    korva::Traced("KoScriptEngine", "Run", [&] {
        NotNull(script);
        RunState state(script, runSteps);
        // A command may run a script of its own: the outer run goes on where it was.
        struct Restore {
            KoScriptEngine* engine;
            RunState* run;
            KoInt64 lineNumber;
            ~Restore() {
                engine->run = run;
                engine->lineNumber = lineNumber;
            }
        } restore{this, run, lineNumber};
        run = &state;
        lineNumber = 1;
        // A script run by a command of this run may have left its own stop: this run's
        // end replaces it.
        try {
            if (RunLines(0) != Flow::Stop) StoppedAt(0, 0, nullptr);
        } catch (KoException* e) {
            StoppedAt(0, 0, nullptr);
            AtLine(e);
            throw;
        }
    });
}

KoInt64 KoScriptEngine::GetRunStop(KoInt32* code, KoString* text) {
    if (code) *code = stopCode;
    if (text) text->Set(stopText);
    return stopLine;
}

void KoScriptEngine::StoppedAt(KoInt64 line, KoInt32 code, KoString* text) {
    stopLine = line;
    stopCode = code;
    stopText->Clear();
    if (text) stopText->Append(text);
}

// Runs lines from the current one. In a block (depth above 0) a "loop end" line ends the
// stretch and stays the current line; at the end of the script the stretch ends too.
KoScriptEngine::Flow KoScriptEngine::RunLines(KoInt64 depth) {
    using Kind = ScriptLine::Kind;
    while (HasLine()) {
        Spend();
        std::optional<KoCmdLine> line;  // the first visit's parse, run as it is
        const ScriptLine& read = Read(depth > 0, line);
        switch (read.kind) {
            case Kind::Blank:
                lineNumber++;
                continue;
            case Kind::LoopEnd:
                if (depth > 0) return Flow::End;
                throw Refused(KoExceptionCode::ArgumentOutOfRange);
            case Kind::LoopCount:
                if (!RunBlock(ReadCount(read), depth + 1)) return Flow::Stop;
                continue;
            case Kind::Command:
                break;
            default:
                throw Refused(KoExceptionCode::ArgumentOutOfRange);
        }
        SpendOn(line ? line->GetText() : read.text);
        // Every later pass gets a line of its own: the command may change it.
        if (!line) line.emplace(read.text);
        KoObject* result = Execute(&*line);
        if (!result) {
            StoppedAt(lineNumber, -1, nullptr);
            return Flow::Stop;
        }
        auto* answer = static_cast<KoCmdResult*>(result);
        KoInt32 code = answer->GetCode();
        if (code != 0) StoppedAt(lineNumber, code, answer->GetText());
        Recycle(&result);
        if (code != 0) return Flow::Stop;
        lineNumber++;
    }
    return Flow::Eof;
}

// From the "loop count" line: runs the body count times and leaves the current line after
// the block. False when a command's result ended the run.
bool KoScriptEngine::RunBlock(KoInt64 count, KoInt64 depth) {
    if (depth > MaxLoopDepth) throw Refused(KoExceptionCode::ArgumentOutOfRange);
    if (count <= 0) {
        SkipBlock(depth);
        return true;
    }
    KoInt64 head = lineNumber;
    Flow flow = Flow::Eof;
    for (KoInt64 pass = 0; pass < count; pass++) {
        lineNumber = head + 1;
        flow = RunLines(depth);
        if (flow == Flow::Stop) return false;
        // The end of the script, where a pass of an open block ends, is a step as a "loop
        // end" is: a pass that visits no line still costs one. The last line names it.
        if (flow == Flow::Eof) {
            lineNumber = LineCount();
            Spend();
            lineNumber++;
        }
    }
    if (flow == Flow::End) lineNumber++;  // past "loop end"; without one the script is over
    return true;
}

// Passes over a block that runs no pass, nested blocks included, to the line after its
// "loop end" (or the end of the script). Nothing in it is run or checked. A pass of a block
// around it may visit its lines again.
void KoScriptEngine::SkipBlock(KoInt64 depth) {
    KoInt64 open = 1;
    for (lineNumber++; HasLine(); lineNumber++) {
        Spend();
        std::optional<KoCmdLine> line;
        ScriptLine::Kind kind = Read(depth > 1, line).kind;
        if (kind == ScriptLine::Kind::LoopCount) {
            open++;
        } else if (kind == ScriptLine::Kind::LoopEnd && --open == 0) {
            lineNumber++;
            return;
        }
    }
}

// The pass count of a "loop count" line: its second argument, a variable or a literal.
KoInt64 KoScriptEngine::ReadCount(const ScriptLine& line) {
    KoInt64 count = line.count;
    if (line.text) {
        SpendOn(line.text);
        count = GetVariable(line.text)->GetValue();
    }
    if (count > MaxLoopCount) throw Refused(KoExceptionCode::ArgumentOutOfRange);
    return count;
}

// The current line, read from the script and classified at its first visit in this run. A
// first visit parses the line into `line`, for the caller to run as it is. A line that a
// later pass may visit again keeps its record; any other line is visited once, and its
// record lasts until the next such line.
const KoScriptEngine::ScriptLine& KoScriptEngine::Read(bool again, std::optional<KoCmdLine>& line) {
    ScriptLine* read = &run->once;
    if (again) {
        read = &Kept();
    } else {
        RunState::Drop(run->once);
    }
    if (read->kind == ScriptLine::Kind::Unread) *read = Classify(LineText(), again, line);
    return *read;
}

// The current line's record among those kept, unread at its first visit. Records are kept
// for the lines of blocks only, and a block's lines are first visited in order, so the
// stretch of records grows by one line at a time. A line that is not next to it lies in a
// later block, whose passes never return to the lines before it: the stretch starts there.
KoScriptEngine::ScriptLine& KoScriptEngine::Kept() {
    auto at = static_cast<std::size_t>(lineNumber - run->firstKept);
    if (lineNumber < run->firstKept || at > run->kept.size()) {
        run->Forget();
        run->firstKept = lineNumber;
        at = 0;
    }
    if (at == run->kept.size()) korva::MemoryChecked([&] { run->kept.emplace_back(); });
    return run->kept[at];
}

// What RunLines and SkipBlock need of a line's text, taken as its KoCmdLine reads it. A
// command line that a later pass may visit keeps the script's string, or its own trimmed
// copy when the line has blanks to cut, so that no visit pays for them again.
KoScriptEngine::ScriptLine KoScriptEngine::Classify(KoString* text, bool keep,
                                                    std::optional<KoCmdLine>& parsed) {
    using Kind = ScriptLine::Kind;
    if (KoString::IsNullOrWhiteSpace(text)) return {Kind::Blank};
    KoCmdLine& line = parsed.emplace(text);
    if (!line.GetMethod()->Equals(u"loop")) {
        if (!keep) return {Kind::Command};
        if (line.GetText()->GetLength() == text->GetLength())
            return {Kind::Command, false, 0, text};
        return {Kind::Command, true, 0, KoStringFactory::CreateString(line.GetText())};
    }
    if (line.ArgEquals(0, u"end")) return {Kind::LoopEnd};
    if (!line.ArgEquals(0, u"count")) return {Kind::LoopOther};
    if (line.GetArgCount() < 2) return {Kind::LoopCount, false, static_cast<KoInt32>(RefusedCount)};
    korva::StringHold arg(line.GetArg(1));
    if (!line.IsArgQuoted(1) && !KoString::IsNumberic(arg) && !arg->Equals(u"?"))
        return {Kind::LoopCount, true, 0, arg.release()};
    KoInt64 count = 0;
    if (!ReadCountText(arg, &count)) count = RefusedCount;
    return {Kind::LoopCount, false, static_cast<KoInt32>(count)};
}

bool KoScriptEngine::HasLine() { return lineNumber >= 1 && lineNumber <= LineCount(); }

KoInt64 KoScriptEngine::LineCount() { return run->lineCount; }

// A null entry reads as a blank line.
KoString* KoScriptEngine::LineText() { return run->script->GetElement(lineNumber - 1); }

void KoScriptEngine::Spend(KoInt64 steps) {
    if (run->stepsLeft < steps) {
        run->stepsLeft = 0;
        throw Refused(KoExceptionCode::OperationFailed);
    }
    run->stepsLeft -= steps;
}

// The steps past the visit's own one that handing on or looking up text costs.
void KoScriptEngine::SpendOn(KoString* text) { Spend((text->GetLength() - 1) / UnitsPerStep); }

void KoScriptEngine::AtLine(KoException* e) {
    try {
        e->GetMsg()->Append(AtLineText);
        e->GetMsg()->Append(lineNumber);
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);  // the original failure goes on as it is
    }
}
