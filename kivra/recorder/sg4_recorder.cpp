#include "kivra/recorder/sg4_recorder.h"

#include <memory>
#include <vector>

#include "kivra/recorder/ko_joystick_source.h"
#include "kivra/recorder/sg4.h"
#include "kivra/recorder/sg4_bytes_internal.h"
#include "kivra/recorder/sg4_record.h"
#include "kivra/recorder/sg4_record_package_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_file_internal.h"
#include "korva/services/ko_process.h"
#include "korva/services/ko_process_internal.h"
#include "korva/services/ko_thread.h"

using namespace kivra::recorder;

namespace {

constexpr KoInt64 FramePeriod = 20;  // ms
constexpr KoInt64 IdleWait = 50;     // ms between looks while there is nothing to do
constexpr KoUInt16 Disabled = 32767;
constexpr KoUInt32 NoImageEnd = 25000;
constexpr KoUInt16 KeepPlaying = 0x100;
constexpr KoUInt16 Retrigger = 0x200;

// How the device would play: its record memory stands in as one recorder's package, the
// first byte at MemoryBase. Shared by all recorders; guarded by RecorderLock.
struct DeviceModel {
    const SG4_Recorder* owner = nullptr;
    KoData* image = nullptr;
    KoUInt64 end = NoImageEnd;
    KoUInt64 playPosition = 0;
    KoUInt64 playEnd = 0;
    KoInt32 playing = -1;
    // The frames being played, copied when the record was chosen, from address playFrom:
    // a package packed, loaded or uploaded meanwhile leaves them as they were.
    std::vector<KoByte> played;
    KoUInt64 playFrom = 0;
    bool loaded = false;
    std::vector<KoUInt16> triggers;
};

// What the recorders of one process share. A forked child makes its own at its first use:
// the parent's locks may have been held by threads that do not run there, and its model may
// have been half changed; the parent's is left as it was.
struct Shared {
    explicit Shared(KoInt64 owner) : process(owner) {}
    const KoInt64 process;
    // The one lock of every recorder, held only for short work in memory. Lock order:
    // transfer, this lock, then a recorder's stateLock.
    KoCriticalSection lock;
    // Keeps whole transfers of all recorders apart on the wire, as one device may serve
    // several; the recording and playing threads never take it.
    std::mutex transfer;
    DeviceModel model;
};

Shared& Common() {
    static constinit std::atomic<Shared*> current{nullptr};
    return korva::OfThisProcess(current);
}

KoCriticalSection& RecorderLock() { return Common().lock; }
std::mutex& TransferLock() { return Common().transfer; }
DeviceModel& Model() { return Common().model; }

const KoByte* Bytes(KoData* d) { return static_cast<const KoByte*>(d->GetPointer()); }

struct FileCloser {
    void operator()(KoFile* f) const { KoFile::Close(&f); }
};
using FileHold = std::unique_ptr<KoFile, FileCloser>;

}  // namespace

SG4_Recorder::SG4_Recorder()
    : package(new KoData()),
      records(new KoList<SG4_Record>()),
      stateChanged(*new std::condition_variable()),
      process(KoProcess::GetCurrentPID()) {}

// A forked child's copy: its threads run in the parent only and may have held its locks or
// been using its records; all of it is left.
SG4_Recorder::~SG4_Recorder() {
    if (Inherited()) return;
    Stop();
    {
        KoLockGuard<KoCriticalSection> guard(RecorderLock());
        DeviceModel& m = Model();
        if (m.owner == this) m = DeviceModel{};
        while (SG4_Record* r = records->Pop()) delete r;
    }
    delete records;
    delete package;
    delete &stateChanged;
}

void SG4_Recorder::SetSG4Device(SG4* d) { device = d; }
void SG4_Recorder::SelectSampleDevice(KoInt32 id) { samplingDevice = id; }

void SG4_Recorder::EnableCHA(bool on) { enabled[0] = on; }
void SG4_Recorder::EnableCHB(bool on) { enabled[1] = on; }
void SG4_Recorder::EnableCHC(bool on) { enabled[2] = on; }
void SG4_Recorder::EnableCHD(bool on) { enabled[3] = on; }
void SG4_Recorder::EnableCHE(bool on) { enabled[4] = on; }
void SG4_Recorder::EnableCHF(bool on) { enabled[5] = on; }

KoList<KoString>* SG4_Recorder::GetSamplingDeviceList() {
    auto* list = new KoList<KoString>();
    KoJoystickSource* source = KoJoystickSource::Current();
    const KoInt32 n = source ? source->GetNumDevs() : 0;
    for (KoInt32 id = 0; id < n; id++) {
        KoString* name = KoStringFactory::CreateString();
        if (source->GetName(id, name) && name->StartsWith(u"Micro", true))
            list->Push(name);
        else
            KoStringFactory::Recycle(&name);
    }
    return list;
}

bool SG4_Recorder::Sampling(KoUInt16* a, KoUInt16* b, KoUInt16* c, KoUInt16* d, KoUInt16* e,
                            KoUInt16* f) {
    KoJoystickSource* source = KoJoystickSource::Current();
    const KoInt32 id = samplingDevice;
    if (!source || id < 0) return false;
    KoInt32 p[6];
    if (!source->GetPosition(id, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5])) return false;
    KoUInt16* out[6] = {a, b, c, d, e, f};
    for (int i = 0; i < 6; i++)
        if (out[i]) *out[i] = static_cast<KoUInt16>(p[i]);
    return true;
}

// Threads ---------------------------------------------------------------------------------

void SG4_Recorder::Notify() {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        wakeups++;
    }
    stateChanged.notify_all();
}

template <class P>
void SG4_Recorder::WaitFor(P pred) {
    std::unique_lock<std::mutex> lock(stateLock);
    stateChanged.wait(lock, pred);
}

bool SG4_Recorder::Pause(KoInt64 ms, KoUInt64 seen) {
    if (ms < 1) ms = 1;
    korva::AbortListener abort(stateLock, stateChanged);
    std::unique_lock<std::mutex> lock(stateLock);
    stateChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        return stop.load() || KoThread::IsThreadsAbort() || wakeups.load() != seen;
    });
    return stop || KoThread::IsThreadsAbort();
}

bool SG4_Recorder::Inherited() const { return process != KoProcess::GetCurrentPID(); }

// An inherited recorder holds nothing and does nothing in the child: it starts no thread,
// and its stop waits for none.
void SG4_Recorder::Start() {
    if (Inherited()) return;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        if (started || stop) return;
        started = true;
        // Counted before they run, so a Stop right after waits for both.
        runningThreads = 2;
    }
    for (void (*thread)(void*) : {&SG4_Recorder::SamplingThread, &SG4_Recorder::PlayThread}) {
        if (KoThread::Create(thread, this) != 0) continue;
        std::lock_guard<std::mutex> guard(stateLock);
        runningThreads--;
    }
    stateChanged.notify_all();
}

// Notified under the lock: once Stop sees no thread running, the recorder (and so the
// condition variable) may go at once, so no thread may still be inside notify_all.
void SG4_Recorder::ThreadEnds() {
    std::lock_guard<std::mutex> guard(stateLock);
    runningThreads--;
    stateChanged.notify_all();
}

void SG4_Recorder::Stop() {
    if (Inherited()) return;
    stop = true;
    Notify();
    WaitFor([&] { return runningThreads == 0; });
}

void SG4_Recorder::SamplingThread(void* argument) {
    auto* r = static_cast<SG4_Recorder*>(argument);
    KoInt64 last = KoEnvironment::GetTickCount();
    KoUInt16 values[6] = {};
    for (;;) {
        if (r->stop || KoThread::IsThreadsAbort()) break;
        // Taken before the status is read: a start after this ends the pause below.
        const KoUInt64 seen = r->wakeups;
        bool due = false;
        if (r->status == StatusRecoding) {
            KoLockGuard<KoCriticalSection> guard(RecorderLock());
            due = r->selected != nullptr;
        }
        KoInt64 wait = IdleWait;
        if (due) {
            KoInt64 now = KoEnvironment::GetTickCount();
            if (now - last >= FramePeriod) {
                {
                    std::lock_guard<std::mutex> guard(r->stateLock);
                    r->samplingBusy = true;
                }
                if (r->samplingDevice >= 0)
                    r->Sampling(&values[0], &values[1], &values[2], &values[3], &values[4],
                                &values[5]);
                KoUInt16 frame[6];
                for (int i = 0; i < 6; i++) frame[i] = r->enabled[i] ? values[i] : Disabled;
                r->RecodeData(frame);
                last = KoEnvironment::GetTickCount();
                {
                    std::lock_guard<std::mutex> guard(r->stateLock);
                    r->samplingBusy = false;
                }
                r->stateChanged.notify_all();
                now = last;
            }
            wait = last + FramePeriod - now;
        }
        if (r->Pause(wait, seen)) break;
    }
    r->ThreadEnds();
}

void SG4_Recorder::RecodeData(KoUInt16 const v[6]) {
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    if (status != StatusRecoding || !selected) return;
    if (!selected->WriteData(v[0], v[1], v[2], v[3], v[4], v[5])) droppedFrames++;
}

void SG4_Recorder::PlayThread(void* argument) {
    auto* r = static_cast<SG4_Recorder*>(argument);
    KoInt64 last = KoEnvironment::GetTickCount();
    for (;;) {
        if (r->stop || KoThread::IsThreadsAbort()) break;
        const KoUInt64 seen = r->wakeups;
        bool due = false;
        if (r->status == StatusPlaying) {
            KoLockGuard<KoCriticalSection> guard(RecorderLock());
            due = r->selected != nullptr;
        }
        KoInt64 wait = IdleWait;
        if (due) {
            {
                std::lock_guard<std::mutex> guard(r->stateLock);
                r->playingBusy = true;
            }
            KoInt64 now = KoEnvironment::GetTickCount();
            if (now - last >= FramePeriod) {
                r->PlayFrame();
                last = KoEnvironment::GetTickCount();
                now = last;
            }
            {
                std::lock_guard<std::mutex> guard(r->stateLock);
                r->playingBusy = false;
            }
            r->stateChanged.notify_all();
            wait = last + FramePeriod - now;
        }
        if (r->Pause(wait, seen)) break;
    }
    r->ThreadEnds();
}

void SG4_Recorder::PlayFrame() {
    KoUInt16 values[6];
    {
        KoLockGuard<KoCriticalSection> guard(RecorderLock());
        DeviceModel& m = Model();
        if (m.playPosition >= m.playEnd) {
            status = StatusIdle;
            return;
        }
        const KoUInt64 at = m.playPosition - m.playFrom;
        if (m.playPosition < m.playFrom || at + SG4_Record::FrameBytes > m.played.size()) {
            m.playPosition = m.playEnd;
            status = StatusIdle;
            return;
        }
        for (int i = 0; i < 6; i++) values[i] = Get16(m.played.data() + at + 2 * i);
        m.playPosition += SG4_Record::FrameBytes;
        if (m.playPosition >= m.playEnd) status = StatusIdle;
    }
    SG4* d = device;
    if (!d) return;
    try {
        for (KoUInt16 k = 1; k <= 6; k++) d->SetChxValue(k, values[k - 1]);
    } catch (KoException* e) {
        // A lost frame: the next one goes out on time all the same.
        KoExceptionFactory::Recycle(&e);
    }
}

// Recording and playing --------------------------------------------------------------------

void SG4_Recorder::RecordStart() {
    if (Inherited()) return;
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    auto* r = new SG4_Record();
    records->Push(r);
    selected = r;
    selectedIndex = static_cast<KoInt32>(records->Count() - 1);
    status = StatusRecoding;
    Notify();
}

void SG4_Recorder::RecordStop() {
    if (Inherited()) return;
    status = StatusIdle;
    WaitFor([&] { return !samplingBusy; });
}

void SG4_Recorder::PlayStart() {
    if (Inherited()) return;
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    Pack(-1);
    PointModelAtPackage();
    status = StatusPlaying;
    SelectForPlay(selectedIndex);
    Notify();
}

void SG4_Recorder::PlayStop() {
    if (Inherited()) return;
    {
        KoLockGuard<KoCriticalSection> guard(RecorderLock());
        DeviceModel& m = Model();
        m.playPosition = m.playEnd;
        status = StatusIdle;
    }
    WaitFor([&] { return !playingBusy; });
}

void SG4_Recorder::SelectForPlay(KoInt32 i) {
    DeviceModel& m = Model();
    if (!m.image) return;
    const KoByte* p = Bytes(m.image);
    const KoInt64 size = m.image->GetSize();
    const KoUInt32 n = PackageCount(p, size);
    if (i < 0 || static_cast<KoUInt32>(i) >= n || PackageHead + 4 * (i + 1) > size) return;
    const KoUInt64 offset = Get32(p + PackageHead + 4 * i);
    const KoUInt64 address = offset + MemoryBase;
    if (address > m.end || offset + RecordHead > static_cast<KoUInt64>(size)) return;
    const KoUInt64 position = address + RecordHead;
    const KoUInt64 end = position + Get16(p + offset + 10);
    if (end > m.end || offset + RecordHead + (end - position) > static_cast<KoUInt64>(size)) return;
    m.played.assign(p + offset + RecordHead, p + offset + RecordHead + (end - position));
    m.playFrom = position;
    m.playPosition = position;
    m.playEnd = end;
    m.playing = i;
}

// The list ---------------------------------------------------------------------------------

void SG4_Recorder::SelectRecord(KoInt32 i) {
    if (Inherited()) return;
    if (status == StatusRecoding) return;
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    if (i < 0 || i >= records->Count()) return;
    selected = records->GetElement(i);
    selectedIndex = i;
}

KoInt32 SG4_Recorder::GetSelectedRecordIndex() {
    if (Inherited()) return -1;
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    return selectedIndex;
}

KoString* SG4_Recorder::GetSelectedRecordName() {
    if (Inherited()) return nullptr;
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    return selected ? selected->GetName() : nullptr;
}

void SG4_Recorder::SetSelectedRecordName(KoString* name) {
    if (Inherited()) return;
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    if (selected) selected->GetName()->Set(name);
}

void SG4_Recorder::DeleteSelectedRecord() {
    if (Inherited()) return;
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    if (!selected) return;
    records->RemoveElement(selected);
    delete selected;
    selected = nullptr;
    selectedIndex = -1;
}

KoInt32 SG4_Recorder::RecordCount() {
    if (Inherited()) return 0;
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    return static_cast<KoInt32>(records->Count());
}

SG4_Record* SG4_Recorder::GetRecord(KoInt32 i) {
    if (Inherited()) return nullptr;
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    return i >= 0 && i < records->Count() ? records->GetElement(i) : nullptr;
}

void SG4_Recorder::Clear() {
    if (Inherited()) return;
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    package->NewSize(0);
    PackageChanged();
    selected = nullptr;
    selectedIndex = -1;
    while (SG4_Record* r = records->Pop()) delete r;
}

// The package ------------------------------------------------------------------------------

KoInt32 SG4_Recorder::PackageRecords(KoInt32 index) {
    // An inherited recorder has no record to pack.
    if (Inherited()) throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    return Pack(index);
}

KoInt32 SG4_Recorder::Pack(KoInt32 index) {
    std::vector<SG4_Record*> list;
    if (index == -1) {
        for (SG4_Record* r = records->GetFirst(); r; r = KoList<SG4_Record>::GetNext(r))
            list.push_back(r);
    } else if (index >= 0 && index < records->Count()) {
        list.push_back(records->GetElement(index));
    } else {
        // A package naming no record would send the device to offset 0.
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    }
    KoInt32 cut = 0;
    KoInt64 size;
    try {
        size = PackRecords(list, package, &cut);
    } catch (KoException*) {
        PackageChanged();
        throw;
    }
    cutRecords += cut;
    PackageChanged();
    return static_cast<KoInt32>(size);
}

void SG4_Recorder::UnpackRecords() {
    if (Inherited()) return;
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    AppendRecords(Bytes(package), package->GetSize());
}

void SG4_Recorder::AppendRecords(const KoByte* bytes, KoInt64 size) {
    for (SG4_Record* r : kivra::recorder::UnpackRecords(bytes, size)) records->Push(r);
}

void SG4_Recorder::PointModelAtPackage() {
    DeviceModel& m = Model();
    m.owner = this;
    m.image = package;
    m.end = MemoryBase + static_cast<KoUInt64>(package->GetSize());
}

// A rebuilt package moves the device model's end with it, and its old trigger table no
// longer describes it.
void SG4_Recorder::PackageChanged() {
    DeviceModel& m = Model();
    if (m.owner != this) return;
    m.end = MemoryBase + static_cast<KoUInt64>(package->GetSize());
    m.loaded = false;
}

void SG4_Recorder::SaveRecords(KoInt32 index, KoString* path) {
    if (Inherited()) throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    if (status == StatusRecoding) return;
    KoData file;
    {
        KoLockGuard<KoCriticalSection> guard(RecorderLock());
        Pack(index);
        // A scrambled copy: the package itself stays readable for the play thread.
        ToRecordFile(package, &file);
    }
    // Written whole in one step: a save the disk cannot hold leaves the file saved before.
    KoFile::Replace(path, file.GetPointer(), file.GetSize());
}

void SG4_Recorder::LoadRecords(KoString* path) {
    if (Inherited()) throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    if (status == StatusRecoding) return;
    KoData bytes;
    {
        // Read only: a file on read-only media, another user's or of mode 0444 loads too. Only
        // a regular file: a FIFO would block the load.
        FileHold f(korva::OpenWholeFile(path));
        const KoInt64 size = f->GetSize();
        if (size < 0 || size > MaxPackageSize)
            throw KoExceptionFactory::CreateException(KoExceptionCode::StructuralFailure);
        bytes.NewSize(size);
        if (bytes.GetSize() != size || f->Read(0, bytes.GetPointer(), size) != size)
            throw KoExceptionFactory::CreateIOException(KoIOExceptionCode::ReadFailed);
    }
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    FromRecordFile(Bytes(&bytes), bytes.GetSize(), package);
    PackageChanged();
    AppendRecords(Bytes(package), package->GetSize());
}

// Packed and unpacked under the lock, moved without it: a transfer on a slow link lasts
// seconds, in which every other recorder goes on recording and playing.
bool SG4_Recorder::Download() {
    if (Inherited()) return false;
    SG4* d = device;
    if (status == StatusRecoding || !d) return false;
    std::lock_guard<std::mutex> transfer(TransferLock());
    KoData image;
    {
        KoLockGuard<KoCriticalSection> guard(RecorderLock());
        Pack(-1);
        image.Set(package);
    }
    bool ok = d->Download(&image);
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    // The package becomes what was sent, the device's whole memory.
    package->Set(&image);
    PackageChanged();
    return ok;
}

bool SG4_Recorder::Upload() {
    if (Inherited()) return false;
    SG4* d = device;
    if (status == StatusRecoding || !d) return false;
    std::lock_guard<std::mutex> transfer(TransferLock());
    KoData image;
    bool ok = d->Upload(&image);
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    package->Set(&image);
    PackageChanged();
    // Records from a memory that did not arrive as the device holds it are not taken.
    if (!ok) return false;
    AppendRecords(Bytes(package), package->GetSize());
    return true;
}

// Triggers ---------------------------------------------------------------------------------

void SG4_Recorder::StartTriggerSignal() {
    if (Inherited()) return;
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    Model().loaded = false;
}

bool SG4_Recorder::LoadTriggerTable() {
    DeviceModel& m = Model();
    if (!m.image) return false;
    const KoByte* p = Bytes(m.image);
    const KoInt64 size = m.image->GetSize();
    const KoUInt32 n = PackageCount(p, size);
    if (n >= 1024 || PackageHead + 4 * static_cast<KoInt64>(n) > size) return false;
    std::vector<KoUInt16> triggers;
    for (KoUInt32 i = 0; i < n; i++) {
        const KoUInt64 offset = Get32(p + PackageHead + 4 * i);
        const KoUInt64 address = offset + MemoryBase;
        if (address < 1 || address > m.end || offset + 2 > static_cast<KoUInt64>(size))
            return false;
        triggers.push_back(Get16(p + offset));
    }
    m.triggers.swap(triggers);
    m.loaded = true;
    return true;
}

KoInt32 SG4_Recorder::GetRecordIndexBySSRC(KoUInt8 channel, KoUInt16 value) {
    if (Inherited()) return -1;
    KoLockGuard<KoCriticalSection> guard(RecorderLock());
    DeviceModel& m = Model();
    if (!m.loaded) {
        try {
            Pack(-1);
        } catch (KoException* e) {
            KoExceptionFactory::Recycle(&e);
            return -1;
        }
        PointModelAtPackage();
        if (!LoadTriggerTable()) return -1;
    }
    const KoUInt16 level = value <= 13107   ? 1
                           : value <= 26214 ? 2
                           : value <= 39321 ? 4
                           : value <= 52428 ? 8
                                            : 16;
    const auto code = static_cast<KoUInt16>(level << 3 | (channel & 15));
    const bool playing = m.playPosition < m.playEnd;
    const auto n = static_cast<KoInt32>(m.triggers.size());
    if (playing && m.playing >= 0 && m.playing < n && (m.triggers[m.playing] & KeepPlaying))
        return -1;
    for (KoInt32 k = 0; k < n; k++) {
        const KoUInt16 t = m.triggers[k];
        if ((t & code) != code) continue;
        if (k == m.playing && (playing || !(t & Retrigger))) continue;
        return k;
    }
    return -1;
}
