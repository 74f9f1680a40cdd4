#pragma once
// The pieces of a sensor's parameter queue: one exchange with the control panel, told apart
// by how it ended, and the state that the recordings and walks of one queue folder share.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "korva/core/ko_types.h"
#include "korva/services/ko_critical_section.h"

class KoException;
class KoHttpStop;
class KoString;

namespace kivra {

enum class ParamOutcome {
    Done,     // accepted, or refused for good
    Refused,  // the control panel answered with another refusal: *failure has its message
    Failed,   // no exchange (no reply, a status other than 200, the connection...)
};

// One "CommitEnvironmentParam" exchange, ended by the stop (null for none); with Refused and
// Failed, *failure is the caller's.
ParamOutcome ExchangeParam(KoUInt64 type, double value, KoInt64 timestamp, KoString* apiUrl,
                           KoString* sn, KoHttpStop* stop, KoException** failure);

// Whether the value can be sent: finite, and its magnitude below 2^63 (the six-digit text
// of larger values is beyond what the control panel reads).
bool Sendable(double value);

// One per queue folder and process, shared by every sensor of the process whose queue it is
// (the sensors of one series): two of them never walk the same files at once, so none sends
// a record that the other sent and has not yet taken out. Another process is kept out of a
// file while it is open by the file's lock. Lock order: lock, then the folder's MonthFolder.
struct ParamQueue {
    // guards: the queue files and passedOver; one recording or walk at a time
    KoCriticalSection lock;
    // Records refused (count) or unreadable (count at the limit), by file path and record;
    // the stamp tells a record from a later one at the same place of a new file.
    struct Mark {
        KoInt64 stamp;
        KoInt32 count;
    };
    std::map<std::pair<std::u16string, KoInt64>, Mark> passedOver;

    void Forget(const std::u16string& path) {
        auto it = passedOver.lower_bound({path, INT64_MIN});
        while (it != passedOver.end() && it->first.first == path) it = passedOver.erase(it);
    }
};

}  // namespace kivra
