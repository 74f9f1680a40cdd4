#include "korva/services/serial/ko_serial_exception.h"

#include <new>

const KoInt64 KoSerialException::Type = 0x931003b;

// Registered at every construction, not once: a library stopped and started again has
// forgotten its recycle functions, and the registration keeps only the first per type.
void KoSerialException::Register() {
    KoExceptionFactory::RegisterRecycleFunction(
        Type, [](void* e) { DeleteObject(static_cast<KoSerialException*>(e)); });
}

KoSerialException::KoSerialException(KoUInt8 status)
    : KoSerialException(status, ErrorCodeToMessage(status)) {}

KoSerialException::KoSerialException(KoUInt8 status, const KoWChar* message)
    : KoException(message, status) {
    Register();
}

KoInt64 KoSerialException::GetType() const { return Type; }

const KoWChar* KoSerialException::ErrorCodeToMessage(KoInt64 code) {
    switch (code) {
        case 0x00:
            return u"OK";
        case 0xD2:
            return u"Verify failed";
        case 0xE0:
            return u"Init Failed";
        case 0xE1:
            return u"InvalidKey";
        case 0xE2:
            return u"InvalidStstus";
        case 0xE3:
            return u"InvalidCommandInDataBufferRead";
        case 0xE4:
            return u"DataBufferNotSupport";
        case 0xF1:
            return u"Param out of range";
        case 0xF2:
            return u"Verify failed inside";
        case 0xF3:
            return u"IC Exception";
        case 0xF4:
            return u"FailedFromOperationEEPROM";
        case 0xFA:
            return u"ConnectException";
        case 0xFB:
            return u"DataUnavailable";
        default:
            return u"Unknown error";
    }
}

KoSerialException* KoSerialException::NewObject(KoUInt8 status, const KoWChar* message) {
    try {
        return new (std::nothrow) KoSerialException(status, message);
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void KoSerialException::DeleteObject(KoSerialException* e) { delete e; }

// Without memory for a new one, the factory's reserve is thrown instead, so a failure
// never becomes a null pointer.
KoSerialException* KoSerialException::Make(KoUInt8 status, const KoWChar* message) {
    KoSerialException* e = NewObject(status, message);
    if (!e) throw KoExceptionFactory::Reserve();
    return e;
}

KoSerialException* KoSerialException::CreateSerialException(KoUInt8 status) {
    return Make(status, ErrorCodeToMessage(status));
}
