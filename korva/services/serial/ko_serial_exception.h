#pragma once
// The serial device link's exception kind: the status byte a device answered instead of
// 0, or 210 when the host's CRC-8 comparison with the device failed. Made one by one (not
// pooled); KoExceptionFactory::Recycle destroys it.

#include "korva/core/ko_exception.h"

class KORVA_API KoSerialException : public KoException {
public:
    static const KoInt64 Type;  // 0x931003b

    // Code 0xD2: the host's CRC-8 comparison with the device failed.
    static constexpr KoUInt8 VerifyFailed = 210;
    // Code 0xFA: the device-module framework's refusal of a device operation asked for
    // while no device is connected. The link itself never throws it: a KoSerialDevice used
    // before Connect (or after Close) throws KoException NullPointer (1792) from its port.
    static constexpr KoUInt8 ConnectException = 250;

    // A new exception of the status: code the status, message its text of the table.
    static KoSerialException* CreateSerialException(KoUInt8 status);

    KoInt64 GetType() const override;

protected:
    explicit KoSerialException(KoUInt8 status);
    // A device refusal inside an operation that names its own step ("Device update failed
    // on data send."): the status stays the code, so it never reads as success.
    KoSerialException(KoUInt8 status, const KoWChar* message);
    static KoSerialException* NewObject(KoUInt8 status, const KoWChar* message);
    static void DeleteObject(KoSerialException* e);
    friend class KoSerialDevice;

private:
    static const KoWChar* ErrorCodeToMessage(KoInt64 code);
    static void Register();
    static KoSerialException* Make(KoUInt8 status, const KoWChar* message);
};
