// The library used by a program's own static constructor, before any start-up code of the
// library's has run: this file is linked before the library, so its constructor runs first.
// What it did is checked once main runs. In the unsanitized build, where an unoptimised
// library runs constructors at start-up that the sanitized one folds into its data.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/services/ko_console.h"
#include "korva/services/ko_process.h"
#include "tests/korva/services/console_fixture.h"

namespace {

struct BeforeMain {
    bool childHadItsOwnId = false;
    std::string lineRead;
    KoByte* lattice = nullptr;

    BeforeMain() {
        // The id asked, then a fork: the child's id is its own.
        KoProcess::GetCurrentPID();
        pid_t pid = fork();
        if (pid == 0) _exit(KoProcess::GetCurrentPID() == getpid() ? 0 : 1);
        int status = 0;
        childHadItsOwnId = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                           WEXITSTATUS(status) == 0;

        KorvaInit();
        // Two lines on standard input: the first read here, the second kept for main.
        int p[2];
        if (pipe(p) == 0) {
            const char text[] = "before main\nafter main\n";
            if (write(p[1], text, sizeof text - 1) == sizeof text - 1) dup2(p[0], 0);
            close(p[0]);
            close(p[1]);
        }
        KoConsole console;
        KoString* line = console.Read();
        lineRead = consoletest::Utf8(line);
        console.Recycle(&line);

        KoLatticeInit(nullptr);
        lattice = korva::LatticeBuffer();
    }
} beforeMain;

TEST(BeforeMain, WhatAStaticConstructorDidHolds) {
    EXPECT_TRUE(beforeMain.childHadItsOwnId);
    EXPECT_EQ(beforeMain.lineRead, "before main");
    KoConsole console;
    KoString* line = console.Read();
    EXPECT_EQ(consoletest::Utf8(line), "after main");
    console.Recycle(&line);
    // The lattice prepared stays prepared, on the table made then.
    ASSERT_NE(beforeMain.lattice, nullptr);
    EXPECT_TRUE(korva::IsLatticePrepared());
    EXPECT_EQ(korva::LatticeBuffer(), beforeMain.lattice);
    KoLatticeDispose();
}

}  // namespace
