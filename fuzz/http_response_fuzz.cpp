// The HTTP client's response reader: status line, header lines, and bodies framed by
// Content-Length, chunks or the peer's close, fed in pieces as a socket would deliver them.
// Any input either fails with a library exception or gives a response whose body is no
// longer than what arrived (and exactly the length a valid Content-Length names).
//
// Input: one knob byte (bit 0: a reply to HEAD; the rest: the size of each piece), then
// the bytes the peer sends before it closes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_data.h"
#include "korva/net/ko_http_client_internal.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_header.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_socket_exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    if (size == 0) return 0;
    bool head = (data[0] & 1) != 0;
    size_t piece = (data[0] >> 1) + 1;
    const uint8_t* bytes = data + 1;
    size_t n = size - 1, at = 0;
    korva::HttpRecv recv = [&](void* buffer, KoInt64 room) -> KoInt64 {
        if (at == n)
            throw KoExceptionFactory::CreateSocketException(
                KoSocketExceptionCode::SocketErrorConnectionClose);
        size_t take = piece;
        if (take > n - at) take = n - at;
        if (take > static_cast<size_t>(room)) take = static_cast<size_t>(room);
        std::memcpy(buffer, bytes + at, take);
        at += take;
        return static_cast<KoInt64>(take);
    };
    KoHttpResponse* response = KoHttpFactory::CreateResponse();
    try {
        korva::ReadHttpResponse(recv, head, response);
        FUZZ_CHECK(response->GetContent()->GetSize() <= static_cast<KoInt64>(n));
        if (head) FUZZ_CHECK(response->GetContent()->GetSize() == 0);
        KoData* wire = response->ToData();
        FUZZ_CHECK(wire->GetSize() >= response->GetContent()->GetSize());
        response->Recycle(&wire);
    } catch (KoException* e) {
        fuzz::Drop(e);
    }
    KoHttpFactory::Recycle(&response);
    return 0;
}
