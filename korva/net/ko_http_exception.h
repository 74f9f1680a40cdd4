#pragma once
// The HTTP layer's exception kind, made only by KoExceptionFactory::CreateHttpException.

#include "korva/core/ko_exception.h"

struct KoHttpExceptionCode {
    static constexpr KoInt64 ChunkBadSize = 256;
    static constexpr KoInt64 Timeout = 512;
    static constexpr KoInt64 UrlError = 544;
    static constexpr KoInt64 NameNotResolved = 545;
    static constexpr KoInt64 Unconnected = 546;
    static constexpr KoInt64 RequestHeaderFieldsTooLarge = 547;
    static constexpr KoInt64 UnknownMethod = 548;
    static constexpr KoInt64 BadResponseData = 784;
    static constexpr KoInt64 BadRequestData = 800;
};

class KORVA_API KoHttpException : public KoException {
public:
    static const KoInt64 Type;  // 0x8310012
    // Message: the text, then a blank and the code's text (code not 0, which is also
    // stored; code 0 leaves the stored code), then a blank and the system's text.
    void Set(const KoWChar* text, KoUInt64 code, KoInt64 systemError);
    KoInt64 GetType() const override;
    // The code's text; "Unknown error" for any other code.
    static const KoWChar* ErrorCodeToMessage(KoInt64 code);

protected:
    KoHttpException();
    explicit KoHttpException(KoInt64 code);
    KoHttpException(const char* text, KoInt64 code);
    KoHttpException(const KoWChar* text, KoInt64 code);
    explicit KoHttpException(KoString* text);  // code 500
    KoHttpException(KoInt64 code, KoInt64 systemError);
    static KoHttpException* NewObject();
    static void DeleteObject(KoHttpException* e);
    friend class KoExceptionFactory;
};
