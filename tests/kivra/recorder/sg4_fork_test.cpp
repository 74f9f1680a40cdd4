// Recorders in a child forked while the parent's threads use them: run in the unsanitized
// build only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kivra/recorder/sg4_record.h"
#include "kivra/recorder/sg4_recorder.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "tests/child_support.h"
#include "tests/kivra/recorder/sg4_fixture.h"

using namespace sg4test;
using namespace std::chrono_literals;

namespace {

[[maybe_unused]] auto* const stopThreads = ::testing::AddGlobalTestEnvironment(new StopThreads());

// The code a step throws (given back), 0 when it throws nothing.
template <class F>
KoInt64 Refusal(F&& step) {
    try {
        step();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

void AddRecords(SG4_Recorder& rec, int count) {
    for (int i = 0; i < count; i++) {
        rec.RecordStart();
        rec.RecordStop();
        SG4_Record* r = rec.GetRecord(rec.RecordCount() - 1);
        for (int f = 0; f < 10; f++) r->WriteData(1, 2, 3, 4, 5, static_cast<KoUInt16>(f));
    }
}

// The child's side: every operation of the inherited recorder answers at once as one that
// holds nothing, its deletion ends at once, and a recorder of the child's own records and
// packs. 0 when all did, else the step that did not.
int InheritedRecorderAnswersAtOnce(SG4_Recorder* inherited) {
    KoString path(u"/nonexistent/records");
    inherited->RecordStart();
    inherited->RecordStop();
    inherited->PlayStart();
    inherited->PlayStop();
    inherited->SelectRecord(0);
    if (inherited->RecordCount() != 0 || inherited->GetRecord(0)) return 2;
    if (inherited->GetSelectedRecordIndex() != -1 || inherited->GetSelectedRecordName()) return 3;
    inherited->SetSelectedRecordName(&path);
    inherited->DeleteSelectedRecord();
    if (Refusal([&] { inherited->PackageRecords(-1); }) != KoExceptionCode::ArgumentOutOfRange)
        return 4;
    if (Refusal([&] { inherited->SaveRecords(-1, &path); }) != KoExceptionCode::ArgumentOutOfRange)
        return 5;
    if (Refusal([&] { inherited->LoadRecords(&path); }) != KoExceptionCode::ArgumentOutOfRange)
        return 6;
    inherited->UnpackRecords();
    if (inherited->Download() || inherited->Upload()) return 7;
    inherited->StartTriggerSignal();
    if (inherited->GetRecordIndexBySSRC(1, 0) != -1) return 8;
    inherited->Clear();
    inherited->Start();
    inherited->Stop();
    delete inherited;

    SG4_Recorder own;
    own.Start();
    AddRecords(own, 2);
    bool works = own.RecordCount() == 2 && own.PackageRecords(-1) > 0 &&
                 own.GetRecordIndexBySSRC(1, 0) >= -1;
    own.Stop();
    return works ? 0 : 9;
}

}  // namespace

// A recorder that a child made by fork inherited while parent threads were inside it: its
// sampling and play threads recording, a thread packing over and over (the recorders' lock),
// or a transfer to a slow device under way (the transfers' lock). In the child the recorder
// does nothing and holds nothing (getters 0, -1 or null, transfers false, packing and the
// record files refused with ArgumentOutOfRange), its Stop and deletion end at once, and a
// recorder the child makes works. The parent's goes on.
TEST(SG4RecorderFork, AnInheritedRecorderAnswersAtOnceAndANewOneWorks) {
    enum class Inside { Recording, Packing, Transfer };
    struct {
        const char* name;
        Inside inside;
    } cases[] = {
        {"the threads recording", Inside::Recording},
        {"a thread packing over and over", Inside::Packing},
        {"a transfer to a slow device", Inside::Transfer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sg4Device dev{2048};
        auto* rec = new SG4_Recorder();
        rec->SetSG4Device(dev.sg4);
        rec->Start();
        AddRecords(*rec, 4);
        std::atomic<bool> busy{true};
        std::atomic<int> rounds{0};
        std::thread worker;
        if (c.inside == Inside::Recording) {
            rec->RecordStart();
            rounds = 2;
        } else if (c.inside == Inside::Packing) {
            worker = std::thread([&] {
                while (busy) {
                    rec->PackageRecords(-1);
                    rounds++;
                }
            });
        } else {
            pvsim::Faults slow;
            slow.delay = 100us;
            dev.sim.SetFaults(slow);
            worker = std::thread([&] {
                while (busy) {
                    rounds++;
                    rec->Download();
                }
            });
        }
        while (rounds < 2) std::this_thread::sleep_for(1ms);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) _exit(InheritedRecorderAnswersAtOnce(rec));
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        busy = false;
        dev.sim.SetFaults(pvsim::Faults{});
        if (worker.joinable()) worker.join();
        if (c.inside == Inside::Recording) rec->RecordStop();
        EXPECT_GE(rec->RecordCount(), 4);
        EXPECT_GT(rec->PackageRecords(-1), 0);
        rec->Stop();
        delete rec;
    }
}
