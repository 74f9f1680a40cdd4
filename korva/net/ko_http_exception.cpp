/*
 * Builds the HTTP layer's exceptions, each pairing a numeric code with a message.
 * ErrorCodeToMessage holds the texts for the codes: the constructor taking only a code uses it
 * directly, and Set hands it to the base class's Compose. The constructors that are given a text
 * pass that text on and store the code beside it.
 */
#include "korva/net/ko_http_exception.h"

#include <new>

#include "korva/core/ko_string.h"

const KoInt64 KoHttpException::Type = 0x8310012;

KoHttpException::KoHttpException() = default;
KoHttpException::KoHttpException(KoInt64 code)
    : KoException(ErrorCodeToMessage(code), static_cast<KoUInt64>(code)) {}
KoHttpException::KoHttpException(const char* text, KoInt64 code) : KoException(text) {
    SetCode(code);
}
KoHttpException::KoHttpException(const KoWChar* text, KoInt64 code)
    : KoException(text, static_cast<KoUInt64>(code)) {}
KoHttpException::KoHttpException(KoString* text) : KoException(text) { SetCode(500); }
// The message is a blank and the system's text; the code is stored but its own text is left out.
KoHttpException::KoHttpException(KoInt64 code, KoInt64 systemError) {
    SetCode(code);
    KoString* text = LastErrorToMessage(systemError);
    GetMsg()->Set(u" ");
    GetMsg()->Append(text);
    // Given back only now, after Append has read it.
    Recycle(&text);
}

// Returns string literals, so the caller has nothing to give back. A code outside the list, such
// as the 500 set above, gives "Unknown error".
const KoWChar* KoHttpException::ErrorCodeToMessage(KoInt64 code) {
    using C = KoHttpExceptionCode;
    switch (code) {
        case C::ChunkBadSize:
            return u"Bad chunk size";
        case C::Timeout:
            return u"Time out";
        case C::UrlError:
            return u"Url Error";
        case C::NameNotResolved:
            return u"Host name not resolved";
        case C::Unconnected:
            return u"Unconnected";
        case C::RequestHeaderFieldsTooLarge:
            return u"Request Header Fields Too Large";
        case C::UnknownMethod:
            return u"Unknown Method";
        case C::BadResponseData:
            return u"Bad response data";
        case C::BadRequestData:
            return u"Bad request data";
        default:
            return u"Unknown error";
    }
}

void KoHttpException::Set(const KoWChar* text, KoUInt64 code, KoInt64 systemError) {
    Compose(text, code, systemError, &KoHttpException::ErrorCodeToMessage);
}

KoInt64 KoHttpException::GetType() const { return Type; }

// Both ways of failing end in null: nothrow new covers the object's own memory, and a KoException
// thrown while constructing is given back here.
KoHttpException* KoHttpException::NewObject() {
    try {
        return new (std::nothrow) KoHttpException();
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);
        return nullptr;
    }
}

void KoHttpException::DeleteObject(KoHttpException* e) { delete e; }
