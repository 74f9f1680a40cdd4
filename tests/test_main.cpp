#include <gtest/gtest.h>

#include "korva/korva.h"

// A test file that checks the library's own start and stop, or process-global state
// before the start, defines this to return false.
__attribute__((weak)) bool KorvaTestAutoInit() { return true; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (KorvaTestAutoInit()) KorvaInit();
    int rc = RUN_ALL_TESTS();
    if (KorvaTestAutoInit()) KorvaDispose();
    return rc;
}
