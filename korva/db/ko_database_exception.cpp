/*
 * Turns a database error code into fixed text and builds exceptions that carry both. The
 * constructor passes its code to ErrorCodeToMessage, which tries the KoDatabaseExceptionCode
 * values in a switch, then searches the engine table, and gives one fallback text for the rest.
 * Only constant data is read, so a lookup needs no lock.
 */
#include "korva/db/ko_database_exception.h"

#include "korva/db/ko_database_info.h"

namespace {

using Info = KoDatabaseInfo;

// The engine's error codes (KoDatabaseInfo) by their names. A code that two names share
// goes by the one recorded with it (BAD_PARAMETER, CHAR_ERROR).
struct CodeName {
    KoUInt64 code;
    // A literal that lives as long as the program: callers get this pointer itself and must not
    // free it.
    const KoWChar* message;
};

// The codes here all differ, so their order decides nothing; of two entries with one code, the
// search would give the earlier. BAD_STRUCT needs no entry, since the switch already answers
// 0x3030000.
constexpr CodeName kEngineCodes[] = {
    {Info::ERR_FILE_ACCESS, u"ERR_FILE_ACCESS: the database file is in use by another process"},
    {Info::ERR_FILE_CREATE, u"ERR_FILE_CREATE"},
    {Info::PROCESS_FIND, u"PROCESS_FIND"},
    {Info::PROCESS_OPEN, u"PROCESS_OPEN"},
    {Info::BAD_AD_LINKDRESS, u"BAD_AD_LINKDRESS"},
    {Info::FRAME_ERROR, u"FRAME_ERROR"},
    {Info::PREV_ERROR, u"PREV_ERROR"},
    {Info::TREEA_ERROR, u"TREEA_ERROR"},
    {Info::TREER_ERROR, u"TREER_ERROR"},
    {Info::TREES_ERROR, u"TREES_ERROR"},
    {Info::LDS_ERROR, u"LDS_ERROR"},
    {Info::NEXT_ERROR, u"NEXT_ERROR"},
    {Info::PD_LD_ERROR, u"PD_LD_ERROR"},
    {Info::PD_HD_ERROR, u"PD_HD_ERROR"},
    {Info::PD_LD_DELETED, u"PD_LD_DELETED"},
    {Info::CHAR_ERROR, u"CHAR_ERROR"},
    {Info::BAD_PARAMETER, u"BAD_PARAMETER"},
    {Info::ERROR_PROCESS_FIND, u"ERROR_PROCESS_FIND"},
    {Info::ERROR_PROCESS_OPEN, u"ERROR_PROCESS_OPEN"},
    {Info::BAD_ADDRESS, u"BAD_ADDRESS"},
    {Info::GET_INFO_FROM_HD_FAILED, u"GET_INFO_FROM_HD_FAILED"},
    {Info::ERROR_FILE_WRITE, u"ERROR_FILE_WRITE"},
    {Info::ERROR_FILE_READ, u"ERROR_FILE_READ"},
    {Info::AIFDBC_MAINMARK_ADDR_FIND, u"AIFDBC_MAINMARK_ADDR_FIND"},
    {Info::AIFDBC_AIFDBS_ADDIN, u"AIFDBC_AIFDBS_ADDIN"},
    {Info::MODULE_AIFDBS_PROCESS_FIND, u"MODULE_AIFDBS_PROCESS_FIND"},
    {Info::ERROR_LOW_MEMORY, u"ERROR_LOW_MEMORY"},
    {Info::ERROR_LOW_DESKFREE, u"ERROR_LOW_DESKFREE"},
    {Info::ERROR_ABORT, u"ERROR_ABORT"},
    {Info::WRITE_FAILED, u"WRITE_FAILED"},
    {Info::WRITE_ERROR_WRITEPROTECT, u"WRITE_ERROR_WRITEPROTECT"},
    {Info::ROLLBACK_ERROR_EMPTYWRITEPOSITION, u"ROLLBACK_ERROR_EMPTYWRITEPOSITION"},
    {Info::ROLLBACK_ERROR_ROLLBACKOFF, u"ROLLBACK_ERROR_ROLLBACKOFF"},
    {Info::ROLLBACK_ERROR_INVALIDADDR, u"ROLLBACK_ERROR_INVALIDADDR"},
    {Info::DATA_UNKNOWN, u"DATA_UNKNOWN"},
};

}  // namespace

// The cast serves the lookup alone; the base class gets the code unchanged.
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
            break;
    }
    // For example, 0x3031300 matches no case above and is found here as BAD_PARAMETER. The sign
    // test keeps a negative code from being compared as a huge unsigned number. 0 (NORMAL) has no
    // entry and gets the fallback.
    for (const CodeName& known : kEngineCodes)
        if (code >= 0 && static_cast<KoUInt64>(code) == known.code) return known.message;
    return u"Unknown Exception";
}
