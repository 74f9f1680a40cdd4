/*
 * Turns response bytes into status, headers, cookies and body, and writes them back out. Set
 * resets the response first, then splits the raw bytes at the head end: the decoded part goes to
 * SetHead, the rest becomes the body. ToData stores the body size as Content-Length before GetHead
 * writes the header list, and Serialize joins head and body. The status is one string of code and
 * phrase, such as "200 OK", owned by the response from construction to destruction.
 */
#include "korva/net/ko_http_response.h"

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

using korva::AppendHeadText;
using korva::SplitHold;
using korva::StringHold;

const KoInt64 KoHttpResponse::Type = 0x8310018;

namespace {

// The codes and phrases run in step, index for index, and the closing 0 ends the search, so a new
// code needs its phrase at the same index and has to stand before the 0.
const float codes[] = {200, 204, 301, 302, 400, 401, 403, 404, 405, 431, 500, 0};
const KoWChar* const phrases[] = {u"OK",
                                  u"No Content",
                                  u"Permanently Moved",
                                  u"Temporarily Moved",
                                  u"Bad Request",
                                  u"Unauthorized",
                                  u"Forbidden",
                                  u"Not Found",
                                  u"Method Not Allowed",
                                  u"Request Header Fields Too Large",
                                  u"Internal Server Error"};

KoHttpException* BadData() {
    return KoExceptionFactory::CreateHttpException(KoHttpExceptionCode::BadResponseData);
}

}  // namespace

const KoWChar* KoHttpStatusCode::ToMessage(float code) {
    // Whole numbers this small are exact as floats, so == is reliable here. 404 is found at index
    // 7 and gives "Not Found"; a code outside the table gives null.
    for (int i = 0; codes[i] != 0.0f; i++)
        if (codes[i] == code) return phrases[i];
    return nullptr;
}

KoHttpResponse::KoHttpResponse() : status(korva::OwnedString(GetObjectID())) {
    status->Set(u"200 OK");
}
KoHttpResponse::KoHttpResponse(KoData* raw) : KoHttpResponse() { Set(raw); }
KoHttpResponse::~KoHttpResponse() { korva::ReleaseString(GetObjectID(), status); }

KoHttpResponse* KoHttpResponse::NewObject() { return new KoHttpResponse(); }
KoHttpResponse* KoHttpResponse::NewObject(KoData* raw) { return new KoHttpResponse(raw); }
void KoHttpResponse::DeleteObject(KoHttpResponse* response) { delete response; }

KoString* KoHttpResponse::GetStatus() { return status; }
void KoHttpResponse::SetStatus(KoString* s) { status->Set(s); }
void KoHttpResponse::SetStatus(const char* s) { status->Set(s); }
void KoHttpResponse::SetStatus(const KoWChar* s) { status->Set(s); }
void KoHttpResponse::SetStatus(KoInt32 code) {
    // The parts are appended, so the old text has to go first: 404 builds "404", then a blank,
    // then "Not Found".
    status->Clear();
    status->Append(code);
    status->Append(u" ");
    status->Append(KoHttpStatusCode::ToMessage(static_cast<float>(code)));
}

KoString* KoHttpResponse::GetHead() {
    return korva::PooledString([&](KoString* head) {
        head->Append(u"HTTP/1.1 ");
        AppendHeadText(head, status);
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
        // Cookies get a line each, since domain, expires and path belong to one cookie; a request
        // puts its cookies on one line instead.
        for (KoInt64 i = 0; i < cookies->Count(); i++) {
            KoHttpCookie* c = cookies->GetElement(i);
            head->Append(u"Set-Cookie: ");
            AppendHeadText(head, c->GetName());
            head->Append(u"=");
            AppendHeadText(head, c->GetValue());
            head->Append(u"; domain=");
            AppendHeadText(head, c->GetDomain());
            head->Append(u"; expires=");
            AppendHeadText(head, c->GetExpries());
            head->Append(u"; path=");
            AppendHeadText(head, c->GetPath());
            head->Append(u"\r\n");
        }
        head->Append(u"\r\n");
    });
}

void KoHttpResponse::SetHead(KoString* head) {
    korva::Traced(
        "KoHttpResponse", "SetHead",
        [&] {
            if (!head) throw BadData();
            // Read in place: a copy of every line, name and value came from the shared
            // string pool, whose lock then ran every client thread in turn.
            using korva::HeadText;
            HeadText all{head->GetPointer(), head->GetLength()};
            KoInt64 at = 0;
            HeadText first;
            korva::NextHeadLine(all, at, first);
            // At least three pieces between blanks; the status is all after the first.
            KoInt64 blank = 0;
            while (blank < first.n && first.p[blank] != u' ') blank++;
            // For "HTTP/1.1 404 Not Found", 22 units, blank is 8 and second is 12, so the status
            // is the 13 units from index 9. "HTTP/1.1 200" has no second blank: second reaches the
            // end, 12, and the head is refused. With no blank at all second starts past the end
            // and the loop reads nothing.
            KoInt64 second = blank + 1;
            while (second < first.n && first.p[second] != u' ') second++;
            if (second >= first.n) throw BadData();
            // Reached only after the first line has been accepted, so a refused head leaves status
            // and lists as they were.
            status->Set(first.p + blank + 1, 2 * (first.n - blank - 1));
            ClearLists();
            HeadText raw;
            while (korva::NextHeadLine(all, at, raw)) {
                HeadText line = korva::TrimHead(raw);
                if (line.n == 0) break;
                // "Name: value" or "Name:value": the blank after the colon is optional.
                KoInt64 colon = 0;
                while (colon < line.n && line.p[colon] != u':') colon++;
                if (colon == line.n || colon < 1) continue;
                HeadText name = korva::TrimHead({line.p, colon});
                HeadText rest{line.p + colon + 1, line.n - colon - 1};
                if (korva::HeadEquals(name, u"Set-Cookie")) {
                    // Not split at ";" as a request's Cookie line is, because the pieces after the
                    // first describe the same cookie.
                    KoString text(rest.p, 2 * rest.n);
                    Adopt(KoHttpFactory::CreateCookie(&text));
                    continue;
                }
                HeadText value = korva::TrimHead(rest);
                Adopt(korva::NewHeader(name, value));
            }
        },
        korva::ArgBytes("KoString*", head ? head->GetPointer() : nullptr,
                        head ? head->GetSize() : 0));
}

void KoHttpResponse::Set(KoData* raw) {
    korva::Traced(
        "KoHttpResponse", "Set",
        [&] {
            // A reused response starts again from "200 OK"; as this comes first, that holds even
            // when the bytes are then refused as empty.
            Clear();
            KoHttpContext::Set(raw);
            if (!raw || raw->GetSize() == 0) throw BadData();
            const KoByte* b = raw->GetPointer();
            KoInt64 p = korva::FindHeadEnd(b, raw->GetSize());
            // Bytes without a head end are no error here, unlike in a request: the call returns
            // with the status from Clear, and SetHead is not run.
            if (p <= 0) return;
            StringHold head(KoEncoding::GetString(KoEncodingType::UTF8, b, p));
            SetHead(head.get());
            GetContent()->Set(b + p + 4, raw->GetSize() - p - 4);
        },
        korva::ArgBytes("KoData*", raw ? raw->GetPointer() : nullptr, raw ? raw->GetSize() : 0));
}

KoData* KoHttpResponse::ToData() {
    SetHeader(u"Content-Length", GetContent()->GetSize());
    StringHold head(GetHead());
    return Serialize(head.get());
}

void KoHttpResponse::Clear() {
    KoHttpContext::Clear();
    SetStatus(200);
}

void KoHttpResponse::SetHandle(KoInt64 h) { handle = h; }
KoInt64 KoHttpResponse::GetHandle() { return handle; }

void KoHttpResponse::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    // Content, source and locked data stay with their owner and only the caller's pointer is
    // dropped; other data goes to the pool.
    if (IsContent(*data) || *data == GetSource() || !(*data)->IsDisposable()) {
        *data = nullptr;
        return;
    }
    KoDataFactory::Recycle(data);
}

void KoHttpResponse::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    if (*text == status || !(*text)->IsDisposable()) {
        *text = nullptr;
        return;
    }
    KoStringFactory::Recycle(text);
}

KoInt64 KoHttpResponse::GetType() const { return Type; }
