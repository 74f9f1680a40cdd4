#pragma once
// The JSON reader behind KoJsonFactory::DeserializeObject. Library-internal.

#include "korva/core/ko_types.h"

class KoJsonValue;
class KoString;

namespace korva::json {

// Containers nested deeper than this are refused with UnexpectedSymbols at the bracket
// that goes too deep.
constexpr KoInt64 MaxDepth = 512;

// The root value (a new tree from the factory's pools, the caller's), or null for a null,
// empty or blank text and for the whole text "null" in any letter case. One pass; the
// last top-level object or array in the text is the root.
KoJsonValue* Read(KoString* text);

}  // namespace korva::json
