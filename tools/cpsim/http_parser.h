#pragma once
// The control-panel simulator's HTTP/1.1 request reader: request line, header lines, a body by
// Content-Length or chunked. It parses from the start of what a connection has received so
// far and says whether a whole request is there.
//
// Rules: lines end in CRLF (a bare LF is taken too); the request line is METHOD SP target SP
// HTTP/1.0 or HTTP/1.1; a header line is name ":" value with no NUL or CR inside and a name
// without blanks; Content-Length is decimal digits only and, given twice, must agree; a
// request with both Content-Length and Transfer-Encoding is refused (the two could frame it
// differently); a transfer coding other than "chunked" is refused; chunk sizes are hex with
// optional extensions, and trailers are read and dropped. The header block is at most
// MaxHeaderBytes, the body at most MaxBodyBytes; a connection holds at most MaxRequestBytes
// of one request.

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/cpsim/cpsim.h"

namespace cpsim {

inline constexpr std::size_t MaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t MaxHeaderCount = 100;
inline constexpr std::size_t MaxBodyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t MaxRequestBytes = MaxHeaderBytes + 2 * MaxBodyBytes;  // chunk lines

struct ParseResult {
    enum class State { Incomplete, Complete, Bad };
    State state = State::Incomplete;
    int status = 400;          // Bad: the status to answer (400, 413, 431, 501, 505)
    std::size_t consumed = 0;  // Complete: bytes of this request
    bool headersDone = false;  // the header block is complete (for "Expect: 100-continue")
    bool expectContinue = false;
    bool keepAlive = false;  // Complete: the connection may carry another request
};

// Parses one request from the start of data into request (method, target, path, operation,
// query, headers, body; not the time).
ParseResult ParseRequest(std::string_view data, Request& request);

// Percent-decoding: %XX with two hex digits becomes that byte; anything else stays as it is.
std::string PercentDecode(std::string_view text);

}  // namespace cpsim
