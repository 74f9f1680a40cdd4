#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "korva/os/os_file.h"
#include "korva/os/os_time_zone.h"

namespace korva::os {
namespace zone {
namespace {

constexpr std::int64_t Day = 86400;
// Far beyond the years the C library counts (an int from 1900), and far enough from the
// ends of the range that a day or an offset added does not overflow.
constexpr std::int64_t Farthest = std::int64_t{1} << 61;
// About a billion years either side: well inside the years the C library counts, even
// with any offset a zone file can hold (32 bits) added.
constexpr std::int64_t Inside = std::int64_t{1} << 55;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    std::int64_t era = FloorDiv(y, 400);
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

// The year of a day counted from 1970-01-01.
std::int64_t YearOfDay(std::int64_t days) {
    days += 719468;
    std::int64_t era = FloorDiv(days, 146097);
    std::int64_t doe = days - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    return yoe + era * 400 + ((5 * doy + 2) / 153 >= 10 ? 1 : 0);
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The instant of a change in a year, computed as the C library does: the rules count from
// 1970 (in an earlier year a change falls in 1970's first day), and Zeller's congruence
// gives the weekday of the month's first day.
std::int64_t ChangeAt(const Change& c, std::int64_t year, std::int64_t offset) {
    static const int monthStarts[2][13] = {
        {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
        {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};
    const int* starts = monthStarts[IsLeap(year) ? 1 : 0];
    std::int64_t t = year > 1970 ? DaysFromCivil(year, 1, 1) * Day : 0;
    switch (c.day) {
        case Change::Day::Julian:  // February 29 is never counted
            t += (c.number - 1 + (c.number >= 60 && IsLeap(year) ? 1 : 0)) * Day;
            break;
        case Change::Day::FromZero:
            t += c.number * Day;
            break;
        case Change::Day::Weekday: {
            t += starts[c.month - 1] * Day;
            std::int64_t m1 = (c.month + 9) % 12 + 1;
            std::int64_t yy0 = c.month <= 2 ? year - 1 : year;
            std::int64_t yy1 = yy0 / 100, yy2 = yy0 % 100;
            std::int64_t dow = ((26 * m1 - 2) / 10 + 1 + yy2 + yy2 / 4 + yy1 / 4 - 2 * yy1) % 7;
            if (dow < 0) dow += 7;
            std::int64_t d = c.number - dow;  // the first such weekday, from 0
            if (d < 0) d += 7;
            std::int64_t length = starts[c.month] - starts[c.month - 1];
            for (int week = 1; week < c.week && d + 7 < length; week++) d += 7;
            t += d * Day;
            break;
        }
    }
    return t - offset + c.seconds;
}

// Daylight time is decided within the UTC year of the instant, as the C library does; a
// start after the end is daylight time across the turn of the year.
std::int64_t RuleOffset(const Rule& r, std::int64_t utc) {
    if (!r.hasDaylight) return r.standard;
    std::int64_t year = YearOfDay(FloorDiv(utc, Day));
    std::int64_t start = ChangeAt(r.start, year, r.standard);
    std::int64_t end = ChangeAt(r.end, year, r.daylight);
    bool daylight = start > end ? utc < end || utc >= start : utc >= start && utc < end;
    return daylight ? r.daylight : r.standard;
}

// Decimal digits, held at a bound far above any field's.
bool ReadNumber(const char*& p, std::int64_t& value) {
    if (!IsDigit(*p)) return false;
    for (value = 0; IsDigit(*p); p++)
        value = std::min<std::int64_t>(value * 10 + (*p - '0'), 1 << 20);
    return true;
}

// hh[:mm[:ss]]; a colon without digits after it is left unread.
bool ReadClock(const char*& p, std::int64_t& hh, std::int64_t& mm, std::int64_t& ss) {
    mm = ss = 0;
    if (!ReadNumber(p, hh)) return false;
    for (std::int64_t* part : {&mm, &ss}) {
        const char* q = p + 1;
        if (*p != ':' || !ReadNumber(q, *part)) break;
        p = q;
    }
    return true;
}

// Three or more letters, or three or more letters, digits and signs between < and >.
bool ReadName(const char*& p) {
    const char* q = p;
    while (IsLetter(*q)) q++;
    if (q - p >= 3) {
        p = q;
        return true;
    }
    if (*p != '<') return false;
    const char* start = q = p + 1;
    while (IsLetter(*q) || IsDigit(*q) || *q == '+' || *q == '-') q++;
    if (*q != '>' || q - start < 3) return false;
    p = q + 1;
    return true;
}

// An offset west of UTC ("5", "-3", "+5:30"), turned east. Daylight time without one is an
// hour ahead of standard time.
bool ReadOffset(const char*& p, bool daylight, std::int64_t& offset) {
    if (!daylight && *p != '+' && *p != '-' && !IsDigit(*p)) return false;
    std::int64_t sign = -1;
    if (*p == '+' || *p == '-') sign = *p++ == '-' ? 1 : -1;
    std::int64_t hh, mm, ss;
    if (!ReadClock(p, hh, mm, ss)) {
        if (!daylight) return false;
        offset += 3600;
        return true;
    }
    offset = sign * (std::min<std::int64_t>(hh, 24) * 3600 + std::min<std::int64_t>(mm, 59) * 60 +
                     std::min<std::int64_t>(ss, 59));
    return true;
}

// ",Jn", ",n" or ",Mm.w.d", then "/time"; without any, the United States' rules.
bool ReadChange(const char*& p, Change& c, bool start) {
    p += *p == ',';
    std::int64_t a = 0, b = 0, d = 0;
    if (*p == 'J' || IsDigit(*p)) {
        c.day = *p == 'J' ? Change::Day::Julian : Change::Day::FromZero;
        p += *p == 'J';
        if (!ReadNumber(p, a) || a > 365 || (c.day == Change::Day::Julian && a == 0)) return false;
        c.number = static_cast<int>(a);
    } else if (*p == 'M') {
        p++;
        if (!ReadNumber(p, a) || *p++ != '.' || !ReadNumber(p, b) || *p++ != '.' ||
            !ReadNumber(p, d) || a < 1 || a > 12 || b < 1 || b > 5 || d > 6)
            return false;
        c = {Change::Day::Weekday, static_cast<int>(a), static_cast<int>(b), static_cast<int>(d)};
    } else if (*p == '\0') {
        c = start ? Change{Change::Day::Weekday, 3, 2, 0} : Change{Change::Day::Weekday, 11, 1, 0};
    } else {
        return false;
    }
    c.seconds = 2 * 3600;
    if (*p != '/') return *p == '\0' || *p == ',';
    p++;
    if (*p == '\0') return false;
    std::int64_t sign = *p == '-' ? -1 : 1;
    p += *p == '-' || *p == '+';
    std::int64_t hh = 2, mm = 0, ss = 0;
    ReadClock(p, hh, mm, ss);
    c.seconds = sign * (hh * 3600 + mm * 60 + ss);
    return true;
}

std::uint64_t BigEndian(const unsigned char* b, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | b[i];
    return v;
}

// A name from TZ is a file of the zone folder. A program run with raised rights reads no
// other file there, as the C library's own zone code does not.
std::string PathOf(const char* name) {
    constexpr const char* Folder = "/usr/share/zoneinfo";
    if (getauxval(AT_SECURE) != 0 && ((name[0] == '/' && std::strcmp(name, "/etc/localtime") != 0 &&
                                       std::strncmp(name, Folder, std::strlen(Folder)) != 0) ||
                                      std::strstr(name, "../") != nullptr))
        return "";
    if (name[0] == '/') return name;
    const char* folder = std::getenv("TZDIR");
    return std::string(folder && *folder ? folder : Folder) + "/" + name;
}

// TZ as the C library takes it: empty is UTC and a leading colon is dropped; null is unset.
const char* Named(const char* tz) {
    if (tz && *tz == '\0') return "Universal";
    return tz && *tz == ':' ? tz + 1 : tz;
}

// The zone file the C library reads for this value of TZ; empty when it may read none.
std::string FileOf(const char* tz) {
    tz = Named(tz);
    return PathOf(tz ? tz : "/etc/localtime");
}

// The counts of a zone file's header at an offset of bytes that hold it.
struct Counts {
    std::uint64_t isUt, isStd, leaps, changes, kinds, chars;
};
constexpr std::size_t HeaderBytes = 44;

Counts CountsAt(const std::string& bytes, std::size_t header) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + header + 20;
    return {BigEndian(b, 4),      BigEndian(b + 4, 4),  BigEndian(b + 8, 4),
            BigEndian(b + 12, 4), BigEndian(b + 16, 4), BigEndian(b + 20, 4)};
}

// The bytes of a header's block of data, with changes of this width.
std::uint64_t BlockBytes(const Counts& n, std::uint64_t width) {
    return n.changes * (width + 1) + n.kinds * 6 + n.chars + n.leaps * (width + 4) + n.isStd +
           n.isUt;
}

// A zone file read piece by piece, within the size it had when opened. Its first 4 KiB
// come in one read, which holds a zone file of usual size whole.
struct Pieces {
    Pieces(std::int32_t fd, std::uint64_t size, std::string& bytes)
        : fd(fd), size(size), bytes(bytes) {}

    bool ReadFirst() {
        std::int64_t got = 0;
        first.resize(std::min<std::uint64_t>(size, 4096));
        error = FileRead(fd, 0, first.data(), static_cast<std::int64_t>(first.size()), &got);
        first.resize(static_cast<std::size_t>(got));
        return error == 0;
    }
    // Appends the next n bytes; true when all n were there.
    bool Append(std::uint64_t n) {
        const std::uint64_t wanted = n, start = bytes.size();
        n = std::min(n, size - std::min(at, size));
        if (at < first.size()) {
            std::uint64_t taken = std::min<std::uint64_t>(n, first.size() - at);
            bytes.append(first, at, taken);
            at += taken;
            n -= taken;
        }
        if (n > 0) {
            std::size_t had = bytes.size();
            bytes.resize(had + n);
            std::int64_t got = 0;
            error = FileRead(fd, static_cast<std::int64_t>(at), bytes.data() + had,
                             static_cast<std::int64_t>(n), &got);
            bytes.resize(had + static_cast<std::size_t>(got));
            at += static_cast<std::uint64_t>(got);
        }
        return error == 0 && wanted > 0 && bytes.size() - start == wanted;
    }
    bool Header() {
        std::size_t start = bytes.size();
        return Append(HeaderBytes) && bytes.compare(start, 4, "TZif") == 0;
    }

    std::int32_t fd;
    std::uint64_t size;
    std::string& bytes;
    std::string first;
    std::uint64_t at = 0;  // the next byte to append
    int error = 0;
};

// What a zone file holds by its own headers, whatever lies past that: the header and its
// block (version 1), or the 64-bit header, its block and the rule text's line. The 32-bit
// block of a later version is passed over unread, as the C library passes it; its counts
// are zeroed, so that ReadFile finds the 64-bit header next. A file shorter than its
// headers say gives what it has, which ReadFile refuses.
void ReadHeld(Pieces& file) {
    std::string& bytes = file.bytes;
    if (!file.Header()) return;
    if (bytes[4] == '\0') {
        file.Append(BlockBytes(CountsAt(bytes, 0), 4));
        return;
    }
    file.at += BlockBytes(CountsAt(bytes, 0), 4);
    std::fill(bytes.begin() + 20, bytes.end(), '\0');
    if (!file.Header()) return;
    Counts n = CountsAt(bytes, HeaderBytes);
    if (n.kinds == 0 || n.kinds > 256 || n.isStd > n.kinds || n.isUt > n.kinds ||
        !file.Append(BlockBytes(n, 8)))
        return;
    // The rule text's line: a newline, then the text up to the next newline or NUL.
    const std::size_t line = bytes.size();
    for (std::size_t from = line + 1; file.Append(4096) && bytes[line] == '\n'; from = bytes.size())
        if (bytes.find_first_of(std::string("\n\0", 2), from) != std::string::npos) return;
}

// A zone file as ReadHeld reads it; false when it cannot be read. Only a regular file: a
// device such as /dev/zero may have no end, and is no zone file to the C library either
// (nor is a pipe, which is opened without waiting for a writer).
bool ReadZoneFile(const std::string& path, std::string& bytes) {
    bytes.clear();
    const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        Pieces file{fd, static_cast<std::uint64_t>(st.st_size), bytes};
        ok = file.ReadFirst();
        if (ok) ReadHeld(file);
        ok = ok && file.error == 0;
    }
    close(fd);
    return ok;
}

// Which file a path leads to and when it was written, as the C library tells a replaced
// zone file; all zero when there is none.
struct Stamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, seconds = 0, nanoseconds = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

bool ReadRule(const std::string& text, Rule& rule) {
    rule = Rule{};
    const char* p = text.c_str();
    if (!ReadName(p) || !ReadOffset(p, false, rule.standard)) return false;
    rule.daylight = rule.standard;
    // What follows that is no daylight time with its changes leaves standard time all year.
    if (*p == '\0' || !ReadName(p)) return true;
    std::int64_t daylight = rule.standard;
    ReadOffset(p, true, daylight);
    Change start, end;
    if (!ReadChange(p, start, true) || !ReadChange(p, end, false)) return true;
    rule.daylight = daylight;
    rule.start = start;
    rule.end = end;
    rule.hasDaylight = true;
    return true;
}

bool ReadFile(const std::string& bytes, Zone& zone) {
    zone = Zone{};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t at = 0;
    Counts n{};
    char version = 0;
    auto header = [&] {
        if (size - at < HeaderBytes || std::memcmp(data + at, "TZif", 4) != 0) return false;
        version = static_cast<char>(data[at + 4]);
        n = CountsAt(bytes, at);
        at += HeaderBytes;
        return true;
    };
    auto blockBytes = [&](std::uint64_t width) { return BlockBytes(n, width); };
    if (!header()) return false;
    int width = 4;
    // From version 2 on, the 32-bit block is followed by a 64-bit one and a rule text.
    if (version != '\0') {
        if (blockBytes(4) > size - at) return false;
        at += blockBytes(4);
        if (!header()) return false;
        width = 8;
    }
    if (n.kinds == 0 || n.kinds > 256 || n.isStd > n.kinds || n.isUt > n.kinds ||
        blockBytes(width) > size - at)
        return false;
    const unsigned char* changes = data + at;
    const unsigned char* kinds = changes + n.changes * width;
    const unsigned char* types = kinds + n.changes;
    for (std::uint64_t i = 0; i < n.changes; i++) {
        std::uint64_t v = BigEndian(changes + i * width, width);
        zone.changes.push_back(width == 8
                                   ? static_cast<std::int64_t>(v)
                                   : static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        if (kinds[i] >= n.kinds) return false;
        zone.kinds.push_back(kinds[i]);
    }
    bool standardSeen = false;
    for (std::uint64_t i = 0; i < n.kinds; i++) {
        const unsigned char* type = types + i * 6;
        if (type[4] > 1 || type[5] > n.chars) return false;
        zone.offsets.push_back(
            static_cast<std::int32_t>(static_cast<std::uint32_t>(BigEndian(type, 4))));
        // Before the first change: the first kind of standard time, else the first kind.
        if (!standardSeen && type[4] == 0) {
            zone.beforeFirst = zone.offsets.back();
            standardSeen = true;
        }
    }
    if (!standardSeen) zone.beforeFirst = zone.offsets.front();
    at += blockBytes(width);
    // The rule text lies between the newline after the data and the file's last byte. The C
    // library refuses a later version's file with less than those two bytes after the data,
    // takes the text after the last change only, and not at all in a file without changes.
    // A text that does not read is UTC there, as the C library's rule parser leaves it.
    if (width == 8 && size - at < 2) return false;
    if (width == 8 && data[at] == '\n' && !zone.changes.empty()) {
        std::string text = bytes.substr(at + 1, size - at - 2);
        text = text.substr(0, text.find_first_of(std::string("\n\0", 2)));
        zone.hasRule = !text.empty();
        if (zone.hasRule && !ReadRule(text, zone.rule)) zone.rule = Rule{};
    }
    return true;
}

Zone Load(const char* tz) {
    std::string path = FileOf(tz), bytes;
    tz = Named(tz);
    Zone zone;
    if (ReadZoneFile(path, bytes) && ReadFile(bytes, zone)) return zone;
    zone = Zone{};
    // No zone file: UTC when none was named, else TZ as a rule text (UTC when it is none).
    if (!tz || std::strcmp(tz, "/etc/localtime") == 0 || !ReadRule(tz, zone.rule)) return zone;
    zone.hasRule = true;
    zone.beforeFirst = zone.rule.standard;
    return zone;
}

std::int64_t OffsetAt(const Zone& zone, std::int64_t utc) {
    // The C library gives no local time whose year an int from 1900 cannot hold, and none
    // of a rule at a UTC second whose year it cannot hold.
    auto yearFits = [](std::int64_t second) {
        std::int64_t year = YearOfDay(FloorDiv(second, Day)) - 1900;
        return year >= INT_MIN && year <= INT_MAX;
    };
    if (utc < -Farthest || utc > Farthest) return 0;
    std::int64_t offset;
    if (zone.offsets.empty()) {  // a rule text
        if (!yearFits(utc)) return 0;
        offset = zone.hasRule ? RuleOffset(zone.rule, utc) : zone.beforeFirst;
    } else if (zone.changes.empty() || utc < zone.changes.front()) {
        offset = zone.beforeFirst;
    } else if (utc >= zone.changes.back() && zone.hasRule && yearFits(utc)) {
        offset = RuleOffset(zone.rule, utc);
    } else {
        auto after = std::upper_bound(zone.changes.begin(), zone.changes.end(), utc);
        offset = zone.offsets[zone.kinds[after - zone.changes.begin() - 1]];
    }
    return yearFits(utc + offset) ? offset : 0;
}

namespace {

// The first instant after utc (inside the years counted) at which the offset may change:
// a change of the file, or one of the rule's, or the turn of a UTC year, within which the
// rule decides.
std::int64_t NextChange(const Zone& zone, std::int64_t utc) {
    auto listed = std::upper_bound(zone.changes.begin(), zone.changes.end(), utc);
    if (listed != zone.changes.end()) return *listed;
    bool ruled =
        zone.hasRule && zone.rule.hasDaylight && (zone.offsets.empty() || !zone.changes.empty());
    if (!ruled) return INT64_MAX;
    std::int64_t year = YearOfDay(FloorDiv(utc, Day));
    std::int64_t next = DaysFromCivil(year + 1, 1, 1) * Day;
    for (std::int64_t c : {ChangeAt(zone.rule.start, year, zone.rule.standard),
                           ChangeAt(zone.rule.end, year, zone.rule.daylight)})
        if (c > utc && c < next) next = c;
    return next;
}

}  // namespace

std::int64_t UtcOf(const Zone& zone, std::int64_t local) {
    // Far past any clock, the reading less its own offset.
    if (local < -Inside || local > Inside) return local - OffsetAt(zone, local);
    // The offsets the zone can give.
    std::int64_t lowest = zone.beforeFirst, highest = zone.beforeFirst;
    auto widen = [&](std::int64_t offset) {
        lowest = std::min(lowest, offset);
        highest = std::max(highest, offset);
    };
    for (std::int64_t offset : zone.offsets) widen(offset);
    if (zone.hasRule) {
        widen(zone.rule.standard);
        widen(zone.rule.daylight);
    }
    // Walk the spans of one offset from an instant that reads earlier than local to one that
    // reads later whatever its offset: a day or so, as far as the offsets reach. The first
    // span that reads local gives it; where none does, the first jump past local gives the
    // skip.
    std::int64_t before = 0, skip = 0;
    bool skipped = false;
    for (std::int64_t at = local - highest - 1; at <= local - lowest + 1;) {
        std::int64_t offset = OffsetAt(zone, at), end = NextChange(zone, at);
        if (local - offset >= at && local - offset < end) return local - offset;
        if (local - offset < at && !skipped) {
            skip = local - before;
            skipped = true;
        }
        before = offset;
        at = end;
    }
    return skip;
}

namespace {

// This thread's zone. Each thread reads its own, so that no thread waits for another and
// a forked child finds nothing held.
struct Loaded {
    bool set = false;
    std::string tz;
    Stamp stamp;
    Zone zone;
};
Loaded& ThisThreadsZone() {
    thread_local Loaded loaded;
    return loaded;
}

// When this thread last looked at TZ and the zone file, and the number of the zone read
// then, which grows with each new reading (0: none yet). Trivially made, so that the look
// of every call costs no guard.
struct Looked {
    struct Published {
        const char* names[2];
        long standard;
        int daylight;
        bool operator==(const Published&) const = default;
    } published;
    std::int64_t second;
    std::uint64_t generation;
};
thread_local Looked looked{};

// TZ and the file it leads to are looked at again once a second, and at once when the C
// library's zone (its names, standard offset and daylight flag) moves, as tzset moves it;
// the zone is read again when either changed. The number of the zone in force.
std::uint64_t LookAgain() {
    Looked::Published published{{tzname[0], tzname[1]}, timezone, daylight};
    std::int64_t second = time(nullptr);
    if (looked.generation != 0 && published == looked.published && second == looked.second)
        return looked.generation;
    looked.published = published;
    looked.second = second;
    Loaded& loaded = ThisThreadsZone();
    const char* tz = std::getenv("TZ");
    Stamp stamp = StampOf(FileOf(tz));
    if (looked.generation == 0 || loaded.set != (tz != nullptr) || (tz && loaded.tz != tz) ||
        !(stamp == loaded.stamp)) {
        loaded.zone = Load(tz);  // after the stamp: a file replaced meanwhile is read again
        loaded.set = tz != nullptr;
        loaded.tz = tz ? tz : "";
        loaded.stamp = stamp;
        looked.generation++;
    }
    return looked.generation;
}

}  // namespace

std::int64_t UtcOf(const LocalTime& t) {
    // In 64 bits, with fields past their range counted on into the next, as mktime counts
    // them: no int field overflows the sum.
    std::int64_t months = std::int64_t{t.month} - 1, years = FloorDiv(months, 12);
    std::int64_t local =
        (DaysFromCivil(t.year + years, months - years * 12 + 1, 1) + t.day - 1) * Day +
        std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 + t.second;
    LookAgain();
    return UtcOf(ThisThreadsZone().zone, local);
}

}  // namespace zone

std::int64_t LocalOffsetSeconds(std::int64_t unixSeconds) {
    // The offset of the second asked last, per thread: a busy server asks for the time
    // several times a request.
    thread_local struct {
        std::uint64_t generation;
        std::int64_t second, offset;
    } seen{};
    std::uint64_t generation = zone::LookAgain();
    if (seen.generation != generation || seen.second != unixSeconds)
        seen = {generation, unixSeconds, zone::OffsetAt(zone::ThisThreadsZone().zone, unixSeconds)};
    return seen.offset;
}

}  // namespace korva::os
