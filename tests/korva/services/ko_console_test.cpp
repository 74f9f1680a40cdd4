/*
 * Checks what a console writes and what it reads. Output tests run a callback through Printed and
 * compare the captured bytes. Input tests use the ConsoleInput fixture: Feed supplies bytes,
 * EndInput closes the supply, and ReadLine or ReadNumDec takes it line by line. The later tests
 * stop a waiting read, by thread termination or by a stop flag, and then check that the unfinished
 * line is still there for the next console. Closed standard input needs a process of its own, so
 * one test starts this same program again to run another.
 */
#include "korva/services/ko_console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/services/ko_thread.h"
#include "tests/korva/services/console_fixture.h"

namespace {

// Runs f between the start and the end of a capture and returns the raw bytes written. Google Test
// allows one stdout capture at a time, so calls must not be nested.
template <class F>
std::string Printed(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

using consoletest::ConsoleInput;
using consoletest::Utf8;

// Catches every string a console writes, to show that one slot carries them all.
class Recorder : public KoConsole {
public:
    using KoConsole::Write;
    // Keeps the text and passes nothing on, so anything that still reaches standard output has
    // gone round this override. Each code unit from 128 up becomes one '?', which keeps one char
    // per unit.
    void Write(KoString* text) override {
        for (KoInt64 i = 0; i < text->GetLength(); i++)
            seen += static_cast<char>(text->CharAt(i) < 128 ? text->CharAt(i) : '?');
    }
    std::string seen;
};

}  // namespace

TEST(KoConsole, TypeIds) {
    KoConsole console;
    KoConsoleT direct;
    // The literals pin the ids: comparing GetType with Type alone would still pass if both changed
    // together.
    EXPECT_EQ(console.GetType(), 0x81ff000);
    EXPECT_EQ(direct.GetType(), 0x81ffc00);
    EXPECT_EQ(KoConsole::Type, 0x81ff000);
    EXPECT_EQ(KoConsoleT::Type, 0x81ffc00);
}

TEST(KoConsole, WritesTextNumbersAndBytes) {
    KoConsole console;
    KoConsoleT direct;
    KoString text(u"Grüße");
    KoData bytes("\x01\xAB", 2);
    EXPECT_EQ(Printed([&] {
                  console.Write(&text);
                  console.Write(u" w");
                  console.Write(" n");
                  console.Write(static_cast<KoInt64>(-42));
                  // Bytes print as two uppercase hex digits each with nothing between, so 01 AB
                  // follows -42 directly and gives "-4201AB".
                  console.Write(&bytes);
                  console.NewLine();
              }),
              "Grüße w n-4201AB\n");
    EXPECT_EQ(Printed([&] {
                  direct.Write(&text);
                  direct.Write("|raw");
                  direct.Write(u"|wide");
                  // The unsigned overload prints the same 64 bits as a signed number, so all ones
                  // come out as -1.
                  direct.Write(static_cast<KoUInt64>(0xFFFFFFFFFFFFFFFFull));
              }),
              "Grüße|raw|wide-1");
}

TEST(KoConsole, WritesExceptionsAndCollections) {
    KoConsole console;
    KoException* e =
        KoExceptionFactory::CreateException(u"broken", KoExceptionCode::StructuralFailure);
    // Taken from the exception itself, so the expected text does not depend on how the message is
    // built from u"broken".
    std::string message = Utf8(e->GetMsg());
    EXPECT_EQ(Printed([&] { console.Write(e); }),
              "[Get Exception]\nMessage:" + message + "\nCode:512");
    KoExceptionFactory::Recycle(&e);

    KoCollection values;
    values.Push(7);
    values.Push(static_cast<KoUInt64>(-1));
    // The heading holds the collection's own address in decimal, which differs from run to run and
    // must be worked out here.
    std::string address = std::to_string(reinterpret_cast<KoIntPtr>(&values));
    EXPECT_EQ(Printed([&] { console.Write(&values); }),
              "KoConllection Address=" + address + "\nLength=2\nN=1 Value=7\nN=2 Value=-1");
    // The cast picks the overload; a null collection prints nothing, not even a heading.
    EXPECT_EQ(Printed([&] { console.Write(static_cast<KoKeyValueCollection*>(nullptr)); }), "");
}

TEST(KoConsole, DrawsTables) {
    KoConsole console;
    KoDataTable table;
    table.Columns->Add("a", KoDataType::INT32);
    table.Columns->Add("bb", KoDataType::TEXTUTF16LE);
    // Without rows the header is followed directly by the bottom border, with no dividing line.
    EXPECT_EQ(Printed([&] { console.Write(&table); }), "\n┌─┬──┐\n│a│bb│\n└─┴──┘\n");

    KoDataRow* row = table.Rows->NewRow();
    KoString one(u"1"), x(u"x");
    row->SetElement(0, &one);
    row->SetElement(1, &x);
    // Gives back only the row pointer: the row stays in the table, as the next print shows.
    table.Rows->Recycle(&row);
    EXPECT_EQ(Printed([&] { console.Write(&table); }),
              "\n┌─┬──┐\n│a│bb│\n├─┼──┤\n│1│x │\n└─┴──┘\n");

    // A cell longer than its name widens the column on every line.
    row = table.Rows->NewRow();
    KoString wide(u"12345"), empty(u"");
    // The second cell is left unset and prints as two blanks, the width of "bb".
    row->SetElement(0, &wide);
    table.Rows->Recycle(&row);
    EXPECT_EQ(Printed([&] { console.Write(&table); }),
              "\n┌─────┬──┐\n│a    │bb│\n├─────┼──┤\n│1    │x │\n├─────┼──┤\n│12345│  │\n"
              "└─────┴──┘\n");
}

TEST(KoConsole, OneSlotCarriesEveryWriter) {
    Recorder recorder;
    KoCollection values;
    values.Push(3);
    std::string printed = Printed([&] {
        recorder.Write(u"a");
        recorder.Write("b");
        recorder.Write(static_cast<KoInt64>(5));
        recorder.NewLine();
        recorder.Write(&values);
    });
    // Empty output proves that each of these overloads, and NewLine, ended in the overridden
    // Write.
    EXPECT_EQ(printed, "");
    EXPECT_EQ(recorder.seen.substr(0, 4), "ab5\n");
    // Searched for rather than compared whole, because the collection's address stands before this
    // part.
    EXPECT_NE(recorder.seen.find("Length=1\nN=1 Value=3"), std::string::npos);
}

TEST_F(ConsoleInput, ReadsLinesWithoutLosingInput) {
    KoConsole console;
    std::string longLine(5000, 'x');
    Feed("first\n\nsecond\n" + longLine + "\ntail");
    // Ends the input up front, so that "tail" can be returned without a line feed and the read
    // after it does not wait.
    EndInput();
    EXPECT_EQ(ReadLine(console), "first");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadLine(console), "");
    // A read that meets an empty line takes at least a second before it returns.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(ReadLine(console), "second");  // the empty line took nothing of it
    EXPECT_EQ(ReadLine(console), longLine);  // longer than any line buffer
    EXPECT_EQ(ReadLine(console), "tail");    // the last line without its LF
    EXPECT_EQ(ReadLine(console), "");        // the end of input
}

TEST_F(ConsoleInput, ReadsNumbers) {
    KoConsole console;
    Feed("42\n\n-7\n");
    EXPECT_EQ(console.ReadNumDec(), 42);
    EXPECT_EQ(console.ReadNumDec(), 0);
    EXPECT_EQ(console.ReadNumDec(), -7);
    // Lines ended by CR LF read as lines ended by LF.
    Feed("42\r\nword\r\n\r\n");
    // The three lines go to alternating readers, so both must take from the same input position,
    // and a kept CR would show up in "word".
    EXPECT_EQ(console.ReadNumDec(), 42);
    EXPECT_EQ(ReadLine(console), "word");
    EXPECT_EQ(console.ReadNumDec(), 0);
}

// Run again by ClosedInputEndsAtOnce in a fresh process started with standard input closed.
TEST(KoConsole, ClosedInputChild) {
    // Skipped in an ordinary run; only the parent test sets the variable.
    if (!std::getenv("KORVA_CLOSED_INPUT_CHILD")) GTEST_SKIP();
    // The library's own descriptors never take standard input's number.
    char target[64] = {};
    ASSERT_GT(readlink("/proc/self/fd/0", target, sizeof target - 1), 0);
    // Descriptor 0 was closed before this program started, and a new descriptor gets the lowest
    // free number. Finding the null device here shows that number 0 was filled before other files
    // could take it.
    EXPECT_STREQ(target, "/dev/null");
    KoConsole console;
    KoString* line = console.Read();
    EXPECT_EQ(Utf8(line), "");
    console.Recycle(&line);
}

TEST(KoConsole, ClosedInputEndsAtOnce) {
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Closed before execl, so the new program's startup code already runs without standard
        // input.
        close(0);
        setenv("KORVA_CLOSED_INPUT_CHILD", "1", 1);
        // The filter and the variable must match the child test's names: a skipped or unmatched
        // test also ends with status 0.
        execl(exe, exe, "--gtest_filter=KoConsole.ClosedInputChild", static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit leaves out the exit handlers and buffers copied
        // from the parent.
        _exit(127);
    }
    // Before, the read waited for an abort that never came.
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // Collects the killed child, so that no zombie process remains.
            waitpid(child, &status, 0);
            FAIL() << "the read did not end";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {
struct Reader {
    KoConsole console;
    // A starting text that no read here returns, so an empty result can be told from no result.
    std::string line = "not read";
    std::atomic<bool> done{false};
};
void ReadOnce(void* arg) {
    auto* reader = static_cast<Reader*>(arg);
    KoString* s = reader->console.Read();
    reader->line = Utf8(s);
    reader->console.Recycle(&s);
    // Set last: once the test sees this atomic as true, it may read line without a lock.
    reader->done = true;
}
}  // namespace

TEST_F(ConsoleInput, AbortEndsAWaitingReadAndKeepsItsInput) {
    Reader reader;
    Feed("par");  // a line begun, not ended
    KoInt64 thread = KoThread::Create(&ReadOnce, &reader);
    ASSERT_NE(thread, 0);
    // Termination acts as a request: ReadOnce must still run on after Read to recycle the string
    // and set done.
    EXPECT_TRUE(KoThread::Terminate(thread));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reader.done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(reader.done);
    EXPECT_EQ(reader.line, "");
    KoThread::Close(thread);

    Feed("tial\n");
    KoConsole console;
    EXPECT_EQ(ReadLine(console), "partial");
}

// A console's own stop flag ends its waiting read, also one that waits behind another
// console's read for the input, and the input stays for the next read.
TEST_F(ConsoleInput, StopFlagEndsWaitingReadsAndKeepsTheInput) {
    Feed("par");
    std::atomic<bool> stopFirst{false}, stopSecond{false};
    KoConsole first, second;
    first.SetStopFlag(&stopFirst);
    second.SetStopFlag(&stopSecond);
    std::string firstLine = "unset", secondLine = "unset";
    std::thread holder([&] { firstLine = ReadLine(first); });
    // The first read holds the input until it ends; the second waits for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread waiter([&] { secondLine = ReadLine(second); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Only the second console's flag is set, so the join must return while the first read is still
    // waiting.
    stopSecond = true;
    waiter.join();
    EXPECT_EQ(secondLine, "");
    stopFirst = true;
    holder.join();
    EXPECT_EQ(firstLine, "");

    Feed("tial\n");
    KoConsole console;
    EXPECT_EQ(ReadLine(console), "partial");
    // The console still points to this flag, so clearing it is enough to make first readable
    // again.
    stopFirst = false;
    Feed("next\n");
    EXPECT_EQ(ReadLine(first), "next");
}
