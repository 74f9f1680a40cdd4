#pragma once
// The JSON layer's exception kind, made only by KoExceptionFactory::CreateJsonException.

#include "korva/core/ko_exception.h"

struct KoJsonExceptionCode {
    static constexpr KoInt64 ArgumentOutOfRange = 256;
    static constexpr KoInt64 JsonFormatException = 512;
    static constexpr KoInt64 UnknwonDataType = 768;  // the system's own spelling
    static constexpr KoInt64 UnexpectedSymbols = 1024;
};

class KORVA_API KoJsonException : public KoException {
public:
    static const KoInt64 Type;  // 0x8310027
    // The code's name; "Unknown Exception" for any other code.
    static const KoWChar* ErrorCodeToMessage(KoInt64 code);
    // Message: the text, then a blank and the code's name (code not 0), then a blank and
    // the system's text (error not 0).
    void Set(const KoWChar* text, KoUInt64 code, KoInt64 systemError);
    KoInt64 GetType() const override;

protected:
    KoJsonException();
    // Message: the code's name.
    explicit KoJsonException(KoUInt64 code);
    static KoJsonException* NewObject();
    static void DeleteObject(KoJsonException* e);
    friend class KoExceptionFactory;
};
