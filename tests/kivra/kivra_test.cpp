#include "kivra/kivra.h"

#include <gtest/gtest.h>

#include <atomic>

#include "korva/korva.h"
#include "korva/services/ko_thread.h"

// This file starts and stops the libraries itself.
bool KorvaTestAutoInit() { return false; }

namespace {
std::atomic<bool> threadEnded{false};
void WaitForAbort() {
    while (!KoThread::IsThreadsAbort()) KoThread::Sleep(1);
    threadEnded = true;
}
}  // namespace

TEST(Kivra, InitStartsKorvaFormsAndGlyphs) {
    EXPECT_EQ(KivraInit(), 1);
    EXPECT_TRUE(korva::IsStarted());
    EXPECT_TRUE(korva::IsFormStarted());
    EXPECT_TRUE(korva::IsLatticePrepared());
    EXPECT_EQ(KivraDispose(), 1);
    EXPECT_FALSE(korva::IsStarted());
    EXPECT_FALSE(korva::IsFormStarted());
    EXPECT_FALSE(korva::IsLatticePrepared());
}

// Dispose aborts every library thread and waits for it, also for a host that started korva
// on its own; a new start works again.
TEST(Kivra, DisposeEndsLibraryThreadsAndKorvaForEveryUser) {
    KorvaInit();
    KivraInit();
    ASSERT_NE(KoThread::Create(&WaitForAbort), 0);
    KivraDispose();
    EXPECT_TRUE(threadEnded);
    EXPECT_FALSE(korva::IsStarted());
    KivraInit();
    EXPECT_FALSE(KoThread::IsThreadsAbort());
    KivraDispose();
}
