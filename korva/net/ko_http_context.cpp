/*
 * Holds one HTTP message: headers, cookies, raw source bytes, five times and a body, with helpers
 * that cut and compare head text. The body lies either in the content buffer or in an open file,
 * which GetContent reads into the buffer and closes when the bytes are first needed. The body
 * setters bring Content-Length in step with each change. Inner objects are locked with their
 * owner's object id and must be unlocked with the same id before they are recycled.
 */
#include "korva/net/ko_http_context.h"

#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_pooled_internal.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_http_constant.h"
#include "korva/net/ko_http_context_internal.h"
#include "korva/net/ko_http_cookie.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_header.h"
#include "korva/os/os_served_file.h"

const KoInt64 KoHttpContext::Type = 0x8310017;

namespace {

template <class T>
T* Own(KoUInt64 owner, T* o) {
    o->SetDisposable(owner, false);
    return o;
}

void AssignValue(KoString* to, KoString* v) { to->Set(v); }
void AssignValue(KoString* to, const KoWChar* v) { to->Set(v); }
// The number is appended as text, so the old value has to be cleared first.
void AssignValue(KoString* to, KoInt64 v) {
    to->Clear();
    to->Append(v);
}

}  // namespace

// Keeps a value from ending its head line early: each CR, LF or zero becomes one space, so
// "a\r\nb" is written as "a", two spaces, "b". The caller's text is not changed; a copy is made
// only when such a character is found.
void korva::AppendHeadText(KoString* head, KoString* text) {
    if (!text) return;
    const KoWChar* t = text->GetPointer();
    KoInt64 n = text->GetLength();
    KoInt64 clean = 0;
    while (clean < n && t[clean] != u'\r' && t[clean] != u'\n' && t[clean] != 0) clean++;
    if (clean == n) return head->Append(text);
    std::u16string safe(t, static_cast<std::size_t>(n));
    for (KoWChar& c : safe)
        if (c == u'\r' || c == u'\n' || c == 0) c = u' ';
    // Sizes here are in bytes, two for each UTF-16 unit.
    head->Append(safe.data(), n * 2);
}

// The caller owns the header returned. If copying the name or value throws, the header goes back
// to the factory before the exception passes on.
KoHttpHeader* korva::NewHeader(HeadText name, HeadText value) {
    KoHttpHeader* h = KoHttpFactory::CreateHeader();
    try {
        h->GetName()->Set(name.p, 2 * name.n);
        h->GetValue()->Set(value.p, 2 * value.n);
    } catch (...) {
        KoHttpFactory::Recycle(&h);
        throw;
    }
    return h;
}

// Only moves the bounds of the view, copying nothing; text of blanks alone ends with length 0.
korva::HeadText korva::TrimHead(HeadText t) {
    auto blank = [](KoWChar u) { return u == 0 || (u >= 0x09 && u <= 0x0D) || u == 0x20; };
    while (t.n > 0 && blank(t.p[0])) {
        t.p++;
        t.n--;
    }
    while (t.n > 0 && blank(t.p[t.n - 1])) t.n--;
    return t;
}

// Steps through the text with `at` as the cursor, starting at 0. For "A\r\nB" the first call gives
// "A" and sets at to 3, the second gives "B" and sets it to 6, past the length 4, so the third
// returns false. Text that ends in CR LF yields one more, empty line.
bool korva::NextHeadLine(HeadText all, KoInt64& at, HeadText& line) {
    if (at > all.n) return false;
    KoInt64 end = at;
    while (end + 1 < all.n && !(all.p[end] == u'\r' && all.p[end + 1] == u'\n')) end++;
    if (end + 1 >= all.n) end = all.n;  // no CR LF left: the rest is the last line
    line = {all.p + at, end - at};
    at = end + 2;
    return true;
}

// Folds only A to Z, so other letters must match exactly.
bool korva::HeadEquals(HeadText t, const char16_t* text) {
    KoInt64 i = 0;
    for (; i < t.n && text[i]; i++) {
        KoWChar a = t.p[i], b = text[i];
        if (a >= u'A' && a <= u'Z') a = static_cast<KoWChar>(a + 32);
        if (b >= u'A' && b <= u'Z') b = static_cast<KoWChar>(b + 32);
        if (a != b) return false;
    }
    // Both must end together, or a mere prefix such as "Hos" would equal "Host".
    return i == t.n && !text[i];
}

// Returns the index of the first of the four bytes, so the head without its closing CR LF pairs is
// that long and the body starts 4 further on. "A\r\n\r\n" gives 1; fewer than 4 bytes give -1.
KoInt64 korva::FindHeadEnd(const KoByte* b, KoInt64 n) {
    for (KoInt64 i = 0; i + 4 <= n; i++)
        if (b[i] == '\r' && b[i + 1] == '\n' && b[i + 2] == '\r' && b[i + 3] == '\n') return i;
    return -1;
}

KoHttpContext::KoHttpContext()
    : content(Own(GetObjectID(), KoDataFactory::CreateData())),
      headers(Own(GetObjectID(), KoHttpFactory::CreateHeaderCollection())),
      cookies(Own(GetObjectID(), KoHttpFactory::CreateCookieCollection())),
      source(Own(GetObjectID(), KoDataFactory::CreateData())) {}

// Closes a pending file, empties the lists, then unlocks and recycles each inner object. A
// KoException is caught and recycled here because a destructor must not let it out.
KoHttpContext::~KoHttpContext() {
    DropFileBody();
    try {
        ClearLists();
        for (KoData** d : {&content, &source}) {
            (*d)->SetDisposable(GetObjectID(), true);
            KoDataFactory::Recycle(d);
        }
        headers->SetDisposable(GetObjectID(), true);
        KoHttpFactory::Recycle(&headers);
        cookies->SetDisposable(GetObjectID(), true);
        KoHttpFactory::Recycle(&cookies);
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
    }
}

KoData* KoHttpContext::GetContent() {
    if (bodyFile >= 0) LoadFileBody();
    return content;
}

// The file is read before DropFileBody closes it. Dropping also resets bodyFile, so later
// GetContent calls return the buffer directly.
void KoHttpContext::LoadFileBody() {
    std::string bytes;
    korva::os::ReadServedFile(bodyFile, bodyFileSize, bytes);
    DropFileBody();
    content->Set(bytes.data(), static_cast<KoInt64>(bytes.size()));
}

// A bodyFile below 0 means there is no file, which makes repeated calls harmless.
void KoHttpContext::DropFileBody() {
    if (bodyFile < 0) return;
    korva::os::CloseServedFile(bodyFile);
    bodyFile = -1;
    bodyFileSize = 0;
}

// The message takes over the open file and closes it later. Content-Length comes from the given
// size, so nothing is read yet.
void korva::HttpFileBody::Set(KoHttpContext* m, KoInt64 file, KoInt64 size) {
    m->DropFileBody();
    m->content->Clear();
    m->bodyFile = file;
    m->bodyFileSize = size;
    m->SetHeader(u"Content-Length", size);
}

KoInt64 korva::HttpFileBody::File(KoHttpContext* m) { return m->bodyFile; }
KoInt64 korva::HttpFileBody::Size(KoHttpContext* m) { return m->bodyFileSize; }
KoHttpHeaderCollection* KoHttpContext::GetHeaders() { return headers; }
KoHttpCookieCollection* KoHttpContext::GetCookies() { return cookies; }
KoData* KoHttpContext::GetSource() { return source; }

void KoHttpContext::SetContent(KoData* data) {
    // When handed the message's own buffer while the body is still in a file, load it first; the
    // drop below would otherwise lose the body.
    if (data == content && bodyFile >= 0) LoadFileBody();
    DropFileBody();
    if (data != content) content->Set(data);
    SetHeader(u"Content-Length", content->GetSize());
}

void KoHttpContext::SetContent(const void* bytes, KoInt64 size) {
    DropFileBody();
    content->Set(bytes, size);
    SetHeader(u"Content-Length", content->GetSize());
}

// Also sets the content type to HTML in UTF-8. Null text leaves an empty body with length 0.
void KoHttpContext::SetContent(KoString* text) {
    SetHeader(u"Content-Type", u"text/html; charset=utf-8");
    DropFileBody();
    content->Clear();
    if (text) KoEncoding::GetData(KoEncodingType::UTF8, text, content);
    SetHeader(u"Content-Length", content->GetSize());
}

KoString* KoHttpContext::GetContentString() {
    // Called for its effect: it brings a file body into the buffer read below.
    GetContent();
    return KoEncoding::GetString(KoEncodingType::UTF8, content->GetPointer(), content->GetSize());
}

// Overwrites the value of a header already listed, so setting a name twice leaves one entry with
// the last value.
template <class N, class V>
bool KoHttpContext::SetOneHeader(N name, V value) {
    if (KoHttpHeader* h = headers->GetHeader(name)) {
        AssignValue(h->GetValue(), value);
        return true;
    }
    KoHttpHeader* h = KoHttpFactory::CreateHeader();
    h->Set(name, value);
    // The list's id locks the header before the push; if the push is refused, the same id must
    // unlock it for recycling.
    h->SetDisposable(headers->GetObjectID(), false);
    if (headers->Push(h)) return true;
    h->SetDisposable(headers->GetObjectID(), true);
    KoHttpFactory::Recycle(&h);
    return false;
}

// Copies names and values, leaving the given list as it was. A null list counts as success and
// null elements are skipped.
bool KoHttpContext::SetHeader(KoHttpHeaderCollection* list) {
    if (!list) return true;
    for (KoInt64 i = 0; i < list->Count(); i++) {
        KoHttpHeader* h = list->GetElement(i);
        if (h) SetOneHeader(h->GetName(), h->GetValue());
    }
    return true;
}
bool KoHttpContext::SetHeader(KoString* n, KoString* v) { return SetOneHeader(n, v); }
bool KoHttpContext::SetHeader(KoString* n, const KoWChar* v) { return SetOneHeader(n, v); }
bool KoHttpContext::SetHeader(KoString* n, KoInt64 v) { return SetOneHeader(n, v); }
bool KoHttpContext::SetHeader(const KoWChar* n, const KoWChar* v) { return SetOneHeader(n, v); }
bool KoHttpContext::SetHeader(const KoWChar* n, KoInt64 v) { return SetOneHeader(n, v); }

KoHttpHeader* KoHttpContext::GetHeader(KoString* name) { return headers->GetHeader(name); }
KoHttpHeader* KoHttpContext::GetHeader(const KoWChar* name) { return headers->GetHeader(name); }
// Returns the header's own string, not a copy, so changing it changes the header; null when the
// name is not listed.
KoString* KoHttpContext::GetHeaderValue(KoString* name) {
    KoHttpHeader* h = headers->GetHeader(name);
    return h ? h->GetValue() : nullptr;
}
KoString* KoHttpContext::GetHeaderValue(const KoWChar* name) {
    KoHttpHeader* h = headers->GetHeader(name);
    return h ? h->GetValue() : nullptr;
}

// Valid indexes are 0 to 4; others read as 0 and are ignored when set.
KoInt64 KoHttpContext::GetTime(KoInt64 i) const { return i >= 0 && i < 5 ? times[i] : 0; }
void KoHttpContext::SetTime(KoInt64 i, KoInt64 ms) {
    if (i >= 0 && i < 5) times[i] = ms;
}

void KoHttpContext::ClearLists() {
    KoHttpFactory::Clear(cookies);
    KoHttpFactory::Clear(headers);
}

void KoHttpContext::Clear() {
    DropFileBody();
    ClearLists();
    content->Clear();
    source->Clear();
    korva::GiveBackGrown(content, korva::HttpPooledBufferMax);
    korva::GiveBackGrown(source, korva::HttpPooledBufferMax);
    for (KoInt64& t : times) t = 0;
    // Comes after ClearLists, which would remove it again; a cleared message thus states an empty
    // body.
    SetHeader(u"Content-Length", KoInt64(0));
}

// Hands the header over to the list. Unlike SetOneHeader, it does not look for an entry of the
// same name first.
void KoHttpContext::Adopt(KoHttpHeader* header) {
    header->SetDisposable(headers->GetObjectID(), false);
    headers->Push(header);
}

void KoHttpContext::Adopt(KoHttpCookie* cookie) {
    cookie->SetDisposable(cookies->GetObjectID(), false);
    cookies->Push(cookie);
}

KoData* KoHttpContext::Serialize(KoString* head) {
    // The hold keeps the buffer owned while GetContent may still read a file; release then passes
    // it to the caller.
    korva::DataHold out(KoEncoding::GetData(KoEncodingType::UTF8, head));
    out->Append(GetContent());
    return out.release();
}

// Only nulls the caller's pointer, as the header still belongs to the list. The next three
// overloads work the same way.
void KoHttpContext::Recycle(KoHttpHeader** header) {
    if (!header || !*header) return KorvaAssert(false);
    *header = nullptr;
}
void KoHttpContext::Recycle(KoHttpHeaderCollection** list) {
    if (!list || !*list) return KorvaAssert(false);
    *list = nullptr;
}
void KoHttpContext::Recycle(KoHttpCookie** cookie) {
    if (!cookie || !*cookie) return KorvaAssert(false);
    *cookie = nullptr;
}
void KoHttpContext::Recycle(KoHttpCookieCollection** list) {
    if (!list || !*list) return KorvaAssert(false);
    *list = nullptr;
}

void KoHttpContext::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    // The body buffer stays with the message; other data goes back to the factory.
    if (*data == content) {
        *data = nullptr;
        return;
    }
    KoDataFactory::Recycle(data);
}

// Stores the raw bytes only; headers, cookies and body stay as they are.
void KoHttpContext::Set(KoData* raw) { source->Set(raw); }

KoInt64 KoHttpContext::GetType() const { return Type; }
