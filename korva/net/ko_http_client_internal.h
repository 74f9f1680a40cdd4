#pragma once
// Test hooks of the HTTP client.

#include "korva/core/ko_types.h"

namespace korva {
// The pause between two attempts of KoHttpClient::Request (1000, 3000 or 5000 ms), so that
// tests need not wait them out. Null restores the real sleep; returns the pause before.
using HttpRetryPause = void (*)(KoInt64 milliseconds);
HttpRetryPause SetHttpRetryPause(HttpRetryPause pause);
}  // namespace korva

#include <functional>

class KoHttpResponse;

namespace korva {
// Reads one response into `response` from `recv`, which returns the bytes it read (above
// 0) or throws; for a response without length or chunks, a SocketErrorConnectionClose from
// it ends the body. Interim answers (1xx other than 101) before it are passed over.
// `noBodyRequest` is true for a reply to HEAD. Throws what KoHttpClient documents for the
// response's content. Reads go through `buffer` (HttpReadSize bytes,
// its contents unused) or, without one, through a buffer of this call's own.
constexpr KoInt64 HttpReadSize = 0x20000;
// The most bytes an answer's heads may take before the empty line of the final one (interim
// answers included), and the most its trailer section may take: a peer that never ends them
// is refused with BadResponseData, as the server refuses an endless request head with 431.
constexpr KoInt64 HttpAnswerHeadLimit = 16384;
using HttpRecv = std::function<KoInt64(void* buffer, KoInt64 size)>;
void ReadHttpResponse(const HttpRecv& recv, bool noBodyRequest, KoHttpResponse* response,
                      char* buffer = nullptr);
}  // namespace korva
