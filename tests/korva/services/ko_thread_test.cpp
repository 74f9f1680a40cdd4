#include "korva/services/ko_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"
#include "korva/services/ko_task.h"
#include "korva/services/ko_thread_internal.h"

using namespace std::chrono_literals;

namespace {

std::atomic<bool> gate{false};
std::atomic<int> ran{0};

void WaitGate() {
    while (!gate) std::this_thread::sleep_for(1ms);
}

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

void Restart() {
    KorvaDispose();
    KorvaInit();
}

// A task that counts its runs and can be held inside its run.
struct Probe : KoTask {
    std::atomic<int> runs{0}, inside{0}, mostInside{0};
    std::atomic<bool> hold{false}, throwIt{false};
    void Execute() override {
        int now = ++inside;
        if (now > mostInside) mostInside = now;
        while (hold) std::this_thread::sleep_for(1ms);
        runs++;
        inside--;
        if (throwIt) throw KoExceptionFactory::CreateTaskException(256);
    }
};

// Runs until its thread is asked to end.
struct Endless : KoTask {
    std::atomic<bool> started{false}, sawEnd{false};
    void Execute() override {
        started = true;
        while (!KoThread::IsThreadsAbort()) KoThread::Sleep(1);
        sawEnd = true;
    }
};

// A wait as the library makes one: no time-out, woken for the abort only through its
// listener. Counts the tests of its predicate: one, then one per wake-up.
struct ListenedWait {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> tests{0};
    std::atomic<bool> ended{false};
    void Run() {
        korva::AbortListener abort(m, cv);
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] {
            tests++;
            return KoThread::IsThreadsAbort();
        });
        ended = true;
    }
    static void Proc(void* self) { static_cast<ListenedWait*>(self)->Run(); }
};

int Refuse(void (*)(void*), void*) { return 11; }  // EAGAIN

// Starts the thread but keeps it from running until the gate opens.
int Gated(void (*entry)(void*), void* argument) {
    std::thread([entry, argument] {
        WaitGate();
        entry(argument);
    }).detach();
    return 0;
}

// Runs the thread to its end before Create returns: a worker made after the abort, whose
// thread ends before its constructor is done.
int RunToItsEnd(void (*entry)(void*), void* argument) {
    std::thread(entry, argument).join();
    return 0;
}

}  // namespace

TEST(KoThreadTest, CreateCountsUntilTheFunctionReturns) {
    static std::atomic<void*> got1{nullptr}, got2{nullptr};
    int a = 0, b = 0;
    struct {
        KoInt64 (*start)(int*, int*);
        void* first;
        void* second;
    } cases[] = {
        {[](int*, int*) {
             return KoThread::Create([] {
                 WaitGate();
                 ran++;
             });
         },
         nullptr, nullptr},
        {[](int* x, int*) {
             return KoThread::Create(
                 [](void* p) {
                     WaitGate();
                     got1 = p;
                     ran++;
                 },
                 x);
         },
         &a, nullptr},
        {[](int* x, int* y) {
             return KoThread::Create(
                 [](void* p, void* q) {
                     WaitGate();
                     got1 = p;
                     got2 = q;
                     ran++;
                 },
                 x, y);
         },
         &a, &b},
    };
    for (const auto& c : cases) {
        gate = false;
        ran = 0;
        got1 = got2 = nullptr;
        KoInt64 h = c.start(&a, &b);
        ASSERT_NE(h, 0);
        EXPECT_EQ(korva::RunningThreadCount(), 1);  // counted before it runs
        std::thread opener([] {
            std::this_thread::sleep_for(10ms);
            gate = true;
        });
        KoThread::WaitForThreadsEnd();
        EXPECT_EQ(ran, 1);  // the wait ended only after the function returned
        EXPECT_EQ(got1.load(), c.first);
        EXPECT_EQ(got2.load(), c.second);
        EXPECT_EQ(korva::RunningThreadCount(), 0);
        opener.join();
        KoThread::Close(h);
    }
    KoThread::WaitForThreadsEnd();  // none running: returns at once
}

TEST(KoThreadTest, RefusedThreadLeavesNothingBehind) {
    korva::SetThreadStarter(&Refuse);
    ran = 0;
    KoLastError = 0;
    EXPECT_EQ(KoThread::Create([] { ran++; }), 0);
    EXPECT_EQ(KoLastError, 11);
    EXPECT_EQ(korva::RunningThreadCount(), 0);
    KoThread::WaitForThreadsEnd();
    try {
        KoThread worker;
        ADD_FAILURE() << "a worker without a thread was made";
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoExceptionCode::InitFailed);
        KoExceptionFactory::Recycle(&e);
    }
    EXPECT_EQ(korva::RunningThreadCount(), 0);
    korva::SetThreadStarter(nullptr);
    EXPECT_EQ(ran, 0);

    KoInt64 h = KoThread::Create([] { ran++; });
    ASSERT_NE(h, 0);
    KoThread::WaitForThreadsEnd();
    EXPECT_EQ(ran, 1);
    KoThread::Close(h);
}

TEST(KoThreadTest, TerminateAsksOneThreadToEnd) {
    static std::atomic<bool> looping{false};
    KoInt64 h = KoThread::Create([] {
        looping = true;
        while (!KoThread::IsThreadsAbort()) KoThread::Sleep(1);
    });
    ASSERT_NE(h, 0);
    ASSERT_TRUE(Eventually([] { return looping.load(); }));
    EXPECT_TRUE(KoThread::Terminate(h));
    KoThread::WaitForThreadsEnd();
    EXPECT_FALSE(KoThread::IsThreadsAbort());  // only that thread was asked
    EXPECT_TRUE(KoThread::Terminate(h));       // ended: no effect, the handle is still known
    KoThread::Close(h);
    EXPECT_FALSE(KoThread::Terminate(h));
    EXPECT_FALSE(KoThread::Terminate(0));
}

TEST(KoThreadListenerTest, TerminateWakesOnlyTheListenersOfThatThread) {
    ListenedWait asked, other;
    KoInt64 a = KoThread::Create(&ListenedWait::Proc, &asked);
    KoInt64 b = KoThread::Create(&ListenedWait::Proc, &other);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    ASSERT_TRUE(Eventually([&] { return asked.tests > 0 && other.tests > 0; }));
    EXPECT_TRUE(KoThread::Terminate(a));
    EXPECT_TRUE(Eventually([&] { return asked.ended.load(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(other.ended);
    EXPECT_EQ(other.tests, 1);  // never woken
    EXPECT_TRUE(KoThread::Terminate(b));
    EXPECT_TRUE(Eventually([&] { return other.ended.load(); }));
    KoThread::WaitForThreadsEnd();
    KoThread::Close(a);
    KoThread::Close(b);
}

// Asked to end before, while or after it makes its listener: the wait always ends.
TEST(KoThreadListenerTest, NoWakeUpIsLost) {
    for (int i = 0; i < 200; i++) {
        ListenedWait w;
        KoInt64 h = KoThread::Create(&ListenedWait::Proc, &w);
        ASSERT_NE(h, 0);
        if (i % 3 == 1) std::this_thread::yield();
        if (i % 3 == 2) Eventually([&] { return w.tests > 0; });
        KoThread::Terminate(h);
        ASSERT_TRUE(Eventually([&] { return w.ended.load(); })) << i;
        KoThread::WaitForThreadsEnd();
        KoThread::Close(h);
    }
}

// Listeners made and dropped while their thread is asked to end again and again: a
// wake-up never reaches one that is gone (the sanitizer build would see it).
TEST(KoThreadListenerTest, DroppedListenerIsNeverWoken) {
    static std::atomic<int> finished{0};
    finished = 0;
    constexpr int Threads = 4;
    KoInt64 handles[Threads];
    for (KoInt64& h : handles) {
        h = KoThread::Create([] {
            for (int i = 0; i < 2000; i++) {
                auto* w = new ListenedWait;
                { korva::AbortListener abort(w->m, w->cv); }
                delete w;
            }
            finished++;
        });
        ASSERT_NE(h, 0);
    }
    while (finished < Threads)
        for (KoInt64 h : handles) KoThread::Terminate(h);
    KoThread::WaitForThreadsEnd();
    for (KoInt64 h : handles) KoThread::Close(h);
}

TEST(KoThreadTest, SleepsWaitAtLeastTheirTime) {
    struct {
        bool micro;
        KoInt32 amount;
        KoInt64 leastMs;
    } cases[] = {{false, 0, 0}, {false, -5, 0}, {false, 20, 20}, {true, 3000, 3}, {true, -1, 0}};
    for (const auto& c : cases) {
        KoInt64 start = KoEnvironment::GetTickCount();
        if (c.micro)
            KoThread::SleepUs(c.amount);
        else
            KoThread::Sleep(c.amount);
        EXPECT_GE(KoEnvironment::GetTickCount() - start, c.leastMs) << c.amount;
    }
}

// Tasks are declared before their workers: a worker ends before its tasks go.
TEST(KoThreadWorkerTest, RunsAHandedOverTask) {
    Probe task;
    KoThread worker;
    EXPECT_EQ(worker.GetType(), 0x81fff30);
    KoInt64 before = KoEnvironment::GetCurrentTimestamp();
    ASSERT_TRUE(worker.ExecOrNot(&task));
    ASSERT_TRUE(Eventually([&] { return !worker.IsWorking(); }));
    EXPECT_EQ(task.runs, 1);
    EXPECT_EQ(task.GetStstus(), KoTask::StatusHaveExecuted);
    EXPECT_GE(task.GetExecTimestamp(), before);
    EXPECT_TRUE(task.Lock(99));  // the owner lock was given back
    task.Unlock();

    // A task's exception is given back; the worker goes on.
    task.throwIt = true;
    ASSERT_TRUE(worker.ExecOrNot(&task));
    ASSERT_TRUE(Eventually([&] { return !worker.IsWorking(); }));
    EXPECT_EQ(task.runs, 2);
    EXPECT_EQ(task.GetStstus(), KoTask::StatusHaveExecuted);
    task.throwIt = false;
    ASSERT_TRUE(worker.ExecOrNot(&task));
    ASSERT_TRUE(Eventually([&] { return task.runs == 3; }));
    ASSERT_TRUE(Eventually([&] { return !worker.IsWorking(); }));  // the run has ended
}

TEST(KoThreadWorkerTest, HandOverWaitsForTheRunInProgress) {
    Probe first, second;
    KoThread worker;
    first.hold = true;
    ASSERT_TRUE(worker.ExecOrNot(&first));
    ASSERT_TRUE(Eventually([&] { return first.inside == 1; }));
    EXPECT_TRUE(worker.IsWorking());
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        first.hold = false;
    });
    EXPECT_TRUE(worker.ExecOrNot(&second));  // after the first run ended
    EXPECT_EQ(first.runs, 1);
    ASSERT_TRUE(Eventually([&] { return second.runs == 1; }));
    ASSERT_TRUE(Eventually([&] { return !worker.IsWorking(); }));
    releaser.join();
}

TEST(KoThreadWorkerTest, OneTaskNeverRunsOnTwoWorkersAtOnce) {
    Probe task;
    KoThread a, b;
    task.hold = true;
    ASSERT_TRUE(a.ExecOrNot(&task));
    ASSERT_TRUE(Eventually([&] { return task.inside == 1; }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        task.hold = false;
    });
    EXPECT_TRUE(b.ExecOrNot(&task));  // waits for the owner lock
    ASSERT_TRUE(Eventually([&] { return task.runs == 2; }));
    EXPECT_EQ(task.mostInside, 1);
    ASSERT_TRUE(Eventually([&] { return !a.IsWorking() && !b.IsWorking(); }));
    releaser.join();
}

TEST(KoThreadWorkerTest, DestroyedWorkerDoesNotRunItsLastTaskAgain) {
    Probe task;
    {
        KoThread worker;
        ASSERT_TRUE(worker.ExecOrNot(&task));
        ASSERT_TRUE(Eventually([&] { return !worker.IsWorking(); }));
        task.SetStatus(KoTask::StatusNotExecuted);  // re-armed by its owner meanwhile
    }
    KoThread::WaitForThreadsEnd();
    EXPECT_EQ(task.runs, 1);
}

TEST(KoThreadWorkerTest, TaskNotRunIsStillGivenBack) {
    // Its status was changed between the hand-over and the run.
    gate = false;
    korva::SetThreadStarter(&Gated);
    Probe task;
    {
        KoThread worker;
        korva::SetThreadStarter(nullptr);
        ASSERT_TRUE(worker.ExecOrNot(&task));
        task.SetStatus(KoTask::StatusHaveExecuted);
        gate = true;
        ASSERT_TRUE(Eventually([&] { return !worker.IsWorking(); }));
    }
    EXPECT_EQ(task.runs, 0);
    EXPECT_TRUE(task.Lock(99));
    task.Unlock();
}

TEST(KoThreadWorkerTest, WorkerLeftRunningEndsWhenAsked) {
    Endless task;
    auto* worker = new KoThread();
    worker->SetTimeout(30);
    ASSERT_TRUE(worker->ExecOrNot(&task));
    ASSERT_TRUE(Eventually([&] { return task.started.load(); }));
    KoInt64 start = KoEnvironment::GetTickCount();
    delete worker;  // waits out the time-out, then asks its thread to end
    EXPECT_GE(KoEnvironment::GetTickCount() - start, 30);
    KoThread::WaitForThreadsEnd();
    EXPECT_TRUE(task.sawEnd);
    EXPECT_FALSE(KoThread::IsThreadsAbort());
}

// A time-out too large to add to the clock waits for the running task as a long one does,
// instead of wrapping round and asking the thread to end at once.
TEST(KoThreadWorkerTest, HugeTimeOutWaitsForTheRunningTask) {
    struct Held : KoTask {
        std::atomic<bool> started{false}, release{false}, sawEnd{false};
        void Execute() override {
            started = true;
            while (!release) {
                if (KoThread::IsThreadsAbort()) {
                    sawEnd = true;
                    return;
                }
                KoThread::Sleep(1);
            }
        }
    } task;
    auto* worker = new KoThread();
    worker->SetTimeout(std::numeric_limits<KoInt64>::max());
    ASSERT_TRUE(worker->ExecOrNot(&task));
    ASSERT_TRUE(Eventually([&] { return task.started.load(); }));
    std::atomic<bool> destroyed{false};
    std::thread end([&] {
        delete worker;
        destroyed = true;
    });
    // Time for a destructor that gave up at once to show it; a waiting one shows nothing.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(task.sawEnd);
    EXPECT_FALSE(destroyed);
    task.release = true;
    end.join();
    EXPECT_FALSE(task.sawEnd);
    KoThread::WaitForThreadsEnd();
}

TEST(KoThreadAbortTest, AbortEndsLoopsAndIdleWorkers) {
    static std::atomic<int> looping{0};
    for (int i = 0; i < 4; i++)
        KoThread::Close(KoThread::Create([] {
            looping++;
            while (!KoThread::IsThreadsAbort()) KoThread::Sleep(1);
        }));
    auto* idle = new KoThread();
    ASSERT_TRUE(Eventually([] { return looping == 4; }));
    EXPECT_EQ(korva::RunningThreadCount(), 5);
    KoThread::ThreadsAbort();
    KoThread::WaitForThreadsEnd();  // the worker still exists
    EXPECT_TRUE(KoThread::IsThreadsAbort());

    // An ended worker refuses a task: it would neither run nor hold it.
    Probe task;
    EXPECT_FALSE(idle->ExecOrNot(&task));
    EXPECT_FALSE(idle->IsWorking());
    EXPECT_TRUE(task.Lock(99));
    task.Unlock();
    delete idle;
    EXPECT_EQ(task.runs, 0);

    // A new start clears the flag.
    Restart();
    EXPECT_FALSE(KoThread::IsThreadsAbort());
    KoThread worker;
    ASSERT_TRUE(worker.ExecOrNot(&task));
    ASSERT_TRUE(Eventually([&] { return task.runs == 1; }));
}

TEST(KoThreadAbortTest, AbortWakesEveryListener) {
    ListenedWait counted, plain;
    KoInt64 h = KoThread::Create(&ListenedWait::Proc, &counted);
    ASSERT_NE(h, 0);
    std::thread uncounted([&] { plain.Run(); });
    ASSERT_TRUE(Eventually([&] { return counted.tests > 0 && plain.tests > 0; }));
    KoThread::ThreadsAbort();
    EXPECT_TRUE(Eventually([&] { return counted.ended && plain.ended; }));
    uncounted.join();
    KoThread::WaitForThreadsEnd();
    KoThread::Close(h);
    Restart();
}

// A caller told that its task will run may count on the run to give back what it set
// aside for it (a server's request count): the abort must not drop it.
TEST(KoThreadAbortTest, TaskAcceptedBeforeAbortStillRuns) {
    gate = false;
    korva::SetThreadStarter(&Gated);
    Probe task;
    auto* worker = new KoThread();
    korva::SetThreadStarter(nullptr);
    ASSERT_TRUE(worker->ExecOrNot(&task));  // its thread has not run yet
    KoThread::ThreadsAbort();
    gate = true;
    KoThread::WaitForThreadsEnd();
    EXPECT_EQ(task.runs, 1);
    EXPECT_FALSE(worker->IsWorking());
    EXPECT_FALSE(worker->ExecOrNot(&task));  // ended: refused, and holds nothing
    EXPECT_TRUE(task.Lock(99));
    task.Unlock();
    delete worker;
    Restart();
}

// Its constructor must not show it idle once its thread has ended: a task handed to it then
// would never run.
TEST(KoThreadAbortTest, AWorkerWhoseThreadEndedWhileBuiltRefusesTasks) {
    KoThread::ThreadsAbort();
    korva::SetThreadStarter(&RunToItsEnd);
    auto* worker = new KoThread();
    korva::SetThreadStarter(nullptr);
    Probe task;
    EXPECT_FALSE(worker->ExecOrNot(&task));
    EXPECT_FALSE(worker->IsWorking());
    EXPECT_TRUE(task.Lock(99));
    task.Unlock();
    delete worker;
    Restart();
}

TEST(KoThreadAbortTest, DisposeAbortsAndInitClears) {
    static std::atomic<bool> looping{false};
    KoThread::Close(KoThread::Create([] {
        looping = true;
        while (!KoThread::IsThreadsAbort()) KoThread::Sleep(1);
    }));
    ASSERT_TRUE(Eventually([] { return looping.load(); }));
    KorvaDispose();  // sets the flag and waits for the loop
    EXPECT_TRUE(KoThread::IsThreadsAbort());
    EXPECT_EQ(korva::RunningThreadCount(), 0);
    KorvaInit();
    EXPECT_FALSE(KoThread::IsThreadsAbort());
}

TEST(KoThreadTest, LockHoldsBackThreadEnds) {
    gate = true;
    static std::atomic<bool> returned{false};
    returned = false;
    KoThread::Lock();
    KoInt64 h = KoThread::Create([] { returned = true; });
    ASSERT_TRUE(Eventually([] { return returned.load(); }));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(korva::RunningThreadCount(), 1);  // its end waits for the thread mutex
    KoThread::Unlock();
    KoThread::WaitForThreadsEnd();
    KoThread::Close(h);
}
