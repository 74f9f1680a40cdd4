#pragma once
// The embedded database's exception kind. It reports KoException's type id and is given
// back through KoException's recycle function.

#include "korva/core/ko_exception.h"

class KORVA_API KoDatabaseException : public KoException {
public:
    static const KoWChar* ErrorCodeToMessage(KoInt64 code);
    void Set(const KoWChar* text, KoUInt64 code, KoInt64 systemError);

protected:
    KoDatabaseException() = default;
    static KoDatabaseException* NewObject();
    static void DeleteObject(KoDatabaseException* e);
    friend class KoExceptionFactory;
};
