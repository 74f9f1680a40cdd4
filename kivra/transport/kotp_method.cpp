/*
 * Keeps the name a method is selected by and gives an empty default answer.
 */
#include "kivra/transport/kotp_method.h"

#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"

const KoInt64 KotpMethod::Type = 0x831000D;

KotpMethod::KotpMethod(const KoWChar* text)
    : name(text ? KoStringFactory::CreateString(text) : KoStringFactory::CreateString()) {
    // The destructor sets this flag back under the same object id before it recycles the string.
    name->SetDisposable(GetObjectID(), false);
}

KotpMethod::~KotpMethod() {
    name->SetDisposable(GetObjectID(), true);
    KoStringFactory::Recycle(&name);
}

KoInt64 KotpMethod::GetType() const { return Type; }

KoString* KotpMethod::GetName() { return name; }

KotpResponse* KotpMethod::Execute(KotpRequest*) { return new KotpResponse(); }
