#pragma once
// Failures that the module answers or reports carry a non-zero code: a remote caller reads
// the code as the "errorno" of its reply, where 0 means success.

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"

namespace kivra {

// A module failure of its own: the text, and the code's name after it.
inline KoException* Failure(const KoWChar* text, KoInt64 code = KoExceptionCode::OperationFailed) {
    return KoExceptionFactory::CreateException(text, static_cast<KoUInt64>(code));
}
inline KoException* Failure(KoString* text, KoInt64 code = KoExceptionCode::OperationFailed) {
    return KoExceptionFactory::CreateException(text, code);
}

// e itself when it has a code; otherwise a new exception of the same message with `code`,
// and e is recycled. The traces of a replaced exception are not kept.
inline KoException* Coded(KoException* e, KoInt64 code = KoExceptionCode::OperationFailed) {
    if (!e || e->GetCode() != 0) return e;
    KoException* made = KoExceptionFactory::CreateException(e->GetMsg(), code);
    KoExceptionFactory::Recycle(&e);
    return made;
}

}  // namespace kivra
