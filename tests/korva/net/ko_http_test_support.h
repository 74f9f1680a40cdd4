#pragma once
// Helpers shared by the HTTP tests: texts in and out, and the code of a caught failure.

#include <time.h>

#include <cstdint>
#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"

namespace httptest {

inline std::u16string U(KoString* s) {
    return s ? std::u16string(s->GetPointer(), static_cast<std::size_t>(s->GetLength()))
             : u"<null>";
}

inline std::string Bytes(KoData* d) {
    return d ? std::string(reinterpret_cast<const char*>(d->GetPointer()),
                           static_cast<std::size_t>(d->GetSize()))
             : std::string("<null>");
}

// Runs f; the code of the exception it throws, 0 when none.
template <class F>
KoInt64 CodeOf(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

// "!" and the code: what the exchange helpers give for a failure. (Built by appending: an
// operator+ on a temporary trips a false -Wrestrict of GCC 12 in optimised builds.)
inline std::string Failed(KoInt64 code) {
    std::string s("!");
    s += std::to_string(code);
    return s;
}

// The process's CPU time so far: threads that spin show in it, idle ones do not.
inline double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// "http://127.0.0.1:port" and the path.
inline std::string LocalUrl(std::uint16_t port, const std::string& path) {
    std::string s("http://127.0.0.1:");
    s += std::to_string(port);
    s += path;
    return s;
}

}  // namespace httptest
