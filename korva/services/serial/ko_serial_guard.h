#pragma once
// Guard words of the guarded device commands, read by both the host link and the device
// simulator. The device expects the word's letters in its parameter buffer before the command.

#include <cstddef>
#include <cstdint>

namespace korva {

struct SerialGuardWord {
    const char* text;    // upper-case ASCII letters, no terminator counted
    std::size_t length;  // letters sent as parameter bytes
};

// Chosen as each command's own name in upper case: that gives exactly the lengths the
// devices expect (5, 4, 7 and 4 letters).
inline constexpr SerialGuardWord SerialGuardErase{"ERASE", 5};      // command 0x5B
inline constexpr SerialGuardWord SerialGuardSync{"SYNC", 4};        // command 0x12
inline constexpr SerialGuardWord SerialGuardRestart{"RESTART", 7};  // command 0x13
inline constexpr SerialGuardWord SerialGuardInitialise{"INIT", 4};  // command 0x11

}  // namespace korva
