#pragma once
// Helpers shared by the graphics tests.

#include <cstdint>
#include <string>
#include <vector>

#include "korva/core/ko_exception.h"

namespace graphics_test {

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

}  // namespace graphics_test
