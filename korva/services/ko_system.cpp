#include "korva/services/ko_system.h"

#include <mutex>
#include <system_error>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/os/os_process.h"
#include "korva/services/ko_process_internal.h"
#include "korva/services/ko_thread.h"

namespace {

constexpr KoInt32 CpuSamplePauseMs = 500;

// The closing sample of the previous call, shared by the whole process.
struct CpuSample {
    std::mutex lock;
    korva::os::CpuTimes last{};
    bool lastOk = false;
};
CpuSample& Sample() {
    static CpuSample sample;
    return sample;
}

bool Memory(korva::os::MemoryFigures* figures) {
    return korva::os::ReadMemoryFigures(korva::ProcRoot(), figures);
}

}  // namespace

KoInt32 KoSystem::GetCPUInUse() {
    CpuSample& sample = Sample();
    std::lock_guard<std::mutex> guard(sample.lock);
    std::string root = korva::ProcRoot();
    if (!sample.lastOk) sample.lastOk = korva::os::ReadCpuTimes(root, &sample.last);
    korva::os::CpuTimes before = sample.last;
    bool beforeOk = sample.lastOk;
    KoThread::Sleep(CpuSamplePauseMs);
    sample.lastOk = korva::os::ReadCpuTimes(root, &sample.last);
    if (!beforeOk || !sample.lastOk) return -1;
    KoUInt64 idle = sample.last.idle - before.idle;
    KoUInt64 busy = (sample.last.kernel - before.kernel) + (sample.last.user - before.user);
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
