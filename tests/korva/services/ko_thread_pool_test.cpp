#include "korva/services/ko_thread_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "korva/core/ko_environment.h"
#include "korva/korva.h"
#include "korva/services/ko_task.h"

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

struct Probe : KoTask {
    std::atomic<int> runs{0}, inside{0}, mostInside{0};
    std::atomic<bool> hold{false}, throwIt{false};
    void Execute() override {
        int now = ++inside;
        for (int most = mostInside; now > most && !mostInside.compare_exchange_weak(most, now);) {
        }
        while (hold && !KoThread::IsThreadsAbort()) std::this_thread::sleep_for(1ms);
        runs++;
        inside--;
        if (throwIt) throw KoExceptionFactory::CreateException(KoExceptionCode::OperationFailed);
    }
};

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

}  // namespace

TEST(KoThreadPoolTest, RunsATaskOnceAndReusesAnIdleWorker) {
    // Tasks first: the pool, destroyed before them, waits for its workers.
    Probe t, u;
    KoThreadPool pool;
    EXPECT_EQ(pool.GetType(), 0x81fff50);
    EXPECT_EQ(KoThreadPool::Type, 0x81fff50);
    EXPECT_EQ(pool.Count(), 0);

    t.SetStatus(KoTask::StatusHaveExecuted);  // a hand-over arms it again
    KoInt64 before = KoEnvironment::GetCurrentTimestamp();
    pool.ExecOnceASync(&t);
    ASSERT_TRUE(Eventually([&] { return t.GetStstus() == KoTask::StatusHaveExecuted; }));
    EXPECT_EQ(t.runs, 1);
    EXPECT_GE(t.GetExecTimestamp(), before);
    EXPECT_EQ(pool.Count(), 1);
    ASSERT_TRUE(Eventually([&] { return pool.WorkingCount() == 0; }));

    pool.ExecOnceASync(&u);
    ASSERT_TRUE(Eventually([&] { return u.runs == 1; }));
    EXPECT_EQ(pool.Count(), 1);  // the idle worker took it
}

TEST(KoThreadPoolTest, SameTaskTwiceRunsTwiceOneAfterTheOther) {
    Probe t;
    KoThreadPool pool;
    t.hold = true;
    pool.ExecOnceASync(&t);
    ASSERT_TRUE(Eventually([&] { return t.inside == 1; }));
    std::thread second([&] { pool.ExecOnceASync(&t); });  // waits for the first run
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool.Count(), 1);  // the pool is not held meanwhile
    t.hold = false;
    second.join();
    ASSERT_TRUE(Eventually([&] { return t.runs == 2 && t.inside == 0; }));
    EXPECT_EQ(t.mostInside, 1);
}

TEST(KoThreadPoolTest, BurstGrowsThePoolAndCollectKeepsTheWorking) {
    Probe tasks[4];
    KoThreadPool pool;
    for (auto& t : tasks) t.hold = true;
    for (auto& t : tasks) pool.ExecOnceASync(&t);
    EXPECT_EQ(pool.Count(), 4);
    ASSERT_TRUE(Eventually([&] { return pool.WorkingCount() == 4; }));
    for (int i = 0; i < 3; i++) tasks[i].hold = false;
    ASSERT_TRUE(Eventually([&] { return pool.WorkingCount() == 1; }));
    pool.Collect();
    EXPECT_EQ(pool.Count(), 1);
    EXPECT_EQ(pool.WorkingCount(), 1);
    tasks[3].hold = false;
    ASSERT_TRUE(Eventually([&] { return pool.WorkingCount() == 0; }));
    pool.Collect();
    EXPECT_EQ(pool.Count(), 0);
    for (auto& t : tasks) EXPECT_EQ(t.runs, 1);
}

TEST(KoThreadPoolTest, ListFormHandsOverEveryTaskAndLeavesTheList) {
    Probe a, b, c;
    KoThreadPool pool;
    KoList<KoTask> list;
    list.AddLast(&a);
    list.AddLast(&b);
    list.AddLast(&c);
    pool.ExecOnceASync(&list);
    ASSERT_TRUE(Eventually([&] { return a.runs == 1 && b.runs == 1 && c.runs == 1; }));
    EXPECT_EQ(list.Count(), 3);
    while (list.Pop()) {
    }
}

// The list is walked by its links: a walk from the head for each task made a long list
// cost the square of its length. Measured against handing the same tasks over one by one,
// which costs the same but for the walk.
TEST(KoThreadPoolTest, LongListIsHandedOverInTimeLinearInItsLength) {
    struct Tally : KoTask {
        std::atomic<int>* runs = nullptr;
        void Execute() override { ++*runs; }
    };
    constexpr int Many = 100000;
    std::atomic<int> runs{0};
    std::vector<Tally> tasks(Many);
    KoList<KoTask> list;
    for (Tally& t : tasks) {
        t.runs = &runs;
        list.AddLast(&t);
    }
    KoThreadPool pool;
    auto timed = [&](auto handOver) {
        int before = runs;
        auto start = std::chrono::steady_clock::now();
        handOver();
        EXPECT_TRUE(Eventually([&] { return runs == before + Many; }));
        return std::chrono::steady_clock::now() - start;
    };
    auto oneByOne = timed([&] {
        for (Tally& t : tasks) pool.ExecOnceASync(&t);
    });
    auto asList = timed([&] { pool.ExecOnceASync(&list); });
    // Linear, the two take about as long; the walks from the head took over ten times longer.
    EXPECT_LT(asList, 3 * oneByOne + 5s);
    EXPECT_EQ(list.Count(), Many);
    while (list.Pop()) {
    }
}

TEST(KoThreadPoolTest, NullIsRefused) {
    KoThreadPool pool;
    EXPECT_EQ(ThrownCode([&] { pool.ExecOnceASync(static_cast<KoTask*>(nullptr)); }),
              KoExceptionCode::NullPointer);
    EXPECT_EQ(ThrownCode([&] { pool.ExecOnceASync(static_cast<KoList<KoTask>*>(nullptr)); }),
              KoExceptionCode::NullPointer);
    EXPECT_EQ(pool.Count(), 0);
}

TEST(KoThreadPoolTest, FailuresAreRecycledAndTheWorkerGoesOn) {
    Probe bad, good;
    KoThreadPool pool;
    bad.throwIt = true;
    pool.ExecOnceASync(&bad);
    ASSERT_TRUE(Eventually([&] { return bad.GetStstus() == KoTask::StatusHaveExecuted; }));
    ASSERT_TRUE(Eventually([&] { return pool.WorkingCount() == 0; }));
    pool.ExecOnceASync(&good);
    ASSERT_TRUE(Eventually([&] { return good.runs == 1; }));
    EXPECT_EQ(pool.Count(), 1);
}

TEST(KoThreadPoolTest, TaskUsingItsOwnPoolWhileItIsWaitedForDoesNotDeadlock) {
    Probe inner;
    struct User : Probe {
        KoThreadPool* pool = nullptr;
        KoTask* inner = nullptr;
        std::atomic<KoInt64> seen{-1};
        void Execute() override {
            Probe::Execute();
            if (runs == 1) {
                pool->ExecOnceASync(inner);
                seen = pool->Count();
            }
        }
    } user;
    KoThreadPool pool;
    user.pool = &pool;
    user.inner = &inner;
    user.hold = true;
    pool.ExecOnceASync(&user);
    ASSERT_TRUE(Eventually([&] { return user.inside == 1; }));
    // Another caller hands the same task over: it must wait for the run to end, and the
    // run needs the pool.
    std::thread again([&] { pool.ExecOnceASync(&user); });
    std::this_thread::sleep_for(20ms);
    user.hold = false;
    bool done = Eventually([&] { return user.runs == 2 && inner.runs == 1; });
    if (!done) KoThread::ThreadsAbort();  // unstick the threads before failing
    again.join();
    ASSERT_TRUE(done);
    EXPECT_GE(user.seen, 1);
}

TEST(KoThreadPoolTest, DestroyingThePoolWaitsForRunningTasks) {
    Probe t;
    {
        KoThreadPool pool;
        t.hold = true;
        pool.ExecOnceASync(&t);
        ASSERT_TRUE(Eventually([&] { return t.inside == 1; }));
        std::thread release([&] {
            std::this_thread::sleep_for(20ms);
            t.hold = false;
        });
        release.detach();
    }
    EXPECT_EQ(t.runs, 1);
}

// Last: the abort flag stays set until the library starts again.
TEST(KoThreadPoolAbortTest, AbortEndsWorkersAndHandOvers) {
    Probe looping, idle, after;
    KoThreadPool pool;
    looping.hold = true;  // runs until the abort
    pool.ExecOnceASync(&idle);
    pool.ExecOnceASync(&looping);
    ASSERT_TRUE(Eventually([&] { return looping.inside == 1 && idle.runs == 1; }));
    // A hand-over waiting for a held task gives up on the abort, and says so: its caller
    // must give back what it set aside for the run.
    std::atomic<KoInt64> refused{0};
    auto refusal = [&](KoTask* task) {
        try {
            pool.ExecOnceASync(task);
        } catch (KoException* e) {
            refused = e->GetCode();
            KoExceptionFactory::Recycle(&e);
        }
    };
    std::thread waiting([&] { refusal(&looping); });
    std::this_thread::sleep_for(20ms);

    KoThread::ThreadsAbort();
    waiting.join();
    EXPECT_EQ(refused, KoExceptionCode::InitFailed);
    KoThread::WaitForThreadsEnd();  // the pool and its workers still exist
    EXPECT_EQ(looping.runs, 1);
    refused = 0;
    refusal(&after);  // nothing runs, and the caller hears it
    EXPECT_EQ(refused, KoExceptionCode::InitFailed);
    EXPECT_EQ(after.runs, 0);
    EXPECT_EQ(pool.WorkingCount(), 0);

    KorvaDispose();
    KorvaInit();
    Probe t;
    KoThreadPool fresh;
    fresh.ExecOnceASync(&t);
    ASSERT_TRUE(Eventually([&] { return t.runs == 1; }));
}
