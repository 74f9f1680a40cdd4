#pragma once
// Helpers shared by the signal recorder tests.

#include "korva/core/ko_exception.h"

namespace sg4test {

// The code of a KoException thrown by f (given back), or 0 when nothing was thrown.
template <class F>
KoInt64 ThrownCode(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

}  // namespace sg4test
