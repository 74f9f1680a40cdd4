/*
 * Splits a URL into its parts and converts texts to and from percent coding. Init scans the stored
 * text once from left to right, and each boundary it finds starts the search for the next; the
 * parts and parameters are then rebuilt from those positions. The part strings and the collection
 * live as long as the URL and are locked under its object ID, whereas parameter values are
 * replaced on each parse. Encode and Decode use no URL state.
 */
#include "korva/net/ko_url.h"

#include <string>

#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_key_value_collection.h"
#include "korva/core/ko_string_factory_internal.h"
#include "korva/korva.h"

using korva::SplitHold;
using korva::StringHold;

const KoInt64 KoUrl::Type = 0x8310010;

namespace {

// Only the text is folded to lower case, so the prefix must be given in lower case.
bool StartsWithNoCase(const KoWChar* at, KoInt64 n, const char* prefix) {
    for (KoInt64 i = 0; prefix[i]; i++) {
        if (i >= n) return false;
        KoWChar c = at[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<KoWChar>(c + 32);
        if (c != static_cast<KoWChar>(prefix[i])) return false;
    }
    return true;
}

// First position from `from` holding one of the stop units, or n.
KoInt64 FindAny(const KoWChar* t, KoInt64 from, KoInt64 n, std::u16string_view stops) {
    for (KoInt64 i = from; i < n; i++)
        if (stops.find(t[i]) != std::u16string_view::npos) return i;
    // Returning n for no match lets the caller treat the rest of the text as one span.
    return n;
}

// Decimal digits of a value up to 65535; any other text names no port (0), which a
// connection refuses, rather than the low 16 bits of another number.
KoUInt16 PortOf(KoString* text) {
    KoInt64 n = text ? text->GetLength() : 0;
    KoUInt32 value = 0;
    for (KoInt64 i = 0; i < n; i++) {
        KoWChar c = text->CharAt(i);
        if (c < u'0' || c > u'9') return 0;
        value = value * 10 + static_cast<KoUInt32>(c - u'0');
        // Testing after each digit keeps the value at 655359 or less before the test, so a long
        // run of digits cannot wrap around. "65536" reaches 65536 on its last digit and gives 0.
        if (value > 0xFFFF) return 0;
    }
    return static_cast<KoUInt16>(value);
}

int HexDigit(KoWChar c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

bool KeptAsIs(KoByte b) {
    // A literal "+" is not in the set and becomes "%2B", which keeps it apart from the "+" that
    // stands for a blank.
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '!' ||
           b == '(' || b == ')' || b == '*' || b == '-' || b == '.' || b == '_';
}

}  // namespace

KoUrl::KoUrl(KoString* t)
    : text(korva::OwnedString(GetObjectID())),
      path(korva::OwnedString(GetObjectID())),
      host(korva::OwnedString(GetObjectID())),
      protocol(korva::OwnedString(GetObjectID())),
      params(new KoKeyValueCollection()) {
    // The lock stays until the destructor lifts it with the same object ID.
    params->SetDisposable(GetObjectID(), false);
    text->Set(t);
    Init();
}
// The cast picks the KoString overload, since a bare nullptr would fit all three constructors.
// Once that constructor has finished, the object counts as constructed, so the destructor frees
// the parts even if the second Init throws.
KoUrl::KoUrl(const KoWChar* t) : KoUrl(static_cast<KoString*>(nullptr)) {
    text->Set(t);
    Init();
}
KoUrl::KoUrl(const char* t) : KoUrl(static_cast<KoString*>(nullptr)) {
    text->Set(t);
    Init();
}

KoUrl::~KoUrl() {
    // The values belong to the URL and must be given back while the collection can still list
    // them.
    ClearParams();
    params->SetDisposable(GetObjectID(), true);
    delete params;
    korva::ReleaseString(GetObjectID(), text);
    korva::ReleaseString(GetObjectID(), path);
    korva::ReleaseString(GetObjectID(), host);
    korva::ReleaseString(GetObjectID(), protocol);
}

void KoUrl::Set(KoString* t) {
    text->Set(t);
    Init();
}

void KoUrl::Init() {
    const KoWChar* t = text->GetPointer();
    KoInt64 n = text->GetLength();
    KoInt64 skip = 0;
    bool https = false;
    protocol->Clear();
    if (StartsWithNoCase(t, n, "http://")) {
        skip = 7;
        protocol->Set(u"http");
    } else if (StartsWithNoCase(t, n, "https://")) {
        skip = 8;
        https = true;
        protocol->Set(u"https");
    } else if (n >= 2 && t[0] == u'/' && t[1] == u'/') {
        skip = 2;
    }
    KoInt64 hostEnd = FindAny(t, skip, n, u"/?#");
    // The length is given because the third stop unit is a zero, at which a plain literal would
    // end. A zero unit in the path ends it without starting a query.
    KoInt64 pathEnd = FindAny(t, hostEnd, n, std::u16string_view(u"?#\0", 3));
    KoInt64 queryStart = pathEnd, queryEnd = pathEnd;
    if (pathEnd < n && t[pathEnd] == u'?') {
        queryStart = pathEnd + 1;
        queryEnd = FindAny(t, queryStart, n, u"#");
    }

    // Sizes are passed in bytes, two for each UTF-16 unit.
    path->Set(t + hostEnd, (pathEnd - hostEnd) * 2);
    if (path->Contains(u"//")) path->ReplaceThis(u"//", u"/");
    if (KoString::IsNullOrWhiteSpace(path)) path->Set(u"/");

    // The default is set on each parse, so a port from an earlier text cannot survive.
    port = https ? 443 : 80;
    host->Clear();
    if (hostEnd > skip) {
        StringHold span(KoStringFactory::CreateString(t + skip, (hostEnd - skip) * 2));
        if (span->Contains(u':')) {
            SplitHold pieces(span->Split(u':'));
            host->Set(pieces->GetElement(0));
            // PortOf accepts a null or empty piece and returns 0, so a colon without digits does
            // not fall back to the default port.
            port = PortOf(pieces->GetElement(1));
        } else {
            host->Set(span.get());
        }
    }

    ClearParams();
    if (queryEnd > queryStart) {
        StringHold query(
            KoStringFactory::CreateString(t + queryStart, (queryEnd - queryStart) * 2));
        ParseParam(query, params);
    }
}

void KoUrl::ClearParams() {
    std::vector<KoObject*> values;
    // The pointers are copied out first because clearing the collection would lose them. They are
    // recycled only after the clear, so the collection never lists a string already given back.
    for (KoInt64 i = 0; i < params->Count(); i++) values.push_back(params->GetElement(i));
    params->Clear();
    for (KoObject* v : values) {
        KoString* s = static_cast<KoString*>(v);
        if (s) KoStringFactory::Recycle(&s);
    }
}

void KoUrl::ParseParam(KoString* query, KoKeyValueCollection* into) {
    if (KoString::IsNullOrWhiteSpace(query)) return;
    SplitHold pairs(query->Split(u'&'));
    for (KoInt64 i = 0; i < pairs->Count(); i++) {
        SplitHold parts(pairs->GetElement(i)->Split(u'='));
        // A piece without "=" is dropped: "a=1&b" yields only a.
        if (parts->Count() < 2) continue;
        StringHold name(parts->GetElement(0)->Trim());
        StringHold value(parts->GetElement(1)->Trim());
        // The test against the names already stored makes the first one win: "a=1&A=2" keeps a
        // with value 1.
        if (name->GetLength() == 0 || into->GetIndex(name.get()) >= 0) continue;
        into->Add(name.get(), value.get());
        // Ownership passes to the URL only after Add has returned; if Add throws, the hold still
        // gives the value back. The name stays with its hold and is given back at the end of the
        // round.
        value.release();
    }
}

KoString* KoUrl::GetUrl() { return text; }
KoString* KoUrl::GetPath() { return path; }
KoString* KoUrl::GetHost() { return host; }
KoString* KoUrl::GetProtocol() { return protocol; }
KoUInt16 KoUrl::GetPort() { return port; }
KoKeyValueCollection* KoUrl::GetParam() { return params; }

KoString* KoUrl::GetParam(const char* name) {
    StringHold n(KoStringFactory::CreateString(name));
    // The temporary name is given back on return, but the result is the URL's own string. It stays
    // valid until the next Set or the destruction of the URL.
    return GetParam(n.get());
}
KoString* KoUrl::GetParam(const KoWChar* name) {
    StringHold n(KoStringFactory::CreateString(name));
    return GetParam(n.get());
}
KoString* KoUrl::GetParam(KoString* name) {
    if (!name) return nullptr;
    return static_cast<KoString*>(params->GetElement(name));
}

// The text is rebuilt from the stored pairs, so dropped pieces, repeated names and trimmed blanks
// of the original query do not come back. Values are not encoded again.
KoString* KoUrl::GetParamString() {
    return korva::PooledString([&](KoString* s) {
        for (KoInt64 i = 0; i < params->Count(); i++) {
            if (i > 0) s->Append(u"&");
            s->Append(params->ToKey(i));
            s->Append(u"=");
            s->Append(static_cast<KoString*>(params->GetElement(i)));
        }
    });
}

KoString* KoUrl::Encode(KoString* t) {
    static const char hex[] = "0123456789ABCDEF";
    if (!t) return KoStringFactory::CreateString();
    korva::DataHold bytes(KoEncoding::GetData(KoEncodingType::UTF8, t));
    std::u16string out;
    const KoByte* b = bytes ? bytes->GetPointer() : nullptr;
    KoInt64 n = bytes ? bytes->GetSize() : 0;
    // A byte yields at most three units, so the output does not have to grow inside the loop.
    out.reserve(static_cast<std::size_t>(n * 3));
    for (KoInt64 i = 0; i < n; i++) {
        if (KeptAsIs(b[i])) {
            out += static_cast<KoWChar>(b[i]);
        } else if (b[i] == ' ') {
            out += u'+';
        } else {
            // The high four bits come first: é is C3 A9 in UTF-8 and becomes "%C3%A9".
            out += u'%';
            out += static_cast<KoWChar>(hex[b[i] >> 4]);
            out += static_cast<KoWChar>(hex[b[i] & 15]);
        }
    }
    return KoStringFactory::CreateString(out.c_str(), static_cast<KoInt64>(out.size()) * 2);
}

// Escapes may carry single bytes of a longer character, so everything is gathered as bytes and
// read as UTF-8 once at the end: "%C3%A9" gives one é.
KoString* KoUrl::Decode(KoString* t) {
    std::string bytes;
    // Units are read by bytes: after an odd prepend the text sits at an odd address.
    const KoByte* b = t ? reinterpret_cast<const KoByte*>(t->GetPointer()) : nullptr;
    KoInt64 n = t ? t->GetLength() : 0;
    auto unit = [&](KoInt64 i) { return static_cast<KoWChar>(b[2 * i] | (b[2 * i + 1] << 8)); };
    // Text between escapes, an unfinished or malformed one included, goes in as the UTF-8
    // of its characters: the bytes are read as UTF-8 at the end.
    KoInt64 plain = 0;
    // Converts the pending run from plain up to end. The first Convert measures the output, the
    // second writes it into the space just added.
    auto flush = [&](KoInt64 end) {
        if (end <= plain) return;
        KoInt64 units = 2 * (end - plain);
        KoInt64 m = KoEncoding::Convert(KoEncodingType::UTF16LE, b + 2 * plain, units,
                                        KoEncodingType::UTF8, nullptr, 0);
        if (m > 0) {
            std::size_t at = bytes.size();
            bytes.resize(at + static_cast<std::size_t>(m));
            KoEncoding::Convert(KoEncodingType::UTF16LE, b + 2 * plain, units, KoEncodingType::UTF8,
                                bytes.data() + at, m);
        }
    };
    for (KoInt64 i = 0; i < n; i++) {
        KoWChar u = unit(i);
        // The length test comes first so that the two digits are read only inside the text; the
        // last unit of "100%" fails it and stays.
        if (u == u'%' && n - i >= 3 && HexDigit(unit(i + 1)) >= 0 && HexDigit(unit(i + 2)) >= 0) {
            flush(i);
            bytes += static_cast<char>(HexDigit(unit(i + 1)) * 16 + HexDigit(unit(i + 2)));
            // The index stops on the second digit and the loop steps past it. In "a%20b" the
            // escape at 1 moves i to 3 and plain to 4. Decoded bytes are not scanned again, so
            // "%252B" gives "%2B".
            plain = (i += 2) + 1;
        } else if (u == u'+') {
            flush(i);
            bytes += ' ';
            plain = i + 1;
        }
    }
    // Adds the text after the last escape, or the whole text when there was none.
    flush(n);
    return KoEncoding::GetString(KoEncodingType::UTF8, bytes.data(),
                                 static_cast<KoInt64>(bytes.size()));
}

void KoUrl::Recycle(KoString** t) {
    if (!t || !*t) return KorvaAssert(false);
    // A part still locked by its URL is not disposable, so only the caller's pointer is cleared
    // and the URL keeps its string.
    if ((*t)->IsDisposable()) return KoStringFactory::Recycle(t);
    *t = nullptr;
}

KoInt64 KoUrl::GetType() const { return Type; }
