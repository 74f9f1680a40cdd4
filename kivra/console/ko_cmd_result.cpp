/*
 * Pairs a command's code with its own locked copy of the message, so the caller may drop the
 * message once the constructor returns.
 */
#include "kivra/console/ko_cmd_result.h"

#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"

const KoInt64 KoCmdResult::Type = 0x8300001;

KoCmdResult::KoCmdResult(KoInt32 value, const KoWChar* message)
    : code(value), text(KoStringFactory::CreateString(message)) {
    text->SetDisposable(GetObjectID(), false);
}

KoCmdResult::KoCmdResult(KoInt32 value, KoString* message)
    : code(value), text(KoStringFactory::CreateString(message)) {
    text->SetDisposable(GetObjectID(), false);
}

KoCmdResult::~KoCmdResult() {
    code = 0;
    // The string goes back to the pool here, so a pointer from GetText must not outlive the
    // result.
    text->SetDisposable(GetObjectID(), true);
    KoStringFactory::Recycle(&text);
}

KoInt64 KoCmdResult::GetType() const { return Type; }

KoInt32 KoCmdResult::GetCode() const { return code; }

KoString* KoCmdResult::GetText() { return text; }
