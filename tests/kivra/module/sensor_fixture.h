#pragma once
// Shared pieces of the sensor tests: the queue's two steps reached directly, an offline
// sensor with a recording console, what the control panel was sent, and the full-disk cases,
// each run on a FullDisk of either kind (the caller runs it in this process or in a child).

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kivra/module/kivra_month_file_internal.h"
#include "kivra/module/kivra_sensor.h"
#include "korva/core/ko_environment.h"
#include "korva/services/ko_task.h"
#include "korva/services/ko_task_scheduler.h"
#include "tests/kivra/module/records_fixture.h"
#include "tools/cpsim/cpsim.h"

// The queue's two steps, reached directly.
struct KivraSensorAccess {
    static void Record(KivraSensor& s, KoUInt64 type, double value, KoInt64 stamp) {
        s.RecordParam(type, value, stamp);
    }
    static void Drain(KivraSensor& s) { s.ReportRecordParam(); }
};

namespace sensortest {

using namespace moduletest;
using namespace recordtest;

constexpr const char* Commit = "CommitEnvironmentParam";

// An offline sensor, started unless told otherwise, with a recording console and a given
// serial number.
class TestSensor : public KivraSensor {
public:
    explicit TestSensor(cpsim::ControlPanel* panel, const char16_t* name = u"PV-SN1",
                        KoUInt8 connect = 0, bool started = true,
                        const char16_t* serialNumber = u"PV00000042")
        : KivraSensor(name, connect, -1, 0), serial(serialNumber) {
        if (panel) {
            KoString url(panel->BaseUrl().c_str());
            SetApiUrl(&url);
        }
        if (started) Start();
    }
    ~TestSensor() override {
        Stop();
        for (auto& t : made) scheduler->RemoveTask(t.get());
    }
    KoString* GetSN() override { return &serial; }
    using KivraModule::GetCurrentMonthFileName;

    // Runs call once on the sensor's scheduler, at once, as a derived sensor's task does.
    void RunOnScheduler(std::function<void()> call) {
        made.push_back(std::make_unique<CallTask>(std::move(call)));
        scheduler->AddTask(made.back().get());
    }

    std::shared_ptr<Transcript> out = std::make_shared<Transcript>();

protected:
    KoConsole* CreateConsole() override { return new RecordingConsole(out); }

private:
    KoString serial;
    std::vector<std::unique_ptr<KoTask>> made;
};

inline std::string QueueFile(int year, int month) {
    return "PV-SN1.DIR/PARAM/" + MonthName(year, month);
}

// The local timestamp of a day of a month, at noon.
inline KoInt64 StampIn(int year, int month, int day = 15) {
    TestClock clock(year, month, day, 12, 0, 0);
    return KoEnvironment::GetCurrentTimestamp();
}

inline std::vector<std::string> Stamps(const std::vector<cpsim::Request>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.Query("Timestamp").value_or("?"));
    return out;
}

inline std::vector<std::string> Values(const std::vector<cpsim::Request>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.Query("Value").value_or("?"));
    return out;
}

// The parameters 0, 1, ... n - 1 queued by sensor (the odd ones by other, when given),
// stamped from now on; the values the panel is to get for them.
inline std::vector<std::string> QueueNumbers(TestSensor& sensor, int n,
                                             TestSensor* other = nullptr) {
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    std::vector<std::string> want;
    for (int i = 0; i < n; i++) {
        KivraSensorAccess::Record(i % 2 && other ? *other : sensor, 1, i, now + i);
        want.push_back(std::to_string(i) + ".000000");
    }
    return want;
}

// Values in one line, for queues too long for a failure to show them as a list.
inline std::string Joined(const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& v : values) out += (out.empty() ? "" : " ") + v;
    return out;
}

// Queues parameters 0, 1, ... (type 1) without a control panel until `refusals` of them
// were refused: the values of those queued and of those refused, or a code above 0 for a
// refusal the caller cannot tell from success.
struct Queued {
    std::vector<int> kept, refused;
    int failure = 0;
};
inline Queued QueueUntilRefused(TestSensor& sensor, FullDisk& disk, int refusals) {
    Queued q;
    sensor.ReportParam(1, 0);
    q.kept.push_back(0);
    KoString month;
    sensor.GetCurrentMonthFileName(&month);
    if (!disk.Fill("PV-SN1.DIR/PARAM/" + Text(&month))) return {{}, {}, 10};
    for (int i = 1; i < 20000 && static_cast<int>(q.refused.size()) < refusals; i++) {
        KoInt64 thrown = CodeOf([&] { sensor.ReportParam(1, i); });
        if (thrown == 0) return {{}, {}, 11};
        (thrown > 0 ? q.refused : q.kept).push_back(i);
    }
    if (static_cast<int>(q.refused.size()) < refusals) q.failure = 12;
    return q;
}

// Ten parameters refused for lack of room run no structure check and move nothing aside:
// 0, or the code of what went wrong.
inline int RefusalsCostNoStructureCheck(FullDisk& disk) {
    TestSensor sensor(nullptr, u"PV-SN1", 0, false);
    KoInt64 checks = kivra::StructureChecks();
    Queued q = QueueUntilRefused(sensor, disk, 10);
    disk.Free();
    if (q.failure) return q.failure;
    if (kivra::StructureChecks() != checks) return 1;
    if (fs::exists("BAD_SECTOR_OCCUPY")) return 2;
    return 0;
}

// Parameters refused for lack of room are never sent once the disk has room again; those
// queued are, in order: 0, or the code of what went wrong.
inline int RefusedParameterIsNeverSent(FullDisk& disk) {
    Queued q;
    {
        TestSensor sensor(nullptr, u"PV-SN1", 0, false);
        q = QueueUntilRefused(sensor, disk, 30);
    }
    if (!disk.Free()) return 1;
    if (q.failure) return q.failure;
    cpsim::ControlPanel panel;
    TestSensor sensor(&panel, u"PV-SN1", 0, false);
    KivraSensorAccess::Drain(sensor);
    std::vector<std::string> want;
    for (int v : q.kept) want.push_back(std::to_string(v) + ".000000");
    std::vector<std::string> sent = Values(panel.Requests(Commit));
    for (const std::string& v : sent)
        if (std::find(want.begin(), want.end(), v) == want.end())
            std::fprintf(stderr, "refused yet sent: %s\n", v.c_str());
    return sent == want ? 0 : 3;
}

// A damaged queue file (its newest record) whose carry finds no room: the parameter is
// refused, and the damaged file stays where it was, reading all it read, with no new file
// left half made beside it (only the note of the refused row it leaves out) and nothing
// moved aside. Once the disk has room, the next
// parameter carries the backlog, and the queue delivers it and that parameter, never the
// refused one: 0, or the code of what went wrong.
inline int CarryRefusedForRoomIsDeliveredLater(FullDisk& disk) {
    std::string file;
    {
        // Records enough that the new file would have to grow past the room left.
        std::u16string longSerial(10000, u'9');
        TestSensor filler(nullptr, u"PV-SN1", 0, false, longSerial.c_str());
        for (int i = 0; i < 8; i++)
            KivraSensorAccess::Record(filler, 1, i, KoEnvironment::GetCurrentTimestamp());
        KoString month;
        filler.GetCurrentMonthFileName(&month);
        file = "PV-SN1.DIR/PARAM/" + Text(&month);
    }
    DamageNewestRow(file);
    std::vector<Row> readable = ReadableRows(file, u"ParamRecord");
    if (readable.size() != 7) return 1;
    {
        TestSensor offline(nullptr, u"PV-SN1", 0, false);
        if (!disk.FillUp(fs::file_size(file) / 4)) return 2;
        if (CodeOf([&] { offline.ReportParam(2, 2.5); }) <= 0) return 3;
        if (fs::exists("BAD_SECTOR_OCCUPY")) return 4;
        if (ReadableRows(file, u"ParamRecord") != readable) return 5;
        std::error_code e;
        for (const auto& entry : fs::directory_iterator("PV-SN1.DIR/PARAM/.replacing", e))
            if (entry.is_regular_file() && entry.path().extension() != ".left") return 6;
        if (!disk.Free()) return 7;
        if (CodeOf([&] { offline.ReportParam(3, 3.5); }) != -1) return 8;
    }
    cpsim::ControlPanel panel;
    TestSensor online(&panel, u"PV-SN1", 0, false);
    for (int drain = 0; drain < 2; drain++) KivraSensorAccess::Drain(online);
    std::vector<std::string> want;
    for (Row& row : readable) want.push_back(row["VALUE"] + ".000000");
    want.push_back("3.500000");
    std::vector<std::string> sent = Values(panel.Requests(Commit));
    if (sent == want) return 0;
    for (const std::string& v : sent) std::fprintf(stderr, "sent %s\n", v.c_str());
    return 9;
}

}  // namespace sensortest
