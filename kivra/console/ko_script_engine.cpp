#include "kivra/console/ko_script_engine.h"

#include <deque>
#include <limits>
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

struct KoScriptEngine::RunState {
    KoStringCollection* script;
    KoInt64 stepsLeft;
};

namespace {

// The language's own error texts, kept byte for byte: consoles and scripts show them.
constexpr const KoWChar* UnknownType = u"unknow type ";
constexpr const KoWChar* Redefined = u"redefined ";
constexpr const KoWChar* Undefined = u" is undefine";
constexpr const KoWChar* UnknownOperator = u" use unknown operator";
constexpr const KoWChar* AtLineText = u" at line: ";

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
// Its magnitude is held just above the largest count, which it then fails.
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
        RunState state{script, runSteps};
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
    while (HasLine()) {
        Spend();
        KoString* text = LineText();
        if (KoString::IsNullOrWhiteSpace(text)) {
            lineNumber++;
            continue;
        }
        KoCmdLine line(text);
        if (line.GetMethod()->Equals(u"loop")) {
            if (line.ArgEquals(0, u"end") && depth > 0) return Flow::End;
            if (!line.ArgEquals(0, u"count")) throw Refused(KoExceptionCode::ArgumentOutOfRange);
            if (!RunBlock(ReadCount(&line), depth + 1)) return Flow::Stop;
            continue;
        }
        KoObject* result = Execute(&line);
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
        SkipBlock();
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
            lineNumber = run->script->Count();
            Spend();
            lineNumber++;
        }
    }
    if (flow == Flow::End) lineNumber++;  // past "loop end"; without one the script is over
    return true;
}

// Passes over a block that runs no pass, nested blocks included, to the line after its
// "loop end" (or the end of the script). Nothing in it is run or checked.
void KoScriptEngine::SkipBlock() {
    KoInt64 open = 1;
    for (lineNumber++; HasLine(); lineNumber++) {
        Spend();
        KoString* text = LineText();
        if (KoString::IsNullOrWhiteSpace(text)) continue;
        KoCmdLine line(text);
        if (!line.GetMethod()->Equals(u"loop")) continue;
        if (line.ArgEquals(0, u"count")) {
            open++;
        } else if (line.ArgEquals(0, u"end") && --open == 0) {
            lineNumber++;
            return;
        }
    }
}

// The pass count of a "loop count" line: its second argument, a variable or a literal.
KoInt64 KoScriptEngine::ReadCount(KoCmdLine* line) {
    if (line->GetArgCount() < 2) throw Refused(KoExceptionCode::ArgumentOutOfRange);
    korva::StringHold arg(line->GetArg(1));
    KoInt64 count = 0;
    if (!line->IsArgQuoted(1) && !KoString::IsNumberic(arg) && !arg->Equals(u"?")) {
        count = GetVariable(arg)->GetValue();
    } else if (!ReadCountText(arg, &count)) {
        throw Refused(KoExceptionCode::ArgumentOutOfRange);
    }
    if (count > MaxLoopCount) throw Refused(KoExceptionCode::ArgumentOutOfRange);
    return count;
}

bool KoScriptEngine::HasLine() { return lineNumber >= 1 && lineNumber <= run->script->Count(); }

// A null entry reads as a blank line.
KoString* KoScriptEngine::LineText() { return run->script->GetElement(lineNumber - 1); }

void KoScriptEngine::Spend() {
    if (run->stepsLeft <= 0) throw Refused(KoExceptionCode::OperationFailed);
    run->stepsLeft--;
}

void KoScriptEngine::AtLine(KoException* e) {
    try {
        e->GetMsg()->Append(AtLineText);
        e->GetMsg()->Append(lineNumber);
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);  // the original failure goes on as it is
    }
}
