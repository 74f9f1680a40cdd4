/*
 * Checks that the library can be started, stopped and started again, and that repeating either
 * call changes nothing. The tests share one process and its state, so their order matters: the
 * first needs a library that was never started, the second leaves it running, and the third stops
 * it before installing its hook. The last runs with the library still started by the third and
 * ends by stopping it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"

// This file drives the library's start and stop itself.
bool KorvaTestAutoInit() { return false; }

namespace {
// Counting adds to these and nothing resets them, so the exact totals checked below hold for one
// run of the test per process.
int falseAsserts = 0, allAsserts = 0;
void Counting(bool ok) {
    allAsserts++;
    if (!ok) falseAsserts++;
}
}  // namespace

TEST(KorvaInitTest, DisposeBeforeInitChangesNothing) {
    EXPECT_TRUE(KorvaDispose());
    EXPECT_FALSE(korva::IsStarted());
    EXPECT_EQ(KoEnvironment::NewLine, nullptr);
}

TEST(KorvaInitTest, InitTwiceThenDisposeThenInitAgain) {
    EXPECT_TRUE(KorvaInit());
    KoString* firstNewLine = KoEnvironment::NewLine;
    EXPECT_TRUE(KorvaInit());
    EXPECT_EQ(KoEnvironment::NewLine, firstNewLine);  // the second start does nothing
    EXPECT_TRUE(KoEnvironment::NewLine->Equals(u"\r\n"));
    EXPECT_FALSE(KoEnvironment::UseMemPoolCache);
    EXPECT_TRUE(KorvaDispose());
    EXPECT_FALSE(korva::IsStarted());
    EXPECT_EQ(KoEnvironment::NewLine, nullptr);
    EXPECT_TRUE(KorvaDispose());

    EXPECT_TRUE(KorvaInit());
    ASSERT_NE(KoEnvironment::NewLine, nullptr);
    EXPECT_TRUE(KoEnvironment::NewLine->Equals(u"\r\n"));
    // The restarted library works: exceptions are made, traced and given back.
    KoException* e = KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    EXPECT_EQ(e->GetCode(), 1792);
    KoExceptionFactory::Recycle(&e);
    EXPECT_EQ(e, nullptr);
}

TEST(KorvaInitTest, HooksInstalledBeforeInitAreReplaced) {
    // KorvaInit does nothing on a started library, so without this stop Counting would stay
    // installed and the first assert would be counted.
    KorvaDispose();
    KorvaSetFunctionAssert(&Counting);
    KorvaInit();
    KorvaAssert(true);  // the default hook is back in place
    EXPECT_EQ(allAsserts, 0);
    // Installed after the start, the hook stays: one true and one false assert give 2 calls, 1 of
    // them false.
    KorvaSetFunctionAssert(&Counting);
    KorvaAssert(true);
    KorvaAssert(false);
    EXPECT_EQ(allAsserts, 2);
    EXPECT_EQ(falseAsserts, 1);
}

TEST(KorvaInitTest, FormAndLattice) {
    EXPECT_TRUE(KoFormInit());
    EXPECT_TRUE(korva::IsFormStarted());
    EXPECT_TRUE(KoFormInit());
    EXPECT_TRUE(KoFormDispose());
    EXPECT_FALSE(korva::IsFormStarted());
    EXPECT_TRUE(KoFormDispose());

    KoLatticeInit(nullptr);
    KoByte* glyphs = korva::LatticeBuffer();
    ASSERT_NE(glyphs, nullptr);
    KoLatticeInit(nullptr);  // the same path prepares nothing again
    EXPECT_EQ(korva::LatticeBuffer(), glyphs);
    // Another path: a fresh lattice, whose font file is made in a folder of the test's own.
    const char* env = std::getenv("KORVA_TEST_TMP");
    std::filesystem::path base = env ? env : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(base);
    std::string folder = (base / "lattice-XXXXXX").string();
    // mkdtemp writes the folder's real name over the X's in place, so the file's path can only be
    // built after it.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    std::string file = folder + "/font.bin";
    std::u16string other(file.begin(), file.end());
    KoLatticeInit(other.c_str());
    EXPECT_TRUE(korva::IsLatticePrepared());
    KoLatticeDispose();
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(korva::IsLatticePrepared());
    KoLatticeDispose();
    EXPECT_EQ(korva::LatticeBuffer(), nullptr);
    KorvaDispose();
}
