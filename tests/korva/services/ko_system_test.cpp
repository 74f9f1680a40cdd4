/*
 * Checks the processor, memory and disk figures of KoSystem, first against stat and meminfo files
 * with known numbers, then against the live host, where only bounds and relations can be asserted.
 * Processor readings depend on call order, since a call measures from the sample that closed the
 * one before. Failures show up as -1, 0 or a thrown KoException, depending on the figure.
 */
#include "korva/services/ko_system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string_factory.h"
#include "tests/korva/services/proc_fixture.h"

namespace {

std::string CpuLine(int user, int system, int idle, int iowait) {
    return "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " +
           std::to_string(idle) + " " + std::to_string(iowait) + " 0 0 0 0 0\ncpu0 1 2 3 4\n";
}

}  // namespace

using KoSystemFixture = ProcFixture;

TEST_F(KoSystemFixture, ProcessorShareBetweenSamples) {
    File("stat", CpuLine(100, 50, 800, 50));
    KoSystem::GetCPUInUse();  // its closing sample is this first reading
    // Idle grows by 300 and iowait by 50, and both count as idle; leaving iowait out would give
    // 40.
    File("stat", CpuLine(200, 100, 1100, 100));
    // Busy 100 user + 50 system against 350 idle: (500 - 350) x 100 / 500.
    EXPECT_EQ(KoSystem::GetCPUInUse(), 30);
    // No time passed between the samples: nothing to measure.
    EXPECT_EQ(KoSystem::GetCPUInUse(), 0);
    // An unreadable sample gives -1, which keeps it apart from the 0 of no elapsed time.
    File("stat", "garbage\n");
    EXPECT_EQ(KoSystem::GetCPUInUse(), -1);
}

TEST_F(KoSystemFixture, MemoryFigures) {
    File("meminfo",
         "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     250 kB\n"
         "SwapTotal:        500 kB\nSwapFree:         100 kB\n");
    EXPECT_EQ(KoSystem::GetMemoryTotalPhys(), 1000u * 1024);
    EXPECT_EQ(KoSystem::GetMemoryAvailPhys(), 250u * 1024);
    // The swap figures include physical memory: 1000 + 500 kB in total, 250 + 100 kB available.
    EXPECT_EQ(KoSystem::GetMemoryTotalSwap(), 1500u * 1024);
    EXPECT_EQ(KoSystem::GetMemoryAvailSwap(), 350u * 1024);
    // (1000 - 250) x 100 / 1000; taken from MemFree it would be 90.
    EXPECT_EQ(KoSystem::GetMemoryInUse(), 75u);

    std::filesystem::remove(root / "meminfo");
    EXPECT_EQ(KoSystem::GetMemoryTotalPhys(), 0u);
    EXPECT_EQ(KoSystem::GetMemoryInUse(), 0u);
}

TEST(KoSystem, HostFigures) {
    auto start = std::chrono::steady_clock::now();
    KoInt32 cpu = KoSystem::GetCPUInUse();
    // The call blocks for at least half a second between its two samples.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_GE(cpu, 0);
    EXPECT_LE(cpu, 100);

    EXPECT_LE(KoSystem::GetMemoryInUse(), 100u);
    EXPECT_GT(KoSystem::GetMemoryTotalPhys(), 0u);
    EXPECT_LE(KoSystem::GetMemoryAvailPhys(), KoSystem::GetMemoryTotalPhys());
    EXPECT_GE(KoSystem::GetMemoryTotalSwap(), KoSystem::GetMemoryTotalPhys());
}

TEST(KoSystem, DiskFreeBytes) {
    EXPECT_GT(KoSystem::GetDiskFreeBytes(u"/tmp", 0), 0u);
    EXPECT_GT(KoSystem::GetDiskFreeBytes(u"\\tmp", 0), 0u);  // the library's separators
    // The cast gives both list elements one pointer type, which a bare nullptr would prevent.
    for (const KoWChar* bad : {u"/no/such/folder/anywhere", static_cast<const KoWChar*>(nullptr)}) {
        try {
            KoSystem::GetDiskFreeBytes(bad, 0);
            FAIL();
        } catch (KoException* e) {
            EXPECT_EQ(e->GetCode(), KoExceptionCode::UnknownType);
            KoExceptionFactory::Recycle(&e);
        }
    }
}

TEST(KoSystem, RecycleGivesBackAndNulls) {
    KoString* text = KoStringFactory::CreateString("x");
    KoSystem::Recycle(&text);
    EXPECT_EQ(text, nullptr);
}
