/*
 * Builds finished HTTP responses: small HTML pages, redirects and files from disk. The status
 * pages pass through StatusPage, which turns a code into digits and a phrase, and then through
 * MakePage, which joins the fixed markup with escaped text; the index page calls MakePage
 * directly. Files go through ServeFile, which hands an open descriptor to the response instead of
 * reading the bytes. The functions share only constant tables and markup, so no call depends on an
 * earlier one. A helper that fails after creating a response gives it back to KoHttpFactory before
 * the exception goes on.
 */
#include "korva/net/ko_http_server.h"

#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_http_context_internal.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_response.h"
#include "korva/os/os_served_file.h"
#include "korva/services/ko_file_internal.h"
#include "korva/services/ko_path.h"

using korva::StringHold;

const KoInt64 KoHttpServer::Type = 0x831001d;

KoInt64 KoHttpServer::GetType() const { return Type; }

namespace {

// The fragments from here to Tail fit together only in the order MakePage appends them, since a
// div opened in one is closed in a later one: BodyOpen opens two, and PhraseOpen begins by closing
// both. A change to the nesting of one fragment needs its partner changed too.
const KoWChar* const Head = u"<!DOCTYPE html><html lang=\"zh-CN\"><head><title>";
const KoWChar* const BodyOpen =
    u"</title></head><body style=\"width:100%;height:100%;background-color:#1682d8;color:#fefefe;"
    u"\"><div style=\"width:30vw;height:auto;margin: 20vh auto  0 auto;\"><div style=\"width:100%;"
    u" text-align:center;font-size:10vw\">";
// Must open the same two divs as BodyOpen, because MakePage swaps one for the other; only the type
// size and line height differ.
const KoWChar* const IndexBodyOpen =
    u"</title></head><body style=\"width:100%;height:100%;background-color:#1682d8;color:#fefefe;"
    u"\"><div style=\"width:30vw;height:auto;margin: 20vh auto  0 auto;\"><div style=\"width:100%;"
    u" text-align:center;font-size:5vw;line-height: 8vw;\">";
const KoWChar* const PhraseOpen =
    u"</div></div><div style=\"width:100%;border-top: 1px solid #ccc;\"><div style=\"width:100%;"
    u" text-align:center;font-size:3vw\">";
const KoWChar* const IndexPhraseOpen =
    u"</div></div><div style=\"width:100%;border-top: 1px solid #ccc;\"><div style=\"width:100%;"
    u" text-align:center;font-size:1.5vw\">";
const KoWChar* const PhraseClose = u"</div></div>";
const KoWChar* const ExtraOpen =
    u"<div style=\"width:25vw; height:3vw; margin: 0 auto; text-align:center; font-size:1vw; "
    u"line-height: 3vw; \">";
const KoWChar* const NameOpen =
    u"</div><div style=\"width:25vw;height:auto;margin:0 auto;margin-top:2vw;\"><div "
    u"style=\"width:100%; text-align:center;\"><div style=\"float:left;font-size:1vw;\">";
const KoWChar* const Tail =
    u"</div><a href=\"javascript:history.go(-1);\" "
    u"style=\"float:right;font-size:1vw;color:#fefefe\">"
    u"<div style=\"float:right;font-size:1vw;margin:0 3px;\">Back</div><div "
    u"style=\"float:right;font-size:1vw;margin:0 3px;\">\u8FD4\u56DE</div></a></div></div></body>"
    u"</html>";

// Appends text as HTML character data.
void AppendEscaped(std::u16string& out, const KoWChar* text, KoInt64 n) {
    // One pass over the source, with output never scanned again, so an ampersand written by an
    // escape is not escaped twice: "<&" becomes "&lt;&amp;".
    for (KoInt64 i = 0; i < n; i++) {
        switch (text[i]) {
            case u'&':
                out += u"&amp;";
                break;
            case u'<':
                out += u"&lt;";
                break;
            case u'>':
                out += u"&gt;";
                break;
            case u'"':
                out += u"&quot;";
                break;
            case u'\'':
                out += u"&#39;";
                break;
            default:
                out += text[i];
        }
    }
}

// For zero-terminated text. Null appends nothing, which is how MakePage copes with a missing code,
// phrase or server name.
void AppendEscaped(std::u16string& out, const KoWChar* text) {
    if (!text) return;
    KoInt64 n = 0;
    while (text[n]) n++;
    AppendEscaped(out, text, n);
}

// Borrows its pointers, so the texts must live until MakePage returns. Callers fill it by
// position: a reordered field would silently swap texts of the same type.
struct PageText {
    const KoWChar* code;
    const KoWChar* phrase;
    const KoWChar* extraPrefix;  // written as is before the extra text
    KoString* extra;
    const KoWChar* serverName;
    bool index;
};

KoHttpResponse* MakePage(KoInt32 status, const KoWChar* statusText, const PageText& t) {
    std::u16string body = Head;
    AppendEscaped(body, t.code);
    // The blank goes in only between two present parts, so a code without a phrase gives a title
    // of the digits alone.
    if (t.code && t.phrase) body += u' ';
    AppendEscaped(body, t.phrase);
    body += t.index ? IndexBodyOpen : BodyOpen;
    AppendEscaped(body, t.code);
    body += t.index ? IndexPhraseOpen : PhraseOpen;
    AppendEscaped(body, t.phrase);
    body += PhraseClose;
    body += ExtraOpen;
    if (t.extraPrefix) body += t.extraPrefix;
    if (t.extra) AppendEscaped(body, t.extra->GetPointer(), t.extra->GetLength());
    body += NameOpen;
    AppendEscaped(body, t.serverName);
    body += Tail;

    KoHttpResponse* r = KoHttpFactory::CreateResponse();
    try {
        // A given status text replaces the whole status line text, and the numeric code is then
        // not used for it.
        if (statusText)
            r->SetStatus(statusText);
        else
            r->SetStatus(status);
        // The length is passed in bytes, two for each UTF-16 unit: a body of 500 units passes
        // 1000.
        KoString text(body.c_str(), static_cast<KoInt64>(body.size() * 2));
        r->SetContent(&text);
    } catch (KoException*) {
        // Until the return below nobody else knows this response, so it has to be given back here
        // before the exception goes on.
        KoHttpFactory::Recycle(&r);
        throw;
    }
    return r;
}

// A null phrase is looked up from the code. A null statusText lets the response form its own
// status from the code.
KoHttpResponse* StatusPage(KoInt32 code, const KoWChar* serverName, const KoWChar* extraPrefix,
                           KoString* extra, const KoWChar* statusText = nullptr,
                           const KoWChar* phrase = nullptr) {
    // Takes the code apart into exactly three digits: 404 gives 404 / 100 = 4, 404 / 10 % 10 = 0
    // and 404 % 10 = 4. The code must lie in 100 to 999; a larger one would run past '9' in the
    // first place.
    std::u16string codeText = std::u16string(1, static_cast<char16_t>(u'0' + code / 100)) +
                              static_cast<char16_t>(u'0' + code / 10 % 10) +
                              static_cast<char16_t>(u'0' + code % 10);
    // The lookup may give null for a code outside its table; the page then shows the number
    // without a phrase.
    if (!phrase) phrase = KoHttpStatusCode::ToMessage(static_cast<float>(code));
    return MakePage(code, statusText,
                    {codeText.c_str(), phrase, extraPrefix, extra, serverName, false});
}

KoHttpResponse* Redirect(KoInt32 code, KoString* location) {
    KoHttpResponse* r = KoHttpFactory::CreateResponse();
    try {
        r->SetStatus(code);
        // A null location still produces the header, with an empty value.
        if (location)
            r->SetHeader(u"Location", location->GetPointer());
        else
            r->SetHeader(u"Location", u"");
    } catch (KoException*) {
        KoHttpFactory::Recycle(&r);
        throw;
    }
    return r;
}

// A ".." segment anywhere: between separators or at either end.
bool HasParentSegment(KoString* path) {
    const KoWChar* p = path->GetPointer();
    KoInt64 n = path->GetLength();
    KoInt64 start = 0;
    // Runs to i == n inclusive so that the last segment, which no separator ends, is checked too;
    // testing i == n first keeps p[n] from being read. In "a/../b" the separator at 1 sets start
    // to 2, and the one at 4 closes a segment of length 2, which matches. "a/..b" has a last
    // segment of length 3 and passes.
    for (KoInt64 i = 0; i <= n; i++) {
        if (i == n || p[i] == u'/' || p[i] == u'\\' || p[i] == u'|') {
            if (i - start == 2 && p[start] == u'.' && p[start + 1] == u'.') return true;
            start = i + 1;
        }
    }
    return false;
}

// Gives 0 to 15, or -1 for a character that is no hex digit; DecodeUrlPath relies on the negative
// value to leave such a "%" alone.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file name a URL path stands for: every %XX decoded once and the bytes read as
// UTF-8; "+" and a "%" without two hex digits stay as they are. Null for a decoded NUL
// or bytes that are no UTF-8, which would name another file or none.
KoString* DecodeUrlPath(KoString* path) {
    korva::DataHold raw(KoEncoding::GetData(KoEncodingType::UTF8, path));
    const char* p = reinterpret_cast<const char*>(raw->GetPointer());
    std::size_t n = static_cast<std::size_t>(raw->GetSize());
    std::string bytes;
    bytes.reserve(n);
    for (std::size_t i = 0; i < n; i++) {
        int high = 0, low = 0;
        // Both digits must lie inside the text, so "%4" at the end is copied as it stands. The
        // second digit is looked at only when the first is valid.
        if (p[i] == '%' && i + 2 < n && (high = HexValue(p[i + 1])) >= 0 &&
            (low = HexValue(p[i + 2])) >= 0) {
            bytes.push_back(static_cast<char>(high * 16 + low));
            // Skips the two digits, and the loop's own step passes the "%". Decoded bytes are not
            // looked at again: "%252e" becomes "%2e", not ".".
            i += 2;
        } else {
            bytes.push_back(p[i]);
        }
    }
    // Checked on the decoded bytes, since "%00" holds no NUL before decoding.
    if (bytes.find('\0') != std::string::npos) return nullptr;
    if (!KoEncoding::IsLegalUTF8(bytes.data(), static_cast<KoInt64>(bytes.size()))) return nullptr;
    return KoEncoding::GetString(KoEncodingType::UTF8, bytes.data(),
                                 static_cast<KoInt64>(bytes.size()));
}

struct MimeEntry {
    const char16_t* extension;
    const char16_t* type;  // null: the bytes go without a type
};

// Searched from the top, and the first match wins. Extensions stand without a dot, because
// FindMime compares them with the result of GetExtension as it is.
const MimeEntry mimeTable[] = {
    {u"ico", u"image/x-icon"},
    {u"jpg", u"image/jpeg"},
    {u"png", u"image/png"},
    {u"jpeg", u"image/jpeg"},
    {u"gif", u"image/gif"},
    {u"mp4", u"video/mp4"},
    {u"rar", u"application/rar"},
    {u"pdf", u"application/pdf"},
    {u"zip", u"application/zip"},
    {u"svg", u"image/svg+xml"},
    {u"css", u"text/css"},
    {u"js", u"application/javascript"},
    {u"xml", u"text/xml"},
    {u"txt", u"text/plain"},
    {u"html", u"text/html"},
    {u"htm", u"text/html"},
    {u"otf", u"font/otf"},
    {u"woff", u"application/font-woff"},
    {u"woff2", u"application/font-woff2"},
    {u"eot", u"application/vnd.ms-fontobject"},
    {u"ttf", u"application/x-font-ttf"},
    {u"obj", nullptr},
    // Beyond the system's own list: the standard types of files a device server serves.
    {u"json", u"application/json"},
    {u"bmp", u"image/bmp"},
    {u"csv", u"text/csv"},
    {u"log", u"text/plain"},
    {u"gz", u"application/gzip"},
};

// Any other file, or one without an extension, goes as plain bytes.
const MimeEntry anyFile = {u"", u"application/octet-stream"};

// Never null. The result points into the constant tables, so the caller must not free it.
const MimeEntry* FindMime(KoString* path) {
    StringHold ext(KoPath::GetExtension(path));
    for (const MimeEntry& m : mimeTable)
        if (ext->Equals(m.extension, true)) return &m;
    return &anyFile;
}

// path is the file, root (or null) the directory it must lie in. The body stays in the
// open file: the server sends it from there (sendfile), and only a caller that asks for
// the content has it read in.
KoHttpResponse* ServeFile(KoString* root, KoString* path) {
    // Holds the descriptor while this function owns it, and -1 otherwise; the outer catch closes
    // whatever it holds at that moment.
    KoInt64 file = -1;
    try {
        std::string name = korva::SystemPath(path);
        std::string rootPath;
        if (root) rootPath = korva::SystemPath(root);
        KoInt64 size = 0;
        // The root is handed to the open call, so whether the file lies inside it is decided there
        // and not from the text of the path. Any nonzero result ends as null.
        if (korva::os::OpenServedFile(name, root ? &rootPath : nullptr, &file, &size) != 0)
            return nullptr;
        // With file back at -1, no file body is set below and the new response keeps its empty
        // content and its "200 OK" status.
        if (size == 0) {  // nothing to send from the file
            korva::os::CloseServedFile(file);
            file = -1;
        }
        const MimeEntry* mime = FindMime(path);
        KoHttpResponse* r = KoHttpFactory::CreateResponse();
        try {
            // An empty file is served empty.
            if (mime->type) r->SetHeader(u"Content-Type", mime->type);
            if (file >= 0) korva::HttpFileBody::Set(r, file, size);
            // Has to come before the next call that can throw: the outer catch would otherwise
            // close a descriptor the response already holds.
            file = -1;  // the response's now
            r->SetHeader(u"Cache-Control", u"max-age=3600");
        } catch (KoException*) {
            // Gives back the response, then rethrows to the outer catch, which turns the failure
            // into null.
            KoHttpFactory::Recycle(&r);
            throw;
        }
        return r;
    } catch (KoException* e) {
        korva::os::CloseServedFile(file);
        KoExceptionFactory::Recycle(&e);
        return nullptr;
    }
}

}  // namespace

KoHttpResponse* KoHttpServer::DefaultIndex(const KoWChar* serverName) {
    // "Welcome!" stands where status pages have their digits, so the title reads "Welcome! web
    // server is working".
    return MakePage(200, nullptr,
                    {u"Welcome!", u"web server is working", nullptr, nullptr, serverName, true});
}

// The page has a body, but when KoHttpServerEngine answers a request with it, only the head goes
// out, because a 204 ends there.
KoHttpResponse* KoHttpServer::Page204(const KoWChar* n) {
    return StatusPage(204, n, nullptr, nullptr);
}
KoHttpResponse* KoHttpServer::Page400(const KoWChar* n) {
    return StatusPage(400, n, nullptr, nullptr);
}
KoHttpResponse* KoHttpServer::Page401(const KoWChar* n) {
    return StatusPage(401, n, nullptr, nullptr);
}
KoHttpResponse* KoHttpServer::Page403(const KoWChar* n) {
    return StatusPage(403, n, nullptr, nullptr);
}
KoHttpResponse* KoHttpServer::Page404(const KoWChar* n) {
    return StatusPage(404, n, nullptr, nullptr);
}

KoHttpResponse* KoHttpServer::Page404(const KoWChar* n, KoString* path) {
    // The prefix is written unescaped and so must stay a constant; the path goes through
    // AppendEscaped.
    return StatusPage(404, n, u"RequestPath:", path);
}

KoHttpResponse* KoHttpServer::Page405(const KoWChar* n) {
    return StatusPage(405, n, nullptr, nullptr);
}

KoHttpResponse* KoHttpServer::Page413(const KoWChar* n) {
    // Status text and phrase are both given here, so neither comes from the code table; the number
    // still supplies the digits on the page.
    return StatusPage(413, n, nullptr, nullptr, u"413 Payload Too Large", u"Payload Too Large");
}

KoHttpResponse* KoHttpServer::Page431(const KoWChar* n) {
    return StatusPage(431, n, nullptr, nullptr);
}

KoHttpResponse* KoHttpServer::Page500(const KoWChar* n, KoString* message) {
    // A null message leaves the extra line blank.
    return StatusPage(500, n, nullptr, message);
}

KoHttpResponse* KoHttpServer::Response301(KoString* location) { return Redirect(301, location); }
KoHttpResponse* KoHttpServer::Response302(KoString* location) { return Redirect(302, location); }

KoHttpResponse* KoHttpServer::ResponseFile(KoString* path) {
    // The path is used as a file name exactly as given, with no %XX decoding and no root to lie
    // in.
    if (!path || HasParentSegment(path)) return nullptr;
    return ServeFile(nullptr, path);
}

KoHttpResponse* KoHttpServer::ResponseFile(KoString* root, KoString* path) {
    if (!root || !path) return nullptr;
    try {
        // The checks look at the name the file has, after decoding.
        StringHold name(DecodeUrlPath(path));
        // Checking after decoding matters: "%2e%2e/a" has no ".." segment until it becomes "../a",
        // which is refused here.
        if (!name.get() || HasParentSegment(name.get())) return nullptr;
        StringHold full(KoPath::Combine(root, name.get()));
        // The root goes along with the combined path so that opening the file can also refuse one
        // that links lead outside it.
        return ServeFile(root, full.get());
    } catch (KoException* e) {
        // The caller sees only null, so the caught exception is given back here.
        KoExceptionFactory::Recycle(&e);
        return nullptr;
    }
}
