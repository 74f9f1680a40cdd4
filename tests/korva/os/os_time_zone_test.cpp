// Local time read by the library itself gives the offsets the C library gives: for every
// zone file of the system, for rule texts in TZ, and for files that are damaged; local
// readings give the C library's second; a replaced zone file is seen as it sees it.

#include "korva/os/os_time_zone.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zone = korva::os::zone;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t Day = 86400;
constexpr std::int64_t Year1850 = -3786825600, Year2150 = 5680281600;

// Sets TZ for the test and puts the process's own back at its end.
class ZoneVariable {
public:
    ZoneVariable() {
        const char* had = std::getenv("TZ");
        if (had) before = had;
        set = had != nullptr;
    }
    ~ZoneVariable() {
        set ? setenv("TZ", before.c_str(), 1) : unsetenv("TZ");
        tzset();
    }
    void Use(const char* tz) {
        tz ? setenv("TZ", tz, 1) : unsetenv("TZ");
        tzset();
    }

private:
    std::string before;
    bool set = false;
};

std::int64_t CLibraryOffset(std::int64_t utc) {
    std::time_t t = static_cast<std::time_t>(utc);
    std::tm fields{};
    return localtime_r(&t, &fields) ? fields.tm_gmtoff : 0;
}

// The instants where the two may part: a grid that moves through the hours of the day, and
// each side of every change the zone lists and of every change of its rule.
std::vector<std::int64_t> Instants(const zone::Zone& z, std::int64_t from, std::int64_t to,
                                   std::int64_t step) {
    std::vector<std::int64_t> at;
    for (std::int64_t t = from; t < to; t += step) {
        at.push_back(t);
        bool listed = !z.changes.empty() && t + step <= z.changes.back();
        if (listed || zone::OffsetAt(z, t) == zone::OffsetAt(z, t + step)) continue;
        std::int64_t lo = t, hi = t + step;  // the change lies in (lo, hi]
        while (hi - lo > 1) {
            std::int64_t mid = lo + (hi - lo) / 2;
            (zone::OffsetAt(z, mid) == zone::OffsetAt(z, lo) ? lo : hi) = mid;
        }
        at.insert(at.end(), {hi - 1, hi});
    }
    for (std::int64_t c : z.changes) at.insert(at.end(), {c - 1, c});
    // Far off, in the rule after the last change: the years 1, 3000, 10000 and a million, in
    // winter and in summer. Beyond some five million years the C library's sums of a
    // rule's days overflow.
    for (std::int64_t t : {-62135596800, 32503680000, 253402300800, 31494784780800})
        at.insert(at.end(), {t, t + 180 * Day + 3600});
    return at;
}

// The first instants, at most three, where the library's reading of TZ parts from the C
// library's.
std::string Differences(const char* tz, std::int64_t from, std::int64_t to, std::int64_t step) {
    zone::Zone z = zone::Load(tz);
    std::string found;
    int count = 0;
    for (std::int64_t t : Instants(z, from, to, step)) {
        std::int64_t mine = zone::OffsetAt(z, t), theirs = CLibraryOffset(t);
        if (mine != theirs && count++ < 3)
            found += " at " + std::to_string(t) + ": " + std::to_string(mine) + " against " +
                     std::to_string(theirs);
    }
    return found;
}

// What this process has read from files so far, as the system counts it; -1 where it
// does not.
std::int64_t BytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

std::string FileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Every zone file of the system (the leap-second ones included, whose offsets leave the
// leap seconds out), from 1850 to 2150, at every change and far beyond.
TEST(TimeZoneTest, EveryZoneFileGivesTheCLibrarysOffsets) {
    ZoneVariable variable;
    const fs::path folder = "/usr/share/zoneinfo";
    int zones = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
        if (it->path().filename() == "posix") {  // the same files again
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || FileBytes(it->path()).rfind("TZif", 0) != 0) continue;
        std::string name = fs::relative(it->path(), folder).string();
        variable.Use(name.c_str());
        EXPECT_EQ(Differences(name.c_str(), Year1850, Year2150, 61 * Day + 7 * 3600), "") << name;
        zones++;
    }
    EXPECT_GT(zones, 300);
    // Without TZ, and with an empty one, as the C library reads them.
    for (const char* tz : {static_cast<const char*>(nullptr), "", ":", ":Europe/Berlin"}) {
        variable.Use(tz);
        EXPECT_EQ(Differences(tz, Year1850, Year2150, 61 * Day + 7 * 3600), "")
            << (tz ? tz : "TZ not set");
    }
}

// Rule texts in TZ, each side of the equator, with every form of change and time, from 1971
// on (the C library starts every rule's year in 1970).
TEST(TimeZoneTest, RuleTextsGiveTheCLibrarysOffsets) {
    ZoneVariable variable;
    const char* rules[] = {
        "UTC0",
        "KVA-3",
        "KVB+5:30",
        "KVC-5:45:30",
        "<+0330>-3:30",
        "<-03>3",
        "EST5EDT,M3.2.0,M11.1.0",
        "KST5KDT,M3.2.0/2:30:15,M11.1.0/1",
        "AEST-10AEDT,M10.1.0,M4.1.0/3",
        "NZST-12NZDT,M9.5.0,M4.1.0/3",
        "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
        "IST-1GMT0,M10.5.0,M3.5.0/1",
        "KJA3KJD,J60/2,J300/-1",
        "KJB3KJD,59,300/26",
        "KPD-2KPE,0/0,J365/25",
        "EST5EDT,0/0,J365/25",
        "KJC3KJD,J59,J60",
        "EST5EDT,J60/-1:30,J61/-0:30",
        "EST5EDT,M3.2.0/+3,M11.1.0/+1",
        "KSB5KSD,M3.2.0/+3:30,M11.1.0/-",
        "KVD4KVE,M2.5.6,M12.5.6/167",
        "KVF-25",
        "KVG-24:99:99",
        "KV-3",
        "KVH",
        "",
    };
    for (const char* tz : rules) {
        variable.Use(tz);
        EXPECT_EQ(Differences(tz, 31536000, 4102444800, Day + 3600), "") << tz;
    }
}

// Daylight time without its changes takes the United States' rules, as POSIX has it (the C
// library moves the changes of its file posixrules by the offsets, and misses them by hours).
// At the ends of the years the C library counts, there is no local time. Far beyond the
// years where its sums of a rule's days overflow, the rule holds as written.
TEST(TimeZoneTest, DaylightWithoutChangesAndFarInstants) {
    constexpr std::int64_t Start2030 = 1899352800, End2030 = 1919912400;  // 10 March, 3 November
    // The first UTC second whose local time, three hours ahead, lies past the last year, and
    // the first second of the first year.
    constexpr std::int64_t PastLast = 67768036191666000, First = -67768040609740800;
    const struct {
        const char* tz;
        std::int64_t utc, offset;
        bool asTheCLibrary;
    } cases[] = {
        {"KVD4KVE", Start2030 - 1, -4 * 3600, false},
        {"KVD4KVE", Start2030, -3 * 3600, false},
        {"KVD4KVE", End2030 - 1, -3 * 3600, false},
        {"KVD4KVE", End2030, -4 * 3600, false},
        {"KVD4KVE-7,", Start2030, 7 * 3600, false},
        {"KVD4KVE-7,", End2030 - 10 * 3600 - 1, 7 * 3600, false},
        {"KVD4KVE-7,", End2030 - 10 * 3600, -4 * 3600, false},
        {"KVA-3", PastLast - 1, 3 * 3600, true},
        {"KVA-3", PastLast, 0, true},
        {"KVA-3", First, 3 * 3600, true},
        {"KVA-3", First - 1, 0, true},
        {"KPD-2KPE,0/0,J365/25", 9223371890843040, 3 * 3600, false},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 9223371890843040, 11 * 3600, false},
        {"EST5EDT,M3.2.0,M11.1.0", std::int64_t{1} << 62, 0, true},
        {"EST5EDT,M3.2.0,M11.1.0", -(std::int64_t{1} << 62), 0, true},
    };
    ZoneVariable variable;
    for (const auto& c : cases) {
        EXPECT_EQ(zone::OffsetAt(zone::Load(c.tz), c.utc), c.offset) << c.tz << " at " << c.utc;
        variable.Use(c.tz);
        if (c.asTheCLibrary) {
            EXPECT_EQ(CLibraryOffset(c.utc), c.offset) << c.tz << " at " << c.utc;
        }
    }
}

// A zone file cut short anywhere, or with a count, a kind or a flag out of its range, is
// refused without reading past its end, and TZ naming it gives what the C library gives.
TEST(TimeZoneTest, DamagedZoneFilesAreRefused) {
    std::string whole = FileBytes("/usr/share/zoneinfo/Europe/Berlin");
    ASSERT_GT(whole.size(), 200u);
    zone::Zone z;
    ASSERT_TRUE(zone::ReadFile(whole, z));
    ASSERT_TRUE(z.hasRule);
    auto changed = [&](std::size_t at, std::initializer_list<unsigned char> bytes) {
        std::string damaged = whole;
        for (unsigned char b : bytes) damaged[at++] = static_cast<char>(b);
        return damaged;
    };
    // A count of a header: ut flags, standard flags, leap seconds, changes, kinds, names.
    auto count = [&](std::size_t header, int i) {
        const auto* b = reinterpret_cast<const unsigned char*>(whole.data()) + header + 20 + 4 * i;
        return std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3];
    };
    // The 64-bit header follows the 32-bit block.
    std::size_t second = 44 + count(0, 3) * 5 + count(0, 4) * 6 + count(0, 5) + count(0, 2) * 8 +
                         count(0, 1) + count(0, 0);
    {
        ASSERT_EQ(whole.compare(second, 4, "TZif"), 0);
        std::size_t changes = count(second, 3), kinds = count(second, 4);
        std::size_t kindsAt = second + 44 + changes * 8, typesAt = kindsAt + changes;
        // A cut anywhere in the data, or before a byte past the rule text's newline, is
        // refused; the rule text after it is read as far as it goes, as the C library reads it.
        std::size_t dataEnd = typesAt + kinds * 6 + count(second, 5) + count(second, 2) * 12 +
                              count(second, 1) + count(second, 0);
        ASSERT_EQ(whole[dataEnd], '\n');
        for (std::size_t n = 0; n < whole.size(); n++)
            EXPECT_EQ(zone::ReadFile(whole.substr(0, n), z), n >= dataEnd + 2) << n;
        const struct {
            const char* what;
            std::string bytes;
        } cases[] = {
            {"no magic", changed(0, {'T', 'Z', 'i', 'x'})},
            {"no magic in the second header", changed(second, {'T', 'Z', 'i', 'x'})},
            {"a huge count of changes", changed(second + 32, {0xFF, 0xFF, 0xFF, 0xFF})},
            {"a huge count of kinds", changed(second + 36, {0x7F, 0xFF, 0xFF, 0xFF})},
            {"no kind", changed(second + 36, {0, 0, 0, 0})},
            {"a huge count of leap seconds", changed(second + 28, {0xFF, 0xFF, 0xFF, 0xFF})},
            {"a kind out of range", changed(kindsAt, {static_cast<unsigned char>(kinds)})},
            {"a daylight flag of 2", changed(typesAt + 4, {2})},
            {"a name index past the names", changed(typesAt + 5, {0xFF})},
        };
        for (const auto& c : cases) EXPECT_FALSE(zone::ReadFile(c.bytes, z)) << c.what;

        ZoneVariable variable;
        char folder[] = "/tmp/korva_zone_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        for (const auto& c : cases) {
            std::string path = std::string(folder) + "/damaged";
            std::ofstream(path, std::ios::binary) << c.bytes;
            variable.Use(path.c_str());
            EXPECT_EQ(Differences(path.c_str(), 1600000000, 1800000000, 17 * Day), "") << c.what;
            std::remove(path.c_str());
        }
        // A file of any size gives the C library's answer: here 2 MiB of blank lines after
        // the rule text.
        std::string large = std::string(folder) + "/large";
        std::ofstream(large, std::ios::binary) << whole << std::string(2 << 20, '\n');
        variable.Use(large.c_str());
        EXPECT_EQ(zone::OffsetAt(zone::Load(large.c_str()), 1700000000), 3600);
        EXPECT_EQ(Differences(large.c_str(), 1600000000, 1800000000, 17 * Day), "");
        std::remove(large.c_str());
        rmdir(folder);
    }
}

// A later version's file that ends at its 64-bit block, or one byte after it, is no zone file
// to the C library (UTC at every instant), whatever zone it held; a rule text's line with
// nothing on it is no rule, and the changes hold.
TEST(TimeZoneTest, ALaterVersionNeedsItsRuleTextLine) {
    const struct {
        const char* what;
        std::string tail;
    } forms[] = {
        {"no rule text's line", ""},
        {"a lone newline", "\n"},
        {"a lone byte", "X"},
        {"an empty rule text", "\n\n"},
        // A text that does not read is UTC after the last change, not the last change's offset.
        {"a rule text that is no rule", "\nxx\n"},
        {"a rule text cut after its offset's sign", "\nCET-\n"},
        {"a blank rule text", "\n \n"},
    };
    char folder[] = "/tmp/korva_zone_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    int files = 0;  // a file each: the C library takes one made again in place as the same
    ZoneVariable variable;
    for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                             "Asia/Kolkata", "right/Europe/London", "Etc/GMT-5"}) {
        std::string whole = FileBytes(fs::path("/usr/share/zoneinfo") / name);
        zone::Zone z;
        ASSERT_TRUE(zone::ReadFile(whole, z)) << name;
        std::size_t dataEnd = whole.rfind('\n', whole.size() - 2);  // a rule text holds none
        ASSERT_NE(dataEnd, std::string::npos) << name;
        for (const auto& f : forms) {
            std::string path = std::string(folder) + "/" + std::to_string(files++);
            std::ofstream(path, std::ios::binary) << whole.substr(0, dataEnd) + f.tail;
            variable.Use(path.c_str());
            EXPECT_EQ(Differences(path.c_str(), Year1850, Year2150, 61 * Day + 7 * 3600), "")
                << name << ", " << f.what;
        }
    }
    fs::remove_all(folder);
}

// A file named as the zone is read only as far as its headers say, whatever its size: one
// that is no zone file stops at its header, and a zone file at the end of its rule text's
// line (the C library reads a later version's tail whole). Each gives the C library's
// answer: TZ as a rule text, or UTC, in place of a file that is no zone file or is cut
// short.
TEST(TimeZoneTest, AFileIsReadOnlyAsFarAsItsHeadersSay) {
    if (BytesRead() < 0) GTEST_SKIP() << "the system counts no bytes read here";
    const std::string berlin = FileBytes("/usr/share/zoneinfo/Europe/Berlin");
    ASSERT_EQ(berlin.compare(0, 5, "TZif2"), 0);
    std::string berlinVersion1 = berlin;
    berlinVersion1[4] = '\0';
    char folder[] = "/tmp/korva_zone_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // Large ones sparse, so they cost no disk; all kept to the end, as the C library takes
    // a file made again in the place of another as the same file.
    constexpr off_t Large = off_t{100} << 20;
    const std::size_t second = berlin.find("TZif", 4);
    ASSERT_NE(second, std::string::npos);
    const std::string in = std::string(folder) + "/";
    const struct {
        const char* name;
        std::string head;
        off_t size;
    } files[] = {
        {"none", "", Large},
        {"EST5EDT", "", Large},
        {"tail", berlin, Large},
        {"tail1", berlinVersion1, Large},
        {"cut", berlin.substr(0, 30), 30},
        {"cut2", berlin.substr(0, second + 30), static_cast<off_t>(second + 30)},
    };
    for (const auto& f : files) {
        std::ofstream(in + f.name, std::ios::binary) << f.head;
        ASSERT_EQ(truncate((in + f.name).c_str(), f.size), 0);
    }
    const struct {
        const char* what;
        std::string tz;
        bool inZoneFolder;  // TZ names a file of TZDIR
    } cases[] = {
        {"no zone file", in + "none", false},
        {"no zone file, named as a rule text", "EST5EDT", true},
        {"a zone file with a long tail", in + "tail", false},
        {"the same after a colon", ":" + in + "tail", false},
        {"a version 1 zone file with a long tail", in + "tail1", false},
        {"a zone file cut in its header", in + "cut", false},
        {"a zone file cut in its 64-bit header", in + "cut2", false},
    };
    ZoneVariable variable;
    for (const auto& c : cases) {
        if (c.inZoneFolder) setenv("TZDIR", folder, 1);
        std::int64_t before = BytesRead();
        zone::Load(c.tz.c_str());
        EXPECT_LT(BytesRead() - before, 1 << 20) << c.what;
        variable.Use(c.tz.c_str());
        EXPECT_EQ(Differences(c.tz.c_str(), 1600000000, 1800000000, 17 * Day), "") << c.what;
        if (c.inZoneFolder) unsetenv("TZDIR");
    }
    fs::remove_all(folder);
}

// The UTC second of a local reading: once where the clock reads it once, the first where it
// reads it twice, and in the offset before the change where the clock skips it.
TEST(TimeZoneTest, ALocalReadingGivesItsUtcSecond) {
    auto second = [](int y, int mo, int d, int h, int mi) {
        std::tm f{};
        f.tm_year = y - 1900;
        f.tm_mon = mo - 1;
        f.tm_mday = d;
        f.tm_hour = h;
        f.tm_min = mi;
        return static_cast<std::int64_t>(timegm(&f));
    };
    const struct {
        const char* tz;
        std::int64_t local, utc;
    } cases[] = {
        {"Europe/Berlin", second(2024, 7, 1, 12, 0), second(2024, 7, 1, 10, 0)},
        {"Europe/Berlin", second(2024, 1, 1, 0, 30), second(2023, 12, 31, 23, 30)},
        {"Europe/Berlin", second(2024, 3, 31, 2, 30), second(2024, 3, 31, 1, 30)},    // skipped
        {"Europe/Berlin", second(2024, 10, 27, 2, 30), second(2024, 10, 27, 0, 30)},  // twice
        {"Europe/Berlin", second(2024, 10, 27, 3, 0), second(2024, 10, 27, 2, 0)},
        {"EST5EDT,M3.2.0,M11.1.0", second(2030, 3, 10, 2, 15), second(2030, 3, 10, 7, 15)},
        {"EST5EDT,M3.2.0,M11.1.0", second(2030, 11, 3, 1, 15), second(2030, 11, 3, 5, 15)},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", second(2031, 1, 15, 9, 0), second(2031, 1, 14, 22, 0)},
        {"KVB+5:30", second(2024, 2, 29, 20, 30), second(2024, 3, 1, 2, 0)},
        // Two changes within two days: the clock goes back at the turn of the UTC year and
        // forward five hours later; daylight time for a day.
        {"EST5EDT,0/0,J365/25", second(2030, 12, 31, 20, 0), second(2031, 1, 1, 1, 0)},
        {"EST5EDT,0/0,J365/25", second(2031, 1, 1, 0, 30), second(2031, 1, 1, 5, 30)},  // skipped
        {"KJC3KJD,J59,J60", second(2030, 2, 28, 3, 0), second(2030, 2, 28, 5, 0)},
        {"KJC3KJD,J59,J60", second(2030, 3, 1, 3, 0), second(2030, 3, 1, 6, 0)},
        {"EST5EDT,J60/-1:30,J61/-0:30", second(2030, 3, 1, 3, 0), second(2030, 3, 1, 7, 0)},
        {"EST5EDT,J60/-1:30,J61/-0:30", second(2030, 3, 1, 23, 0), second(2030, 3, 2, 3, 0)},
        // Far past any clock: the reading itself, where the offset is 0.
        {"Europe/Berlin", INT64_MAX, INT64_MAX},
        {"EST5EDT,M3.2.0,M11.1.0", INT64_MIN, INT64_MIN},
    };
    for (const auto& c : cases) {
        zone::Zone z = zone::Load(c.tz);
        EXPECT_EQ(zone::UtcOf(z, c.local), c.utc) << c.tz << " " << c.local;
    }
    // Elsewhere a reading goes back to its instant.
    zone::Zone berlin = zone::Load("Europe/Berlin");
    for (std::int64_t t = Year1850; t < Year2150; t += 13 * Day + 3607) {
        std::int64_t local = t + zone::OffsetAt(berlin, t);
        bool near = false;
        for (std::int64_t d : {-2 * 3600, 2 * 3600})
            near = near || zone::OffsetAt(berlin, t + d) != zone::OffsetAt(berlin, t);
        if (!near) {
            EXPECT_EQ(zone::UtcOf(berlin, local), t) << t;
        }
    }
}

namespace {

// The second of a local reading by the C library's clock: the first second that reads it,
// or, where the clock skips it, the reading counted in the offset before the skip. Offsets
// are the zone's; its changes lie more than ten minutes apart.
std::int64_t CLibraryUtcOf(std::int64_t local, const std::set<std::int64_t>& offsets) {
    for (auto o = offsets.rbegin(); o != offsets.rend(); ++o)
        if (CLibraryOffset(local - *o) == *o) return local - *o;
    auto later = [&](std::int64_t u) { return u + CLibraryOffset(u) > local; };
    std::int64_t hi = local - *offsets.rbegin() - 1;  // reads earlier, whatever its offset
    while (!later(hi)) hi += 600;
    std::int64_t lo = hi - 600;
    while (hi - lo > 1) {
        std::int64_t mid = lo + (hi - lo) / 2;
        (later(mid) ? hi : lo) = mid;
    }
    return local - CLibraryOffset(hi - 1);
}

std::int64_t Mktime(std::int64_t local) {
    std::time_t t = static_cast<std::time_t>(local);
    std::tm fields{};
    gmtime_r(&t, &fields);
    fields.tm_isdst = -1;
    return mktime(&fields);
}

}  // namespace

// Readings near every change, in zones that change twice within two days or by a signed
// time, give the C library's second; where its clock reads them once, mktime's too.
TEST(TimeZoneTest, LocalReadingsGiveTheCLibrarysSecond) {
    constexpr std::int64_t Year2028 = 1830297600, Year2034 = 2019686400;
    const char* zones[] = {
        "Europe/Berlin",
        "America/Sao_Paulo",
        "Australia/Lord_Howe",
        "EST5EDT,0/0,J365/25",
        "KPD-2KPE,0/0,J365/25",
        "KJC3KJD,J59,J60",
        "EST5EDT,J60/-1:30,J61/-0:30",
        "IST-1GMT0,M10.5.0,M3.5.0/1",
        "EST5EDT,M3.2.0/+3,M11.1.0/+1",
    };
    ZoneVariable variable;
    for (const char* tz : zones) {
        variable.Use(tz);
        zone::Zone z = zone::Load(tz);
        std::vector<std::int64_t> at = Instants(z, Year2028, Year2034, 5 * Day + 3607);
        std::set<std::int64_t> offsets;
        for (std::int64_t t : at) offsets.insert(CLibraryOffset(t));
        int wrong = 0;
        for (std::int64_t t : at) {
            for (std::int64_t d : {-5400, -1800, -1, 0, 1, 1800, 5400}) {
                std::int64_t local = t + CLibraryOffset(t) + d, mine = zone::UtcOf(z, local);
                std::int64_t theirs = CLibraryUtcOf(local, offsets);
                if (mine != theirs && wrong++ < 3)
                    ADD_FAILURE() << tz << " at " << local << ": " << mine << " against " << theirs;
                int readings = 0;
                for (std::int64_t o : offsets) readings += CLibraryOffset(local - o) == o;
                if (readings == 1) {
                    EXPECT_EQ(Mktime(local), mine) << tz << " at " << local;
                }
            }
        }
    }
}

// Fields past their range count on into the next, as mktime counts them, however far.
TEST(TimeZoneTest, LocalFieldsPastTheirRangeCountOn) {
    const struct {
        const char* tz;
        korva::os::LocalTime t;
    } cases[] = {
        {"UTC0", {2024, 1, 1, INT_MAX, 0, 0, 0}},
        {"UTC0", {2024, 1, 1, INT_MIN, INT_MIN, INT_MIN, 0}},
        {"Europe/Berlin", {2024, 14, 1, 0, 0, 0, 0}},
        {"Europe/Berlin", {2024, -3, 40, 25, 61, 61, 0}},
        {"EST5EDT,M3.2.0,M11.1.0", {2030, 1, 1, 0, 0, INT_MAX, 0}},
    };
    ZoneVariable variable;
    for (const auto& c : cases) {
        variable.Use(c.tz);
        std::tm f{};
        f.tm_year = c.t.year - 1900;
        f.tm_mon = c.t.month - 1;
        f.tm_mday = c.t.day;
        f.tm_hour = c.t.hour;
        f.tm_min = c.t.minute;
        f.tm_sec = c.t.second;
        f.tm_isdst = -1;
        EXPECT_EQ(zone::UtcOf(c.t), mktime(&f)) << c.tz << " " << c.t.month << " " << c.t.hour;
    }
}

namespace {

// Run in a child of its own: TZ unset, /etc/localtime replaced by mounting zone files over
// it in a private mount namespace, which no other process sees. 0 when every check held,
// 77 where no such namespace can be had, else the first check that failed.
int ReplacedLocalZoneFile(const std::string& folder) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 77;
    auto replace = [&](const char* name) {
        return mount((folder + "/" + name).c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) ==
               0;
    };
    constexpr std::int64_t November = 1700000000;  // Berlin +3600, New York -18000
    auto both = [] {
        return std::make_pair(korva::os::LocalOffsetSeconds(November), CLibraryOffset(November));
    };
    unsetenv("TZ");
    if (!replace("UTC")) return 77;
    tzset();
    using Pair = std::pair<std::int64_t, std::int64_t>;
    if (both() != Pair(0, 0)) return 1;
    // After tzset at once, in this thread that has read local time and in a new one.
    if (!replace("Berlin")) return 2;
    tzset();
    if (both() != Pair(3600, 3600)) return 3;
    Pair fresh;
    std::thread([&] { fresh = both(); }).join();
    if (fresh != Pair(3600, 3600)) return 4;
    // Without tzset, from the next second, where the C library keeps the zone it read.
    if (!replace("New_York")) return 5;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (korva::os::LocalOffsetSeconds(November) != -18000) {
        if (std::chrono::steady_clock::now() > deadline) return 6;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (CLibraryOffset(November) != 3600) return 7;
    tzset();
    return both() == Pair(-18000, -18000) ? 0 : 8;
}

}  // namespace

// A replaced /etc/localtime is seen after tzset by every thread, one that read local time
// before included, as the C library sees it.
TEST(TimeZoneTest, AReplacedLocalZoneFileIsSeenByEveryThread) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    char folder[] = "/tmp/korva_zone_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // Copies: each mount over /etc/localtime is a file of its own.
    for (const char* name : {"Etc/UTC", "Europe/Berlin", "America/New_York"})
        fs::copy_file(fs::path("/usr/share/zoneinfo") / name,
                      fs::path(folder) / fs::path(name).filename());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(ReplacedLocalZoneFile(folder));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::remove_all(folder);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the first check that failed";
}
