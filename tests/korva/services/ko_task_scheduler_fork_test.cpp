// Schedulers and tasks in a child forked while the parent's threads use them: the inherited
// scheduler is inert there, its tasks are the child's to let go, and a scheduler the child
// makes works.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_environment.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_task_scheduler.h"
#include "tests/child_support.h"

using namespace std::chrono_literals;

namespace {

// Waits for a condition that another thread brings about, with a bound wide enough for a
// busy machine.
template <class F>
bool Eventually(F ready, std::chrono::seconds patience = 30s) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return ready();
}

struct Probe : KoTask {
    std::atomic<int> runs{0};
    std::atomic<bool> hold{false}, holding{false};
    void Execute() override {
        runs++;
        while (hold) {
            holding = true;
            std::this_thread::sleep_for(1ms);
        }
        holding = false;
    }
};

// True when body throws the scheduler's "unexpected status" (KoTaskException 256).
template <class F>
bool Refused(F body) {
    try {
        body();
    } catch (KoException* e) {
        bool ok = e->GetType() == KoTaskException::Type && e->GetCode() == 256;
        KoExceptionFactory::Recycle(&e);
        return ok;
    }
    return false;
}

// What a child found; 0 when everything held.
enum ChildEnd {
    Sound = 0,
    NotRefused = 1,    // an operation of the inherited scheduler was not refused
    NotLetGo = 2,      // a task let go was refused by a scheduler of the child's own
    OwnDidNotRun = 3,  // the child's own scheduler did not run it
};

// A scheduler of the parent's, busy in one way, and two tasks it lists (or is listing and
// taking off again) when the child is forked.
struct Busy {
    virtual ~Busy() {
        delete letGo;
        delete deleted;
    }
    KoTaskScheduler* scheduler = nullptr;
    Probe* letGo = new Probe();    // the child removes it, then lists it on a scheduler of its own
    Probe* deleted = new Probe();  // the child deletes it as it is
    // Until the parent's threads are at it.
    virtual void Begin() = 0;
    // Once every child has ended: the parent's scheduler is still at work.
    virtual bool GoesOn() = 0;
    virtual void End() = 0;
};

// The scheduler's thread passes over 2,000 tasks due every millisecond, holding the
// scheduler's lock and each task's in turn, while a thread of the parent's reads the tasks'
// execution times under their locks.
struct InsideAPass : Busy {
    static constexpr int Many = 2000;
    std::vector<std::unique_ptr<Probe>> others;
    std::vector<Probe*> listed;  // in list order, the two the child uses last
    std::atomic<bool> reading{true};
    std::thread reader;
    void Begin() override {
        scheduler = new KoTaskScheduler();
        for (int i = 0; i < Many - 2; i++) {
            others.push_back(std::make_unique<Probe>());
            listed.push_back(others.back().get());
        }
        listed.push_back(letGo);
        listed.push_back(deleted);
        for (Probe* t : listed) {
            t->SetInterval(1);
            scheduler->AddTask(t);
        }
        scheduler->Start();
        ASSERT_TRUE(Eventually([&] { return deleted->runs > 1; }));
        reader = std::thread([&] {
            while (reading)
                for (int i = Many - 1; i >= 0 && reading; i -= 7)
                    (void)listed[i]->GetExecTimestamp();
        });
    }
    bool GoesOn() override {
        int before = deleted->runs;
        return Eventually([&] { return deleted->runs > before; });
    }
    void End() override {
        reading = false;
        reader.join();
        delete scheduler;
    }
};

// A thread of the parent's lists two tasks and takes them off again, over and over, beside
// a task the scheduler runs every millisecond.
struct WhileTheListChanges : Busy {
    Probe beat;
    std::atomic<bool> moving{true};
    std::atomic<int> moves{0};
    std::thread mover;
    void Begin() override {
        scheduler = new KoTaskScheduler();
        for (Probe* t : {&beat, letGo, deleted}) t->SetInterval(1);
        scheduler->AddTask(&beat);
        scheduler->Start();
        mover = std::thread([&] {
            while (moving) {
                scheduler->AddTask(letGo);
                scheduler->AddTask(deleted);
                scheduler->RemoveTask(letGo);
                scheduler->RemoveTask(deleted);
                moves++;
            }
        });
        ASSERT_TRUE(Eventually([&] { return moves > 100; }));
    }
    bool GoesOn() override {
        int before = beat.runs, movesBefore = moves;
        return Eventually([&] { return beat.runs > before && moves > movesBefore; });
    }
    void End() override {
        moving = false;
        mover.join();
        scheduler->RemoveTask(&beat);
        delete scheduler;
    }
};

// The scheduler's thread is inside a task's run, which holds on in the parent, while another
// task waits its turn.
struct InsideACall : Busy {
    void Begin() override {
        scheduler = new KoTaskScheduler();
        letGo->hold = true;  // the task held
        for (Probe* t : {letGo, deleted}) {
            t->SetInterval(1);
            scheduler->AddTask(t);
        }
        scheduler->Start();
        ASSERT_TRUE(Eventually([&] { return letGo->holding.load(); }));
    }
    bool GoesOn() override {
        letGo->hold = false;
        return Eventually([&] { return letGo->runs > 1 && deleted->runs > 1; });
    }
    void End() override { delete scheduler; }
};

// The child's side: only what the promise needs, then its end as an exit code.
int InChild(Busy& busy) {
    KoTaskScheduler* inherited = busy.scheduler;
    Probe stranger;
    if (!Refused([&] { inherited->Start(); }) || !Refused([&] { inherited->Pause(); }) ||
        !Refused([&] { inherited->Resume(); }) || !Refused([&] { inherited->AddTask(&stranger); }))
        return NotRefused;
    if (inherited->GetStatus() != TaskSchedulerDispose) return NotRefused;
    inherited->Reset();
    inherited->Stop();

    Probe* task = busy.letGo;
    task->hold = false;  // the child's copy; a run of the parent's holds on there
    inherited->RemoveTask(task);
    KoTaskScheduler own;
    try {
        own.AddTask(task);
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        return NotLetGo;
    }
    int before = task->runs;
    own.Start();
    bool ran = Eventually([&] { return task->runs != before; });
    own.RemoveTask(task);
    if (!ran) return OwnDidNotRun;

    delete busy.deleted;  // listed there still, or being listed or taken off at the fork
    delete inherited;
    return Sound;
}

// What became of children forked in batches, each batch given a minute to end.
struct Children {
    int sound = 0, hung = 0;
    std::vector<int> failed;  // exit codes, 100 + the signal for one a signal ended
};

Children ForkInBatches(Busy& busy, int batches, int perBatch) {
    Children result;
    for (int b = 0; b < batches && result.hung == 0; b++) {
        std::vector<pid_t> children;
        std::fflush(nullptr);
        for (int c = 0; c < perBatch; c++) {
            pid_t pid = fork();
            if (pid == 0) _exit(InChild(busy));
            if (pid < 0) {
                ADD_FAILURE() << "fork failed";
                break;
            }
            children.push_back(pid);
            std::this_thread::sleep_for(std::chrono::microseconds(200 * c));  // spread the forks
        }
        auto until = std::chrono::steady_clock::now() + 60s;
        for (pid_t pid : children) {
            int code = childtest::EndOf(pid, until);
            if (code == 0)
                result.sound++;
            else if (code == -1)
                result.hung++;
            else
                result.failed.push_back(code);
        }
    }
    return result;
}

std::string Codes(const std::vector<int>& codes) {
    std::string text;
    for (int c : codes) text += std::to_string(c) + " ";
    return text;
}

}  // namespace

// Children forked while the parent's threads use a scheduler, one situation per row, beside
// a thread of the parent's that reads the local time of a new second over and over, as busy
// schedulers do. In each child the
// inherited scheduler refuses its operations, a task it let go runs on a scheduler of the
// child's own, a task still listed there is deleted, and so is the scheduler, at once. The
// parent's scheduler goes on.
TEST(KoTaskSchedulerForkTest, AnInheritedSchedulerIsInertAndANewOneWorks) {
    std::atomic<bool> reading{true};
    std::thread clockReader([&] {
        std::int64_t second = korva::os::RealtimeMs() / 1000;
        while (reading) (void)korva::os::LocalOffsetSeconds(second++);
    });
    struct {
        const char* situation;
        std::function<std::unique_ptr<Busy>()> make;
    } rows[] = {
        {"inside a pass over 2,000 tasks", [] { return std::make_unique<InsideAPass>(); }},
        {"while a parent thread adds and removes tasks",
         [] { return std::make_unique<WhileTheListChanges>(); }},
        {"inside a task's run", [] { return std::make_unique<InsideACall>(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.situation);
        std::unique_ptr<Busy> busy = row.make();
        busy->Begin();
        if (HasFatalFailure()) break;
        Children children = ForkInBatches(*busy, 2, 10);
        EXPECT_EQ(children.hung, 0) << children.sound << " children were sound";
        EXPECT_TRUE(children.failed.empty()) << "exit codes: " << Codes(children.failed);
        EXPECT_TRUE(busy->GoesOn());
        busy->End();
    }
    reading = false;
    clockReader.join();
}
