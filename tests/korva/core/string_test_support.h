#pragma once
// Strings in the shapes the library must cope with, for tests of text readers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "korva/core/ko_string.h"

namespace stringtest {

// Sets s to units whose text starts at an odd address: one byte prepended to the rest,
// as a prepend of an odd number of bytes leaves it. Call under ASSERT_NO_FATAL_FAILURE.
inline void SetAtOddAddress(KoString* s, const std::u16string& units) {
    std::string bytes(units.size() * 2 + 1, '\0');
    std::memcpy(bytes.data(), units.data(), units.size() * 2);
    s->Set(reinterpret_cast<const KoWChar*>(bytes.data() + 1),
           static_cast<KoInt64>(units.size() * 2));
    s->Prepend(reinterpret_cast<const KoWChar*>(bytes.data()), 1);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(s->GetPointer()) % 2, 1u);
    ASSERT_EQ(s->GetLength(), static_cast<KoInt64>(units.size()));
    ASSERT_EQ(std::memcmp(s->GetPointer(), bytes.data(), bytes.size() - 1), 0);
}

}  // namespace stringtest
