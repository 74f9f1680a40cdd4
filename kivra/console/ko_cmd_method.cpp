/*
 * Keeps a command's name locked for the command's whole life and supplies the answer for
 * subclasses that leave Execute alone.
 */
#include "kivra/console/ko_cmd_method.h"

#include "kivra/console/ko_cmd_result.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"

const KoInt64 KoCmdMethod::Type = 0x8300002;

KoCmdMethod::KoCmdMethod(const KoWChar* text) : name(KoStringFactory::CreateString(text)) {
    name->SetDisposable(GetObjectID(), false);
}

KoCmdMethod::~KoCmdMethod() {
    // The unlock takes the id that the constructor locked with.
    name->SetDisposable(GetObjectID(), true);
    KoStringFactory::Recycle(&name);
}

KoInt64 KoCmdMethod::GetType() const { return Type; }

KoString* KoCmdMethod::GetName() { return name; }

KoCmdResult* KoCmdMethod::Execute(KoCmdLine*) { return new KoCmdResult(-1, u""); }
