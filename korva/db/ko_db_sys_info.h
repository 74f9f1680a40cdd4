#pragma once
// The system information of an open database: a plain record of seventeen 64-bit fields,
// made with plain allocation and freed with KoDatabase::Recycle or KoChannel::Recycle.

#include "korva/core/ko_object.h"

class KORVA_API KoDbSysInfo : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ffffc

    KoDbSysInfo() = default;
    KoDbSysInfo(const KoDbSysInfo& other) = default;
    KoDbSysInfo& operator=(const KoDbSysInfo& other) = default;
    KoInt64 GetType() const override;

    // A file channel fills the version, the address mode, the write-protect flag (1 when
    // write-protected), the journal state (1 when on) and the file mode; the rest stay 0.
    KoInt64 Reserved0 = 0;
    KoInt64 DatabaseVersion = 0;
    KoInt64 AddrMode = 0;
    KoInt64 Reserved3 = 0;
    KoInt64 WriteProtect = 0;
    KoInt64 Rollback = 0;
    KoInt64 FileMode = 0;
    KoInt64 Reserved[10] = {};
};
