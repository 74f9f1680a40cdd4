#pragma once
// Standard input replaced by a pipe that the test writes to, for the tests of consoles.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "korva/core/ko_string.h"
#include "korva/services/ko_console.h"

namespace consoletest {

inline std::string Utf8(KoString* s) {
    std::string out;
    for (KoInt64 i = 0; i < s->GetLength(); i++) out += static_cast<char>(s->CharAt(i));
    return out;
}

// Standard input replaced by a pipe that the test writes to.
class ConsoleInput : public testing::Test {
protected:
    void SetUp() override {
        savedIn = dup(0);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(dup2(p[0], 0), 0);
        close(p[0]);
        writer = p[1];
    }
    void TearDown() override {
        if (writer >= 0) close(writer);
        dup2(savedIn, 0);
        close(savedIn);
    }
    void Feed(const std::string& text) {
        ASSERT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void EndInput() {
        close(writer);
        writer = -1;
    }
    std::string ReadLine(KoConsole& console) {
        KoString* line = console.Read();
        std::string text = Utf8(line);
        console.Recycle(&line);
        EXPECT_EQ(line, nullptr);
        return text;
    }

    int savedIn = -1, writer = -1;
};

}  // namespace consoletest
