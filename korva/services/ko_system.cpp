#include "korva/services/ko_system.h"

#include <mutex>
#include <system_error>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/os/os_process.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_process_internal.h"
#include "korva/services/ko_thread.h"

namespace {

constexpr KoInt32 CpuSamplePauseMs = 500;

// The closing sample of the previous call, shared by the whole process. Its lock is a leaf,
// held for a copy only, and the fork's hook holds it, so that a child finds it free. Made
// before any thread runs: a first use under way at a fork would hold its guard for ever.
struct CpuSample {
    std::mutex lock;  // guards: last, lastOk
    korva::os::CpuTimes last{};
    bool lastOk = false;
} sample;
[[maybe_unused]] const int sampleHooked = korva::os::OnFork(
    [] { sample.lock.lock(); }, [] { sample.lock.unlock(); }, [] { sample.lock.unlock(); });

bool Memory(korva::os::MemoryFigures* figures) {
    return korva::os::ReadMemoryFigures(korva::ProcRoot(), figures);
}

}  // namespace

// The pause runs without the lock: a fork must not wait for it, nor a caller for another's.
KoInt32 KoSystem::GetCPUInUse() {
    std::string root = korva::ProcRoot();
    korva::os::CpuTimes before{}, after{};
    bool beforeOk;
    {
        std::lock_guard<std::mutex> guard(sample.lock);
        before = sample.last;
        beforeOk = sample.lastOk;
    }
    if (!beforeOk) beforeOk = korva::os::ReadCpuTimes(root, &before);
    KoThread::Sleep(CpuSamplePauseMs);
    bool afterOk = korva::os::ReadCpuTimes(root, &after);
    {
        std::lock_guard<std::mutex> guard(sample.lock);
        sample.last = after;
        sample.lastOk = afterOk;
    }
    if (!beforeOk || !afterOk) return -1;
    KoUInt64 idle = after.idle - before.idle;
    KoUInt64 busy = (after.kernel - before.kernel) + (after.user - before.user);
    if (busy == 0 || idle > busy) return 0;
    float percent = static_cast<float>(busy - idle) * 100.0f / static_cast<float>(busy);
    return static_cast<KoInt32>(percent);
}

KoUInt64 KoSystem::GetMemoryAvailPhys() {
    korva::os::MemoryFigures f;
    return Memory(&f) ? f.availPhys : 0;
}

KoUInt64 KoSystem::GetMemoryTotalPhys() {
    korva::os::MemoryFigures f;
    return Memory(&f) ? f.totalPhys : 0;
}

KoUInt64 KoSystem::GetMemoryAvailSwap() {
    korva::os::MemoryFigures f;
    return Memory(&f) ? f.availCommit : 0;
}

KoUInt64 KoSystem::GetMemoryTotalSwap() {
    korva::os::MemoryFigures f;
    return Memory(&f) ? f.totalCommit : 0;
}

KoUInt64 KoSystem::GetMemoryInUse() {
    korva::os::MemoryFigures f;
    if (!Memory(&f) || f.totalPhys == 0 || f.availPhys > f.totalPhys) return 0;
    return (f.totalPhys - f.availPhys) * 100 / f.totalPhys;
}

KoUInt64 KoSystem::GetDiskFreeBytes(const KoWChar* path, KoInt64 unused) {
    KoUInt64 bytes = 0;
    std::string volume;
    int error = path && korva::HostPath(path, KoWStrLen(path), volume)
                    ? korva::os::VolumeFreeBytes(volume, &bytes)
                    : static_cast<int>(std::errc::invalid_argument);
    if (error != 0)
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::UnknownType, error),
                           "KoSystem", "GetDiskFreeBytes", korva::Arg("KoWChar*", path),
                           korva::Arg("KoInt64", unused));
    return bytes;
}

void KoSystem::Recycle(KoString** text) {
    if (!text || !*text) {
        KorvaAssert(false);
        return;
    }
    if (!(*text)->IsDisposable()) {
        *text = nullptr;
        return;
    }
    KoStringFactory::Recycle(text);
}
