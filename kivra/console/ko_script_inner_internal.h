#pragma once
// The built-in script commands "declare", "set" and "print". Each answers a line of the
// wrong length with -1 "bad param" and otherwise leaves the work to its engine.

#include "kivra/console/ko_cmd_method.h"

class KoScriptEngine;

class KoScriptInnerCmd : public KoCmdMethod {
public:
    KoScriptInnerCmd(const KoWChar* name, KoScriptEngine* engine);
    KoInt64 GetType() const override;  // 0x8900000

protected:
    static KoCmdResult* BadParam();
    static KoCmdResult* Success();
    KoScriptEngine* Engine() const { return engine; }

private:
    KoScriptEngine* engine;
};

// declare name type
class KoScriptInnerCmdDeclare : public KoScriptInnerCmd {
public:
    explicit KoScriptInnerCmdDeclare(KoScriptEngine* engine);
    KoCmdResult* Execute(KoCmdLine* line) override;
};

// set name value, or set name left operator right
class KoScriptInnerCmdSet : public KoScriptInnerCmd {
public:
    explicit KoScriptInnerCmdSet(KoScriptEngine* engine);
    KoCmdResult* Execute(KoCmdLine* line) override;
};

// print value: the result text is the argument, after the engine put variables in.
class KoScriptInnerCmdPrint : public KoScriptInnerCmd {
public:
    explicit KoScriptInnerCmdPrint(KoScriptEngine* engine);
    KoCmdResult* Execute(KoCmdLine* line) override;
};
