/*
 * Builds the socket layer's exceptions and turns their codes into fixed texts. Construction and
 * deletion are protected, so objects come and go through the befriended exception factory. An
 * exception made from a code alone carries that code's text, while one made with a system error
 * carries the system's text instead.
 */
#include "korva/net/ko_socket_exception.h"

#include <new>

#include "korva/core/ko_string.h"

const KoInt64 KoSocketException::Type = 0x8310005;

KoSocketException::KoSocketException() = default;
KoSocketException::KoSocketException(KoInt64 code)
    : KoException(ErrorCodeToMessage(code), static_cast<KoUInt64>(code)) {}
KoSocketException::KoSocketException(KoInt64 code, KoInt64 systemError) {
    // The base class is default-constructed on this path, so the code has to be stored separately.
    SetCode(code);
    KoString* text = LastErrorToMessage(systemError);
    // The message becomes a blank followed by the system's text. The code's own text is left out,
    // so the code must be read to learn which operation failed.
    GetMsg()->Set(u" ");
    GetMsg()->Append(text);
    Recycle(&text);
}

const KoWChar* KoSocketException::ErrorCodeToMessage(KoInt64 code) {
    using C = KoSocketExceptionCode;
    // The returned texts are string literals: they live as long as the program and must not be
    // freed.
    switch (code) {
        case C::SocketClose:
            return u"socket close";
        case C::SocketErrorTimeout:
            return u"socket time out";
        case C::SocketErrorOnStartup:
            return u"socket error on startup";
        case C::SocketErrorInvalidSocket:
            return u"socket error invalid socket";
        case C::SocketErrorNotConnect:
            return u"socket error not connect";
        case C::SocketConnectFailed:
            return u"socket error connect failed";
        case C::SocketConnectRefused:
            return u"socket error connect refused";
        case C::SocketConnectReset:
            return u"socket error connect reset";
        case C::SocketConnectAborted:
            return u"socket connection aborted";
        case C::SocketErrorOnOperation:
            return u"socket error on operation";
        case C::SocketBindFailed:
            return u"socket bind failed";
        case C::SocketErrorConnectionClose:
            return u"socket error connection close";
        case C::SocketErrorInvalidProtocol:
            return u"socket invalid protocol";
        default:
            return u"unknown socket error";
    }
}

void KoSocketException::Set(const KoWChar* text, KoUInt64 code, KoInt64 systemError) {
    Compose(text, code, systemError, &KoSocketException::ErrorCodeToMessage);
}

KoInt64 KoSocketException::GetType() const { return Type; }

KoSocketException* KoSocketException::NewObject() {
    // Two failures end in the same null: no memory for the object, where the nothrow form returns
    // null, and a KoException raised during construction, which is given back here. Raising an
    // exception therefore does not replace it with another KoException.
    try {
        return new (std::nothrow) KoSocketException();
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);
        return nullptr;
    }
}

void KoSocketException::DeleteObject(KoSocketException* e) { delete e; }
