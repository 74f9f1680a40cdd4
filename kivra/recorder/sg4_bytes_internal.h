#pragma once
// Little-endian fields of the SG4's parameter blocks, results and record packages
// (library-internal), written and read byte by byte.

#include "korva/core/ko_types.h"

namespace kivra::recorder {

inline void Put16(KoByte* p, KoUInt16 v) {
    p[0] = static_cast<KoByte>(v);
    p[1] = static_cast<KoByte>(v >> 8);
}

inline void Put32(KoByte* p, KoUInt32 v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<KoByte>(v >> (8 * i));
}

inline KoUInt16 Get16(const KoByte* p) { return static_cast<KoUInt16>(p[0] | (p[1] << 8)); }

inline KoUInt32 Get32(const KoByte* p) {
    return static_cast<KoUInt32>(p[0]) | static_cast<KoUInt32>(p[1]) << 8 |
           static_cast<KoUInt32>(p[2]) << 16 | static_cast<KoUInt32>(p[3]) << 24;
}

}  // namespace kivra::recorder
