/*
 * Lets code holding a KoObject recognise this record through GetType's constant.
 */
#include "korva/db/ko_db_sys_info.h"

const KoInt64 KoDbSysInfo::Type = 0x81ffffc;

KoInt64 KoDbSysInfo::GetType() const { return Type; }
