#pragma once
// Head text helpers shared by the HTTP requests and responses.

#include "korva/core/ko_types.h"

class KoString;
class KoHttpContext;
class KoHttpHeader;

namespace korva {
// What a message or a server connection record keeps of its buffers when it goes back to
// its pool: two of the server's reads (KoHttpConnect::ReceiveBufferSize). What a larger
// request or body made them grow goes back to the system.
constexpr KoInt64 HttpPooledBufferMax = 2 * 0x20000;

// Appends text to a head with CR, LF and NUL turned into blanks, so that no value can end
// a line or the head early.
void AppendHeadText(KoString* head, KoString* text);
// Position of the first CR LF CR LF in the bytes, or -1.
KoInt64 FindHeadEnd(const KoByte* bytes, KoInt64 n);

// A stretch of a head's UTF-16 text, read in place.
struct HeadText {
    const KoWChar* p = nullptr;
    KoInt64 n = 0;
};
// Without the units KoString::Trim removes at either end.
HeadText TrimHead(HeadText t);
// The line from at up to the next CR LF (or the end), as KoString::Split(u"\r\n") cuts
// them; at moves past it. False once every line has been given.
bool NextHeadLine(HeadText all, KoInt64& at, HeadText& line);
// Whether t equals the text ignoring ASCII letter case.
bool HeadEquals(HeadText t, const char16_t* text);
// A pooled header of that name and value; given back to its pool when setting them throws.
KoHttpHeader* NewHeader(HeadText name, HeadText value);

// A body left in its file (an open served file of korva/os): the server sends it straight
// from the file; GetContent reads it in first. Set takes the file over (the message closes
// it) and sets Content-Length to size.
struct HttpFileBody {
    static void Set(KoHttpContext* message, KoInt64 file, KoInt64 size);
    // The open file, or -1 when the body is in memory.
    static KoInt64 File(KoHttpContext* message);
    static KoInt64 Size(KoHttpContext* message);
};
}  // namespace korva
