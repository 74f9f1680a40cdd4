#pragma once
// Growth of an in-memory payload ahead of the segments that fill it.

#include "korva/core/ko_types.h"

class KoDPTransBuffer;

namespace korva {
// Grows a KoDPTransData to at least `needed` bytes in doubling steps capped at the
// transfer's total, so a large transfer is not copied once per segment. Other payloads are
// left alone.
void ReserveTransData(KoDPTransBuffer* payload, KoInt64 needed, KoInt64 total);
}  // namespace korva
