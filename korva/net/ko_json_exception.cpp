/*
 * Names the JSON error codes and builds the exceptions that carry them. The code constructor takes
 * the name as its message; Set hands the naming function to Compose along with the text and the
 * system error.
 */
#include "korva/net/ko_json_exception.h"

#include <new>

const KoInt64 KoJsonException::Type = 0x8310027;

KoJsonException::KoJsonException() = default;
KoJsonException::KoJsonException(KoUInt64 code)
    : KoException(ErrorCodeToMessage(static_cast<KoInt64>(code)), code) {}

// Each result is a string literal, so the pointer stays valid and is not freed.
const KoWChar* KoJsonException::ErrorCodeToMessage(KoInt64 code) {
    switch (code) {
        case KoJsonExceptionCode::ArgumentOutOfRange:
            return u"ArgumentOutOfRange";
        case KoJsonExceptionCode::JsonFormatException:
            return u"JsonFormatException";
        case KoJsonExceptionCode::UnknwonDataType:
            return u"UnknwonDataType";
        case KoJsonExceptionCode::UnexpectedSymbols:
            return u"UnexpectedSymbols";
        default:
            return u"Unknown Exception";
    }
}

void KoJsonException::Set(const KoWChar* text, KoUInt64 code, KoInt64 systemError) {
    Compose(text, code, systemError, &KoJsonException::ErrorCodeToMessage);
}

KoInt64 KoJsonException::GetType() const { return Type; }

KoJsonException* KoJsonException::NewObject() {
    try {
        // nothrow covers only the allocation; a KoException or bad_alloc from the constructor is
        // caught below, and either failure comes back as null.
        return new (std::nothrow) KoJsonException();
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void KoJsonException::DeleteObject(KoJsonException* e) { delete e; }
