// Threads, workers and pools across fork: a child forked while parent threads run counts
// none of them and has its own abort; a worker or pool it inherited is its parent's, refuses
// work at once there and is deleted at once; threads, workers and pools it makes run.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "korva/core/ko_exception.h"
#include "korva/korva.h"
#include "korva/services/ko_task.h"
#include "korva/services/ko_task_scheduler.h"
#include "korva/services/ko_thread.h"
#include "korva/services/ko_thread_internal.h"
#include "korva/services/ko_thread_pool.h"
#include "tests/child_support.h"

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

void Restart() {
    KorvaDispose();
    KorvaInit();
}

// A wait that has not ended by then never will: the threads behind it are stuck for good, so
// the test process ends as failed.
constexpr auto Hang = 60s;
template <class F>
void EndsOrFail(const char* what, F ended) {
    auto deadline = std::chrono::steady_clock::now() + Hang;
    while (!ended()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "%s: still waiting after %lld s\n", what,
                         static_cast<long long>(Hang.count()));
            std::fflush(nullptr);
            std::_Exit(1);
        }
        std::this_thread::sleep_for(1ms);
    }
}

// A task that counts its runs and can be held inside its run.
struct Probe : KoTask {
    std::atomic<int> runs{0}, inside{0};
    std::atomic<bool> hold{false};
    void Execute() override {
        ++inside;
        while (hold) std::this_thread::sleep_for(1ms);
        runs++;
        inside--;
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

// Forks a child that runs steps and exits: 0 when they returned, 3 when it found a thread
// counted at its start. A child that hangs ends by its alarm.
struct ForkedChild {
    void (*steps)() = nullptr;
    int status = -1;  // as waitpid gives it; -1 when no child was made
    std::atomic<bool> ended{false};
    void Run() {
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            alarm(30);
            if (korva::RunningThreadCount() != 0) _exit(3);
            steps();
            _exit(0);
        }
        if (child > 0) waitpid(child, &status, 0);
        ended = true;
    }
    std::string Described() const {
        if (status < 0) return "no child";
        if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
};

struct ForkingTask : KoTask {
    ForkedChild* child = nullptr;
    void Execute() override { child->Run(); }
};

}  // namespace

// Each kind as a forked child finds it while a parent thread is inside a call of it: a
// counted thread inside its function, a worker and a pool running a task. In the child the
// inherited one refuses at once with its own refusal and its deletion ends at once; a new
// one of the same kind made there runs a task. The parent's carries on.
TEST(KoThreadForkTest, AnInheritedThreadWorkerOrPoolIsInertAndANewOneRuns) {
    enum : int { Done = 0, NotRefused = 1, NewFailed = 2 };
    struct Kind {
        const char* name;
        // Makes one with a parent thread inside it; returns what the child and the parent do.
        std::function<void(Probe& busy, std::function<int()>& inChild,
                           std::function<void()>& after)>
            make;
    } kinds[] = {
        {"a counted thread",
         [](Probe& busy, std::function<int()>& inChild, std::function<void()>& after) {
             KoInt64 h =
                 KoThread::Create([](void* p) { static_cast<Probe*>(p)->Execute(); }, &busy);
             ASSERT_NE(h, 0);
             inChild = [h] {
                 // Unknown to the child: its Terminate is refused, its Close ends at once.
                 if (KoThread::Terminate(h)) return int{NotRefused};
                 KoThread::Close(h);
                 static std::atomic<bool> ran{false};
                 KoInt64 own = KoThread::Create([] { ran = true; });
                 if (own == 0) return int{NewFailed};
                 KoThread::WaitForThreadsEnd();
                 KoThread::Close(own);
                 return ran ? int{Done} : int{NewFailed};
             };
             after = [h] {
                 KoThread::WaitForThreadsEnd();
                 KoThread::Close(h);
             };
         }},
        {"a worker",
         [](Probe& busy, std::function<int()>& inChild, std::function<void()>& after) {
             auto* worker = new KoThread();
             worker->SetTimeout(60000);  // a deletion that waited would outlast the deadline
             ASSERT_TRUE(worker->ExecOrNot(&busy));
             inChild = [worker] {
                 Probe task;
                 if (worker->ExecOrNot(&task)) return int{NotRefused};
                 delete worker;
                 KoThread own;
                 if (!own.ExecOrNot(&task)) return int{NewFailed};
                 return Eventually([&] { return task.runs.load() == 1; }) ? int{Done}
                                                                          : int{NewFailed};
             };
             after = [worker] {
                 Probe again;
                 EXPECT_TRUE(Eventually([&] { return worker->ExecOrNot(&again); }));
                 EXPECT_TRUE(Eventually([&] { return again.runs.load() == 1; }));
                 delete worker;
             };
         }},
        {"a pool",
         [](Probe& busy, std::function<int()>& inChild, std::function<void()>& after) {
             auto* pool = new KoThreadPool();
             pool->ExecOnceASync(&busy);
             inChild = [pool] {
                 Probe task;
                 if (ThrownCode([&] { pool->ExecOnceASync(&task); }) !=
                         KoExceptionCode::InitFailed ||
                     pool->Count() != 0)
                     return int{NotRefused};
                 delete pool;
                 KoThreadPool own;
                 if (ThrownCode([&] { own.ExecOnceASync(&task); }) != 0) return int{NewFailed};
                 return Eventually([&] { return task.runs.load() == 1; }) ? int{Done}
                                                                          : int{NewFailed};
             };
             after = [pool] {
                 ASSERT_TRUE(Eventually([&] { return pool->WorkingCount() == 0; }));
                 Probe again;
                 pool->ExecOnceASync(&again);
                 EXPECT_TRUE(Eventually([&] { return again.runs.load() == 1; }));
                 EXPECT_EQ(pool->Count(), 1);  // the warm worker took it
                 delete pool;
             };
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Probe busy;
        busy.hold = true;
        std::function<int()> inChild;
        std::function<void()> after;
        kind.make(busy, inChild, after);
        ASSERT_TRUE(inChild);
        ASSERT_TRUE(Eventually([&] { return busy.inside.load() == 1; }));
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) _exit(inChild());
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), Done);
        busy.hold = false;
        ASSERT_TRUE(Eventually([&] { return busy.runs.load() == 1; }));
        after();
    }
}

// Three threads as a program may have them: one waits with a listener on m, one forks while it
// holds m, one raises the abort again and again. The abort's wake-up takes m; the fork must
// not wait for it. The forks keep ending.
TEST(KoThreadForkTest, ForkHoldingAListenedLockWhileTheAbortWakes) {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> done{false}, forkerEnded{false};
    std::atomic<long> forks{0};
    std::thread waiter([&] {
        korva::AbortListener abort(m, cv);
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done.load(); });  // woken by every abort, waits on
    });
    std::thread aborter([&] {
        while (!done) {
            KoThread::ThreadsAbort();
            KoThread::SleepUs(50);
        }
    });
    std::thread forker([&] {
        auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            pid_t child;
            {
                std::lock_guard<std::mutex> l(m);
                KoThread::SleepUs(200);  // some work under m first: the abort comes to wait for it
                child = fork();
                if (child == 0) _exit(0);
            }
            if (child < 0) break;
            waitpid(child, nullptr, 0);
            forks++;
        }
        forkerEnded = true;
    });
    EndsOrFail("the forks beside the abort", [&] { return forkerEnded.load(); });
    {
        std::lock_guard<std::mutex> l(m);
        done = true;
    }
    cv.notify_all();
    forker.join();
    aborter.join();
    waiter.join();
    EXPECT_GT(forks, 0);
    Restart();
}

// A child made by fork on a library thread counts none of its parent's threads, the forking
// one included: its abort and wait, or its library stop, end at once, and its abort wakes
// nothing its parent's threads hold or wait on.
TEST(KoThreadForkTest, ChildForkedOnALibraryThreadWaitsForNoneOfItsParents) {
    struct {
        const char* name;
        void (*steps)();
    } inChild[] = {
        {"abort and wait",
         [] {
             KoThread::ThreadsAbort();
             KoThread::WaitForThreadsEnd();
         }},
        {"library stop", [] { KorvaDispose(); }},
    };
    struct {
        const char* name;
        void (*forkOn)(ForkedChild*);
    } on[] = {
        {"a thread of Create",
         [](ForkedChild* c) {
             KoInt64 h = KoThread::Create([](void* p) { static_cast<ForkedChild*>(p)->Run(); }, c);
             ASSERT_NE(h, 0);
             EndsOrFail("the forking thread", [c] { return c->ended.load(); });
             KoThread::WaitForThreadsEnd();
             KoThread::Close(h);
         }},
        {"a worker's task",
         [](ForkedChild* c) {
             ForkingTask task;
             task.child = c;
             KoThread worker;
             ASSERT_TRUE(worker.ExecOrNot(&task));
             EndsOrFail("the forking task", [&] { return !worker.IsWorking(); });
         }},
        // The scheduler's thread listens for the abort on the scheduler's wake-up, which the
        // parent thread takes at every change of the list.
        {"a scheduler's task, forty times, while a parent thread lists tasks there",
         [](ForkedChild* c) {
             struct Forking : KoTask {
                 ForkedChild* child = nullptr;
                 std::atomic<int> forks{0};
                 void Execute() override {
                     if (forks >= 40 || (forks > 0 && child->status != 0)) return;
                     child->Run();
                     forks++;
                 }
             } task;
             task.child = c;
             task.SetInterval(1);
             Probe listed[2];
             KoTaskScheduler scheduler;
             scheduler.AddTask(&task);
             scheduler.Start();
             std::atomic<bool> moving{true};
             std::thread mover([&] {
                 while (moving)
                     for (bool add : {true, false})
                         for (Probe& p : listed)
                             add ? scheduler.AddTask(&p) : scheduler.RemoveTask(&p);
             });
             EndsOrFail("the forking task",
                        [&] { return task.forks >= 40 || (task.forks > 0 && c->status != 0); });
             moving = false;
             mover.join();
             scheduler.RemoveTask(&task);
         }},
    };
    for (const auto& where : on) {
        for (const auto& what : inChild) {
            ForkedChild child;
            child.steps = what.steps;
            where.forkOn(&child);
            EXPECT_EQ(child.status, 0)
                << "forked on " << where.name << ", " << what.name << ": " << child.Described();
            EXPECT_FALSE(KoThread::IsThreadsAbort());  // the child's alone
        }
    }
}

// A worker a forked child inherited is its parent's: its thread does not run in the child.
// There it refuses a task at once and leaves the task free, whether it idled or ran a task
// at the fork, and its deletion waits for nothing.
TEST(KoThreadForkTest, AnInheritedWorkerRefusesTasksAndIsDeletedAtOnce) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "running a task at the fork" : "idle at the fork");
        auto* worker = new KoThread();
        worker->SetTimeout(60000);  // a deletion that waited would outlast the child's deadline
        Probe held;
        held.hold = busy;
        if (busy) {
            ASSERT_TRUE(worker->ExecOrNot(&held));
            ASSERT_TRUE(Eventually([&] { return held.inside.load() == 1; }));
        }
        enum : int { Done, Accepted, TaskHeld };
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            Probe task;
            if (worker->ExecOrNot(&task)) _exit(Accepted);
            if (!task.Lock(99)) _exit(TaskHeld);
            task.Unlock();
            delete worker;
            _exit(Done);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), Done);
        held.hold = false;
        Probe after;
        EXPECT_TRUE(Eventually([&] { return worker->ExecOrNot(&after); }));  // still the parent's
        EXPECT_TRUE(Eventually([&] { return after.runs.load() == 1; }));
        delete worker;
    }
}

// A task that a parent worker runs at the fork is held by nobody in the child: the parent's
// worker does not run there. A worker, a pool or a scheduler of the child's own takes it at
// once and runs it; the parent's run goes on.
TEST(KoThreadForkTest, ATaskAParentWorkerRunsAtTheForkRunsOnTheChildsOwn) {
    struct {
        const char* name;
        bool (*runs)(Probe& task);  // in the child: whether its own one ran the task
    } paths[] = {
        {"a worker",
         [](Probe& task) {
             KoThread own;
             return own.ExecOrNot(&task) && Eventually([&] { return task.runs.load() == 1; });
         }},
        {"a pool",
         [](Probe& task) {
             KoThreadPool own;
             return ThrownCode([&] { own.ExecOnceASync(&task); }) == 0 &&
                    Eventually([&] { return task.runs.load() == 1; });
         }},
        {"a scheduler",
         [](Probe& task) {
             KoTaskScheduler own;
             own.AddTask(&task);
             own.Start();
             bool ran = Eventually([&] { return task.runs.load() == 1; });
             own.RemoveTask(&task);
             return ran;
         }},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        Probe busy;
        KoThread worker;  // ends before the task it runs is gone
        busy.hold = true;
        ASSERT_TRUE(worker.ExecOrNot(&busy));
        ASSERT_TRUE(Eventually([&] { return busy.inside.load() == 1; }));
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            busy.hold = false;
            _exit(path.runs(busy) ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        busy.hold = false;
        EXPECT_TRUE(Eventually([&] { return busy.runs.load() == 1; }));
        EXPECT_TRUE(Eventually([&] { return !worker.IsWorking(); }));
    }
}
