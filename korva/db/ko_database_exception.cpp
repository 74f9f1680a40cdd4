#include "korva/db/ko_database_exception.h"

KoDatabaseException::KoDatabaseException(KoUInt64 code)
    : KoException(ErrorCodeToMessage(static_cast<KoInt64>(code)), code) {}

const KoWChar* KoDatabaseException::ErrorCodeToMessage(KoInt64 code) {
    switch (code) {
        case KoDatabaseExceptionCode::ArgumentOutOfRange:
            return u"ArgumentOutOfRange";
        case KoDatabaseExceptionCode::UnknownNodeType:
            return u"UnknownNodeType";
        case KoDatabaseExceptionCode::UnknownStringEncoding:
            return u"UnknownStringEncoding";
        case KoDatabaseExceptionCode::DataTypeException:
            return u"DataTypeException";
        case KoDatabaseExceptionCode::OperationFailed:
            return u"OperationFailed";
        case KoDatabaseExceptionCode::CreateFailedTableAlreadyExists:
            return u"CreateFailedTableAlreadyExists";
        case KoDatabaseExceptionCode::BadStruct:
            return u"BadStruct";
        default:
            return u"Unknown Exception";
    }
}
