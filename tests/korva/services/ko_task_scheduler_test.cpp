#include "korva/services/ko_task_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_date_time.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_report.h"
#include "korva/services/ko_thread.h"
#include "korva/services/ko_thread_internal.h"
#include "tests/korva/services/thread_sleeps.h"

using namespace std::chrono_literals;

namespace {

// Waits for a condition that another thread brings about, with a bound wide enough for a
// busy machine.
template <class F>
bool Eventually(F ready) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return ready();
}

// The order in which tasks ran, by name.
struct RunLog {
    std::mutex m;
    std::string order;
    void Add(char name) {
        std::lock_guard<std::mutex> l(m);
        order += name;
    }
    std::string Get() {
        std::lock_guard<std::mutex> l(m);
        return order;
    }
};

struct Probe : KoTask {
    explicit Probe(char name = '?', RunLog* log = nullptr) : name(name), log(log) {}
    char name;
    RunLog* log;
    std::atomic<int> runs{0}, inside{0}, mostInside{0};
    std::atomic<bool> throwIt{false};
    std::atomic<bool> hold{false}, holding{false}, sawAbort{false};
    void Execute() override {
        int now = ++inside;
        for (int most = mostInside; now > most && !mostInside.compare_exchange_weak(most, now);) {
        }
        if (log) log->Add(name);
        runs++;  // counted last of what a run notes as it begins: a wait for it sees the rest
        while (hold) {
            holding = true;
            if (KoThread::IsThreadsAbort()) sawAbort = true;
            std::this_thread::sleep_for(1ms);
        }
        holding = false;
        inside--;
        if (throwIt) throw KoExceptionFactory::CreateException(KoExceptionCode::OperationFailed);
    }
};

// Tasks that note how many of them run at once.
struct Together {
    std::atomic<int> inside{0}, most{0};
};

// A periodic task of such a group; its first run holds until then() holds, or up to the
// patience given, so that another run has its chance to begin beside it.
struct Beat : KoTask {
    Beat(Together& group, KoInt64 intervalMs) : group(group) { SetInterval(intervalMs); }
    Together& group;
    std::function<bool()> then;
    std::chrono::milliseconds patience{0};
    std::atomic<int> runs{0};
    std::atomic<bool> holding{false};
    void Execute() override {
        int now = ++group.inside;
        for (int most = group.most; now > most && !group.most.compare_exchange_weak(most, now);) {
        }
        if (runs++ == 0 && then) {
            holding = true;
            auto until = std::chrono::steady_clock::now() + patience;
            while (!then() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            holding = false;
        }
        std::this_thread::sleep_for(2ms);
        group.inside--;
    }
};

struct Sink : KoErrorReport {
    using KoErrorReport::Report;
    std::atomic<int> reports{0};
    std::mutex m;
    std::u16string lastTrace;
    KoInt64 lastCode = 0;
    void Report(KoException* e) override {
        std::lock_guard<std::mutex> l(m);
        KoString* trace = e->GetStackTrace();
        lastTrace.assign(trace->GetPointer(), static_cast<std::size_t>(trace->GetLength()));
        lastCode = e->GetCode();
        reports++;
    }
};

// Runs body; true when it threw a KoTaskException 256.
template <class F>
bool ThrowsUnexpectedStatus(F body) {
    try {
        body();
    } catch (KoException* e) {
        bool ok = e->GetType() == KoTaskException::Type && e->GetCode() == 256;
        KoExceptionFactory::Recycle(&e);
        return ok;
    }
    return false;
}

template <class F>
KoInt64 ThrownCode(F body) {
    try {
        body();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

// Test clocks: both readings held still until the test moves them.
std::atomic<std::int64_t> fakeMonotonic{0};
std::atomic<std::int64_t> fakeRealtime{0};
std::int64_t FakeMonotonic() { return fakeMonotonic; }
std::int64_t FakeRealtime() { return fakeRealtime; }

struct TestClocks {
    TestClocks(std::int64_t monotonic, std::int64_t realtime) {
        fakeMonotonic = monotonic;
        fakeRealtime = realtime;
        korva::os::SetMonotonicClock(&FakeMonotonic);
        korva::os::SetRealtimeClock(&FakeRealtime);
    }
    ~TestClocks() {
        korva::os::SetMonotonicClock(nullptr);
        korva::os::SetRealtimeClock(nullptr);
    }
    void Advance(std::int64_t ms) {
        fakeMonotonic += ms;
        fakeRealtime += ms;
    }
    void MoveWallClock(std::int64_t ms) { fakeRealtime += ms; }
};

}  // namespace

TEST(KoTaskSchedulerTest, TypeAndConstants) {
    KoTaskScheduler s;
    EXPECT_EQ(s.GetType(), 0x81fff40);
    EXPECT_EQ(KoTaskScheduler::Type, 0x81fff40);
    EXPECT_EQ(s.GetStatus(), TaskSchedulerWaiting);
    struct {
        KoInt64 value, expected;
    } constants[] = {{TaskSchedulerWaiting, 1}, {TaskSchedulerRunning, 2},
                     {TaskSchedulerPause, 4},   {TaskSchedulerStopped, 8},
                     {TaskSchedulerAbort, 16},  {TaskSchedulerDispose, 32}};
    for (const auto& c : constants) EXPECT_EQ(c.value, c.expected);
}

TEST(KoTaskSchedulerTest, StatusChanges) {
    enum Op { Start, Stop, Pause, Resume, Reset };
    struct {
        std::vector<Op> setup;
        Op op;
        KoInt64 expected;   // 0: throws 256 and leaves the status as it was
        KoInt64 later = 0;  // where the scheduler's own thread may already have moved it
    } cases[] = {
        {{}, Start, TaskSchedulerRunning},
        {{Start}, Start, 0},
        {{}, Stop, TaskSchedulerDispose},
        {{Stop}, Stop, 40},
        {{Stop, Stop}, Stop, 40},
        {{Stop}, Start, 0},
        {{Stop}, Reset, TaskSchedulerWaiting},
        {{Stop, Reset}, Start, TaskSchedulerRunning},
        {{}, Pause, 0},
        {{}, Resume, 0},
        {{Stop}, Pause, 0},
        {{Start}, Pause, TaskSchedulerPause},
        {{Start, Pause}, Pause, TaskSchedulerPause},
        {{Start, Pause}, Resume, TaskSchedulerRunning},
        {{Start}, Resume, TaskSchedulerRunning},
        // The scheduler's thread moves a stopped scheduler on to Dispose, maybe at once.
        {{Start}, Stop, TaskSchedulerStopped, TaskSchedulerDispose},
        {{Start, Pause}, Stop, TaskSchedulerStopped, TaskSchedulerDispose},
        {{Start}, Reset, TaskSchedulerWaiting},
        {{Start, Pause}, Reset, TaskSchedulerWaiting},
        {{Start, Reset}, Start, TaskSchedulerRunning},
        {{}, Reset, TaskSchedulerWaiting},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n++));
        KoTaskScheduler s;
        auto apply = [&](Op op) {
            switch (op) {
                case Start:
                    s.Start();
                    break;
                case Stop:
                    s.Stop();
                    break;
                case Pause:
                    s.Pause();
                    break;
                case Resume:
                    s.Resume();
                    break;
                case Reset:
                    s.Reset();
                    break;
            }
        };
        for (Op op : c.setup) apply(op);
        KoInt64 before = s.GetStatus();
        if (c.expected == 0) {
            EXPECT_TRUE(ThrowsUnexpectedStatus([&] { apply(c.op); }));
            EXPECT_EQ(s.GetStatus(), before);
        } else {
            apply(c.op);
            KoInt64 status = s.GetStatus();
            if (c.later != 0 && status == c.later) continue;
            EXPECT_EQ(status, c.expected);
        }
    }
}

TEST(KoTaskSchedulerTest, StoppedThreadEndsInDispose) {
    KoTaskScheduler s;
    s.Start();
    s.Stop();
    ASSERT_TRUE(Eventually([&] { return s.GetStatus() == TaskSchedulerDispose; }));
    s.Stop();
    EXPECT_EQ(s.GetStatus(), 40);
    EXPECT_TRUE(ThrowsUnexpectedStatus([&] { s.Start(); }));
}

TEST(KoTaskSchedulerTest, AddTaskMovesALatePeriodicTaskOntoItsGrid) {
    TestClocks clocks(1000, 1700000000000);
    const KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    const KoInt64 max = std::numeric_limits<KoInt64>::max();
    const KoInt64 min = std::numeric_limits<KoInt64>::min();
    struct {
        KoInt64 at, interval, expected;
    } cases[] = {
        {now - 2500, 1000, now + 500},
        {now - 2000, 1000, now + 1000},
        {now - 1, 1000, now + 999},
        {now - 5000, 0, now - 5000},  // one-shot: no division by a zero interval
        {now - 5000, -7, now - 5000},
        {now + 300, 1000, now + 300},  // not late
        {now, 1000, now},
        {0, KoTaskInterval::Hourly, now + KoTaskInterval::Hourly - now % KoTaskInterval::Hourly},
        {min, 1, now + 1},    // the whole range late: no overflow
        {min, max, max - 1},  // late by now + 2^63, which is now + 1 past a grid point
        {now - 1, max, max},  // beyond the range: the last representable instant
    };
    KoTaskScheduler s;
    for (const auto& c : cases) {
        KoTask t;
        t.SetExecTime(c.at);
        t.SetInterval(c.interval);
        s.AddTask(&t);
        EXPECT_EQ(t.GetExecTimestamp(), c.expected) << "at " << c.at << " interval " << c.interval;
        EXPECT_EQ(t.GetExecTime()->ToTimestamp(), c.expected);
        s.RemoveTask(&t);
    }
}

TEST(KoTaskSchedulerTest, AddAndRemoveRefuseWhatIsNotTheirs) {
    KoTaskScheduler a, b;
    EXPECT_EQ(ThrownCode([&] { a.AddTask(nullptr); }), KoExceptionCode::NullPointer);

    KoTask t;
    t.SetInterval(1000);
    a.AddTask(&t);
    EXPECT_FALSE(t.IsDisposable());
    t.SetExecTime(5);  // late: would move if b listed it
    EXPECT_EQ(ThrownCode([&] { b.AddTask(&t); }), KoExceptionCode::ObjectIsLocked);
    EXPECT_EQ(ThrownCode([&] { a.AddTask(&t); }), KoExceptionCode::ObjectIsLocked);
    EXPECT_EQ(t.GetExecTimestamp(), 5);

    b.RemoveTask(&t);  // not listed there: ignored
    b.RemoveTask(nullptr);
    EXPECT_FALSE(t.IsDisposable());
    a.RemoveTask(&t);
    EXPECT_TRUE(t.IsDisposable());
    b.AddTask(&t);
    b.RemoveTask(&t);
}

TEST(KoTaskSchedulerTest, DestroyedSchedulerLetsItsTasksGo) {
    KoTask t;
    {
        KoTaskScheduler s;
        s.AddTask(&t);
        s.Start();
    }
    EXPECT_TRUE(t.IsDisposable());
    KoTaskScheduler other;
    other.AddTask(&t);
    other.RemoveTask(&t);
}  // deleting t no longer trips the locked-object check

TEST(KoTaskSchedulerTest, RunsDueTasksInListOrder) {
    RunLog log;
    Probe a('a', &log), b('b', &log), p('p', &log), late('n', &log);
    p.SetInterval(5);
    p.SetExecTime(KoEnvironment::GetCurrentTimestamp());  // due at once, not moved
    KoTaskScheduler s;
    s.AddTask(&a);
    s.AddTask(&b);
    s.AddTask(&p);
    s.Start();
    ASSERT_TRUE(Eventually([&] { return p.runs >= 3; }));
    EXPECT_EQ(log.Get().substr(0, 3), "abp");
    // One-shot tasks run once and stay listed as run; the periodic one stays armed.
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(b.runs, 1);
    EXPECT_EQ(a.GetStstus(), KoTask::StatusHaveExecuted);
    EXPECT_EQ(p.GetStstus(), KoTask::StatusNotExecuted);
    EXPECT_FALSE(a.IsDisposable());
    EXPECT_GT(p.GetExecTimestamp(), KoEnvironment::GetCurrentTimestamp() - 5000);

    // A new task added to the running scheduler runs once.
    s.AddTask(&late);
    ASSERT_TRUE(Eventually([&] { return late.runs == 1; }));
    EXPECT_EQ(late.GetStstus(), KoTask::StatusHaveExecuted);

    // Re-armed through its status, it runs once more.
    late.SetStatus(KoTask::StatusNotExecuted);
    ASSERT_TRUE(Eventually([&] { return late.runs == 2; }));
    s.Stop();
    ASSERT_TRUE(Eventually([&] { return s.GetStatus() == TaskSchedulerDispose; }));
    EXPECT_EQ(late.runs, 2);
}

TEST(KoTaskSchedulerTest, FailuresGoToTheReportAndEndOnlyThePass) {
    RunLog log;
    Sink sink;
    Probe bad('x', &log), next('y', &log), bad2('z');
    bad.throwIt = true;
    KoTaskScheduler s(&sink);
    s.AddTask(&bad);
    s.AddTask(&next);
    s.Start();
    ASSERT_TRUE(Eventually([&] { return next.runs == 1; }));
    EXPECT_EQ(log.Get(), "xy");
    EXPECT_EQ(sink.reports, 1);  // marked as run before it threw: reported once
    {
        std::lock_guard<std::mutex> l(sink.m);
        EXPECT_EQ(sink.lastCode, KoExceptionCode::OperationFailed);
        EXPECT_NE(sink.lastTrace.find(u"KoTaskScheduler::Thread(KoPVoid"), std::u16string::npos)
            << std::string(sink.lastTrace.begin(), sink.lastTrace.end());
    }

    // A periodic failing task is reported at each run; the scheduler goes on.
    bad.SetInterval(2);
    bad.SetStatus(KoTask::StatusNotExecuted);
    ASSERT_TRUE(Eventually([&] { return sink.reports >= 3; }));
    EXPECT_EQ(s.GetStatus(), TaskSchedulerRunning);

    // Without a report the failure is recycled silently.
    KoTaskScheduler quiet;
    bad2.throwIt = true;
    quiet.AddTask(&bad2);
    quiet.Start();
    ASSERT_TRUE(Eventually([&] { return bad2.runs == 1; }));
    s.RemoveTask(&bad);
    s.RemoveTask(&next);
}

TEST(KoTaskSchedulerTest, PauseHoldsTasksAndResumeRunsThem) {
    Probe t;
    KoTaskScheduler s;
    s.Start();
    s.Pause();
    s.AddTask(&t);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(t.runs, 0);
    EXPECT_EQ(s.GetStatus(), TaskSchedulerPause);
    s.Resume();
    ASSERT_TRUE(Eventually([&] { return t.runs == 1; }));
    s.Pause();
    s.Stop();  // a paused scheduler stops too
    ASSERT_TRUE(Eventually([&] { return s.GetStatus() == TaskSchedulerDispose; }));
}

TEST(KoTaskSchedulerTest, ResetArmsTasksAgain) {
    Probe once;
    KoTaskScheduler s;
    s.AddTask(&once);
    s.Start();
    ASSERT_TRUE(Eventually([&] { return once.runs == 1; }));
    s.Reset();
    EXPECT_EQ(s.GetStatus(), TaskSchedulerWaiting);
    EXPECT_EQ(once.GetStstus(), KoTask::StatusNotExecuted);
    s.Start();
    ASSERT_TRUE(Eventually([&] { return once.runs == 2; }));
    EXPECT_EQ(once.GetStstus(), KoTask::StatusHaveExecuted);
}

TEST(KoTaskSchedulerTest, ThreadLeftInsideATaskAfterResetLeavesTheNewRunAlone) {
    KoThread::WaitForThreadsEnd();  // an earlier scheduler's thread may still be leaving
    const KoInt64 threadsBefore = korva::RunningThreadCount();
    Probe stuck, beat;
    beat.SetInterval(2);
    stuck.hold = true;
    KoTaskScheduler s;
    // A failed assertion must end the test, not leave the old thread held forever.
    struct Release {
        Probe& p;
        ~Release() { p.hold = false; }
    } release{stuck};
    s.AddTask(&stuck);
    s.AddTask(&beat);
    s.Start();
    ASSERT_TRUE(Eventually([&] { return stuck.holding.load(); }));
    s.Pause();  // Reset from Pause asks the thread to end without the 3000 ms wait
    s.Reset();
    EXPECT_EQ(s.GetStatus(), TaskSchedulerWaiting);
    ASSERT_TRUE(Eventually([&] { return stuck.sawAbort.load(); }));  // asked to end
    s.Start();
    int beats = beat.runs;
    ASSERT_TRUE(Eventually([&] { return beat.runs > beats; }));  // the new run works

    stuck.hold = false;  // the old thread leaves its task and ends
    ASSERT_TRUE(Eventually([&] { return korva::RunningThreadCount() == threadsBefore + 1; }));
    EXPECT_EQ(s.GetStatus(), TaskSchedulerRunning);  // not written over with Dispose
    beats = beat.runs;
    ASSERT_TRUE(Eventually([&] { return beat.runs > beats; }));
    // Re-armed by Reset, it was passed over while the old thread was inside it, and runs
    // on the new thread only now: never twice at once.
    ASSERT_TRUE(Eventually([&] { return stuck.runs == 2; }));
    EXPECT_EQ(stuck.mostInside, 1);
    s.RemoveTask(&stuck);
}

// Reset gives up waiting for a thread inside a task longer than its wait. Once that task
// returns, the old thread ends: it runs no task beside the new run's thread.
TEST(KoTaskSchedulerTest, ThreadLeftInsideALongTaskRunsNoOtherAfterIt) {
    KoThread::WaitForThreadsEnd();  // an earlier scheduler's thread may still be leaving
    Together group;
    Beat first(group, 20), second(group, 20);
    Probe slow;
    slow.hold = true;
    KoTaskScheduler s;
    // A failed assertion must end the test, not leave the old thread held forever.
    struct Release {
        Probe& p;
        ~Release() { p.hold = false; }
    } release{slow};
    s.AddTask(&slow);  // the old thread's pass has the others still to come after it
    s.AddTask(&first);
    s.AddTask(&second);
    s.Start();
    ASSERT_TRUE(Eventually([&] { return slow.holding.load(); }));
    s.Reset();  // waits its 3000 ms for the stop, in vain
    EXPECT_EQ(s.GetStatus(), TaskSchedulerWaiting);
    s.RemoveTask(&slow);

    // The new run holds inside its first task until the old thread has left the slow one,
    // then a while longer: the old thread would take the second now.
    first.then = [&] { return slow.inside == 0 && second.runs > 0; };
    first.patience = 1s;
    s.Start();
    ASSERT_TRUE(Eventually([&] { return first.holding.load(); }));
    slow.hold = false;
    ASSERT_TRUE(Eventually([&] { return first.runs >= 3 && second.runs >= 3; }));
    ASSERT_TRUE(Eventually([&] { return korva::RunningThreadCount() == 1; }));  // the old ended
    EXPECT_EQ(slow.runs, 1);
    EXPECT_EQ(group.most, 1);  // never two at once
    s.Stop();
    ASSERT_TRUE(Eventually([&] { return s.GetStatus() == TaskSchedulerDispose; }));
}

TEST(KoTaskSchedulerTest, ResetFromATaskOfItsOwnScheduler) {
    struct Resetter : KoTask {
        KoTaskScheduler* s = nullptr;
        std::atomic<int> runs{0};
        void Execute() override {
            if (runs++ == 0) s->Reset();
        }
    } t;
    KoTaskScheduler s;
    t.s = &s;
    s.AddTask(&t);
    s.Start();
    ASSERT_TRUE(Eventually([&] { return t.runs == 1 && s.GetStatus() == TaskSchedulerWaiting; }));
    s.Start();
    ASSERT_TRUE(Eventually([&] { return t.runs == 2; }));
}

TEST(KoTaskSchedulerTest, RefusedThreadLeavesTheSchedulerWaiting) {
    korva::SetThreadStarter([](void (*)(void*), void*) { return 11; });
    Probe t;
    KoTaskScheduler s;
    EXPECT_EQ(ThrownCode([&] { s.Start(); }), KoExceptionCode::InitFailed);
    EXPECT_EQ(s.GetStatus(), TaskSchedulerWaiting);
    korva::SetThreadStarter(nullptr);
    s.AddTask(&t);
    s.Start();
    ASSERT_TRUE(Eventually([&] { return t.runs == 1; }));
}

TEST(KoTaskSchedulerTest, WallClockJumpsNeitherStallNorFlood) {
    TestClocks clocks(5000000, 1700000000000);
    Probe periodic('p'), probe('q');
    periodic.SetInterval(1000);
    const KoInt64 start = KoEnvironment::GetCurrentTimestamp();
    periodic.SetExecTime(start);  // due now
    KoTaskScheduler s;
    s.AddTask(&periodic);
    s.AddTask(&probe);  // listed after: once it has run, the pass has looked at periodic
    s.Start();
    ASSERT_TRUE(Eventually([&] { return periodic.runs == 1 && probe.runs == 1; }));
    EXPECT_EQ(periodic.GetExecTimestamp(), start + 1000);

    // Two more runs of the probe: the second is in a pass begun after the first, so
    // after whatever the test changed before.
    int probes = 1;
    auto fullPass = [&] {
        for (int i = 0; i < 2; i++) {
            int want = ++probes;
            probe.SetStatus(KoTask::StatusNotExecuted);
            if (!Eventually([&] { return probe.runs == want; })) return false;
        }
        return true;
    };

    // The wall clock goes back an hour: the task still runs a second later.
    clocks.MoveWallClock(-3600000);
    ASSERT_TRUE(fullPass());
    EXPECT_EQ(periodic.runs, 1);
    clocks.Advance(1000);
    ASSERT_TRUE(Eventually([&] { return periodic.runs == 2; }));
    // Its shown time follows the wall clock.
    EXPECT_EQ(periodic.GetExecTimestamp(), KoEnvironment::GetCurrentTimestamp() + 1000);

    // The wall clock goes forward two hours: nothing runs early, nothing is made up.
    clocks.MoveWallClock(7200000);
    ASSERT_TRUE(fullPass());
    EXPECT_EQ(periodic.runs, 2);
    clocks.Advance(999);
    ASSERT_TRUE(fullPass());
    EXPECT_EQ(periodic.runs, 2);
    clocks.Advance(1);
    ASSERT_TRUE(Eventually([&] { return periodic.runs == 3; }));
    ASSERT_TRUE(fullPass());
    EXPECT_EQ(periodic.runs, 3);

    // A new execution time is taken at its word on the present wall clock.
    periodic.SetExecTime(KoEnvironment::GetCurrentTimestamp() + 500);
    ASSERT_TRUE(fullPass());
    EXPECT_EQ(periodic.runs, 3);
    clocks.Advance(500);
    ASSERT_TRUE(Eventually([&] { return periodic.runs == 4; }));

    s.Stop();
    ASSERT_TRUE(Eventually([&] { return s.GetStatus() == TaskSchedulerDispose; }));
}

TEST(KoTaskSchedulerTest, SetExecTimeFromADateTime) {
    Probe t;
    KoTaskScheduler s;
    s.Start();
    t.SetExecTime(KoEnvironment::GetCurrentTimestamp() + KoTaskInterval::Daily);
    s.AddTask(&t);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(t.runs, 0);  // tomorrow
    KoDateTime now(KoEnvironment::GetCurrentTimestamp());
    t.SetExecTime(&now);
    ASSERT_TRUE(Eventually([&] { return t.runs == 1; }));
    s.RemoveTask(&t);
}

// With nothing armed, or paused, the thread sleeps until something changes.
TEST(KoTaskSchedulerTest, IdleSchedulerSleepsUntilWoken) {
    threadtest::SleepCounter counter;
    Probe once;
    KoTaskScheduler running, paused;
    running.AddTask(&once);
    running.Start();
    paused.Start();
    paused.Pause();
    ASSERT_TRUE(Eventually([&] { return once.runs == 1 && counter.Threads() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(counter.SleepsDuring(500ms), 10);  // waking every 10 ms they made about 100
    once.SetStatus(KoTask::StatusNotExecuted);
    ASSERT_TRUE(Eventually([&] { return once.runs == 2; }));
    paused.Resume();
    paused.Stop();
    ASSERT_TRUE(Eventually([&] { return paused.GetStatus() == TaskSchedulerDispose; }));
    running.RemoveTask(&once);
}

// A task removed during a pass moves the ones after it up, so the pass steps over one;
// with nothing armed left in that pass, only the removal has the thread pass again.
TEST(KoTaskSchedulerTest, RemovalDuringAPassLeavesNoTaskBehind) {
    struct Remover : KoTask {
        KoTaskScheduler* s = nullptr;
        KoTask* victim = nullptr;
        void Execute() override { s->RemoveTask(victim); }
    } remover;
    Probe done, after;
    KoTaskScheduler s;
    remover.s = &s;
    remover.victim = &done;
    const KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    remover.SetExecTime(now + 100);
    after.SetExecTime(now + 200);
    s.AddTask(&done);  // runs at once
    s.AddTask(&remover);
    s.AddTask(&after);
    s.Start();
    EXPECT_TRUE(Eventually([&] { return after.runs == 1; }));
    s.RemoveTask(&remover);
    s.RemoveTask(&after);
}

// A pass steps from one listed task to the next; it never walks the list from its head for
// each one, which made a pass over many tasks cost the square of their number.
TEST(KoTaskSchedulerTest, ManyTasksRunInTimeLinearInTheirNumber) {
    struct Tally : KoTask {
        std::atomic<int>* runs = nullptr;
        void Execute() override { ++*runs; }
    };
    constexpr int Many = 100000;
    std::atomic<int> runs{0};
    std::vector<Tally> tasks(Many);
    KoTaskScheduler s;
    for (Tally& t : tasks) {
        t.runs = &runs;
        s.AddTask(&t);
    }
    auto start = std::chrono::steady_clock::now();
    s.Start();
    ASSERT_TRUE(Eventually([&] { return runs == Many; }));
    s.Reset();  // arms every task again
    s.Start();
    ASSERT_TRUE(Eventually([&] { return runs == 2 * Many; }));
    // Linear, this takes a few seconds at most; the walks from the head took over a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    s.Stop();
    ASSERT_TRUE(Eventually([&] { return s.GetStatus() == TaskSchedulerDispose; }));
}

// Last: the abort flag stays set until the library starts again.
TEST(KoTaskSchedulerAbortTest, AbortEndsEveryScheduler) {
    KoTaskScheduler running, paused;
    Probe beat;
    beat.SetInterval(1);
    running.AddTask(&beat);
    running.Start();
    paused.Start();
    paused.Pause();
    ASSERT_TRUE(Eventually([&] { return beat.runs > 0; }));
    KoThread::ThreadsAbort();
    KoThread::WaitForThreadsEnd();
    EXPECT_EQ(running.GetStatus(), TaskSchedulerDispose);
    EXPECT_EQ(paused.GetStatus(), TaskSchedulerDispose);
    int runs = beat.runs;
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(beat.runs, runs);
    running.RemoveTask(&beat);

    KorvaDispose();
    KorvaInit();
    Probe t;
    KoTaskScheduler again;
    again.AddTask(&t);
    again.Start();
    ASSERT_TRUE(Eventually([&] { return t.runs == 1; }));
}
