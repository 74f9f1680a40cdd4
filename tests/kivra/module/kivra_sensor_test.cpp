// The sensor against the control-panel simulator: parameters committed, refused for good,
// queued offline in monthly files (read back with the database classes) and sent again;
// records passed over, damaged and held queue files, concurrent commits; a sensor reading
// the device simulator; and the command download intervals of sensors and controllers.

#include "kivra/module/kivra_sensor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <thread>

#include "kivra/module/kivra_controller.h"
#include "kivra/module/kivra_month_file_internal.h"
#include "kivra/module/ko_value_collection.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_environment.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_db_engine_internal.h"
#include "korva/db/ko_db_table.h"
#include "korva/services/ko_task.h"
#include "korva/services/ko_task_scheduler.h"
#include "tests/kivra/module/sensor_fixture.h"
#include "tools/cpsim/cpsim.h"

using namespace moduletest;
using namespace recordtest;
using namespace sensortest;

namespace {

class Sensor : public InTempDir {};

}  // namespace

TEST_F(Sensor, DeliveredParameterCarriesItsMeasuredStamp) {
    cpsim::ControlPanel panel;
    TestSensor sensor(&panel);
    KoInt64 before = KoEnvironment::GetCurrentTimestamp();
    sensor.ReportParam(7, 21.5);
    KoInt64 after = KoEnvironment::GetCurrentTimestamp();
    ASSERT_EQ(panel.Requests(Commit).size(), 1u);
    cpsim::Request r = panel.Requests(Commit)[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("User-Agent"), "KIVRA-CONTROLPANEL");
    std::string stamp = r.Query("Timestamp").value_or("");
    EXPECT_EQ(
        r.target,
        "/api/CommitEnvironmentParam?SN=PV00000042&Type=7&Value=21.500000&Timestamp=" + stamp);
    EXPECT_GE(std::stoll(stamp), before);
    EXPECT_LE(std::stoll(stamp), after);
    EXPECT_FALSE(fs::exists("PV-SN1.DIR/PARAM"));

    // The static form: one exchange, the caller's stamp.
    KoString url(panel.BaseUrl().c_str()), sn(u"PV00000042");
    KivraSensor::ReportParam(18446744073709551615ull, -0.5, 63900000000000, &url, &sn);
    EXPECT_EQ(panel.Requests(Commit)[1].target,
              "/api/CommitEnvironmentParam?SN=PV00000042&Type=18446744073709551615&Value=-0.500000"
              "&Timestamp=63900000000000");
}

TEST_F(Sensor, FinalRefusalsDropTheParameter) {
    cpsim::ControlPanel panel;
    TestSensor sensor(&panel);
    const char* refusals[] = {"Invalid timestamp", "UNBIND SERIAL NUMBER", "invalid Serial number",
                              "bad request"};
    for (const char* message : refusals) {
        SCOPED_TRACE(message);
        panel.ClearRequests();
        panel.Enqueue(Commit, cpsim::Reply::Refused(message));
        sensor.ReportParam(1, 2);
        EXPECT_EQ(panel.Requests(Commit).size(), 1u);
        EXPECT_FALSE(fs::exists("PV-SN1.DIR/PARAM"));
    }
}

// Each parameter is tried three times, then queued with the stamp of its measurement; the
// next one that gets through sends the queue in order.
TEST_F(Sensor, UndeliveredParametersWaitForTheNextDelivery) {
    cpsim::ControlPanel panel;
    TestSensor sensor(&panel);
    panel.SetDefault(Commit, cpsim::Reply::Refused("Server busy", "9"));
    sensor.ReportParam(1, 1.25);
    std::vector<cpsim::Request> refused = panel.Requests(Commit);
    ASSERT_EQ(refused.size(), 3u);
    for (int i : {1, 2}) EXPECT_EQ(refused[i].target, refused[0].target);  // one stamp
    EXPECT_TRUE(sensor.out->WaitFor("Server busy"));
    // No reply at all: the panel may have the parameter, so each exchange sends it once.
    panel.ClearRequests();
    panel.SetDefault(Commit, cpsim::Reply::CloseWithoutAnswer());
    sensor.ReportParam(2, 2.5);
    std::vector<cpsim::Request> unanswered = panel.Requests(Commit);
    ASSERT_EQ(unanswered.size(), 3u);
    for (const auto& r : unanswered) EXPECT_EQ(r.target, unanswered[0].target);
    EXPECT_TRUE(sensor.out->WaitFor("No response."));

    KoString month;
    sensor.GetCurrentMonthFileName(&month);
    std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
    EXPECT_EQ(FieldsOf(file, u"ParamRecord"),
              (std::vector<std::string>{
                  "TIMESTAMP:" + std::to_string(0x2080700), "TYPE:" + std::to_string(0x2080500),
                  "VALUE:" + std::to_string(0x2080600), "SN:" + std::to_string(0x2010200)}));
    std::vector<Row> rows = ReadRows(file, u"ParamRecord");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["TYPE"], "1");
    EXPECT_EQ(rows[0]["VALUE"], "1.25");
    EXPECT_EQ(rows[0]["SN"], "PV00000042");
    EXPECT_EQ(rows[0]["TIMESTAMP"], refused[0].Query("Timestamp"));
    EXPECT_EQ(rows[1]["TIMESTAMP"], unanswered[0].Query("Timestamp"));

    panel.ClearRequests();
    panel.SetDefault(Commit, cpsim::Reply::Ok());
    sensor.ReportParam(3, 3.75);
    std::vector<cpsim::Request> sent = panel.Requests(Commit);
    EXPECT_EQ(Values(sent), (std::vector<std::string>{"3.750000", "1.250000", "2.500000"}));
    EXPECT_EQ(Stamps(sent)[1], rows[0]["TIMESTAMP"]);
    EXPECT_EQ(Stamps(sent)[2], rows[1]["TIMESTAMP"]);
    // This month's file stays, empty.
    EXPECT_TRUE(ReadRows(file, u"ParamRecord").empty());
}

// A panel that answers only after the time-out may have every parameter it was sent: one is
// sent once per exchange, three times in all, and then queued.
TEST_F(Sensor, ParameterReachesASlowPanelAtMostThreeTimes) {
    cpsim::ControlPanel panel;
    panel.SetDefault(Commit, cpsim::Reply::NeverAnswer());
    TestSensor sensor(&panel);
    sensor.ReportParam(5, 5.5);
    // The sensor may give up before the panel's threads have read what it sent.
    EXPECT_TRUE(panel.WaitForRequests(Commit, 3, std::chrono::seconds(60)));
    EXPECT_EQ(panel.Requests(Commit).size(), 3u);
    KoString month;
    sensor.GetCurrentMonthFileName(&month);
    std::vector<Row> rows = ReadRows("PV-SN1.DIR/PARAM/" + Text(&month), u"ParamRecord");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["TYPE"], "5");
}

// A commit under way on the sensor's scheduler, against a panel that never answers: Stop ends
// it within a moment instead of waiting for its exchanges, and the parameter waits in the
// queue.
TEST_F(Sensor, StopEndsACommitUnderWay) {
    cpsim::ControlPanel panel;
    panel.SetDefault(Commit, cpsim::Reply::NeverAnswer());
    TestSensor sensor(&panel);
    sensor.RunOnScheduler([&] {
        try {
            sensor.ReportParam(4, 4.5);
        } catch (KoException* e) {
            ADD_FAILURE() << "not queued";
            KoExceptionFactory::Recycle(&e);
        }
    });
    ASSERT_TRUE(panel.WaitForRequests(Commit, 1, std::chrono::seconds(30)));
    auto before = std::chrono::steady_clock::now();
    sensor.Stop();
    // One exchange alone would wait 10 s; a busy machine gets a wide margin.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(panel.Requests(Commit).size(), 1u);
    KoString month;
    sensor.GetCurrentMonthFileName(&month);
    std::vector<Row> rows = ReadRows("PV-SN1.DIR/PARAM/" + Text(&month), u"ParamRecord");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["TYPE"], "4");
}

TEST_F(Sensor, QueueOfEveryMonthIsSentInOrderAndOldMonthsMoveAside) {
    cpsim::ControlPanel panel;
    TestSensor sensor(&panel);
    KoInt64 jan = StampIn(2031, 1), feb = StampIn(2031, 2);
    KivraSensorAccess::Record(sensor, 1, 10, jan);
    KivraSensorAccess::Record(sensor, 1, 11, jan + 1000);
    KivraSensorAccess::Record(sensor, 2, 20, feb);
    EXPECT_EQ(FilesIn("PV-SN1.DIR/PARAM"),
              (std::vector<std::string>{MonthName(2031, 1), MonthName(2031, 2)}));

    TestClock clock(2031, 3, 1, 9, 0, 0);  // both files of earlier months; one move stamp
    sensor.ReportParam(3, 30);
    EXPECT_EQ(Values(panel.Requests(Commit)),
              (std::vector<std::string>{"30.000000", "10.000000", "11.000000", "20.000000"}));
    EXPECT_EQ(Stamps(panel.Requests(Commit))[1], std::to_string(jan));
    EXPECT_TRUE(FilesIn("PV-SN1.DIR/PARAM").empty());
    std::vector<std::string> moved = FilesIn("NORMAL_OCCUPY");
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[1], moved[0] + "_1");
    for (const std::string& name : moved)
        EXPECT_TRUE(ReadRows("NORMAL_OCCUPY/" + name, u"ParamRecord").empty());
}

TEST_F(Sensor, ValuesThatCannotBeSentAreNeitherSentNorQueued) {
    cpsim::ControlPanel panel;
    TestSensor sensor(&panel);
    const double refused[] = {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              9223372036854775808.0,
                              -9223372036854775808.0,
                              1e300};
    for (double v : refused) sensor.ReportParam(1, v);
    EXPECT_TRUE(sensor.out->WaitFor("Parameter value cannot be sent:", 6));
    EXPECT_TRUE(panel.Requests(Commit).empty());
    EXPECT_FALSE(fs::exists("PV-SN1.DIR/PARAM"));

    KoString url(panel.BaseUrl().c_str()), sn(u"PV00000042");
    EXPECT_EQ(CodeOf([&] { KivraSensor::ReportParam(1, refused[0], 1, &url, &sn); }),
              KoExceptionCode::ArgumentOutOfRange);
    // The largest double below 2^63 goes out digit for digit.
    sensor.ReportParam(1, 9223372036854774784.0);
    EXPECT_EQ(Values(panel.Requests(Commit)),
              std::vector<std::string>{"9223372036854774784.000000"});
}

// A record the control panel keeps refusing with another message holds up the queue only
// for a few walks; then it is reported and left in its file while the rest go on.
TEST_F(Sensor, RecordRefusedAgainAndAgainIsPassedOver) {
    cpsim::ControlPanel panel;
    panel.SetHandler(Commit, [](const cpsim::Request& r) {
        return r.Query("Value") == "66.000000" ? cpsim::Reply::Refused("Value out of scale")
                                               : cpsim::Reply::Ok();
    });
    TestSensor sensor(&panel);
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    for (double v : {66.0, 1.0, 2.0}) KivraSensorAccess::Record(sensor, 5, v, now);
    for (int walk = 1; walk <= 2; walk++) {
        EXPECT_GT(CodeOf([&] { KivraSensorAccess::Drain(sensor); }), 0);
        EXPECT_EQ(panel.Requests(Commit).size(), static_cast<size_t>(walk));
    }
    EXPECT_EQ(CodeOf([&] { KivraSensorAccess::Drain(sensor); }), -1);
    EXPECT_EQ(
        Values(panel.Requests(Commit)),
        (std::vector<std::string>{"66.000000", "66.000000", "66.000000", "1.000000", "2.000000"}));
    EXPECT_TRUE(sensor.out->WaitFor("Parameter refused again, left in the queue:"));
    KoString month;
    sensor.GetCurrentMonthFileName(&month);
    std::vector<Row> left = ReadRows("PV-SN1.DIR/PARAM/" + Text(&month), u"ParamRecord");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["VALUE"], "66");
    // Later walks pass it over without asking again.
    KivraSensorAccess::Record(sensor, 5, 3.0, now);
    KivraSensorAccess::Drain(sensor);
    EXPECT_EQ(Values(panel.Requests(Commit)).back(), "3.000000");
    EXPECT_EQ(panel.Requests(Commit).size(), 6u);
}

// A file of an earlier month that still holds a record the control panel keeps refusing stays
// in the queue, where an emptied one moves aside: the record is not dropped from the queue.
TEST_F(Sensor, EarlierMonthFileWithARecordPassedOverStaysQueued) {
    cpsim::ControlPanel panel;
    panel.SetHandler(Commit, [](const cpsim::Request& r) {
        return r.Query("Value") == "66.000000" ? cpsim::Reply::Refused("Value out of scale")
                                               : cpsim::Reply::Ok();
    });
    TestSensor sensor(&panel);
    KivraSensorAccess::Record(sensor, 5, 66, StampIn(2031, 1));
    KivraSensorAccess::Record(sensor, 5, 1, StampIn(2031, 1, 16));
    KivraSensorAccess::Record(sensor, 5, 2, StampIn(2031, 2));
    TestClock clock(2031, 3, 1, 9, 0, 0);
    for (int walk = 0; walk < 3; walk++) CodeOf([&] { KivraSensorAccess::Drain(sensor); });
    // A refusal pending from January's file does not hold up February's.
    EXPECT_EQ(
        Values(panel.Requests(Commit)),
        (std::vector<std::string>{"66.000000", "2.000000", "66.000000", "66.000000", "1.000000"}));
    ASSERT_EQ(FilesIn("PV-SN1.DIR/PARAM"), std::vector<std::string>{MonthName(2031, 1)});
    std::vector<Row> left = ReadRows(QueueFile(2031, 1), u"ParamRecord");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["VALUE"], "66");
    EXPECT_EQ(FilesIn("NORMAL_OCCUPY").size(), 1u);  // February's, emptied
}

// A record that cannot be read (a value missing, or one that was never sendable) is
// reported and left in place; the records behind it are delivered.
TEST_F(Sensor, UnreadableRecordIsLeftAndTheRestDelivered) {
    cpsim::ControlPanel panel;
    TestSensor sensor(&panel);
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    KivraSensorAccess::Record(sensor, 1, 1.0, now);
    KoString month;
    sensor.GetCurrentMonthFileName(&month);
    std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
    {
        // Written as an older program might have: a record with no VALUE, one with NaN.
        std::u16string p(file.begin(), file.end());
        KoChannel* channel = KoChannel::Open(p.c_str());
        KoDbTable* table = KoDbTable::Open(channel, u"ParamRecord");
        KoInt64 first = table->DataGetFirst();
        KoInt64 row = table->DataAdd();
        KoData stamp(8);
        stamp.SetValueInt64(0, now);
        table->DataSetValue(row, 1, &stamp);
        row = table->DataAdd();
        KoData nan(8);
        nan.SetValueDouble(0, std::numeric_limits<double>::quiet_NaN());
        table->DataSetValue(row, 1, &stamp);
        table->DataSetValue(row, 2, &stamp);
        table->DataSetValue(row, 3, &nan);
        // The readable record goes last.
        table->DataMove(first, 2);
        KoDbTable::Close(&table);
        channel->SYNC();
        KoChannel::Close(&channel);
    }
    KivraSensorAccess::Drain(sensor);
    EXPECT_EQ(Values(panel.Requests(Commit)), std::vector<std::string>{"1.000000"});
    EXPECT_TRUE(sensor.out->WaitFor("Unreadable parameter record, left in the queue:", 2))
        << sensor.out->Get();
    EXPECT_EQ(RowCount(file, u"ParamRecord"), 2);
    // Told once: a later walk passes them over quietly.
    KivraSensorAccess::Drain(sensor);
    EXPECT_EQ(sensor.out->CountNow("Unreadable parameter record"), 2);
}

// A removal the database refuses ends the walk of that file (no endless retaking of the
// same record), and a record the database refuses to store is reported with the parameter.
TEST_F(Sensor, RefusedWritesAreReportedAndEndTheWalk) {
    cpsim::ControlPanel panel;
    TestSensor sensor(&panel);
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    for (double v : {1.0, 2.0, 3.0}) KivraSensorAccess::Record(sensor, 1, v, now);
    KoDbTestHighestAddress = 1;  // every write of the next opening is refused
    EXPECT_GT(CodeOf([&] { KivraSensorAccess::Drain(sensor); }), 0);
    EXPECT_EQ(panel.Requests(Commit).size(), 1u);
    EXPECT_TRUE(sensor.out->WaitFor("Delete PD failed."));

    // Without an API URL a parameter is queued at once; a refused insert is reported and
    // thrown.
    TestSensor offline(nullptr, u"PV-SN2");
    std::string message;
    EXPECT_GT(CodeOf([&] { offline.ReportParam(4, 4.5); }, &message), 0);
    KoDbTestHighestAddress = 0;
    EXPECT_TRUE(offline.out->WaitFor("Parameter not queued: Type=4, Value=4.5, Timestamp="));
    EXPECT_TRUE(offline.out->WaitFor(message));
    offline.ReportParam(4, 4.5);
    EXPECT_EQ(FilesIn("PV-SN2.DIR/PARAM").size(), 1u);

    KivraSensorAccess::Drain(sensor);
    EXPECT_EQ(Values(panel.Requests(Commit)),
              (std::vector<std::string>{"1.000000", "1.000000", "2.000000", "3.000000"}));
}

TEST_F(Sensor, DamagedQueueFilesAreMovedAsideHeldOnesWait) {
    cpsim::ControlPanel panel;
    TestSensor sensor(&panel);
    WriteBytes(QueueFile(2030, 1), std::string(100, '\0'));
    {
        // A queue file whose table lacks its fields.
        std::string path = QueueFile(2030, 2);
        KoString p(path.c_str());
        ASSERT_TRUE(KoChannel::Create(&p, 5, 3, false));
        KoChannel* channel = KoChannel::Open(p.GetPointer());
        KoDbTable::Create(channel, u"ParamRecord");
        KoDbTable* table = KoDbTable::Open(channel, u"ParamRecord");
        table->FieldAdd(u"TYPE", KoDataType::INT64);
        KoDbTable::Close(&table);
        KoChannel::Close(&channel);
    }
    KivraSensorAccess::Record(sensor, 1, 3, StampIn(2030, 3));
    KivraSensorAccess::Record(sensor, 1, 4, StampIn(2030, 4));

    int fd = ::open(QueueFile(2030, 4).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_GT(CodeOf([&] { KivraSensorAccess::Drain(sensor); }), 0);
    EXPECT_TRUE(sensor.out->WaitFor("Invalid field, drop database."));
    EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 2u);
    EXPECT_EQ(Values(panel.Requests(Commit)), std::vector<std::string>{"3.000000"});
    // The held file is healthy: it waits in its place.
    EXPECT_EQ(FilesIn("PV-SN1.DIR/PARAM"), std::vector<std::string>{MonthName(2030, 4)});
    ::close(fd);
    KivraSensorAccess::Drain(sensor);
    EXPECT_EQ(Values(panel.Requests(Commit)), (std::vector<std::string>{"3.000000", "4.000000"}));
    EXPECT_TRUE(FilesIn("PV-SN1.DIR/PARAM").empty());
    EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 2u);
}

// Queue files that the database reports as holding an unknown node kind or text encoding
// are damaged: moved aside, and the next parameter is queued in a new file.
TEST_F(Sensor, QueueFilesTheDatabaseCannotReadAreMovedAside) {
    cpsim::ControlPanel panel;
    TestSensor sensor(&panel);
    KoString month;
    sensor.GetCurrentMonthFileName(&month);
    std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
    for (const auto& c : UnreadableEntries) {
        SCOPED_TRACE(c.what);
        fs::remove_all("PV-SN1.DIR");
        fs::remove_all("BAD_SECTOR_OCCUPY");
        panel.ClearRequests();
        KivraSensorAccess::Record(sensor, 1, 1, KoEnvironment::GetCurrentTimestamp());
        DamageTableEntry(file, u"ParamRecord", c.element, c.mask);
        ASSERT_EQ(OpenCode(file, u"ParamRecord", {u"TYPE", u"SN", u"TIMESTAMP", u"VALUE"}), c.code);

        EXPECT_EQ(CodeOf([&] { KivraSensorAccess::Drain(sensor); }), -1);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
        KivraSensorAccess::Record(sensor, 2, 2, KoEnvironment::GetCurrentTimestamp());
        KivraSensorAccess::Drain(sensor);
        EXPECT_EQ(Values(panel.Requests(Commit)), std::vector<std::string>{"2.000000"});
    }
}

// Damage anywhere in this month's queue file, at its head or only past it, is found where
// the file is used next, queuing a parameter or sending the queue: the file is moved aside,
// the console says so, and the next parameter is queued in a new file, after what the
// damaged file still read and did not send, and sent from there.
TEST_F(Sensor, DamagedQueueFileIsMovedAsideAndTheNextParameterQueued) {
    enum Where { Queuing, Sending };
    cpsim::ControlPanel panel;
    for (Where where : {Queuing, Sending}) {
        for (const FileDamage& damage : FileDamages) {
            SCOPED_TRACE(damage.what);
            SCOPED_TRACE(where == Queuing ? "queuing" : "sending");
            fs::remove_all("PV-SN1.DIR");
            fs::remove_all("BAD_SECTOR_OCCUPY");
            panel.ClearRequests();
            std::string file;
            {
                // Records enough that half the file holds them, past the zero bytes the
                // database keeps ahead.
                std::u16string longSerial(10000, u'9');
                TestSensor filler(nullptr, u"PV-SN1", 0, false, longSerial.c_str());
                for (int i = 0; i < 8; i++)
                    KivraSensorAccess::Record(filler, 1, i, KoEnvironment::GetCurrentTimestamp());
                KoString month;
                filler.GetCurrentMonthFileName(&month);
                file = "PV-SN1.DIR/PARAM/" + Text(&month);
            }
            damage.apply(file);
            std::string damaged = FileBytes(file);
            // Every record the damaged file still reads is sent once, then the new one.
            std::vector<std::string> want;
            for (Row& row : ReadableRows(file, u"ParamRecord"))
                want.push_back(row["VALUE"] + ".000000");
            want.push_back("2.500000");

            // Without a control panel every parameter is queued at once.
            TestSensor offline(nullptr);
            TestSensor online(&panel);
            std::string message;
            if (where == Queuing) {
                EXPECT_EQ(CodeOf([&] { offline.ReportParam(2, 2.5); }, &message), -1) << message;
            } else {
                EXPECT_EQ(CodeOf([&] { KivraSensorAccess::Drain(online); }, &message), -1)
                    << message;
            }
            TestSensor& met = where == Queuing ? offline : online;
            std::vector<std::string> moved = FilesIn("BAD_SECTOR_OCCUPY");
            if (moved.size() != 1) {
                ADD_FAILURE() << moved.size() << " files moved aside";
                continue;  // the rest reads the file
            }
            if (damage.metAtOpen) {
                EXPECT_EQ(FileBytes("BAD_SECTOR_OCCUPY/" + moved[0]), damaged);
            }
            EXPECT_NE(met.out->Get().find("Damaged file moved aside: " + file +
                                          " to BAD_SECTOR_OCCUPY/" + moved[0]),
                      std::string::npos)
                << met.out->Get();

            if (where == Sending) offline.ReportParam(2, 2.5);
            std::vector<Row> rows = ReadRows(file, u"ParamRecord");
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows.back()["VALUE"], "2.5");
            KivraSensorAccess::Drain(online);
            EXPECT_EQ(Values(panel.Requests(Commit)), want);
            EXPECT_TRUE(FilesIn("PV-SN1.DIR/PARAM").empty() ||
                        ReadRows(file, u"ParamRecord").empty());
            EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
        }
    }
}

// One damaged record at the end of the queue (its entry overwritten) is met where the next
// parameter is queued: the file is moved aside, still reading what it read, and every record
// it still reads goes into the new file first, in order and as stored, so that the readable
// backlog is delivered with the new parameter.
TEST_F(Sensor, DamagedNewestRecordKeepsTheReadableBacklog) {
    cpsim::ControlPanel panel;
    for (int queued : {50, 200}) {
        SCOPED_TRACE(queued);
        fs::remove_all("PV-SN1.DIR");
        fs::remove_all("BAD_SECTOR_OCCUPY");
        panel.ClearRequests();
        TestSensor offline(nullptr);
        KoString month;
        offline.GetCurrentMonthFileName(&month);
        std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
        KoInt64 now = KoEnvironment::GetCurrentTimestamp();
        for (int i = 0; i < queued; i++) KivraSensorAccess::Record(offline, 1, i, now + i);
        DamageNewestRow(file);
        std::vector<Row> readable = ReadableRows(file, u"ParamRecord");
        ASSERT_EQ(readable.size(), static_cast<size_t>(queued - 1));

        offline.ReportParam(2, 0.5);  // no panel: queued at once
        std::vector<std::string> moved = FilesIn("BAD_SECTOR_OCCUPY");
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(ReadableRows("BAD_SECTOR_OCCUPY/" + moved[0], u"ParamRecord"), readable);
        std::vector<Row> rows = ReadRows(file, u"ParamRecord");
        ASSERT_EQ(rows.size(), static_cast<size_t>(queued));
        for (int i = 0; i < queued - 1; i++) EXPECT_EQ(rows[i], readable[i]) << i;
        EXPECT_EQ(rows.back()["VALUE"], "0.5");
        // Nothing of the replace stays beside the file, the database's side folder included.
        EXPECT_FALSE(fs::exists("PV-SN1.DIR/PARAM/.replacing"));
        {
            std::u16string p(file.begin(), file.end());
            KoChannel* channel = KoChannel::Open(p.c_str());
            EXPECT_FALSE(kivra::StructureDamaged(channel));
            KoChannel::Close(&channel);
        }

        TestSensor online(&panel);
        for (int drain = 0; drain < 3; drain++) KivraSensorAccess::Drain(online);
        std::vector<std::string> want;
        for (int i = 0; i < queued - 1; i++) want.push_back(std::to_string(i) + ".000000");
        want.push_back("0.500000");
        EXPECT_EQ(Values(panel.Requests(Commit)), want);
        EXPECT_EQ(Stamps(panel.Requests(Commit))[0], std::to_string(now));
    }
}

// A link cut between two queued records ends a walk from the first short of the last record
// the table names, which is damage: the records behind the cut, and those queued behind it
// after, are carried into a new file and delivered, each once and in order.
TEST_F(Sensor, RecordsBehindACutLinkAreDelivered) {
    cpsim::ControlPanel panel;
    TestSensor offline(nullptr);
    KoString month;
    offline.GetCurrentMonthFileName(&month);
    std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
    std::vector<std::string> want = QueueNumbers(offline, 10);
    CutLink(file, u"ParamRecord", 4, false);
    ASSERT_EQ(ReadableRows(file, u"ParamRecord").size(), 5u);
    for (double v : {10.5, 11.5}) {
        std::string message;
        EXPECT_EQ(CodeOf([&] { offline.ReportParam(2, v); }, &message), -1) << message;
    }
    want.push_back("10.500000");
    want.push_back("11.500000");

    TestSensor online(&panel);
    for (int drain = 0; drain < 3; drain++) CodeOf([&] { KivraSensorAccess::Drain(online); });
    EXPECT_EQ(Values(panel.Requests(Commit)), want);
    EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
}

// A link back of the newest record that names a wrong place (one bit of it flipped) passes
// every node's check, yet the database refuses to take out the record before it. That refusal
// is damage: the file is replaced once, the record whose removal was refused is not sent
// again, and the newest record and those queued behind it after the damage are delivered.
TEST_F(Sensor, ARecordThatCannotBeTakenOutForADamagedLinkBackIsSentOnce) {
    cpsim::ControlPanel panel;
    TestSensor offline(nullptr);
    KoString month;
    offline.GetCurrentMonthFileName(&month);
    std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
    std::vector<std::string> want = QueueNumbers(offline, 50);
    FlipNewestBackLink(file, 0x02);
    ASSERT_EQ(ReadableRows(file, u"ParamRecord").size(), 50u);  // every node passes its check
    for (double v : {1000000.0, 2000000.0}) {
        std::string message;
        EXPECT_EQ(CodeOf([&] { offline.ReportParam(2, v); }, &message), -1) << message;
    }
    want.push_back("1000000.000000");
    want.push_back("2000000.000000");

    TestSensor online(&panel);
    for (int drain = 0; drain < 3; drain++) CodeOf([&] { KivraSensorAccess::Drain(online); });
    EXPECT_EQ(Joined(Values(panel.Requests(Commit))), Joined(want));
    EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
    EXPECT_FALSE(fs::exists(fs::path(file).parent_path() / ".replacing"));
}

// Every word of the header and links of every list head, entry and record of a small queue
// file (NodeWords), zeroed and with one bit flipped (bit 4: nodes begin 16 bytes apart, so the
// link may lead to where another node begins). Whatever the database then refuses is damage,
// and the queue loses nothing to it: a parameter queued offline is never refused, no record is
// sent twice, and the parameter and every record that owns no damaged node are sent (damage to
// the table's own nodes may leave no record readable). Four workers, each in a folder of its
// own, share the cases.
TEST_F(Sensor, NoDamagedLinkLosesOrRepeatsAParameter) {
    constexpr int Queued = 3, Workers = 4;
    constexpr char Flip = 0x10;
    KoString month;
    std::string pristine;
    std::vector<NodeWord> words;
    {
        TestSensor maker(nullptr, u"PV-SN1", 0, false);
        QueueNumbers(maker, Queued);
        maker.GetCurrentMonthFileName(&month);
        const std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
        pristine = FileBytes(file);
        words = NodeWords(file, u"ParamRecord");
    }
    struct Case {
        const NodeWord* word;
        bool flipped;
    };
    std::vector<Case> cases;
    for (const NodeWord& word : words)
        for (bool flipped : {false, true}) cases.push_back({&word, flipped});
    // What went wrong in each case; empty when the promise held.
    std::vector<std::string> broken(cases.size());
    auto work = [&](int worker) {
        const std::string name = "PV-W" + std::to_string(worker);
        const std::u16string series(name.begin(), name.end());
        const std::string folder = name + ".DIR";
        cpsim::ControlPanel panel;
        for (std::size_t i = static_cast<std::size_t>(worker); i < cases.size(); i += Workers) {
            const Case& c = cases[i];
            std::string bytes = pristine;
            for (KoInt64 b = 0; b < 8; b++) {
                char& byte = bytes[static_cast<std::size_t>(c.word->at + b)];
                byte = c.flipped ? static_cast<char>(byte ^ (b == 0 ? Flip : 0)) : '\0';
            }
            fs::remove_all(folder);
            WriteBytes(folder + "/PARAM/" + Text(&month), bytes);
            panel.ClearRequests();
            std::string& out = broken[i];
            std::string message;
            // Without a control panel the parameter is queued at once.
            KoInt64 code =
                CodeOf([&] { TestSensor(nullptr, series.c_str(), 0, false).ReportParam(2, 1000); },
                       &message);
            if (code != -1) out += " queuing refused (" + message + ");";
            {
                TestSensor online(&panel, series.c_str(), 0, false);
                for (int drain = 0; drain < 4; drain++) {
                    std::size_t before = panel.Requests(Commit).size();
                    CodeOf([&] { KivraSensorAccess::Drain(online); });
                    if (drain > 0 && panel.Requests(Commit).size() == before) break;
                }
            }
            std::vector<std::string> sent = Values(panel.Requests(Commit));
            std::vector<std::string> want{"1000.000000"};
            for (int row = 0; row < Queued && c.word->row >= 0; row++)
                if (row != c.word->row) want.push_back(std::to_string(row) + ".000000");
            for (const std::string& value : want)
                if (std::count(sent.begin(), sent.end(), value) == 0)
                    out += " " + value + " not sent;";
            for (const std::string& value : std::set<std::string>(sent.begin(), sent.end()))
                if (std::count(sent.begin(), sent.end(), value) > 1)
                    out += " " + value + " sent again;";
            if (!out.empty()) out += " sent: " + Joined(sent);
        }
    };
    std::vector<std::thread> threads;
    for (int worker = 0; worker < Workers; worker++) threads.emplace_back(work, worker);
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < cases.size(); i++)
        if (!broken[i].empty())
            ADD_FAILURE() << cases[i].word->what << (cases[i].flipped ? " flipped:" : " zeroed:")
                          << broken[i];
}

// A new file staged without a note of records left out, as a replace cut off by a kill
// leaves it when it had none to leave out (and as builds before the note left it): beside
// the damaged file still standing it may be half written, and goes, the damaged file being
// replaced anew when its damage is met; in place of a file moved aside it is whole, and is
// put there. Either way every record the damaged file still read is delivered once.
TEST_F(Sensor, AStagedFileWithoutANoteIsFinishedSoundly) {
    struct {
        const char* what;
        int staged;  // records 0, 1, ... in the staged file
        bool moved;  // the damaged file moved aside before the kill
    } cases[] = {
        {"half written, beside the damaged file", 3, false},
        {"whole, the damaged file moved aside", 9, true},
    };
    cpsim::ControlPanel panel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* dir : {"PV-SN1.DIR", "PV-SN2.DIR", "BAD_SECTOR_OCCUPY"})
            fs::remove_all(dir);
        panel.ClearRequests();
        std::string file, scratch;
        {
            TestSensor offline(nullptr), other(nullptr, u"PV-SN2");
            KoString month;
            offline.GetCurrentMonthFileName(&month);
            file = "PV-SN1.DIR/PARAM/" + Text(&month);
            scratch = "PV-SN2.DIR/PARAM/" + Text(&month);
            KoInt64 now = KoEnvironment::GetCurrentTimestamp();
            for (int i = 0; i < 10; i++) KivraSensorAccess::Record(offline, 1, i, now + i);
            for (int i = 0; i < c.staged; i++) KivraSensorAccess::Record(other, 1, i, now + i);
        }
        DamageNewestRow(file);
        const std::string staged = fs::path(file).parent_path() / ".replacing" /
                                   (fs::path(file).filename().string() + ".kept");
        WriteBytes(staged, FileBytes(scratch));
        if (c.moved) {
            fs::create_directories("BAD_SECTOR_OCCUPY");
            fs::rename(file, "BAD_SECTOR_OCCUPY/1");
        }
        TestSensor online(&panel);
        for (int drain = 0; drain < 3; drain++) CodeOf([&] { KivraSensorAccess::Drain(online); });
        std::vector<std::string> want;
        for (int i = 0; i < 9; i++) want.push_back(std::to_string(i) + ".000000");
        EXPECT_EQ(Values(panel.Requests(Commit)), want);
        EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
        EXPECT_FALSE(fs::exists(fs::path(file).parent_path() / ".replacing"));
    }
}

// What stands where the note of records left out belongs but names no record for sure holds
// nothing back: a note that does not read as whole records (a file-system check may cut one
// short; none of its records is then sure), which goes, or something other than a file (a
// folder, a link that leads nowhere), which is no note at all and stays. The sound queue file
// beside it stays where it is, and every record is delivered once, the one a cut note began
// to name included.
TEST_F(Sensor, ANoteThatDoesNotReadHoldsNothingBack) {
    constexpr int Queued = 50;
    struct {
        const char* what;
        int size;                             // of the note's first bytes
        void (*other)(const fs::path& note);  // or else something else at its path
    } cases[] = {
        {"no byte", 0, nullptr},
        {"half an address", 4, nullptr},
        {"seven bytes", 7, nullptr},
        {"an address and a half", 12, nullptr},
        {"a folder", 0, [](const fs::path& note) { fs::create_directories(note / "inside"); }},
        {"a link that leads nowhere", 0,
         [](const fs::path& note) {
             fs::create_directories(note.parent_path());
             fs::create_symlink("nowhere", note);
         }},
    };
    cpsim::ControlPanel panel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* dir : {"PV-SN1.DIR", "BAD_SECTOR_OCCUPY"}) fs::remove_all(dir);
        panel.ClearRequests();
        TestSensor offline(nullptr);
        KoString month;
        offline.GetCurrentMonthFileName(&month);
        const std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
        std::vector<std::string> want = QueueNumbers(offline, Queued);
        // The note begins with the first record's address, little-endian.
        std::string note;
        {
            std::u16string p(file.begin(), file.end());
            KoChannel* channel = KoChannel::Open(p.c_str());
            KoDbTable* table = KoDbTable::Open(channel, u"ParamRecord");
            auto first = static_cast<std::uint64_t>(table->DataGetFirst());
            KoDbTable::Close(&table);
            KoChannel::Close(&channel);
            for (int b = 0; b < 16; b++) note.push_back(static_cast<char>(first >> (8 * (b % 8))));
        }
        const fs::path noted = fs::path(file).parent_path() / ".replacing" /
                               (fs::path(file).filename().string() + ".left");
        if (c.other)
            c.other(noted);
        else
            WriteBytes(noted.string(), note.substr(0, static_cast<std::size_t>(c.size)));

        for (double v : {1000000.0, 2000000.0}) {
            std::string message;
            EXPECT_EQ(CodeOf([&] { offline.ReportParam(2, v); }, &message), -1) << message;
            want.push_back(std::to_string(static_cast<int>(v)) + ".000000");
        }
        TestSensor online(&panel);
        for (int drain = 0; drain < 3; drain++) {
            std::string message;
            EXPECT_EQ(CodeOf([&] { KivraSensorAccess::Drain(online); }, &message), -1) << message;
        }
        EXPECT_EQ(Joined(Values(panel.Requests(Commit))), Joined(want));
        EXPECT_EQ(fs::exists(noted.parent_path()), c.other != nullptr);
        EXPECT_FALSE(fs::exists("BAD_SECTOR_OCCUPY"));
        EXPECT_EQ(FilesIn("PV-SN1.DIR/PARAM"), std::vector<std::string>{Text(&month)});
    }
}

// A walk finds its file damaged, and before its replace comes, another sensor of the series
// queues a parameter, meets the damage and replaces the file itself. The walk's replace then
// leaves the new file alone: it is not the file found damaged, and the records the walk sent
// from that file name none of the new file's.
TEST_F(Sensor, AFileReplacedMeanwhileIsNotTakenForTheDamagedOne) {
    TestSensor walking(nullptr), queuing(nullptr);
    KoString month;
    walking.GetCurrentMonthFileName(&month);
    const std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    for (int i = 0; i < 5; i++) KivraSensorAccess::Record(walking, 1, i, now + i);
    DamageNewestRow(file);
    constexpr kivra::MonthField fields[] = {{u"TIMESTAMP", KoDataType::TIMESTAMP},
                                            {u"TYPE", KoDataType::INT64},
                                            {u"VALUE", KoDataType::DOUBLE},
                                            {u"SN", KoDataType::TEXTUTF16LE}};
    const kivra::MonthTable table{u"ParamRecord", fields};
    KoString path(file.c_str()), movedTo;
    kivra::MonthFile found;
    KoException* failure = nullptr;
    ASSERT_EQ(found.Open(&path, u"ParamRecord", &failure), kivra::MonthFileState::Ready);
    const KoInt64 sent = found.Table()->DataGetFirst();
    found.Close();

    std::string message;
    ASSERT_EQ(CodeOf([&] { queuing.ReportParam(2, 9.5); }, &message), -1) << message;
    ASSERT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
    EXPECT_TRUE(found.ReplaceFound(&path, table, {sent}, &movedTo));
    EXPECT_EQ(Text(&movedTo), "");
    EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
    std::vector<std::string> values;
    for (Row& row : ReadRows(file, u"ParamRecord")) values.push_back(row["VALUE"]);
    EXPECT_EQ(values, (std::vector<std::string>{"0", "1", "2", "3", "9.5"}));
}

// A new file that cannot take what the damaged one still reads (a file-size limit plays the
// full disk) leaves the parameter refused and the damaged file where it was; once there is
// room, the next parameter carries the backlog, and both are delivered.
TEST_F(Sensor, CarryRefusedForRoomIsDeliveredLater) {
    FullDisk disk(FullDisk::SizeLimit);
    EXPECT_EQ(CarryRefusedForRoomIsDeliveredLater(disk), 0);
}

// A walk that meets a damaged record moves its file aside. What it still reads stays queued
// in a new file, but for what it sent (a record whose removal the damage refused is never
// sent again): a record it passed over (one the control panel keeps refusing) and those
// behind it, which go out once it is passed over again.
TEST_F(Sensor, RecordsLeftInADamagedFileStayQueued) {
    cpsim::ControlPanel panel;
    panel.SetHandler(Commit, [](const cpsim::Request& r) {
        return r.Query("Value") == "66.000000" ? cpsim::Reply::Refused("Value out of scale")
                                               : cpsim::Reply::Ok();
    });
    TestSensor sensor(&panel);
    KoString month;
    sensor.GetCurrentMonthFileName(&month);
    std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    for (double v : {66.0, 1.0, 2.0, 3.0}) KivraSensorAccess::Record(sensor, 5, v, now);
    DamageNewestRow(file);
    for (int walk = 0; walk < 3; walk++) CodeOf([&] { KivraSensorAccess::Drain(sensor); });
    EXPECT_EQ(Values(panel.Requests(Commit)),
              (std::vector<std::string>{"66.000000", "66.000000", "66.000000", "1.000000"}));
    EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
    std::vector<Row> left = ReadRows(file, u"ParamRecord");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]["VALUE"], "66");
    EXPECT_EQ(left[0]["TIMESTAMP"], std::to_string(now));
    EXPECT_EQ(left[1]["VALUE"], "2");

    panel.ClearRequests();
    for (int walk = 0; walk < 3; walk++) CodeOf([&] { KivraSensorAccess::Drain(sensor); });
    EXPECT_EQ(Values(panel.Requests(Commit)),
              (std::vector<std::string>{"66.000000", "66.000000", "66.000000", "2.000000"}));
    EXPECT_EQ(ReadRows(file, u"ParamRecord").size(), 1u);
    EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
}

// A parameter whose flush failed is reported not queued and taken out again: no later flush
// of its file stores it, and it is never sent.
TEST_F(Sensor, ParameterReportedNotQueuedIsNeverSent) {
    cpsim::ControlPanel panel;
    TestSensor offline(nullptr);
    offline.ReportParam(1, 1);
    {
        FlushFailsOnce failing;
        EXPECT_GT(CodeOf([&] { offline.ReportParam(1, 2); }), 0);
        EXPECT_TRUE(FlushFailsOnce::Failed());
    }
    offline.ReportParam(1, 3);
    TestSensor online(&panel);
    KivraSensorAccess::Drain(online);
    EXPECT_EQ(Values(panel.Requests(Commit)), (std::vector<std::string>{"1.000000", "3.000000"}));
}

// On a full disk (a file-size limit, in this process) a parameter refused for lack of room
// is no sign of damage: the sound queue file is not checked for it, however many are refused.
TEST_F(Sensor, FullDiskRefusalsCostNoStructureCheck) {
    FullDisk disk(FullDisk::SizeLimit);
    EXPECT_EQ(RefusalsCostNoStructureCheck(disk), 0);
}

// A parameter reported "not queued" on a full disk is not kept: once the disk has room again,
// the queue delivers every parameter queued, in order, and none of those refused.
TEST_F(Sensor, ParameterRefusedOnAFullDiskIsNeverSent) {
    FullDisk disk(FullDisk::SizeLimit);
    EXPECT_EQ(RefusedParameterIsNeverSent(disk), 0);
}

// A queue file that cannot grow (a file-size limit plays the full disk): each parameter
// that cannot be queued throws and the program goes on; those queued before all stay.
TEST_F(Sensor, FullDiskRefusesParametersAndKeepsThoseQueuedBefore) {
    int code = InChild([&] {
        // Nothing to send to: every parameter is queued. Not started: the forked child keeps
        // to its one thread.
        TestSensor sensor(nullptr, u"PV-SN1", 0, false);
        sensor.ReportParam(1, 0);
        KoString month;
        sensor.GetCurrentMonthFileName(&month);
        std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
        KoInt64 queued = 1;
        int refused = 0;
        FileSizeLimit limit(fs::file_size(file) + 1);
        if (!limit.ok) return 1;
        for (int i = 1; i < 5000 && refused < 5; i++) {
            KoInt64 thrown = CodeOf([&] { sensor.ReportParam(1, i); });
            if (thrown == 0) return 2;  // a refusal the caller cannot tell from success
            if (thrown > 0) refused++;
            if (thrown == -1) {
                if (refused > 0) return 3;  // nothing more fits once a parameter did not
                queued++;
            }
        }
        if (refused == 0) return 4;
        if (!limit.Lift()) return 5;
        if (RowCount(file, u"ParamRecord") != queued) return 6;
        sensor.ReportParam(1, -1);
        if (RowCount(file, u"ParamRecord") != queued + 1) return 7;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// Two sensors of one name in one host share their queue directory: when both queue this
// month's first parameter at once, the file and its table are made once and both kept.
TEST_F(Sensor, TwoSensorsOfOneNameQueueTheirFirstParametersAtOnce) {
    TestSensor a(nullptr), b(nullptr);
    KoString month;
    a.GetCurrentMonthFileName(&month);
    std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        fs::remove_all("PV-SN1.DIR");
        std::string failedA, failedB;
        KoInt64 codeA = 0, codeB = 0;
        AtOnce([&] { codeA = CodeOf([&] { a.ReportParam(1, 1); }, &failedA); },
               [&] { codeB = CodeOf([&] { b.ReportParam(2, 2); }, &failedB); });
        EXPECT_EQ(codeA, -1) << failedA;
        EXPECT_EQ(codeB, -1) << failedB;
        std::multiset<std::string> types;
        for (Row& row : ReadRows(file, u"ParamRecord")) types.insert(row["TYPE"]);
        EXPECT_EQ(types, (std::multiset<std::string>{"1", "2"}));
        if (HasFailure()) break;
    }
}

// Two sensors of one series share their queue: while one queues the first parameter of a
// month whose file does not exist yet, the other sends the queue again and again. The file
// being made, under the name the database gives it meanwhile or in place with its table not
// yet whole, is taken neither for damage nor for a file done with: nothing is moved aside,
// no parameter is refused, and each is delivered once, in order.
TEST_F(Sensor, AQueueFileBeingMadeIsNeitherDamagedNorDoneWith) {
    cpsim::ControlPanel panel;
    TestSensor queuing(nullptr), sending(&panel);
    KoString month;
    queuing.GetCurrentMonthFileName(&month);
    const std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
    std::vector<std::string> want;
    for (int round = 0; round < 100; round++) {
        // Even rounds start on a new folder, odd ones with the folder and no month file.
        if (round % 2 == 0) fs::remove_all("PV-SN1.DIR");
        fs::remove(file);
        std::atomic<bool> queued{false};
        std::string failed;
        KoInt64 code = 0;
        AtOnce(
            [&] {
                code = CodeOf([&] { queuing.ReportParam(1, round); }, &failed);
                queued = true;
            },
            [&] {
                while (!queued) CodeOf([&] { KivraSensorAccess::Drain(sending); });
            });
        ASSERT_EQ(code, -1) << failed;
        CodeOf([&] { KivraSensorAccess::Drain(sending); });
        want.push_back(std::to_string(round) + ".000000");
    }
    EXPECT_EQ(Values(panel.Requests(Commit)), want);
    EXPECT_FALSE(fs::exists("NORMAL_OCCUPY"));
    EXPECT_FALSE(fs::exists("BAD_SECTOR_OCCUPY"));
}

// Two sensors of one series share their queue: one queues parameters measured in an earlier
// month (its tries outlasted the month's end) while the other sends the queue again and
// again, moving that month's file aside each time it finds it sent out. A file another
// sensor is queuing into is not taken for one done with: every parameter queued is
// delivered once, in order.
TEST_F(Sensor, AnEarlierMonthsFileBeingQueuedIntoIsNotDoneWith) {
    cpsim::ControlPanel panel;
    TestSensor queuing(nullptr), sending(&panel);
    const KoInt64 stamp = StampIn(2030, 1);
    constexpr int Queued = 200;
    std::atomic<bool> done{false};
    AtOnce(
        [&] {
            for (int i = 0; i < Queued; i++) {
                KivraSensorAccess::Record(queuing, 1, i, stamp);
                // Now and then the queue is sent out before the next one comes.
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 5));
            }
            done = true;
        },
        [&] {
            while (!done) CodeOf([&] { KivraSensorAccess::Drain(sending); });
        });
    CodeOf([&] { KivraSensorAccess::Drain(sending); });
    std::vector<std::string> want;
    for (int i = 0; i < Queued; i++) want.push_back(std::to_string(i) + ".000000");
    EXPECT_EQ(Values(panel.Requests(Commit)), want);
}

// Two threads committing at once walk the queue one after the other: every queued record
// goes out once.
TEST_F(Sensor, ConcurrentCommitsDeliverEachQueuedRecordOnce) {
    cpsim::ControlPanel panel;
    TestSensor sensor(&panel);
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    for (int i = 0; i < 30; i++) KivraSensorAccess::Record(sensor, 9, 1000 + i, now + i);
    auto commit = [&](int base) {
        for (int i = 0; i < 10; i++) sensor.ReportParam(1, base + i);
    };
    std::thread a(commit, 0), b(commit, 100);
    a.join();
    b.join();
    std::multiset<std::string> queued;
    for (const auto& r : panel.Requests(Commit))
        if (r.Query("Type") == "9") queued.insert(r.Query("Value").value_or(""));
    EXPECT_EQ(queued.size(), 30u);
    EXPECT_EQ(std::set<std::string>(queued.begin(), queued.end()).size(), 30u);
    EXPECT_EQ(panel.Requests(Commit).size(), 50u);
}

// Two sensors of one series share their queue: with many parameters queued, both sending it
// at once (a walk of their own, or the walk after a delivered parameter) walk its files one
// after the other, round after round: every queued parameter goes out once, in order, and
// nothing is taken for damage.
TEST_F(Sensor, TwoSensorsOfOneSeriesSendTheirSharedQueueOnce) {
    cpsim::ControlPanel panel;
    TestSensor a(&panel), b(&panel);
    const struct {
        const char* name;
        void (*send)(TestSensor& sensor, int own);
    } ways[] = {
        {"walk", [](TestSensor& s, int) { CodeOf([&] { KivraSensorAccess::Drain(s); }); }},
        {"commit", [](TestSensor& s, int own) { s.ReportParam(2, own); }},
    };
    constexpr int Rounds = 10, Queued = 30;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        for (int round = 0; round < Rounds && !HasFailure(); round++) {
            SCOPED_TRACE(round);
            panel.ClearRequests();
            std::vector<std::string> want = QueueNumbers(b, Queued, &a);
            AtOnce([&] { way.send(a, 1); }, [&] { way.send(b, 2); });
            std::vector<std::string> sent;
            for (const auto& r : panel.Requests(Commit))
                if (r.Query("Type") == "1") sent.push_back(r.Query("Value").value_or("?"));
            EXPECT_EQ(sent, want);
        }
    }
    EXPECT_FALSE(fs::exists("BAD_SECTOR_OCCUPY"));
}

namespace {
// Rounds of parameters queued by a and b in turn, then sent by both at once: each round sends
// every one once, in order (up to the first round that does not).
void SentOnceInOrder(cpsim::ControlPanel& panel, TestSensor& a, TestSensor& b, int rounds) {
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        panel.ClearRequests();
        std::vector<std::string> want = QueueNumbers(b, 30, &a);
        AtOnce([&] { CodeOf([&] { KivraSensorAccess::Drain(a); }); },
               [&] { CodeOf([&] { KivraSensorAccess::Drain(b); }); });
        std::string sent = Joined(Values(panel.Requests(Commit)));
        EXPECT_EQ(sent, Joined(want));
        if (sent != Joined(want)) return;
    }
}
}  // namespace

// Sensors of one series may spell its queue folder otherwise (relative with "./", absolute,
// through a link): the database shares one engine per file however it is named, so its file
// lock keeps no walk of the process out. One folder is one queue, whose walks go one after
// the other: every queued parameter goes out once, in order.
TEST_F(Sensor, OneFolderIsOneQueueHoweverItIsSpelt) {
    fs::create_directory_symlink(".", "here");
    const std::string absolute = (fs::current_path() / "PV-SN1").string();
    const struct {
        const char* what;
        std::u16string name;
    } spellings[] = {
        {"relative, from ./", u"./PV-SN1"},
        {"absolute", std::u16string(absolute.begin(), absolute.end())},
        {"through a link", u"here/PV-SN1"},
    };
    cpsim::ControlPanel panel;
    for (const auto& spelt : spellings) {
        SCOPED_TRACE(spelt.what);
        fs::remove_all("PV-SN1.DIR");
        // Made before the folder is: the queue is the folder's all the same.
        TestSensor a(&panel, u"PV-SN1", 0, false), b(&panel, spelt.name.c_str(), 0, false);
        SentOnceInOrder(panel, a, b, 5);
    }
    EXPECT_FALSE(fs::exists("BAD_SECTOR_OCCUPY"));
}

// A sensor's queue is that of the folder its files are reached in at each use: after the
// current directory changed, or a link on the way was pointed at another folder, a sensor
// that queued before and one that queues first now share the queue of the folder both reach,
// whose walks go one after the other: every queued parameter goes out once, in order.
TEST_F(Sensor, TheQueueIsThatOfTheFolderReachedNow) {
    const struct {
        const char* what;
        const char16_t* series;
        const char* from;  // the current directory before the change
        void (*change)(const fs::path& root);
    } changes[] = {
        {"another current directory", u"PV-SN1", "a",
         [](const fs::path& root) { fs::current_path(root / "b"); }},
        {"a link pointed elsewhere", u"to/PV-SN1", ".",
         [](const fs::path& root) {
             fs::remove(root / "to");
             fs::create_directory_symlink(root / "b", root / "to");
         }},
    };
    cpsim::ControlPanel panel;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        fs::current_path(root);
        for (const char* made : {"a", "b", "to"}) fs::remove_all(made);
        fs::create_directories("a");
        fs::create_directories("b");
        fs::create_directory_symlink(root / "a", "to");
        fs::current_path(root / c.from);
        TestSensor before(&panel, c.series, 0, false), after(&panel, c.series, 0, false);
        KivraSensorAccess::Record(before, 2, -1, KoEnvironment::GetCurrentTimestamp());
        c.change(root);
        SentOnceInOrder(panel, before, after, 3);
        EXPECT_FALSE(fs::exists("BAD_SECTOR_OCCUPY"));
    }
}

namespace {
// A sensor on the device simulator that commits a filtered, averaged voltage.
class VoltageSensor : public TestSensor {
public:
    explicit VoltageSensor(cpsim::ControlPanel* panel) : TestSensor(panel, u"PV-GM1", 1) {}
    void ValueCommit() override {
        KoValueCollection readings;
        for (int i = 0; i < 8; i++) readings.Push(GetAPValue("Voltage"));
        Keep(&readings, 0, 100);
        ReportParam(1, GetValuation(&readings, 10));
    }
};
}  // namespace

TEST_F(Sensor, SensorCommitsItsDeviceReadings) {
    cpsim::ControlPanel panel;
    std::vector<pvsim::NamedValue> ap{{"Voltage", 0.0f}};
    for (float v : {12.0f, 13.0f, 200.0f, 14.0f, 15.0f, 16.0f, 17.0f, 18.0f})
        ap[0].readings.push_back({v, 0.0f});
    pvsim::Simulator sim(
        std::make_unique<pvsim::GenericModule>("PV-GM1A1", ap, std::vector<pvsim::NamedValue>{}),
        Config());
    SerialPorts ports(sim.Path());
    VoltageSensor sensor(&panel);
    ASSERT_TRUE(sensor.IsDeviceConnected());
    sensor.ValueCommit();
    // 200 dropped; 12 and 18 left out; the middle third of 13..17 is 14.
    EXPECT_EQ(Values(panel.Requests(Commit)), std::vector<std::string>{"14.000000"});
}

namespace {
template <class Module>
class Downloading : public Module {
public:
    template <class... A>
    explicit Downloading(cpsim::ControlPanel& panel, A... args) : Module(args...) {
        this->SetWebPort(0);
        this->SetEnginePort(0);
        KoString url(panel.BaseUrl().c_str());
        this->SetApiUrl(&url);
        this->Start();
    }
    ~Downloading() override { this->Stop(); }
    KoString* GetSN() override { return &serial; }

protected:
    KoConsole* CreateConsole() override { return new RecordingConsole(out); }

private:
    KoString serial{u"PV00000042"};
    std::shared_ptr<Transcript> out = std::make_shared<Transcript>();
};
}  // namespace

// The download intervals on a test clock: 30 s after construction, then every interval.
TEST_F(Sensor, CommandDownloadIntervals) {
    TestClock clock(2031, 6, 1, 8, 0, 0);
    SerialPorts none("");  // the short form connects at start: to nothing
    cpsim::ControlPanel shortPanel, longPanel, sensorPanel;
    Downloading<KivraController> shortForm(shortPanel, u"PV-CT1", -1);
    Downloading<KivraController> longForm(longPanel, u"PV-CT2", 0, -1, 1);
    Downloading<KivraSensor> sensor(sensorPanel, u"PV-SN3", 0, -1, 1);
    const char* download = "DownloadDeviceCommand";
    clock.Advance(30000);
    for (auto* p : {&shortPanel, &longPanel, &sensorPanel})
        ASSERT_TRUE(p->WaitForRequests(download, 1, 30s));
    clock.Advance(1800000);
    ASSERT_TRUE(shortPanel.WaitForRequests(download, 2, 30s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(longPanel.Requests(download).size(), 1u);
    EXPECT_EQ(sensorPanel.Requests(download).size(), 1u);
    // A day after the first: missed periods are not made up.
    clock.Advance(86400000 - 1800000);
    ASSERT_TRUE(longPanel.WaitForRequests(download, 2, 30s));
    ASSERT_TRUE(sensorPanel.WaitForRequests(download, 2, 30s));
    ASSERT_TRUE(shortPanel.WaitForRequests(download, 3, 30s));
}
