#pragma once
// Critical sections as the library makes them for itself.

#include "korva/core/ko_types.h"

namespace korva {
// A critical section in a block of the library allocator; freed by whoever deletes it.
KoInt64 CriticalSectionCreate();
}  // namespace korva
