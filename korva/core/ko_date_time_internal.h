#pragma once
// The date-time text reader behind KoConvert and KoDateTime.

#include "korva/core/ko_types.h"

namespace korva {

// The date-time text reader: "Y-M-D" (a leading "-", or the writer's "BC. ", for a year
// before year 0), optionally followed by a blank or a "T" and "h:m:s" or "h:m:s.f", and
// then by a "Z" when the time is UTC (the result is then local time, as every count is).
// Anything after a second blank is ignored; nothing may follow a "T" time. Every field is
// decimal digits within int32; the fraction of a second is scaled to milliseconds (".5"
// is 500 ms, digits after the third are dropped). Any other text, a date or time without
// exactly three pieces, a month outside 1..12, or an instant (or its local time) beyond
// the count's range throws ArgumentOutOfRange with the message "Invalid datetime
// ArgumentOutOfRange" and no frame: the public caller adds its own.
KoInt64 ReadDateTimeText(const KoWChar* text, KoInt64 bytes);

}  // namespace korva
