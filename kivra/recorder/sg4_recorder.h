#pragma once
// Records and replays six-channel control signals for the SG4. A sampling thread reads the
// selected game controller every 20 ms into the selected record while recording; a play
// thread sends a record's frames to the device every 20 ms while playing. The recorder
// keeps its records in a list, packs them into the record package (the one image that goes
// to the device, into record files and back), and keeps a model of how the device picks a
// record when one of its trigger inputs changes.
//
// Locking: one process-wide recursive lock guards every recorder's list, selection and
// package, the device model (shared by all recorders: one play state, one trigger table)
// and every frame written. It is held only for work in memory, never through a device
// call: a transfer packs or unpacks under it and moves a copy without it, and another
// process-wide lock keeps whole transfers apart. The play thread reads each frame under
// it from a copy of the record made at the start of the replay, so packing, loading or
// uploading meanwhile leaves what plays alone. A recorder that ends takes its package out
// of the device model. The threads wait for a start by the start's own wake-up.
//
// A recorder belongs to the process that made it. In a forked child, where its threads do
// not run, an inherited recorder is inert: it holds no record, its operations do nothing
// (getters give 0, -1 or null, transfers false; packing and the record files throw
// ArgumentOutOfRange), and its Stop and deletion end at once, leaving all it has. Recorders
// made in the child share locks and a device model of the child's own.
//
// Refusals: packing more than 1023 records, or a position no record has, throws
// ArgumentOutOfRange (256); a malformed package or record file throws StructuralFailure
// (512) and adds no record; a record cut to 65532 bytes of frames when packed, and a frame
// refused by a full record, are counted (GetCutRecordCount, GetDroppedFrameCount).

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kivra/kivra_api.h"
#include "korva/core/ko_container.h"
#include "korva/core/ko_object.h"

class KoData;
class KoString;
class SG4;
class SG4_Record;

class KIVRA_API SG4_Recorder : public KoObject {
public:
    static constexpr KoInt32 StatusIdle = 0;
    static constexpr KoInt32 StatusRecoding = 1;  // the system's own spelling
    static constexpr KoInt32 StatusPlaying = 2;
    // The device's record memory starts at this address; the package's first byte is there.
    static constexpr KoUInt32 MemoryBase = 4608;

    SG4_Recorder();
    // Stops the threads, then frees the records, the list and the package.
    ~SG4_Recorder() override;
    SG4_Recorder(const SG4_Recorder&) = delete;
    SG4_Recorder& operator=(const SG4_Recorder&) = delete;

    // The device (borrowed) to play to and transfer with.
    void SetSG4Device(SG4* device);
    // The controller id the sampling thread reads; -1 none.
    void SelectSampleDevice(KoInt32 id);
    // The names of the installed source's controllers that start with "Micro" (ignoring
    // case); the caller owns the list and its texts. A position is not a controller id.
    static KoList<KoString>* GetSamplingDeviceList();
    // One reading of the selected controller (X, Y, Z, V, U, R cut to 16 bits); null
    // outputs are skipped. False, nothing stored, when it cannot be read.
    bool Sampling(KoUInt16* a, KoUInt16* b, KoUInt16* c, KoUInt16* d, KoUInt16* e, KoUInt16* f);
    // A disabled channel is recorded as 32767.
    void EnableCHA(bool on);
    void EnableCHB(bool on);
    void EnableCHC(bool on);
    void EnableCHD(bool on);
    void EnableCHE(bool on);
    void EnableCHF(bool on);

    // Starts the sampling and the play thread once. Stop ends them for good.
    void Start();
    void Stop();

    void RecordStart();
    void RecordStop();
    void PlayStart();
    void PlayStop();
    KoInt32 GetStatus() const { return status; }

    void SelectRecord(KoInt32 i);
    KoInt32 GetSelectedRecordIndex();
    KoString* GetSelectedRecordName();  // owned by the record; null without a selection
    void SetSelectedRecordName(KoString* name);
    void DeleteSelectedRecord();
    KoInt32 RecordCount();
    SG4_Record* GetRecord(KoInt32 i);  // owned by the recorder
    void Clear();

    // Packs all records (index -1) or the one at index; the package's size in bytes.
    KoInt32 PackageRecords(KoInt32 index);
    // Appends the package's records to the list.
    void UnpackRecords();
    // The package as it stands (owned); for hosts that show or check it.
    KoData* GetPackage() const { return package; }

    // Record files: the package, scrambled. Both do nothing while recording. A save
    // replaces the whole file at once: one that fails (a full disk) throws and leaves the
    // file as it was. A load only reads the file, so one that may not be written loads too;
    // what is no regular file (a FIFO) is refused at once (OperationFailed).
    void SaveRecords(KoInt32 index, KoString* path);
    void LoadRecords(KoString* path);

    // False while recording or without a device. Upload appends the device's records only
    // when the transfer's byte sums match.
    bool Download();
    bool Upload();

    // The device model's choice of record for a trigger input and value, or -1.
    void StartTriggerSignal();
    KoInt32 GetRecordIndexBySSRC(KoUInt8 channel, KoUInt16 value);

    // Reports: records cut by packing, frames refused by a full record.
    KoInt32 GetCutRecordCount() const { return cutRecords; }
    KoInt64 GetDroppedFrameCount() const { return droppedFrames; }

private:
    static void SamplingThread(void* recorder);
    static void PlayThread(void* recorder);
    void ThreadEnds();
    void RecodeData(KoUInt16 const values[6]);
    // Sends the next frame when one is due; false when the thread should wait.
    void PlayFrame();
    KoInt32 Pack(KoInt32 index);
    void PointModelAtPackage();
    void PackageChanged();
    void SelectForPlay(KoInt32 index);
    bool LoadTriggerTable();
    void AppendRecords(const KoByte* bytes, KoInt64 size);
    // Waits until pred holds, woken by every state change.
    template <class P>
    void WaitFor(P pred);
    void Notify();
    // Sleeps until stop, abort, a wake-up after seen (the count of wake-ups) or ms have
    // passed; true when the thread should end.
    bool Pause(KoInt64 ms, KoUInt64 seen);

    std::atomic<KoInt32> status{StatusIdle};
    KoData* package;
    KoInt32 selectedIndex = -1;
    SG4_Record* selected = nullptr;
    KoList<SG4_Record>* records;
    std::atomic<KoInt32> cutRecords{0};
    std::atomic<KoInt64> droppedFrames{0};
    std::atomic<KoInt32> samplingDevice{-1};
    std::atomic<bool> enabled[6] = {true, true, true, true, true, true};
    std::atomic<SG4*> device{nullptr};

    // guards: the thread count, the busy flags and the stop flag's waiters
    std::mutex stateLock;
    // Freed by the destructor, never in a forked child, where the parent's threads may have
    // been waiting on it (its destruction would wait for them).
    std::condition_variable& stateChanged;
    KoInt32 runningThreads = 0;
    bool samplingBusy = false;
    bool playingBusy = false;
    std::atomic<bool> stop{false};
    bool started = false;
    // Counts Notify's wake-ups; changed under stateLock.
    std::atomic<KoUInt64> wakeups{0};
    // The process that made the recorder: a forked child's copy is inert.
    const KoInt64 process;
    bool Inherited() const;
};
