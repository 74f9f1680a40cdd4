#pragma once
// The embedded database's exception kind. It reports KoException's type id and is given
// back through KoException's recycle function. Its code is one of KoDatabaseExceptionCode
// or an engine error code of KoDatabaseInfo.

#include "korva/core/ko_exception.h"

struct KORVA_API KoDatabaseExceptionCode {
    static constexpr KoInt64 ArgumentOutOfRange = 0x100;
    static constexpr KoInt64 UnknownNodeType = 0x200;
    static constexpr KoInt64 UnknownStringEncoding = 0x300;
    static constexpr KoInt64 DataTypeException = 0x400;
    static constexpr KoInt64 OperationFailed = 0x500;
    static constexpr KoInt64 CreateFailedTableAlreadyExists = 0x600;
    static constexpr KoInt64 BadStruct = 0x3030000;
};

class KORVA_API KoDatabaseException : public KoException {
public:
    // The name of a KoDatabaseExceptionCode or of an engine error code of KoDatabaseInfo
    // (ERR_FILE_ACCESS also says that another process holds the file); "Unknown Exception"
    // for any other code.
    static const KoWChar* ErrorCodeToMessage(KoInt64 code);
    // Message: the text, then " " and the code's message when the code is not 0, then " "
    // and the system's text when systemError is not 0.
    void Set(const KoWChar* text, KoUInt64 code, KoInt64 systemError);

protected:
    KoDatabaseException() = default;
    // Starts with the code's message and the code.
    explicit KoDatabaseException(KoUInt64 code);
    static KoDatabaseException* NewObject();
    static KoDatabaseException* NewObject(KoInt64 code);
    static void DeleteObject(KoDatabaseException* e);
    friend class KoExceptionFactory;
};
