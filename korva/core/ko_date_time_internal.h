#pragma once
// The date-time text reader behind KoConvert and KoDateTime.

#include "korva/core/ko_types.h"

namespace korva {

// The date-time text reader: "Y-M-D", optionally followed by a blank and "h:m:s" or
// "h:m:s.f" (anything after a second blank is ignored). Numbers are read leniently, as the
// library's integer reader does; the fraction of a second is scaled to milliseconds (".5"
// is 500 ms, digits after the third are dropped). A date or time without exactly three
// pieces, or a month outside 1..12, throws ArgumentOutOfRange with the message "Invalid
// datetime ArgumentOutOfRange" and no frame: the public caller adds its own.
KoInt64 ReadDateTimeText(const KoWChar* text, KoInt64 bytes);

}  // namespace korva
