// The guard words are part of the device contract: changing one breaks every device.

#include "korva/services/serial/ko_serial_guard.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

namespace {

TEST(KoSerialGuard, WordsArePinned) {
    struct {
        korva::SerialGuardWord word;
        const char* expected;
    } cases[] = {{korva::SerialGuardErase, "ERASE"},
                 {korva::SerialGuardSync, "SYNC"},
                 {korva::SerialGuardRestart, "RESTART"},
                 {korva::SerialGuardInitialise, "INIT"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(c.word.text, c.expected);
        // The stored length leaves out the terminating zero, so "SYNC" has 4.
        EXPECT_EQ(c.word.length, std::strlen(c.expected));
        for (std::size_t i = 0; i < c.word.length; ++i) {
            // The cast is needed because isupper is undefined for a negative char.
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c.word.text[i]))) << c.expected;
        }
    }
    // Plain numbers, independent of the table above: if a word and its expected text were changed
    // together, a different length would still fail here.
    EXPECT_EQ(korva::SerialGuardErase.length, 5u);
    EXPECT_EQ(korva::SerialGuardSync.length, 4u);
    EXPECT_EQ(korva::SerialGuardRestart.length, 7u);
    EXPECT_EQ(korva::SerialGuardInitialise.length, 4u);
}

}  // namespace
