/*
 * Turns request bytes into method, URL, headers, cookies and body, and writes them back out. Set
 * finds the head end in the raw bytes, decodes the part before it for SetHead and copies the rest
 * to the body; SetHead walks the head line by line through views into its text. In the other
 * direction ToData puts the body size into the headers, then GetHead builds the text and Serialize
 * joins it with the body. Method, version, URL and address belong to the request under its ID and
 * live as long as it does.
 */
#include "korva/net/ko_http_request.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory_internal.h"
#include "korva/korva.h"
#include "korva/net/ko_http_context_internal.h"
#include "korva/net/ko_http_cookie.h"
#include "korva/net/ko_http_exception.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_header.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_url.h"

using korva::AppendHeadText;
using korva::SplitHold;
using korva::StringHold;

const KoInt64 KoHttpRequest::Type = 0x8310019;

namespace {

KoHttpException* BadData() {
    return KoExceptionFactory::CreateHttpException(KoHttpExceptionCode::BadRequestData);
}

// A path or query goes out as stored, except that CR and LF, which would end the request
// line and let the rest pose as headers, are percent-encoded.
void AppendTarget(KoString* head, KoString* text) {
    const KoWChar* t = text->GetPointer();
    KoInt64 n = text->GetLength();
    // Units are copied one by one, with three in place of an encoded one: "/a", CR, LF, "b" is 5
    // units and comes out as "/a%0D%0Ab", 9 units, so Append gets 18 bytes.
    std::u16string out;
    out.reserve(static_cast<std::size_t>(n));
    for (KoInt64 i = 0; i < n; i++) {
        if (t[i] == u'\r')
            out += u"%0D";
        else if (t[i] == u'\n')
            out += u"%0A";
        else if (t[i] == 0)
            out += u"%00";
        else
            out += t[i];
    }
    head->Append(out.data(), static_cast<KoInt64>(out.size()) * 2);
}

}  // namespace

KoHttpRequest::KoHttpRequest()
    : method(korva::OwnedString(GetObjectID())),
      url(new KoUrl(u"/")),
      version(korva::OwnedString(GetObjectID())),
      clientIP(new KoIPAddress()) {
    method->Set(u"GET");
    version->Set(u"HTTP/1.1");
    url->SetDisposable(GetObjectID(), false);
    clientIP->SetDisposable(GetObjectID(), false);
}
// The delegated constructor has finished when Set runs, so if Set throws, the destructor still
// frees the strings, URL and address.
KoHttpRequest::KoHttpRequest(KoData* raw) : KoHttpRequest() { Set(raw); }

KoHttpRequest::~KoHttpRequest() {
    korva::ReleaseString(GetObjectID(), method);
    korva::ReleaseString(GetObjectID(), version);
    url->SetDisposable(GetObjectID(), true);
    delete url;
    clientIP->SetDisposable(GetObjectID(), true);
    delete clientIP;
}

KoHttpRequest* KoHttpRequest::NewObject() { return new KoHttpRequest(); }
KoHttpRequest* KoHttpRequest::NewObject(KoData* raw) { return new KoHttpRequest(raw); }
void KoHttpRequest::DeleteObject(KoHttpRequest* request) { delete request; }

KoString* KoHttpRequest::GetMethod() { return method; }
void KoHttpRequest::SetMethod(KoString* m) { method->Set(m); }
void KoHttpRequest::SetMethod(const char* m) { method->Set(m); }
void KoHttpRequest::SetMethod(const KoWChar* m) { method->Set(m); }
KoUrl* KoHttpRequest::GetUrl() { return url; }
void KoHttpRequest::SetUrl(KoString* text) { url->Set(text); }
KoString* KoHttpRequest::GetVersion() { return version; }
KoIPAddress* KoHttpRequest::GetClientIP() { return clientIP; }
KoInt64 KoHttpRequest::GetHandle() { return handle; }
void KoHttpRequest::SetHandle(KoInt64 h) { handle = h; }

void KoHttpRequest::SetContent(KoData* data) {
    if (data != GetContent()) GetContent()->Set(data);
}
void KoHttpRequest::SetContent(const void* bytes, KoInt64 size) { GetContent()->Set(bytes, size); }

KoString* KoHttpRequest::GetHead() {
    method->ToUpperThis();
    return korva::PooledString([&](KoString* head) {
        AppendHeadText(head, method);
        head->Append(u" ");
        AppendTarget(head, url->GetPath());
        // A blank parameter string adds no "?", so a plain path goes out without one.
        StringHold params(url->GetParamString());
        if (!KoString::IsNullOrWhiteSpace(params)) {
            head->Append(u"?");
            AppendTarget(head, params);
        }
        head->Append(u" ");
        AppendHeadText(head, version);
        head->Append(u"\r\n");
        KoHttpHeaderCollection* headers = GetHeaders();
        for (KoInt64 i = 0; i < headers->Count(); i++) {
            KoHttpHeader* h = headers->GetElement(i);
            AppendHeadText(head, h->GetName());
            head->Append(u": ");
            AppendHeadText(head, h->GetValue());
            head->Append(u"\r\n");
        }
        KoHttpCookieCollection* cookies = GetCookies();
        if (cookies->Count() > 0) {
            head->Append(u"Cookie: ");
            for (KoInt64 i = 0; i < cookies->Count(); i++) {
                KoHttpCookie* c = cookies->GetElement(i);
                if (i > 0) head->Append(u"; ");
                AppendHeadText(head, c->GetName());
                head->Append(u"=");
                AppendHeadText(head, c->GetValue());
            }
            head->Append(u"\r\n");
        }
        head->Append(u"\r\n");
    });
}

namespace {

// Piece k of a line cut at every blank, as KoString::Split(u' ') gives them; false when the
// line has fewer pieces.
bool Piece(korva::HeadText line, int k, korva::HeadText& piece) {
    // Two blanks in a row give an empty piece, and piece 0 is found even in an empty line. For
    // "GET /a HTTP/1.1" and k = 1, start stops at 3, steps to 4, and end stops at 6, giving "/a".
    KoInt64 start = 0;
    for (int i = 0; i < k; i++) {
        while (start < line.n && line.p[start] != u' ') start++;
        if (start == line.n) return false;
        start++;
    }
    KoInt64 end = start;
    while (end < line.n && line.p[end] != u' ') end++;
    piece = {line.p + start, end - start};
    return true;
}

bool StartsWithIgnoringCase(korva::HeadText t, const char16_t* prefix) {
    KoInt64 n = 0;
    while (prefix[n]) n++;
    return t.n >= n && korva::HeadEquals({t.p, n}, prefix);
}

// Raised for a PROXY line with fewer than three pieces or with no line after it; it is a general
// KoException, unlike the one from BadData.
KoException* OutOfRange() {
    return KoExceptionFactory::CreateException(KoExceptionCode::MemoryInaccessible);
}

}  // namespace

void KoHttpRequest::SetHead(KoString* head) {
    korva::Traced(
        "KoHttpRequest", "SetHead",
        [&] {
            if (!head) throw BadData();
            // Read in place: a copy of every line, piece, name and value came from the
            // shared string pool, whose lock then ran the server's threads in turn.
            using korva::HeadText;
            // After an odd prepend the text sits at an odd address: read an aligned copy.
            const KoWChar* units = head->GetPointer();
            KoInt64 length = head->GetLength();
            // Declared outside the branch because the views made below may point into it until the
            // end of the call.
            std::u16string aligned;
            if (reinterpret_cast<std::uintptr_t>(units) % alignof(KoWChar) != 0) {
                aligned.resize(static_cast<std::size_t>(length));
                std::memcpy(aligned.data(), units, static_cast<std::size_t>(2 * length));
                units = aligned.data();
            }
            HeadText all{units, length};
            // NextHeadLine moves this position past the line it gives, so the PROXY check, the
            // request line and the header loop carry on from one another.
            KoInt64 at = 0;
            HeadText line, first, token;
            korva::NextHeadLine(all, at, line);
            std::u16string proxyClient;
            bool proxied = false;
            Piece(line, 0, first);
            if (korva::HeadEquals(first, u"PROXY")) {
                // The client behind the proxy is the third token; the request line follows.
                if (!Piece(line, 2, token) || !korva::NextHeadLine(all, at, line))
                    throw OutOfRange();
                // Copied because token is reused for the target, and SetHeader needs terminated
                // text.
                proxyClient.assign(token.p, static_cast<std::size_t>(token.n));
                proxied = true;
                Piece(line, 0, first);
            }
            method->Set(first.p, 2 * first.n);
            if (!Piece(line, 1, token)) throw BadData();
            KoString target(token.p, 2 * token.n);
            url->Set(&target);
            // The head replaces the old headers and cookies; without this a reused request would
            // keep those of its last message beside the new ones.
            ClearLists();
            HeadText raw;
            while (korva::NextHeadLine(all, at, raw)) {
                HeadText text = korva::TrimHead(raw);
                if (text.n == 0) break;
                if (StartsWithIgnoringCase(text, u"Cookie:")) {
                    // 7 is the length of "Cookie:". From "Cookie: a=1; b=2" the split gives " a=1"
                    // and " b=2", one cookie each.
                    KoString rest(text.p + 7, 2 * (text.n - 7));
                    SplitHold parts(rest.Split(u';'));
                    for (KoInt64 k = 0; k < parts->Count(); k++) {
                        KoHttpCookie* c = KoHttpFactory::CreateCookie(parts->GetElement(k));
                        // A piece without a name, such as the one after a closing ";", goes back
                        // to the pool; the others become the request's own.
                        if (KoString::IsNullOrWhiteSpace(c->GetName()))
                            KoHttpFactory::Recycle(&c);
                        else
                            Adopt(c);
                    }
                    continue;
                }
                // A line without a name before its colon makes no header.
                KoInt64 colon = 0;
                while (colon < text.n && text.p[colon] != u':') colon++;
                // Such a line is passed over and the rest of the head still counts. For "Age: 5",
                // colon is 3 and the value is the 2 units from index 4, trimmed to "5".
                if (colon == text.n || colon < 1) continue;
                HeadText name = korva::TrimHead({text.p, colon});
                HeadText value = korva::TrimHead({text.p + colon + 1, text.n - colon - 1});
                if (name.n == 0) continue;
                Adopt(korva::NewHeader(name, value));
            }
            // Done after the loop, when the old list is gone and a forwarded header in the head
            // would already be found; that one wins.
            if (proxied && !GetHeaders()->GetHeader(u"X-Forwarded-For"))
                SetHeader(u"X-Forwarded-For", proxyClient.c_str());
        },
        korva::ArgBytes("KoString*", head ? head->GetPointer() : nullptr,
                        head ? head->GetSize() : 0));
}

void KoHttpRequest::Set(KoData* raw) {
    korva::Traced(
        "KoHttpRequest", "Set",
        [&] {
            KoHttpContext::Set(raw);
            const KoByte* b = raw ? raw->GetPointer() : nullptr;
            // p is the byte offset of the closing CR LF CR LF, found before decoding so that
            // multi-byte characters cannot shift the body. In the 20 bytes of "GET / HTTP/1.1", CR
            // LF CR LF and "hi", p is 14 and the body is 20 - 14 - 4 = 2 bytes from offset 18.
            KoInt64 p = raw ? korva::FindHeadEnd(b, raw->GetSize()) : -1;
            if (p < 1) throw BadData();
            StringHold head(KoEncoding::GetString(KoEncodingType::UTF8, b, p));
            SetHead(head.get());
            GetContent()->Set(b + p + 4, raw->GetSize() - p - 4);
        },
        korva::ArgBytes("KoData*", raw ? raw->GetPointer() : nullptr, raw ? raw->GetSize() : 0));
}

KoData* KoHttpRequest::ToData() {
    // Must precede GetHead, which writes the header list as it stands; the header stays in the
    // request afterwards.
    SetHeader(u"Content-Length", GetContent()->GetSize());
    StringHold head(GetHead());
    return Serialize(head.get());
}

void KoHttpRequest::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    // The request's own data is only let go, as is data that some owner holds locked; the rest
    // goes back to the data pool.
    if (*data == GetContent() || *data == GetSource() || !(*data)->IsDisposable()) {
        *data = nullptr;
        return;
    }
    KoDataFactory::Recycle(data);
}

void KoHttpRequest::Recycle(KoUrl** u) {
    if (!u || !*u) return KorvaAssert(false);
    if (*u != url) delete *u;
    *u = nullptr;
}

void KoHttpRequest::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    if (*text == method || *text == version || !(*text)->IsDisposable()) {
        *text = nullptr;
        return;
    }
    KoStringFactory::Recycle(text);
}

void KoHttpRequest::Recycle(KoIPAddress** address) {
    if (!address || !*address) return KorvaAssert(false);
    // The request's own address was locked by the constructor, so this test spares it.
    if ((*address)->IsDisposable()) delete *address;
    *address = nullptr;
}

KoInt64 KoHttpRequest::GetType() const { return Type; }
