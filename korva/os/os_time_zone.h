#pragma once
// Local time read by the library itself. The C library's zone code (localtime_r, gmtime_r,
// mktime, strftime, tzset) runs under one process-wide lock, which a child made by fork finds
// held for ever when any thread of its parent, the application's own included, was inside
// that code at the fork. So the library never calls it: it takes the zone the C library
// would take (the TZ variable, else /etc/localtime), reads the zone file or the rule text
// itself, and gives the offsets the C library gives.

#include <cstdint>
#include <string>
#include <vector>

#include "korva/os/os_system.h"

namespace korva::os::zone {

// A change of a rule text ("M3.2.0/2", "J60", "59"): a day of the year and the local time of
// day, which may be negative or past a day.
struct Change {
    enum class Day { Julian, FromZero, Weekday } day = Day::Weekday;  // Jn, n, Mm.w.d
    int month = 0, week = 0, number = 0;  // number: n for Jn and n, d for Mm.w.d
    std::int64_t seconds = 2 * 3600;
};

// A rule text: the standard offset and, with daylight time, its offset and the two changes.
// Offsets are seconds east of UTC.
struct Rule {
    std::int64_t standard = 0, daylight = 0;
    bool hasDaylight = false;
    Change start, end;  // into daylight time (in standard time), out of it (in daylight time)
};

// A zone: the changes of its file, and the rule that follows the last of them. A zone of a
// rule text has no changes.
struct Zone {
    std::vector<std::int64_t> changes;  // instants, ascending
    std::vector<std::uint8_t> kinds;    // the kind of time each change begins
    std::vector<std::int32_t> offsets;  // of each kind
    std::int64_t beforeFirst = 0;       // the offset before the first change, or without any
    bool hasRule = false;
    Rule rule;
};

// The rule text as the C library reads TZ; false for text that starts no rule.
bool ReadRule(const std::string& text, Rule& rule);
// A zone file's bytes (TZif, any version); false when they are none or damaged.
bool ReadFile(const std::string& bytes, Zone& zone);
// The zone the C library takes for this value of TZ (null: not set).
Zone Load(const char* tz);

// Seconds east of UTC at a UTC second; 0 beyond the years the C library can count.
std::int64_t OffsetAt(const Zone& zone, std::int64_t utc);
// The UTC second at which the local clock reads this local second. A reading the clock
// passes twice is the first; one it skips counts in the offset before the skip. Beyond a
// billion years either side, far past any clock, the reading less its own offset.
std::int64_t UtcOf(const Zone& zone, std::int64_t local);

// The UTC second at which the local clock of the current zone reads these fields; fields
// past their range count on into the next, as mktime counts them.
std::int64_t UtcOf(const LocalTime& t);

}  // namespace korva::os::zone
