/*
 * Checks the process-wide environment calls: fixed values, clocks, the zone offset, setting the
 * system time, the working directory, and host name and address. Results are compared with what
 * the C library, the filesystem library or the korva::os layer reports. Several tests change state
 * the whole process shares (the TZ variable, the local time hook, the current directory), so each
 * saves the old value first and puts it back after its checks. Strings and exceptions handed out
 * by the library are given back through Recycle, which also nulls the caller's pointer.
 */
#include "korva/core/ko_environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/os/os_system.h"

namespace {
std::string Utf8(KoString* s) {
    // The buffer starts at twice GetSize() and is then cut to the count GetBytes returns, so no
    // padding zeros reach the comparisons.
    std::string out(static_cast<std::size_t>(s->GetSize() * 2), '\0');
    out.resize(static_cast<std::size_t>(KoEncoding::GetBytes(KoEncodingType::UTF8, s, out.data(),
                                                             static_cast<KoInt64>(out.size()))));
    return out;
}

// Keeps a copy of the fields, since the test reads them after the hook has returned.
korva::os::LocalTime handed{};
int CaptureTime(const korva::os::LocalTime& t) {
    handed = t;
    return 0;
}
int RefuseTime(const korva::os::LocalTime&) { return 1; }  // EPERM
}  // namespace

TEST(KoEnvironmentTest, ProcessWideValues) {
    EXPECT_FALSE(KoEnvironment::UseMemPoolCache);
    ASSERT_NE(KoEnvironment::NewLine, nullptr);
    EXPECT_TRUE(KoEnvironment::NewLine->Equals(u"\r\n"));
    EXPECT_EQ(KoEnvironment::CurrentCharacterEncodingType, 0x2010100);
    EXPECT_EQ(KoEnvironment::CurrentWideCharacterEncodingType, 0x2010200);
    KoString s(u"x");
    EXPECT_TRUE(KoEnvironment::IsWideCharacterEncodingType(&s));
    EXPECT_FALSE(KoEnvironment::IsCharacterEncodingType(&s));
    EXPECT_FALSE(KoEnvironment::IsWideCharacterEncodingType(static_cast<KoString*>(nullptr)));
}

TEST(KoEnvironmentTest, TimestampIsLocalMillisecondsSinceYearOne) {
    // 2000-01-01 00:00:00 local is 63,082,281,600,000.
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    KoInt64 utcMs = korva::os::RealtimeMs();
    KoInt64 offset = korva::os::LocalOffsetSeconds(utcMs / 1000) * 1000;
    // Taking the zone offset and the Unix time away leaves the span from year 1 to 1970: 719162
    // days of 86,400,000 ms. One second of slack covers the time between the two clock readings.
    EXPECT_NEAR(static_cast<double>(now - offset - utcMs), 62135596800000.0, 1000.0);
    KoInt64 t0 = KoEnvironment::GetTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Only a lower bound is checked, because sleep_for may sleep longer than asked but not
    // shorter.
    EXPECT_GE(KoEnvironment::GetTickCount() - t0, 20);
}

TEST(KoEnvironmentTest, TheLocalOffsetFollowsAChangeOfZoneAtOnce) {
    // Asked twice in the same second, across a change of zone: the second answer is the
    // new zone's, and asked for the same second again the same.
    const char* had = std::getenv("TZ");
    // Copied before setenv runs, as the pointer from getenv may not survive a change to the
    // environment.
    std::string before = had ? had : "";
    std::int64_t second = korva::os::RealtimeMs() / 1000;
    // POSIX zone strings count westwards, so "KVA-3" lies three hours ahead of UTC (10800) and
    // "KVB+5:30" behind it (-19800). The last row goes back to a zone already used.
    const struct {
        const char* zone;
        std::int64_t offset;
    } cases[] = {{"UTC0", 0}, {"KVA-3", 3 * 3600}, {"KVB+5:30", -(5 * 3600 + 1800)}, {"UTC0", 0}};
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        EXPECT_EQ(korva::os::LocalOffsetSeconds(second), c.offset) << c.zone;
        EXPECT_EQ(korva::os::LocalOffsetSeconds(second), c.offset) << c.zone;
    }
    // An unset TZ and an empty one are different settings, so an unset one is removed again rather
    // than set to "".
    if (had)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(KoEnvironmentTest, SetTimestampHandsTheLocalFieldsToTheSystem) {
    // The hook that was installed before is kept, to be put back at the end.
    auto previous = korva::os::SetLocalTimeHook(&CaptureTime);
    // 2024-02-29 13:45:30.250
    KoInt64 t = 63844761600000 + ((13 * 60 + 45) * 60 + 30) * 1000 + 250;
    // The large constant is midnight of the leap day, 738944 days after 0001-01-01; 13:45:30 adds
    // 49530 seconds, and the last 250 ms must arrive as their own field.
    KoEnvironment::SetCurrentTimestamp(t);
    EXPECT_EQ(handed.year, 2024);
    EXPECT_EQ(handed.month, 2);
    EXPECT_EQ(handed.day, 29);
    EXPECT_EQ(handed.hour, 13);
    EXPECT_EQ(handed.minute, 45);
    EXPECT_EQ(handed.second, 30);
    EXPECT_EQ(handed.millisecond, 250);
    korva::os::SetLocalTimeHook(&RefuseTime);
    try {
        KoEnvironment::SetCurrentTimestamp(t);
        FAIL();
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoExceptionCode::OperationFailed);
        // The hook's nonzero result is read as an errno value, and its system text follows the
        // code's name. The leading space stands because no text was given before it.
        EXPECT_EQ(Utf8(e->GetMsg()), " OperationFailed Operation not permitted");
        KoExceptionFactory::Recycle(&e);
    }
    korva::os::SetLocalTimeHook(previous);
}

TEST(KoEnvironmentTest, WorkingDirectoryRoundTripsAnyLength) {
    namespace fs = std::filesystem;
    const char* base = std::getenv("KORVA_TEST_TMP");
    // The 40 levels below add 710 bytes to the base path: 16 or 17 bytes a name plus a separator.
    fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / "env_cwd";
    // Longer than any fixed buffer the setter might use, with non-ASCII names.
    for (int i = 0; i < 40; i++) dir /= "verzeichnis-\xc3\xa4-" + std::to_string(i);
    fs::create_directories(dir);
    KoString* before = KoEnvironment::GetCurrentWorkingDirectory();
    std::string target = dir.string();
    KoString path(target.c_str());
    KoEnvironment::SetCurrentWorkingDirectory(&path);
    KoString* now = KoEnvironment::GetCurrentWorkingDirectory();
    // The system reports the directory with symbolic links resolved, so the expected path has to
    // be made canonical too.
    EXPECT_EQ(Utf8(now), fs::canonical(dir).string());
    KoEnvironment::SetCurrentWorkingDirectory(before);
    KoEnvironment::Recycle(&now);
    KoEnvironment::Recycle(&before);
    EXPECT_EQ(before, nullptr);

    KoString missing(u"/no/such/dir/anywhere");
    try {
        KoEnvironment::SetCurrentWorkingDirectory(&missing);
        FAIL();
    } catch (KoIOException* e) {
        EXPECT_EQ(e->GetCode(), KoIOExceptionCode::OperationFailed);
        KoExceptionFactory::Recycle(&e);
    }
}

TEST(KoEnvironmentTest, HostNameAndAddress) {
    KoString* name = KoEnvironment::GetHostName();
    EXPECT_GT(name->GetLength(), 0);
    KoEnvironment::Recycle(&name);
    EXPECT_EQ(name, nullptr);
    KoUInt32 ip = 0xDEADBEEF;
    // Cleared first, so that a code found after a failure comes from this call.
    KoLastError = 0;
    if (KoEnvironment::GetLocalIP(&ip))
        EXPECT_NE(ip, 0xDEADBEEF);
    else
        EXPECT_EQ(KoLastError, KoExceptionCode::OperationFailed);
}
