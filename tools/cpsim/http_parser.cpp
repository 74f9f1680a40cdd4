/*
 * Turns the bytes a connection has received so far into a Request, or reports that more are needed
 * or which status refuses them. ParseRequest keeps nothing between calls: each one starts again at
 * the first byte, reads the request line and headers, settles how the body is framed, passes a
 * chunked body to Chunked and splits the target last. The helpers move one shared position through
 * the data, and where it ends becomes the consumed count. Until the state is Complete, the Request
 * may be only partly filled.
 */
#include "tools/cpsim/http_parser.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace cpsim {

namespace {

using State = ParseResult::State;

ParseResult Bad(int status) {
    ParseResult r;
    r.state = State::Bad;
    r.status = status;
    return r;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One line from pos (without its CRLF or LF); false when no line end has arrived yet.
bool NextLine(std::string_view data, std::size_t& pos, std::string_view& line) {
    std::size_t lf = data.find('\n', pos);
    // Without a line feed pos stays where it was, so a half-received line is never taken for a
    // whole one.
    if (lf == std::string_view::npos) return false;
    line = data.substr(pos, lf - pos);
    // Only one CR is dropped: a header value sent as "a\r\r\n" keeps the other, and HasControl
    // then refuses it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf + 1;
    return true;
}

// The visible characters of a token (method, header name).
bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F &&
               std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
    });
}

// A tab is let through, since header values may contain one. The cast matters where char is
// signed: a byte such as 0xC3 would otherwise be negative, fall below 0x20 and count as a control
// character.
bool HasControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
    });
}

// Comma-separated tokens of a header value, compared ignoring case.
bool HasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        // Without a comma the whole rest is compared. For "keep-alive, Close" the second round
        // trims " Close" and matches "close".
        if (EqualsIgnoreCase(Trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Empty text, signs, blanks and other non-digits give nullopt. The limit of 12 digits keeps the
// multiplication from overflowing a 64-bit size_t, and it counts leading zeros too.
std::optional<std::size_t> Decimal(std::string_view s) {
    if (s.empty() || s.size() > 12) return std::nullopt;
    std::size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    return v;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs request.target to be set, and fills path, operation and query from it; a fragment after
// '#' is ignored.
void SplitTarget(Request& request) {
    std::string_view target = request.target;
    target = target.substr(0, target.find('#'));
    std::size_t question = target.find('?');
    // The path is decoded before its last slash is sought, so an encoded slash separates too:
    // "/api/a%2Fb" gives the operation "b".
    request.path = PercentDecode(target.substr(0, question));
    std::size_t slash = request.path.rfind('/');
    request.operation = slash == std::string::npos ? request.path : request.path.substr(slash + 1);
    if (question == std::string_view::npos) return;
    std::string_view query = target.substr(question + 1);
    // Items are split before they are decoded, so "%26" and "%3D" stay inside a name or value.
    // "a=1&&b&c=x=y" gives a="1", b="" and c="x=y": empty items are skipped, and only the first
    // '=' divides.
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        if (!item.empty()) {
            std::size_t eq = item.find('=');
            request.query.emplace_back(
                PercentDecode(item.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : PercentDecode(item.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
}

// The chunked body from pos; Incomplete until the last chunk and the trailers are in.
ParseResult Chunked(std::string_view data, std::size_t pos, std::string& body) {
    ParseResult incomplete;
    for (;;) {
        std::string_view line;
        if (!NextLine(data, pos, line)) return incomplete;
        std::string_view size = Trim(line.substr(0, line.find(';')));
        // Eight hex digits reach at most 0xFFFFFFFF, so n cannot overflow even 32 bits. A size
        // line "1A;x=1" loses its extension and gives 1 * 16 + 10 = 26.
        if (size.empty() || size.size() > 8) return Bad(size.empty() ? 400 : 413);
        std::size_t n = 0;
        for (char c : size) {
            int d = HexDigit(c);
            if (d < 0) return Bad(400);
            n = n * 16 + static_cast<std::size_t>(d);
        }
        if (n == 0) break;
        // Checked before waiting for the chunk's bytes, so an oversized body is refused as soon as
        // its size line is in.
        if (body.size() + n > MaxBodyBytes) return Bad(413);
        if (data.size() - pos < n) return incomplete;
        body.append(data.substr(pos, n));
        pos += n;
        if (!NextLine(data, pos, line)) return incomplete;
        if (!line.empty()) return Bad(400);  // the chunk must end where its size says
    }
    for (;;) {  // trailers, dropped
        std::string_view line;
        if (!NextLine(data, pos, line)) return incomplete;
        if (line.empty()) break;
    }
    // consumed counts from the start of data, not from the start of the body, so the caller can
    // take it over as its own position.
    ParseResult done;
    done.state = State::Complete;
    done.consumed = pos;
    return done;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is copied as it is. Decoding is a single pass:
        // "%2541" becomes "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
            HexDigit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

ParseResult ParseRequest(std::string_view data, Request& request) {
    // Clears what an earlier call on a shorter part of the same request left behind; otherwise
    // headers would be added twice and Chunked would append to an old body.
    request = Request{};
    ParseResult incomplete;
    std::size_t pos = 0;
    std::string_view line;
    // Empty lines ahead of a request (left over after a body) are skipped.
    do {
        if (!NextLine(data, pos, line)) {
            return data.size() > MaxHeaderBytes ? Bad(431) : incomplete;
        }
    } while (line.empty() && pos <= MaxHeaderBytes);

    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed. In "GET /api/X?SN=1 HTTP/1.1" they stand at 3 and 15, so the
    // target is the 11 characters from 4.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return Bad(400);
    }
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!IsToken(method) || target.empty() || HasControl(target)) return Bad(400);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return Bad(version.substr(0, 5) == "HTTP/" ? 505 : 400);
    }
    request.method = method;
    request.target = target;

    for (;;) {
        if (!NextLine(data, pos, line)) {
            return data.size() > MaxHeaderBytes ? Bad(431) : incomplete;
        }
        // pos also counts the request line and any empty lines skipped ahead of it, so the limit
        // covers all of them together.
        if (pos > MaxHeaderBytes) return Bad(431);
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') return Bad(400);  // folded lines
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Bad(400);
        std::string_view value = Trim(line.substr(colon + 1));
        if (HasControl(value)) return Bad(400);
        if (request.headers.size() >= MaxHeaderCount) return Bad(431);
        request.headers.emplace_back(line.substr(0, colon), value);
    }

    ParseResult result;
    result.headersDone = true;
    std::optional<std::size_t> length;
    bool chunked = false;
    bool connectionClose = false;
    bool connectionKeepAlive = false;
    for (const auto& [name, value] : request.headers) {
        if (EqualsIgnoreCase(name, "Content-Length")) {
            auto n = Decimal(value);
            // Repeated lengths are compared as numbers, so "5" and "05" agree.
            if (!n || (length && *length != *n)) return Bad(400);
            length = n;
        } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
            if (chunked || !EqualsIgnoreCase(Trim(value), "chunked")) return Bad(501);
            chunked = true;
        } else if (EqualsIgnoreCase(name, "Connection")) {
            connectionClose = connectionClose || HasToken(value, "close");
            connectionKeepAlive = connectionKeepAlive || HasToken(value, "keep-alive");
        } else if (EqualsIgnoreCase(name, "Expect")) {
            result.expectContinue = EqualsIgnoreCase(Trim(value), "100-continue");
        }
    }
    if (chunked && length) return Bad(400);
    if (length && *length > MaxBodyBytes) return Bad(413);
    // HTTP/1.1 stays open unless a Connection header says close; HTTP/1.0 closes unless one says
    // keep-alive.
    result.keepAlive = version == "HTTP/1.1" ? !connectionClose : connectionKeepAlive;

    if (chunked) {
        ParseResult body = Chunked(data, pos, request.body);
        if (body.state != State::Complete) {
            // Chunked knows nothing of the headers, so their flags are added here for a body that
            // is incomplete or bad.
            body.headersDone = true;
            body.expectContinue = result.expectContinue;
            return body;
        }
        pos = body.consumed;
    } else if (length) {
        // The subtraction cannot wrap, because pos only ever moves past bytes that are present.
        // Anything beyond the length is left for the next request.
        if (data.size() - pos < *length) {
            result.state = State::Incomplete;
            return result;
        }
        request.body = data.substr(pos, *length);
        pos += *length;
    }
    SplitTarget(request);
    result.state = State::Complete;
    result.consumed = pos;
    return result;
}

}  // namespace cpsim
