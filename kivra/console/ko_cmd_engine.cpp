/*
 * Routes a parsed console line to the command stored under its method name. The table holds
 * borrowed pointers, so Execute is one lookup followed by the found command's own virtual Execute.
 * A null argument throws in AddMethod and Execute, while RemoveMethod just answers false.
 */
#include "kivra/console/ko_cmd_engine.h"

#include "kivra/console/ko_cmd_line.h"
#include "kivra/console/ko_cmd_method.h"
#include "kivra/console/ko_cmd_result.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_key_value_collection.h"

const KoInt64 KoCmdEngine::Type = 0x8300003;

KoCmdEngine::KoCmdEngine() : methods(new KoKeyValueCollection()) {}

KoCmdEngine::~KoCmdEngine() { delete methods; }

KoInt64 KoCmdEngine::GetType() const { return Type; }

bool KoCmdEngine::AddMethod(KoCmdMethod* method) {
    return korva::Traced("KoCmdEngine", "AddMethod", [&] {
        if (!method) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
        return methods->Add(method->GetName(), method);
    });
}

bool KoCmdEngine::RemoveMethod(KoCmdMethod* method) {
    // The cast makes the removal go by the command object and not by a name.
    return method && methods->RemoveElement(static_cast<KoObject*>(method));
}

KoCmdResult* KoCmdEngine::Execute(KoCmdLine* line) {
    return korva::Traced("KoCmdEngine", "Execute", [&]() -> KoCmdResult* {
        if (!line) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
        // The cast is sound because AddMethod is the only way into this private table.
        auto* method = static_cast<KoCmdMethod*>(methods->GetElement(line->GetMethod()));
        if (!method) return new KoCmdResult(-1, u"UNKNOWN METHOD");
        return method->Execute(line);
    });
}

KoStringCollection* KoCmdEngine::GetMethodNames() { return methods->GetKeyCollection(); }
