/*
 * Checks what a message report writes to its console and to its log file. The console is a
 * recorder that adds to a shared transcript, which the tests read as one text afterwards. The log
 * lands in a "Log" folder below the current directory, so the fixture moves into a fresh folder
 * before the report is made and moves back at the end. The log test closes the report's scope
 * before it reads the file.
 */
#include "kivra/module/ko_message_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "korva/core/ko_date_time.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_string_factory.h"
#include "tests/kivra/module/module_fixture.h"

using namespace moduletest;
namespace fs = std::filesystem;

namespace {

// A fresh working directory under KORVA_TEST_TMP, where logs are written.
class InTempDir : public testing::Test {
protected:
    void SetUp() override {
        const char* env = std::getenv("KORVA_TEST_TMP");
        fs::path base = env ? env : fs::temp_directory_path();
        fs::create_directories(base);
        // mkdtemp needs the six X at the end and overwrites them in place, so the string must be
        // writable and afterwards holds the real path.
        std::string pattern = (base / "report-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        saved = fs::current_path();
        fs::current_path(dir);
    }
    void TearDown() override {
        // Leave the folder before deleting it, or later tests would run in a current directory
        // that no longer exists.
        fs::current_path(saved);
        std::error_code ignored;
        // The error code overload does not throw when the file system refuses, so a failed
        // clean-up does not fail the test.
        fs::remove_all(dir, ignored);
    }
    // Joins the named file from each folder under Log, so entries split over two folders, as
    // around midnight, are still found. A folder without that file adds nothing.
    std::string LogText(const std::string& name) {
        std::string text;
        for (const auto& day : fs::directory_iterator(dir / "Log")) {
            std::ifstream f(day.path() / (name + ".txt"), std::ios::binary);
            text += std::string(std::istreambuf_iterator<char>(f), {});
        }
        return text;
    }
    fs::path dir, saved;
};

}  // namespace

TEST(KoMessageReport, LinesCarryTheTimeUnlessSwitchedOff) {
    auto out = std::make_shared<Transcript>();
    RecordingConsole console(out);
    KoMessageReport report(&console, nullptr);
    report.Report(u"wide");
    report.Report("narrow é");
    KoString text(u"pooled");
    report.Report(&text);
    report.ShowTimestamp = 0;
    report.Report(u"bare");
    std::string all = out->Get();
    // The leading space shows that something stands before the text on its line. "bare" below is
    // instead searched for directly after a line break.
    EXPECT_NE(all.find(" wide\n"), std::string::npos);
    // Narrow text is UTF-8: one code unit U+00E9 (the transcript keeps its low byte).
    EXPECT_NE(all.find(" narrow \xE9\n"), std::string::npos);
    EXPECT_NE(all.find(" pooled\n"), std::string::npos);
    EXPECT_NE(all.find("\nbare\n"), std::string::npos);
    // A time stamp in front: the year of now, then a date.
    KoDateTime now(KoEnvironment::GetCurrentTimestamp());
    EXPECT_EQ(all.rfind(std::to_string(now.GetYear()), 0), 0u) << all;
}

TEST_F(InTempDir, ExceptionsGoWholeToTheLogAndFirstLineToTheConsole) {
    auto out = std::make_shared<Transcript>();
    RecordingConsole console(out);
    {
        KoMessageReport report(&console, u"module");
        report.ShowTimestamp = 0;
        KoException* e = KoExceptionFactory::CreateException(u"broken", 1024);
        KoException::TraceMethod(e, "Caller", "Work");
        report.Report(e);
        // Reporting does not take over the exception, so the caller still has to recycle it.
        KoExceptionFactory::Recycle(&e);
        report.Report(u"a message");
        KoString consoleOnly(u"console only");
        // The second argument of 1 keeps the message out of the log, as the search for it further
        // down confirms.
        report.ReportMessage(&consoleOnly, 1);
        report.LogBanner = 0;
        report.Report(u"unframed");
    }
    std::string shown = out->Get();
    EXPECT_EQ(shown.find("<Exception> message:broken"), 0u) << shown;
    EXPECT_EQ(shown.find("StackTrace"), std::string::npos);
    EXPECT_NE(shown.find("console only\n"), std::string::npos);

    std::string log = LogText("module");
    EXPECT_NE(log.find("<Exception> message:broken"), std::string::npos) << log;
    EXPECT_NE(log.find("StackTrace:"), std::string::npos);
    EXPECT_NE(log.find("Caller::Work("), std::string::npos);
    EXPECT_NE(log.find("a message"), std::string::npos);
    EXPECT_EQ(log.find("console only"), std::string::npos);
    // Banners frame the entries written while LogBanner was on.
    int begins = 0;
    for (auto at = log.find(" BEGIN "); at != std::string::npos; at = log.find(" BEGIN ", at + 1))
        begins++;
    // Four reports were made: the exception and "a message" are framed, "console only" never
    // reaches the log, and "unframed" came after the banner was switched off.
    EXPECT_EQ(begins, 2);
    EXPECT_NE(log.find("unframed"), std::string::npos);
}
