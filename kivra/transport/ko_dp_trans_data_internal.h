#pragma once
// Growth of an in-memory payload ahead of the segments that fill it.

#include "korva/core/ko_types.h"

class KoDPTransBuffer;

namespace korva {
// Sizes a KoDPTransData that is shorter than `needed` to the transfer's total (at least
// `needed`) in one step, at its first segment; the engine has already refused a total over
// its maximum transfer size. Other payloads are left alone.
void ReserveTransData(KoDPTransBuffer* payload, KoInt64 needed, KoInt64 total);
}  // namespace korva
