/*
 * Turns parsed command lines into calls on the script engine and converts a variable's value
 * between text and 32 bits. A command checks its argument count before it fetches any argument, so
 * a line of the wrong length changes nothing. The engine's errors pass through as exceptions, so
 * "success" is answered only after the work is done; print needs no engine call.
 */
#include "kivra/console/ko_script_inner.h"

#include "kivra/console/ko_cmd_line.h"
#include "kivra/console/ko_cmd_result.h"
#include "kivra/console/ko_script_engine.h"
#include "kivra/console/ko_script_inner_internal.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_string.h"

const KoInt64 KoScriptInnerTypeInteger::Type = 0x8900000;

KoScriptInnerTypeInteger::KoScriptInnerTypeInteger() = default;

KoInt64 KoScriptInnerTypeInteger::GetType() const { return Type; }

KoInt32 KoScriptInnerTypeInteger::GetValue() const { return value; }

KoString* KoScriptInnerTypeInteger::ToString() const { return KoConvert::Int32ToString(value); }

void KoScriptInnerTypeInteger::SetValue(KoString* text) {
    // Going through the unsigned type keeps a negative value's bits: "-1" is read as 4294967295,
    // and the cast makes it -1 again.
    value = static_cast<KoInt32>(KoConvert::StringToUInt32(text));
}

KoScriptInnerCmd::KoScriptInnerCmd(const KoWChar* name, KoScriptEngine* owner)
    : KoCmdMethod(name), engine(owner) {}

KoInt64 KoScriptInnerCmd::GetType() const { return KoScriptInnerTypeInteger::Type; }

KoCmdResult* KoScriptInnerCmd::BadParam() { return new KoCmdResult(-1, u"bad param"); }

KoCmdResult* KoScriptInnerCmd::Success() { return new KoCmdResult(0, u"success"); }

KoScriptInnerCmdDeclare::KoScriptInnerCmdDeclare(KoScriptEngine* owner)
    : KoScriptInnerCmd(u"declare", owner) {}

KoCmdResult* KoScriptInnerCmdDeclare::Execute(KoCmdLine* line) {
    if (line->GetArgCount() != 2) return BadParam();
    korva::StringHold name(line->GetArg(0)), type(line->GetArg(1));
    Engine()->Declare(name, type);
    return Success();
}

KoScriptInnerCmdSet::KoScriptInnerCmdSet(KoScriptEngine* owner) : KoScriptInnerCmd(u"set", owner) {}

KoCmdResult* KoScriptInnerCmdSet::Execute(KoCmdLine* line) {
    KoInt64 count = line->GetArgCount();
    // Three arguments, as in "set n 5 +", fit neither form and are refused before the engine is
    // called.
    if (count != 2 && count != 4) return BadParam();
    korva::StringHold name(line->GetArg(0)), left(line->GetArg(1));
    if (count == 2) {
        Engine()->Assign(name, left);
    } else {
        korva::StringHold op(line->GetArg(2)), right(line->GetArg(3));
        Engine()->Compute(name, left, op, right);
    }
    return Success();
}

KoScriptInnerCmdPrint::KoScriptInnerCmdPrint(KoScriptEngine* owner)
    : KoScriptInnerCmd(u"print", owner) {}

KoCmdResult* KoScriptInnerCmdPrint::Execute(KoCmdLine* line) {
    if (line->GetArgCount() != 1) return BadParam();
    korva::StringHold value(line->GetArg(0));
    // A variable's name was already replaced by its value: after "set n 7", "print n" answers "7".
    return new KoCmdResult(0, value.get());
}
