#pragma once
// Basic types of the library, its export macro and the platform facts it relies on.

#include <cstddef>
#include <cstdint>
#include <limits>

#define KORVA_API __attribute__((visibility("default")))

using KoInt8 = int8_t;
using KoInt16 = int16_t;
using KoInt32 = int32_t;
using KoInt64 = int64_t;
using KoUInt8 = uint8_t;
using KoUInt16 = uint16_t;
using KoUInt32 = uint32_t;
using KoUInt64 = uint64_t;
using KoBool = bool;
using KoFloat = float;
using KoDouble = double;
using KoChar = char;
using KoWChar = char16_t;  // UTF-16 code unit; wide text is UTF-16LE
using KoByte = uint8_t;
using KoIntPtr = intptr_t;
using KoPVoid = void*;

// A raw data block (the self-checking block behind KoData and KoString). It has its own
// type so that an unrelated byte pointer cannot reach the block overloads by accident.
struct KoDataBlock;

static_assert(sizeof(void*) == 8, "korva needs 8-byte pointers");
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "korva needs IEEE floats");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "korva needs a little-endian machine");
