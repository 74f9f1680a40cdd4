#pragma once
// The socket layer's exception kind, made only by KoExceptionFactory::CreateSocketException.

#include "korva/core/ko_exception.h"

struct KoSocketExceptionCode {
    static constexpr KoInt64 SocketClose = 256;
    static constexpr KoInt64 SocketErrorTimeout = 512;
    static constexpr KoInt64 SocketErrorOnStartup = 1024;
    static constexpr KoInt64 SocketErrorInvalidSocket = 1280;
    static constexpr KoInt64 SocketErrorNotConnect = 1296;
    static constexpr KoInt64 SocketConnectFailed = 1536;
    static constexpr KoInt64 SocketConnectRefused = 1552;
    static constexpr KoInt64 SocketConnectReset = 1568;
    static constexpr KoInt64 SocketConnectAborted = 1584;
    static constexpr KoInt64 SocketErrorOnOperation = 1792;
    static constexpr KoInt64 SocketBindFailed = 2048;
    static constexpr KoInt64 SocketErrorConnectionClose = 4096;
    static constexpr KoInt64 SystemError = 4352;
    static constexpr KoInt64 SocketErrorInvalidProtocol = 4608;
};

struct KoSocketProtocol {
    static constexpr KoUInt64 TCP = 1;
    static constexpr KoUInt64 UDP = 2;
};

class KORVA_API KoSocketException : public KoException {
public:
    static const KoInt64 Type;  // 0x8310005
    // The code's text; "unknown socket error" for SystemError and any other code.
    static const KoWChar* ErrorCodeToMessage(KoInt64 code);
    // Message: the text, then a blank and the code's text (code not 0), then a blank and
    // the system's text (error not 0).
    void Set(const KoWChar* text, KoUInt64 code, KoInt64 systemError);
    KoInt64 GetType() const override;

protected:
    KoSocketException();
    explicit KoSocketException(KoInt64 code);
    KoSocketException(KoInt64 code, KoInt64 systemError);
    static KoSocketException* NewObject();
    static void DeleteObject(KoSocketException* e);
    friend class KoExceptionFactory;
};
