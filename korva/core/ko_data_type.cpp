/*
 * Recognises data-type codes by their value above the low twenty bits.
 */
#include "korva/core/ko_data_type.h"

bool KoDataType::IsDataType(KoInt64 code) { return code / 0x100000 == 32; }
