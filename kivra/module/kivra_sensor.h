#pragma once
// The module base for environment sensors. Besides everything of KivraModule it commits
// measured parameters to the control panel one by one ("CommitEnvironmentParam") and keeps
// the undelivered ones in a monthly database file as an offline queue, which it sends again
// after the next parameter that gets through. Two static operations turn a series of raw
// readings into one value: Keep drops readings outside a range, GetValuation averages the
// readings around their median.
//
// The queue: <name>.DIR/PARAM/YYYYMM, table "ParamRecord" with the fields "TIMESTAMP"
// (TIMESTAMP, when measured), "TYPE" (INT64), "VALUE" (DOUBLE) and "SN" (TEXTUTF16LE).
// The sensors of one series in a process share their queue: one thread at a time records
// into it or walks it, for whichever of them, so that none sends a record another is
// sending (another process is kept out of a queue file while one has it open). So a
// parameter a sensor queues, or its walk, waits for a walk another sensor of the series has
// under way, and so does its Stop when its task is waiting so. The exchanges themselves run
// on the callers' threads at once. The command download of a sensor runs every 86400000 ms.

#include "kivra/module/kivra_module.h"

class KoValueCollection;

namespace kivra {
struct ParamQueue;
}

class KIVRA_API KivraSensor : public KivraModule {
public:
    // As KivraModule's constructors (baud is the rate filter of ConnectDevice).
    KivraSensor(const KoWChar* name, KoInt64 baud);
    KivraSensor(const KoWChar* name, KoUInt8 connectAtStart, KoInt64 baud, KoUInt8 online);
    ~KivraSensor() override;

    // Commits one parameter, stamped once now: up to three exchanges 2000 ms apart, each a
    // control-panel call that sends the parameter at most once (so a slow panel gets it at
    // most three times); when none gets through, the parameter is queued in this month's
    // file with that stamp and the last failure reported (without an API URL or serial
    // number it is queued at once). The module's Stop ends the tries at once: the parameter
    // is queued. Each exchange against a panel that refuses connections fails at once;
    // against one that never accepts, after the connection's time-out (60 s); against one
    // silent after the request, after 10 s.
    // After one that got through, every queue file is sent, in directory order; what that
    // walk could not do is reported. A value that is not finite, or whose magnitude reaches
    // 2^63, is reported and neither sent nor queued. Throws only when queueing failed,
    // after reporting it with the parameter. A forked child's copy of a sensor queues nothing
    // and throws "Parameter not queued" at once.
    void ReportParam(KoUInt64 type, double value);
    // One exchange. Returns when the parameter is done with: accepted, or refused for good
    // ("Invalid timestamp", "Unbind serial number", "Invalid serial number", "Bad Request",
    // ASCII case ignored). Throws when it should be tried again: no reply, a status other
    // than 200, another refusal (its message), a failed connection; and ArgumentOutOfRange
    // for a value it cannot send or a blank API URL or serial number.
    static void ReportParam(KoUInt64 type, double value, KoInt64 timestamp, KoString* apiUrl,
                            KoString* sn);

    // Removes every value below min or above max (NaN stays).
    static void Keep(KoValueCollection* values, double min, double max);
    // A robust mean: without the values equal to the largest and then the smallest, the
    // mean of those left, or for five or more, of the middle third of them (sorted) that lie
    // nearer than threshold to their median; the mean of all when nothing is left. The list
    // is not changed; an empty one throws ObjectWasNotFound.
    static double GetValuation(KoValueCollection* values, double threshold);

    static constexpr KoInt32 Attempts = 3;
    static constexpr KoInt32 RetryPauseMs = 2000;
    // A queued record refused this often (with a message other than the four final ones)
    // is reported and passed over: it stays in its file and the records behind it go on.
    static constexpr KoInt32 RefusalsBeforePassingOver = 3;

private:
    // Tests and the benchmark fill and drain the queue directly.
    friend struct KivraSensorAccess;

    // Both under the queue's lock. A damaged queue file (as the module's month files) is
    // moved aside and said on the console, and every record it still reads, but for those
    // the walk sent, goes into a new file in its place, in order, written beside it before
    // it moves (a new file without room leaves it in place); RecordParam then queues after
    // them. A record whose removal fails after it was sent ends the walk, and moves
    // its file aside when the structure check finds it damaged. A file of an earlier month
    // moves to "NORMAL_OCCUPY" once nothing left in it could still be sent (a record
    // passed over for its refusals keeps it in the queue). RecordParam throws
    // "Database create failed!", "Database operation insert data failed!" or the database's
    // failure (the parameter is not kept; the records queued before stay);
    // ReportRecordParam throws the last failure of its walk.
    void RecordParam(KoUInt64 type, double value, KoInt64 timestamp);
    void ReportRecordParam();

    // The queue of the sensor's last use, whose marks it keeps for the next.
    kivra::ParamQueue* queue;
};
