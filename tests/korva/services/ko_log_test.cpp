/*
 * Drives a day-by-day text log and compares the bytes on disk with entries built here by hand. The
 * fixture moves each test into its own folder, fixes the zone to UTC and puts a settable clock
 * under the library, so both the dated directory and the time in each banner are known beforehand.
 * A test sets the time, opens a log by name, writes and then reads the file back. The log sees the
 * clock only through one shared atomic, which SetTime fills.
 */
#include "korva/services/ko_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_date_time.h"
#include "korva/core/ko_string.h"
#include "korva/os/os_system.h"
#include "tests/korva/services/file_test_support.h"

namespace {

using filetest::ReadBytes;

// Atomic so that threads writing to a log may read it while another thread holds or sets the time.
std::atomic<std::int64_t> clockMs{0};
std::int64_t TestClock() { return clockMs.load(); }

const std::string Dashes(31, '-');

std::string Banner(const std::string& word, const std::string& time) {
    return Dashes + " " + word + " " + time + " " + Dashes + "\r\n";
}

// The closing word carries a blank on each side, which makes it five characters like BEGIN and
// both banner lines equally wide. With a 19-character time a banner is 31 + 1 + 5 + 1 + 19 + 1 +
// 31 + 2 = 91 bytes, so an entry of "one" takes 91 + 5 + 91 = 187.
std::string Entry(const std::string& text, const std::string& time) {
    return Banner("BEGIN", time) + text + "\r\n" + Banner(" END ", time);
}

// Logs write under the working directory: each test runs in a fresh folder, at a local
// time set by a test clock in UTC.
class KoLogTest : public filetest::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        char* tz = getenv("TZ");
        // The value is copied because the setenv below may replace the storage that getenv points
        // into. hadTz keeps an unset variable apart from one set to an empty text, so TearDown can
        // restore either.
        if (tz) oldTz = tz, hadTz = true;
        setenv("TZ", "UTC", 1);
        tzset();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(root.c_str()), 0);
        previous = korva::os::SetRealtimeClock(&TestClock);
    }
    // Undoes SetUp in reverse: the clock first, then the working directory, then the zone. The
    // process has to leave the folder before the base class finishes with it, and tzset must
    // follow the change of TZ to take effect.
    void TearDown() override {
        korva::os::SetRealtimeClock(previous);
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
        if (hadTz)
            setenv("TZ", oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        TempFolder::TearDown();
    }
    // Moves the clock to a calendar time. The subtraction shifts the origin by 719162 whole days
    // of 86400000 ms, so the time of day passes through unchanged.
    static void SetTime(int y, int mo, int d, int h, int mi, int s, int ms) {
        KoDateTime at(y, mo, d, h, mi, s, ms);
        clockMs = at.ToTimestamp() - std::int64_t{719162} * 86400000;
    }

    std::string oldCwd, oldTz;
    bool hadTz = false;
    korva::os::ClockFn previous = nullptr;
};

TEST_F(KoLogTest, EntriesAreFramedAndAppendedToTheDaysFile) {
    SetTime(2026, 12, 13, 10, 0, 0, 0);
    KoLog* log = KoLog::Open(u"Module");
    const std::string file = At("Log/2026-12-13/Module.txt");
    EXPECT_EQ(ReadBytes(file), "");
    KoString hello("hello");
    log->Write(&hello);
    // The log is still open here, so the entry was pushed to the file by Write itself. Zero
    // milliseconds are left out of the time; the entries at 250 ms below end in ".250".
    EXPECT_EQ(ReadBytes(file), Entry("hello", "2026-12-13 10:00:00"));
    KoLog::Close(&log);
    EXPECT_EQ(log, nullptr);

    // A second log of the same name and day goes on after what is there.
    SetTime(2026, 12, 13, 10, 0, 0, 250);
    log = KoLog::Open(u"Module");
    KoString empty;
    log->Write(&empty);
    // A null text gives the same framed empty line as an empty string.
    log->Write(nullptr);
    KoLog::Close(&log);
    EXPECT_EQ(ReadBytes(file), Entry("hello", "2026-12-13 10:00:00") +
                                   Entry("", "2026-12-13 10:00:00.250") +
                                   Entry("", "2026-12-13 10:00:00.250"));
}

// The owner sets the two switches directly: without the banner an entry is its text line
// alone; without the flush it reaches the file on the next write-back.
TEST_F(KoLogTest, BannerAndFlushAreSwitchesOfTheOwner) {
    SetTime(2026, 12, 13, 10, 0, 0, 0);
    KoLog* log = KoLog::Open(u"Switches");
    const std::string file = At("Log/2026-12-13/Switches.txt");
    EXPECT_TRUE(log->banner);
    EXPECT_TRUE(log->flush);
    KoString plain("plain"), framed("framed"), held("held");
    log->banner = false;
    log->Write(&plain);
    EXPECT_EQ(ReadBytes(file), "plain\r\n");
    log->banner = true;
    log->Write(&framed);
    const std::string written = "plain\r\n" + Entry("framed", "2026-12-13 10:00:00");
    EXPECT_EQ(ReadBytes(file), written);
    log->flush = false;
    log->Write(&held);
    // With flush off the entry stays in the log's own buffer, so the file still ends after
    // "framed" until Sync writes it back.
    EXPECT_EQ(ReadBytes(file), written);
    log->Sync();
    EXPECT_EQ(ReadBytes(file), written + Entry("held", "2026-12-13 10:00:00"));
    KoLog::Close(&log);
}

// A write-back the file does not take fails the entry with WriteFailed.
TEST_F(KoLogTest, AFailedWriteBackFailsTheEntry) {
    SetTime(2026, 12, 13, 10, 0, 0, 0);
    // The day's directory is made by hand so that Open finds the link already in place. On Linux
    // /dev/full accepts being opened but fails every write for lack of space.
    ASSERT_EQ(mkdir("Log", 0755), 0);
    ASSERT_EQ(mkdir("Log/2026-12-13", 0755), 0);
    ASSERT_EQ(symlink("/dev/full", "Log/2026-12-13/Full.txt"), 0);
    KoLog* log = KoLog::Open(u"Full");
    KoString text("lost");
    EXPECT_EQ(filetest::CodeOf([&] { log->Write(&text); }), KoIOExceptionCode::WriteFailed);
    log->flush = false;
    // CodeOf gives -1 when nothing is thrown: with flush off the text is only buffered, and the
    // failure surfaces later, in Sync and again in Close.
    EXPECT_EQ(filetest::CodeOf([&] { log->Write(&text); }), -1);
    EXPECT_EQ(filetest::CodeOf([&] { log->Sync(); }), KoIOExceptionCode::WriteFailed);
    EXPECT_EQ(filetest::CodeOf([&] { KoLog::Close(&log); }), KoIOExceptionCode::WriteFailed);
    // Close clears the caller's pointer even when it throws, so the log cannot be used or closed a
    // second time.
    EXPECT_EQ(log, nullptr);
}

TEST_F(KoLogTest, TheFirstEntryFromMidnightOnGoesToTheNewDay) {
    SetTime(2026, 12, 13, 23, 59, 59, 999);
    KoLog* log = KoLog::Open(u"Day");
    KoString a("late"), b("midnight"), c("later");
    log->Write(&a);
    // One millisecond after the first entry, on the same open log: the date is looked at on each
    // write, not just in Open.
    SetTime(2026, 12, 14, 0, 0, 0, 0);
    log->Write(&b);
    SetTime(2026, 12, 14, 0, 0, 1, 0);
    log->Write(&c);
    KoLog::Close(&log);
    EXPECT_EQ(ReadBytes(At("Log/2026-12-13/Day.txt")), Entry("late", "2026-12-13 23:59:59.999"));
    EXPECT_EQ(ReadBytes(At("Log/2026-12-14/Day.txt")),
              Entry("midnight", "2026-12-14 00:00:00") + Entry("later", "2026-12-14 00:00:01"));
}

// The new day's directory cannot be made (a file has its name): each write fails and
// writes nothing, into neither day; the first write once it can be made switches, the same
// day, and the old day's file keeps only its own entries.
TEST_F(KoLogTest, AFailedDaySwitchIsTriedAgainAtTheNextWrite) {
    SetTime(2026, 12, 13, 23, 59, 59, 0);
    KoLog* log = KoLog::Open(u"Day");
    KoString late("late"), text("entry");
    log->Write(&late);
    filetest::WriteBytes(At("Log/2026-12-14"), "in the way");
    struct {
        int minute;
        bool blocked;
    } writes[] = {{0, true}, {1, true}, {2, false}, {3, false}};
    std::string newDay;
    for (const auto& w : writes) {
        SCOPED_TRACE(w.minute);
        // The blocking file is removed once, at minute 2. By minute 3 the same name is the new
        // day's directory, which the test for a regular file leaves alone.
        if (!w.blocked && filetest::fs::is_regular_file(At("Log/2026-12-14")))
            filetest::fs::remove(At("Log/2026-12-14"));
        SetTime(2026, 12, 14, 0, w.minute, 0, 0);
        KoInt64 code = filetest::CodeOf([&] { log->Write(&text); });
        if (w.blocked) {
            EXPECT_NE(code, -1);
            continue;
        }
        EXPECT_EQ(code, -1);
        // The minutes have one digit, so a literal zero in front completes them: minute 2 gives
        // "2026-12-14 00:02:00".
        newDay += Entry("entry", "2026-12-14 00:0" + std::to_string(w.minute) + ":00");
        EXPECT_EQ(ReadBytes(At("Log/2026-12-14/Day.txt")), newDay);
    }
    KoLog::Close(&log);
    EXPECT_EQ(ReadBytes(At("Log/2026-12-13/Day.txt")), Entry("late", "2026-12-13 23:59:59"));
}

TEST_F(KoLogTest, NamesThatLeaveTheDaysDirectoryAreRefused) {
    SetTime(2026, 12, 13, 10, 0, 0, 0);
    // A double dot is refused anywhere, even inside "x..y", while the single dot of "dotted.name"
    // below is accepted.
    const char16_t* names[] = {u"",     u"a/b",       u"a\\b",     u"a|b",    u"..",
                               u"x..y", u"tab\there", u"bell\x07", u"del\x7f"};
    for (const char16_t* name : names)
        EXPECT_EQ(filetest::CodeOf([&] { KoLog::Open(name); }), KoExceptionCode::InvalidArgument);
    EXPECT_EQ(filetest::CodeOf([&] { KoLog::Open(nullptr); }), KoExceptionCode::InvalidArgument);
    // Names are checked before anything is created: after ten refusals not even the Log folder
    // exists.
    EXPECT_FALSE(filetest::fs::exists(root / "Log"));
    KoLog* log = KoLog::Open(u"dotted.name");
    KoLog::Close(&log);
    // No entry was written to this log, so opening it is enough to create the file.
    EXPECT_TRUE(filetest::fs::exists(root / "Log/2026-12-13/dotted.name.txt"));
}

TEST_F(KoLogTest, EntriesOfSeveralThreadsNeverInterleave) {
    SetTime(2026, 12, 13, 10, 0, 0, 0);
    KoLog* log = KoLog::Open(u"Busy");
    constexpr int PerThread = 1000;
    // Each thread builds its own string; the log is the one object they share.
    auto writer = [&](const char* text) {
        KoString entry(text);
        for (int i = 0; i < PerThread; ++i) log->Write(&entry);
    };
    std::thread one(writer, "one"), two(writer, "two");
    one.join();
    two.join();
    KoLog::Close(&log);
    std::string all = ReadBytes(At("Log/2026-12-13/Busy.txt"));
    std::string one3 = Entry("one", "2026-12-13 10:00:00");
    std::string two3 = Entry("two", "2026-12-13 10:00:00");
    int ones = 0, twos = 0;
    // Walks the file entry by entry. Each position must start a complete entry of one thread, so a
    // single byte out of place ends the test there, and the counts afterwards show that no entry
    // was lost.
    for (std::size_t at = 0; at < all.size();) {
        if (all.compare(at, one3.size(), one3) == 0) {
            ++ones;
            at += one3.size();
        } else if (all.compare(at, two3.size(), two3) == 0) {
            ++twos;
            at += two3.size();
        } else {
            FAIL() << "a broken entry at byte " << at;
        }
    }
    EXPECT_EQ(ones, PerThread);
    EXPECT_EQ(twos, PerThread);
}

}  // namespace
