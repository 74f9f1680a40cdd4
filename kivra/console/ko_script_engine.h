#pragma once
// The console's command engine with a small script language on top.
//
// Built in: "declare name int", "set name value", "set name left op right" (op one of
// "+", "-", "*", "/"; "/" and "." also separate arguments, so the division sign is written
// between quotes), "print value" and "?", which lists the registered commands. Keywords
// are compared exactly, letter case included.
//
// Variables are signed 32-bit integers, named ignoring ASCII case. In the arguments of
// every command but "declare" and "set", an argument that is not quoted, not a number
// (KoString::IsNumberic) and not "?" names a variable and is replaced by its decimal
// value; an unknown name is an error. Arithmetic wraps at 32 bits; "/" divides towards
// zero, the smallest value divided by -1 wraps to itself, and a division by 0 is refused
// with ArgumentOutOfRange (256).
//
// Language errors are KoException pointers with code 0 and these texts (Q the double
// quote): "unknow type " Q type Q, "redefined " Q name Q, Q name Q " is undefine",
// Q operator Q " use unknown operator". A line of the wrong length answers -1 "bad param".
//
// Run takes a whole script, one line per string, and adds counted blocks:
//     loop count N     (N decimal, hexadecimal after "0x", or a variable)
//     ...
//     loop end
// "count" and "end" match in any letter case, "loop" only as written. Blank lines are
// skipped; a result code other than 0 ends the run quietly: GetRunStop tells the caller
// where and why.
// - A count of 0 or less skips the block up to its matching "loop end"; a count above
//   MaxLoopCount, a missing count or one that is no whole number is refused with
//   ArgumentOutOfRange. A block without its "loop end" ends at the last line: each pass
//   runs to the end of the script.
// - Blocks nest at most MaxLoopDepth deep; a deeper one is refused with ArgumentOutOfRange,
//   as are a "loop" line whose first argument is neither "count" nor "end" and an "end"
//   outside any block.
// - A run takes at most its step budget (SetRunSteps, RunSteps at first): every line it
//   visits (a skipped one, a "loop end" or the end of the script on every pass) is one
//   step and every variable put into a line one more. A command line handed on (trimmed)
//   and a count variable's name looked up cost a step per 256 code units started, the
//   visit's own step included. A run that has used them up stops with OperationFailed
//   (6144), so no script holds the console for long.
// - Run reads and parses each line once, at its first visit, and keeps what it found for
//   every later pass: a visit costs the same whatever the line's length. Nothing is made
//   for a line before its first visit, and a line run once is neither parsed again nor
//   copied. The number of lines is taken at the start.
// An exception that ends a run keeps its kind and code; its message gets " at line: " and
// the 1-based number of the line it came from.
//
// One thread at a time per engine.

#include <optional>

#include "kivra/console/ko_cmd_engine.h"

class KoException;
class KoScriptInnerCmdDeclare;
class KoScriptInnerCmdPrint;
class KoScriptInnerCmdSet;
class KoScriptInnerTypeInteger;
class KoString;

class KIVRA_API KoScriptEngine : public KoCmdEngine {
public:
    static const KoInt64 Type;  // 0x8300005
    static constexpr KoInt64 MaxLoopCount = 1000000;
    static constexpr KoInt64 MaxLoopDepth = 64;
    static constexpr KoInt64 RunSteps = 10000000;

    // Registers "declare", "set" and "print", in that order.
    KoScriptEngine();
    // Deletes the variables and the built-in commands; the commands others added are only
    // unregistered.
    ~KoScriptEngine() override;
    KoInt64 GetType() const override;

    // One console line: "?", or variables put in, then the command of that name. The
    // caller gives the result back with Recycle. Language errors and what the command
    // throws pass on.
    KoCmdResult* Execute(KoCmdLine* line) override;
    // The script's strings stay the caller's, unchanged until Run returns (a line of a block
    // is read once and run again from the same string); a null string is a blank line.
    virtual void Run(KoStringCollection* script);
    // How the last Run ended: the 1-based line whose result stopped it, with that result's
    // code and text (a null result: -1 and an empty text); or 0, with code 0 and an empty
    // text, when it ran to the end of the script or threw (the exception names its line).
    // code and text may be null; text gets a copy.
    KoInt64 GetRunStop(KoInt32* code, KoString* text);
    // The variable (owned by the engine), or the "is undefine" error.
    virtual KoScriptInnerTypeInteger* GetVariable(KoString* name);
    // Deletes a disposable object (a result), only drops a locked one; nulls the pointer.
    // A null one asserts false.
    virtual void Recycle(KoObject** object);

    // The work of the built-in commands, arguments in the order of the command line.
    void Declare(KoString* name, KoString* type);
    void Assign(KoString* name, KoString* value);
    void Compute(KoString* name, KoString* left, KoString* op, KoString* right);

    // The step budget of each later run; below 1 counts as 1.
    void SetRunSteps(KoInt64 steps);

private:
    struct ScriptLine;
    struct RunState;
    enum class Flow { End, Eof, Stop };  // how a stretch of lines ended

    void PutVariables(KoCmdLine* line);
    KoInt32 Operand(KoString* text);
    KoString* CommandList();

    Flow RunLines(KoInt64 depth);
    bool RunBlock(KoInt64 count, KoInt64 depth);
    void SkipBlock(KoInt64 depth);
    KoInt64 ReadCount(const ScriptLine& line);
    const ScriptLine& Read(bool again, std::optional<KoCmdLine>& line);
    ScriptLine& Kept();
    static ScriptLine Classify(KoString* text, bool keep, std::optional<KoCmdLine>& parsed);
    bool HasLine();
    KoInt64 LineCount();
    KoString* LineText();
    void Spend(KoInt64 steps = 1);
    void SpendOn(KoString* text);
    void AtLine(KoException* e);
    void StoppedAt(KoInt64 line, KoInt32 code, KoString* text);

    KoKeyValueCollection* variables;  // name -> KoScriptInnerTypeInteger, owned
    KoInt64 lineNumber = 0;           // the line Run is on, from 1
    KoInt64 runSteps = RunSteps;
    RunState* run = nullptr;  // the run under way, or null
    KoInt64 stopLine = 0;     // where the last run was stopped by a result, or 0
    KoInt32 stopCode = 0;
    KoString* stopText;  // owned
    KoScriptInnerCmdDeclare* declareCommand;
    KoScriptInnerCmdSet* setCommand;
    KoScriptInnerCmdPrint* printCommand;
};
