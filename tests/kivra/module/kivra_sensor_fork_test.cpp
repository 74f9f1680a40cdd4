// The sensor's queue on a small tmpfs that fills up (ENOSPC), in a child process with a
// mount namespace of its own: skipped where the system lets no test mount one. The same cases
// run on a file-size limit in kivra_sensor_test.cpp. A queue whose damaged file a child
// replaces, killed at each step of that. Sensors of one series in a forked child, and in two
// processes; and a series whose file another process holds beside one that goes on.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_support.h"
#include "tests/kivra/module/sensor_fixture.h"

using namespace recordtest;
using namespace sensortest;

namespace {

class SensorOnSmallTmpfs : public InTempDir {
protected:
    void Run(int (*body)(FullDisk&)) {
        int code = InChild([&] {
            FullDisk disk(FullDisk::SmallTmpfs);
            return disk.Make() ? body(disk) : FullDisk::NotHere;
        });
        if (code == FullDisk::NotHere) GTEST_SKIP() << "no tmpfs may be mounted here";
        EXPECT_EQ(code, 0);
    }
};

}  // namespace

TEST_F(SensorOnSmallTmpfs, RefusalsCostNoStructureCheck) { Run(&RefusalsCostNoStructureCheck); }

TEST_F(SensorOnSmallTmpfs, RefusedParameterIsNeverSent) { Run(&RefusedParameterIsNeverSent); }

TEST_F(SensorOnSmallTmpfs, CarryRefusedForRoomIsDeliveredLater) {
    Run(&CarryRefusedForRoomIsDeliveredLater);
}

namespace {
class KilledReplace : public InTempDir {
protected:
    // Queues values (type 1) in this month's queue file, offline, and damages its newest
    // record: the file's path, and its damaged bytes in damaged.
    static std::string DamagedQueue(const std::vector<double>& values, std::string& damaged) {
        std::string file;
        {
            TestSensor offline(nullptr, u"PV-SN1", 0, false);
            KoString month;
            offline.GetCurrentMonthFileName(&month);
            file = "PV-SN1.DIR/PARAM/" + Text(&month);
            KoInt64 now = KoEnvironment::GetCurrentTimestamp();
            for (std::size_t i = 0; i < values.size(); i++)
                KivraSensorAccess::Record(offline, 1, values[i], now + static_cast<KoInt64>(i));
        }
        DamageNewestRow(file);
        damaged = FileBytes(file);
        return file;
    }
    // Each step's run starts from the damaged file alone, and nothing sent.
    static void StartOver(const std::string& file, const std::string& damaged,
                          cpsim::ControlPanel& panel) {
        fs::remove_all("PV-SN1.DIR");
        fs::remove_all("BAD_SECTOR_OCCUPY");
        WriteBytes(file, damaged);
        panel.ClearRequests();
    }
};
}  // namespace

// A replace of a damaged queue file (its newest record), killed at each of its steps from the
// structure check of the append that met the damage to the new file in place: after a
// restart, every record the damaged file still read and the parameter queued next are
// delivered, each once and in order. The parameter whose queuing was killed was never
// reported queued, and is not sent.
TEST_F(KilledReplace, EveryReadableRecordIsDeliveredOnce) {
    cpsim::ControlPanel panel;
    std::vector<double> values;
    for (int i = 0; i < 40; i++) values.push_back(i);
    std::string damaged;
    const std::string file = DamagedQueue(values, damaged);
    std::vector<std::string> want;
    for (Row& row : ReadableRows(file, u"ParamRecord")) want.push_back(row["VALUE"] + ".000000");
    ASSERT_EQ(want.size(), 39u);
    want.push_back("3.500000");
    for (const auto& [step, name] : ReplaceSteps) {
        SCOPED_TRACE(name);
        StartOver(file, damaged, panel);
        EXPECT_TRUE(KilledAt(step, [] {
            TestSensor offline(nullptr, u"PV-SN1", 0, false);
            CodeOf([&] { offline.ReportParam(2, 2.5); });
        }));
        {
            TestSensor offline(nullptr, u"PV-SN1", 0, false);
            std::string message;
            EXPECT_EQ(CodeOf([&] { offline.ReportParam(3, 3.5); }, &message), -1) << message;
        }
        TestSensor online(&panel, u"PV-SN1", 0, false);
        for (int drain = 0; drain < 3; drain++) CodeOf([&] { KivraSensorAccess::Drain(online); });
        EXPECT_EQ(Values(panel.Requests(Commit)), want);
        EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
    }
}

// A drain that sends a record near a damaged one and cannot take it out (the damage
// refuses), and so replaces the file, killed at each step of that replace: after a restart,
// every record the damaged file still read is delivered once and in order, the one sent
// before the kill included, and the staging folder is gone.
TEST_F(KilledReplace, ADrainKilledInItsReplaceSendsNothingTwice) {
    cpsim::ControlPanel panel;
    // Two records that cannot be sent stay first, so that taking out the one sent behind
    // them meets the damaged record before the table's head, and is refused.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::string damaged;
    const std::string file = DamagedQueue({nan, nan, 1.0, 2.0, 3.0, 4.0}, damaged);
    const std::vector<std::string> sentBeforeTheKill{"1.000000"};
    const std::vector<std::string> want{"1.000000", "2.000000", "3.000000"};
    for (const auto& [step, name] : ReplaceSteps) {
        // The walk found the damage: its replace runs no structure check of its own.
        if (step == kivra::ReplaceStep::Checking) continue;
        SCOPED_TRACE(name);
        StartOver(file, damaged, panel);
        EXPECT_TRUE(KilledAt(step, [&] {
            TestSensor online(&panel, u"PV-SN1", 0, false);
            CodeOf([&] { KivraSensorAccess::Drain(online); });
        }));
        EXPECT_EQ(Values(panel.Requests(Commit)), sentBeforeTheKill);
        TestSensor online(&panel, u"PV-SN1", 0, false);
        for (int drain = 0; drain < 3; drain++) CodeOf([&] { KivraSensorAccess::Drain(online); });
        EXPECT_EQ(Values(panel.Requests(Commit)), want);
        EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
        EXPECT_FALSE(fs::exists("PV-SN1.DIR/PARAM/.replacing"));
    }
}

namespace {
class SensorFork : public InTempDir {};
}  // namespace

// A sensor's walk under way at the fork holds its series' queue. In the child, the sensor it
// inherited is inert (a parameter is refused at once, its deletion ends at once), and a sensor
// the child makes of that series has a queue of its own: it queues and sends a parameter
// without waiting for the parent's walk.
TEST_F(SensorFork, ChildsSensorOfTheSeriesNeverWaitsForTheParentsQueue) {
    cpsim::ControlPanel panel;
    panel.SetDefault(Commit, cpsim::Reply::NeverAnswer());
    auto walking = std::make_unique<TestSensor>(&panel);
    KivraSensorAccess::Record(*walking, 1, 1, KoEnvironment::GetCurrentTimestamp());
    std::thread walk([&] { CodeOf([&] { KivraSensorAccess::Drain(*walking); }); });
    const bool underWay = panel.WaitForRequests(Commit, 1, std::chrono::seconds(30));
    std::fflush(nullptr);
    pid_t pid = underWay ? fork() : -1;
    if (pid == 0) {
        std::string message;
        if (CodeOf([&] { walking->ReportParam(2, 2); }, &message) == -1 ||
            message.find("Parameter not queued") == std::string::npos)
            _exit(1);
        walking.reset();
        cpsim::ControlPanel own;
        TestSensor child(&own);
        // An earlier month's file: this month's stays held by the parent's walk.
        KivraSensorAccess::Record(child, 1, 3, StampIn(2030, 1));
        CodeOf([&] { KivraSensorAccess::Drain(child); });
        _exit(Values(own.Requests(Commit)) == std::vector<std::string>{"3.000000"} ? 0 : 2);
    }
    EXPECT_TRUE(underWay);
    EXPECT_GT(pid, 0);
    if (pid > 0) {
        EXPECT_EQ(childtest::EndOf(pid), 0);
    }
    walking->Stop();  // ends the walk's exchange
    walk.join();
    EXPECT_EQ(panel.Requests(Commit).size(), 1u);
}

// Two processes send one queue at once, each with a sensor of the series: the file's lock
// keeps one out of a file while the other walks it (out of reach, the file waits for a later
// walk), so every queued parameter reaches the control panel once, in order.
TEST_F(SensorFork, TwoProcessesSendOneQueueOnce) {
    cpsim::ControlPanel panel;
    // Answers that take a moment: a walk outlasts the other process's wait for the file's lock
    // (about a second), which then finds the file out of reach.
    panel.SetHandler(Commit, [](const cpsim::Request&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        return cpsim::Reply::Ok();
    });
    constexpr int Queued = 100, Walks = 5;
    std::vector<std::string> want;
    {
        TestSensor filler(nullptr, u"PV-SN1", 0, false);
        KoInt64 now = KoEnvironment::GetCurrentTimestamp();
        for (int i = 0; i < Queued; i++) {
            KivraSensorAccess::Record(filler, 1, i, now + i);
            want.push_back(std::to_string(i) + ".000000");
        }
    }
    auto send = [&] {
        TestSensor sensor(&panel, u"PV-SN1", 0, false);
        for (int walk = 0; walk < Walks; walk++) CodeOf([&] { KivraSensorAccess::Drain(sensor); });
    };
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        char c = 0;
        if (read(go[0], &c, 1) != 1) _exit(1);
        send();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(go[0]);
    EXPECT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    send();
    EXPECT_EQ(childtest::EndOf(pid), 0);
    TestSensor last(&panel, u"PV-SN1", 0, false);
    CodeOf([&] { KivraSensorAccess::Drain(last); });
    EXPECT_EQ(Values(panel.Requests(Commit)), want);
}

// While another process holds one series' queue file, a sensor of that series waits for it
// (about a second a parameter, which is then refused), and a sensor of another series in this
// process queues its parameters meanwhile: no lock of the whole process is held across that
// wait.
TEST_F(SensorFork, AWaitForAnotherProcessHoldsNoOtherSeriesUp) {
    TestSensor held(nullptr, u"PV-SN1", 0, false), free(nullptr, u"PV-SN2", 0, false);
    KivraSensorAccess::Record(held, 1, 0, KoEnvironment::GetCurrentTimestamp());
    KoString month;
    held.GetCurrentMonthFileName(&month);
    const std::string file = "PV-SN1.DIR/PARAM/" + Text(&month);
    int holding[2], release[2];
    ASSERT_EQ(pipe(holding), 0);
    ASSERT_EQ(pipe(release), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        KoString path(file.c_str());
        try {
            KoChannel* channel = KoChannel::Open(path.GetPointer());
            char c = 'h';
            if (write(holding[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(2);
            KoChannel::Close(&channel);
        } catch (KoException*) {
            _exit(1);
        }
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    pollfd child{holding[0], POLLIN, 0};
    char c = 0;
    const bool holds = poll(&child, 1, 60000) == 1 && read(holding[0], &c, 1) == 1;
    EXPECT_TRUE(holds);
    // Each of the waiting sensor's parameters waits about a second: the other series' are
    // queued long before it has waited that often.
    constexpr int Waits = 8, Queued = 40;
    std::atomic<int> refused{0}, waited{0};
    std::atomic<bool> done{false};
    std::thread waiting([&] {
        for (int i = 0; i < Waits && !done; i++) {
            if (CodeOf([&] { held.ReportParam(1, i + 1); }) > 0) refused++;
            waited++;
        }
    });
    int queued = 0;
    for (int i = 0; holds && i < Queued; i++)
        if (CodeOf([&] { free.ReportParam(2, i); }) == -1) queued++;
    const int meanwhile = waited.load();
    done = true;
    waiting.join();
    c = 'r';
    EXPECT_EQ(write(release[1], &c, 1), 1);
    EXPECT_EQ(childtest::EndOf(pid), 0);
    for (int fd : {holding[0], holding[1], release[0], release[1]}) close(fd);
    EXPECT_EQ(queued, Queued);
    EXPECT_LT(meanwhile, Waits) << "the other series' parameters waited for the held file";
    EXPECT_EQ(refused.load(), waited.load());
    EXPECT_EQ(ReadableRows("PV-SN2.DIR/PARAM/" + Text(&month), u"ParamRecord").size(),
              static_cast<std::size_t>(Queued));
    EXPECT_EQ(ReadableRows(file, u"ParamRecord").size(), 1u);
}
