/*
 * Turns each setting, reading and command of the recorder into a device function call: a method
 * packs its little-endian block, Call passes it to the link, and a getter unpacks the reply.
 * Upload and Download move the record memory as one block and compare byte sums afterwards.
 * Discovery runs on a background thread that leaves the device it finds in an atomic slot;
 * GetDevice empties that slot and starts the thread when none is running.
 */
#include "kivra/recorder/sg4.h"

#include <atomic>
#include <cstring>
#include <map>
#include <string>

#include "kivra/recorder/sg4_bytes_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/services/ko_thread.h"
#include "korva/services/serial/ko_serial_device.h"

using namespace kivra::recorder;

namespace {

// Device function ids.
enum : KoInt16 {
    FnStatus = -257,
    FnError = -273,
    FnGetSource = 16,
    FnSetSource = 17,
    FnGetSensibility = 18,
    FnSetSensibility = 19,
    FnBattery = 20,
    FnCoreTemp = 21,
    FnEnterSetting = 22,
    FnExitSetting = 23,
    FnSave = 24,
    FnReset = 25,
    FnGetCharge = 26,
    FnSetCharge = 27,
    FnGetMax = 32,
    FnSetMax = 33,
    FnGetMin = 34,
    FnSetMin = 35,
    FnGetOffset = 36,
    FnSetOffset = 37,
    FnGetInv = 38,
    FnSetInv = 39,
    FnGetValue = 40,
    FnSetValue = 41,
    FnSourceValue = 42,
    FnGetBaud = 43,
    FnSetBaud = 44,
    FnSetPwmEnable = 48,
    FnGetPwmEnable = 49,
    FnGetPwmDuty = 50,
    FnSetPwmDuty = 51,
    FnGetPwmFre = 54,
    FnSetPwmFre = 55,
    FnPrepareDownload = 80,
    FnRecordSize = 81,
    FnByteSum = 82,
    FnTrigger = 84,
    FnPlay = 86,
};

constexpr KoUInt16 ValueHold = 300;  // sent after every channel value
constexpr const char* Series = "PV-SG4";
// Probed from the last rate to the first.
constexpr KoInt32 BaudTable[] = {4800, 9600, 115200, 460800, 921600, 2000000};
constexpr KoInt32 ProbeTimeout = 50;
constexpr KoInt32 DeviceTimeout = 5000;
constexpr KoInt32 PassPause = 300;
// A port that gave no "PV-SG4" (not ready, held elsewhere, another series) is probed
// again after this long, well within five seconds.
constexpr KoInt64 ReprobeAfter = 3000;

bool InBaudTable(KoInt32 rate) {
    for (KoInt32 r : BaudTable)
        if (r == rate) return true;
    return false;
}

// The hand-over between the discovery thread and GetDevice.
std::atomic<SG4*> found{nullptr};
// True from the moment one GetDevice call claims the start of a search until that search has
// published its result.
std::atomic<bool> discovering{false};
// Handle of the last thread started, kept so that the next start can close it; 0 means there is
// none to close.
std::atomic<KoInt64> discoveryThread{0};

// Folds A to Z to lower case and stores each 16-bit unit as two bytes, low byte first, so that
// characters sharing a low byte still give different keys. "COM3" becomes c, 0, o, 0, m, 0, 3, 0.
std::string Key(KoString* path) {
    std::string key;
    for (KoInt64 i = 0; i < path->GetLength(); i++) {
        KoUInt16 c = path->CharAt(i);
        if (c >= 'A' && c <= 'Z') c = static_cast<KoUInt16>(c - 'A' + 'a');
        key.push_back(static_cast<char>(c & 0xFF));
        key.push_back(static_cast<char>(c >> 8));
    }
    return key;
}

// One port at one rate: the SG4 on a new link, or null.
SG4* Probe(KoString* path, KoInt32 rate) {
    auto* link = new KoSerialDevice();
    try {
        // Set before Connect because the link reads the model text while connecting. The short
        // limit keeps a silent port from holding up the pass; the long one replaces it once the
        // series matches.
        link->SetTimeout(ProbeTimeout);
        link->Connect(path, rate);
        KoString* series = KoSerialDevice::GetSeries(link->GetModel());
        bool match = series->Equals(Series, true);
        KoSerialDevice::Recycle(&series);
        if (match) {
            link->SetTimeout(DeviceTimeout);
            return new SG4(link);
        }
    } catch (KoException* e) {
        // A port that cannot be opened or does not answer counts as no match: the exception ends
        // here and the link is deleted below.
        KoExceptionFactory::Recycle(&e);
    }
    delete link;
    return nullptr;
}

}  // namespace

SG4::SG4(KoSerialDevice* link) : device(link) {
    if (device) device->blockMode = true;
}

SG4::~SG4() = default;

// Uses device without a test, so callers check it first. The reply buffer starts zeroed, and
// resultCount must not exceed its size because the copy does not check. A null result tells the
// link that no reply is wanted.
void SG4::Call(KoInt16 id, const void* params, KoInt64 count, void* result, KoInt64 resultCount) {
    KoSerialDeviceBuffer ret{};
    device->FunExec(id, params, count, result ? &ret : nullptr);
    if (result) std::memcpy(result, ret.bytes, static_cast<std::size_t>(resultCount));
}

KoUInt16 SG4::Get16(KoInt16 id, KoUInt16 number) {
    if (!device) return 0;
    KoByte p[2], r[2];
    Put16(p, number);
    Call(id, p, 2, r, 2);
    // Qualified because the member Get16 hides the free function of the same name. Reply bytes 2C
    // 01 give 300.
    return kivra::recorder::Get16(r);
}

// The number goes first and the value second: SetChxMax(2, 1000) sends 02 00 E8 03.
void SG4::Set16(KoInt16 id, KoUInt16 number, KoUInt16 value) {
    if (!device) return;
    KoByte p[4];
    Put16(p, number);
    Put16(p + 2, value);
    Call(id, p, 4, nullptr, 0);
}

KoInt32 SG4::GetStatus() {
    if (!device) return 0;
    // The request carries four zero bytes. The reply is assembled unsigned and then taken as
    // signed, so FF FF FF FF gives -1.
    KoByte p[4] = {}, r[4];
    Call(FnStatus, p, 4, r, 4);
    return static_cast<KoInt32>(Get32(r));
}

KoInt32 SG4::GetError() {
    if (!device) return 0;
    KoByte p[4] = {}, r[4];
    Call(FnError, p, 4, r, 4);
    return static_cast<KoInt32>(Get32(r));
}

KoUInt16 SG4::GetChxSSRC(KoUInt16 ch) { return Get16(FnGetSource, ch); }
void SG4::SetChxSSRC(KoUInt16 ch, KoUInt16 source) { Set16(FnSetSource, ch, source); }
// The source goes with two zero bytes.
KoUInt16 SG4::GetSSRC_Sensibility(KoUInt16 source) {
    if (!device) return 0;
    KoByte p[4] = {}, r[2];
    Put16(p, source);
    Call(FnGetSensibility, p, 4, r, 2);
    return kivra::recorder::Get16(r);
}
void SG4::SetSSRC_Sensibility(KoUInt16 source, KoUInt16 s) { Set16(FnSetSensibility, source, s); }
KoUInt16 SG4::GetChxMax(KoUInt16 ch) { return Get16(FnGetMax, ch); }
void SG4::SetChxMax(KoUInt16 ch, KoUInt16 v) { Set16(FnSetMax, ch, v); }
KoUInt16 SG4::GetChxMin(KoUInt16 ch) { return Get16(FnGetMin, ch); }
void SG4::SetChxMin(KoUInt16 ch, KoUInt16 v) { Set16(FnSetMin, ch, v); }
// The 16 bits are reinterpreted, not converted: 0xFFF6 reads as -10, and SetChxOffset sends -10 as
// that same pattern.
KoInt16 SG4::GetChxOffset(KoUInt16 ch) { return static_cast<KoInt16>(Get16(FnGetOffset, ch)); }
void SG4::SetChxOffset(KoUInt16 ch, KoInt16 v) { Set16(FnSetOffset, ch, static_cast<KoUInt16>(v)); }

// The reply is fetched as 16 bits and cut to its low byte, while the setter sends a single byte,
// which makes its block three bytes long.
KoUInt8 SG4::GetChxInv(KoUInt16 ch) { return static_cast<KoUInt8>(Get16(FnGetInv, ch) & 0xFF); }

void SG4::SetChxInv(KoUInt16 ch, KoUInt8 invert) {
    if (!device) return;
    KoByte p[3];
    Put16(p, ch);
    p[2] = invert;
    Call(FnSetInv, p, 3, nullptr, 0);
}

KoUInt16 SG4::GetChxValue(KoUInt16 ch) { return Get16(FnGetValue, ch); }

void SG4::SetChxValue(KoUInt16 ch, KoUInt16 value) {
    if (!device) return;
    KoByte p[6];
    Put16(p, ch);
    Put16(p + 2, value);
    // The hold follows the value in the same block: channel 1 at 500 goes out as 01 00 F4 01 2C
    // 01.
    Put16(p + 4, ValueHold);
    Call(FnSetValue, p, 6, nullptr, 0);
}

KoUInt16 SG4::GetSSRC_Value(KoUInt16 source) { return Get16(FnSourceValue, source); }

float SG4::GetBatVoltage() {
    if (!device) return 0;
    KoByte r[2];
    Call(FnBattery, nullptr, 0, r, 2);
    // Divided as a double and narrowed afterwards: a raw 1185 gives 11.85.
    return static_cast<float>(kivra::recorder::Get16(r) / 100.0);
}

KoUInt16 SG4::GetCoreTemp() {
    if (!device) return 0;
    KoByte r[2];
    Call(FnCoreTemp, nullptr, 0, r, 2);
    return kivra::recorder::Get16(r);
}

void SG4::EnterSettingModel() {
    if (device) Call(FnEnterSetting, nullptr, 0, nullptr, 0);
}
void SG4::ExitSettingModel() {
    if (device) Call(FnExitSetting, nullptr, 0, nullptr, 0);
}
void SG4::Save() {
    if (device) Call(FnSave, nullptr, 0, nullptr, 0);
}
void SG4::Reset() {
    if (device) Call(FnReset, nullptr, 0, nullptr, 0);
}

KoUInt8 SG4::GetCharge_Enable() {
    if (!device) return 0;
    KoByte r[1];
    Call(FnGetCharge, nullptr, 0, r, 1);
    return r[0];
}

void SG4::SetCharge_Enable(KoUInt8 on) {
    if (device) Call(FnSetCharge, &on, 1, nullptr, 0);
}

KoInt32 SG4::GetUartBaud() {
    if (!device) return 0;
    KoByte r[4];
    Call(FnGetBaud, nullptr, 0, r, 4);
    return static_cast<KoInt32>(Get32(r));
}

void SG4::SetUartBaud(KoInt32 rate) {
    if (!device) return;
    if (!InBaudTable(rate))
        throw KoExceptionFactory::CreateException(KoExceptionCode::InvalidArgument);
    KoByte p[4];
    Put32(p, static_cast<KoUInt32>(rate));
    Call(FnSetBaud, p, 4, nullptr, 0);
    // The device listens at the new rate from now on: follow it on the same port.
    KoString path(device->GetPath());
    // Closed first because ports are opened exclusively. The path above is a copy, so the
    // reconnect does not depend on what Close does to the link's own text.
    device->Close();
    device->Connect(&path, rate);
}

void SG4::SetPWM_Enable(KoUInt8 on) {
    if (device) Call(FnSetPwmEnable, &on, 1, nullptr, 0);
}

KoUInt8 SG4::GetPWM_Enable() {
    if (!device) return 0;
    KoByte r[1];
    Call(FnGetPwmEnable, nullptr, 0, r, 1);
    return r[0];
}

// The reply holds two 32-bit float patterns, at bytes 0 and 4, which memcpy moves without
// converting: 00 00 00 3F is 0.5. A null pointer skips that value, and without a link neither
// output is written.
void SG4::GetPWM_Duty(float* first, float* second) {
    if (!device) return;
    KoByte r[8];
    Call(FnGetPwmDuty, nullptr, 0, r, 8);
    KoUInt32 a = Get32(r), b = Get32(r + 4);
    if (first) std::memcpy(first, &a, 4);
    if (second) std::memcpy(second, &b, 4);
}

void SG4::SetPWM_Duty(float first, float second) {
    if (!device) return;
    KoUInt32 a, b;
    std::memcpy(&a, &first, 4);
    std::memcpy(&b, &second, 4);
    KoByte p[8];
    Put32(p, a);
    Put32(p + 4, b);
    Call(FnSetPwmDuty, p, 8, nullptr, 0);
}

KoInt32 SG4::GetPWM_FRE() {
    if (!device) return 0;
    KoByte r[2];
    Call(FnGetPwmFre, nullptr, 0, r, 2);
    // Narrowed to KoInt16 first so that the sign carries over: 0xFFFF gives -1, not 65535.
    return static_cast<KoInt16>(kivra::recorder::Get16(r));
}

void SG4::SetPWM_FRE(KoInt16 frequency) {
    if (!device) return;
    KoByte p[2];
    Put16(p, static_cast<KoUInt16>(frequency));
    Call(FnSetPwmFre, p, 2, nullptr, 0);
}

KoUInt16 SG4::GetRecordDataSize() {
    if (!device) return 0;
    KoByte r[2];
    Call(FnRecordSize, nullptr, 0, r, 2);
    return kivra::recorder::Get16(r);
}

void SG4::EnableTriggerSignal(KoUInt8 on) {
    if (device) Call(FnTrigger, &on, 1, nullptr, 0);
}

void SG4::Play(KoInt32 number) {
    if (!device) return;
    KoByte p[4];
    Put32(p, static_cast<KoUInt32>(number));
    Call(FnPlay, p, 4, nullptr, 0);
}

void SG4::GetModel(KoString* out) {
    if (device && out) out->Set(device->GetModel());
}

void SG4::GetSN(KoString* out) {
    if (device && out) out->Set(device->GetSN());
}

KoUInt32 SG4::ByteSum(const void* bytes, KoInt64 length) {
    const auto* b = static_cast<const KoByte*>(bytes);
    // Keeps the low 32 bits of the length, so a length of 2^32 + 5 sums five bytes.
    const auto n = static_cast<KoUInt32>(length);
    KoUInt32 sum = 0;
    if (!b) return 0;
    for (KoUInt32 i = 0; i < n; i++) sum += b[i];
    return sum;
}

bool SG4::Upload(KoData* data) {
    if (!device || !data) return false;
    KoByte r[4];
    // Asks the same function as GetRecordDataSize but takes four bytes of the reply, since sizes
    // up to 16 MiB do not fit in 16 bits.
    Call(FnRecordSize, nullptr, 0, r, 4);
    const auto size = static_cast<KoInt32>(Get32(r));
    // The device's word is not trusted with the host's memory.
    if (size < 0 || size > MaxRecordMemory) return false;
    data->NewSize(size);
    // Confirms that the buffer really has the size, because ReadMemory is about to write that many
    // bytes through its raw pointer.
    if (data->GetSize() != size) return false;
    device->ReadMemory(0, data->GetPointer(), size, false);
    Call(FnByteSum, nullptr, 0, r, 4);
    // On a mismatch data keeps its new size and the bytes just read; the false answer alone marks
    // them as unverified.
    return ByteSum(data->GetPointer(), size) == Get32(r);
}

bool SG4::Download(KoData* data) {
    if (!device || !data) return false;
    KoByte off[4] = {0, 0, 0, 0}, on[4] = {1, 0, 0, 0}, r[4];
    // Goes out before the size is known, which is why the refusal below has to send the on block
    // before it returns.
    Call(FnTrigger, off, 4, nullptr, 0);
    Call(FnRecordSize, nullptr, 0, r, 4);
    const auto size = static_cast<KoInt32>(Get32(r));
    // Never cut the caller's records: a buffer the memory cannot hold is refused whole, and
    // the device's word is not trusted with the host's memory.
    if (size < 0 || size > MaxRecordMemory || data->GetSize() > size) {
        Call(FnTrigger, on, 4, nullptr, 0);
        return false;
    }
    // Pads the caller's own buffer: 100 bytes for a memory of 256 leave data 256 bytes long after
    // the call. The byte sum below runs over the padded length.
    data->NewSize(size, 0);
    // Comes after the size checks, so a refused buffer does not start a download on the device.
    Call(FnPrepareDownload, nullptr, 0, nullptr, 0);
    device->WriteMemory(0, data->GetPointer(), size, false);
    Call(FnByteSum, nullptr, 0, r, 4);
    // A memory that does not hold what was sent is not armed.
    if (ByteSum(data->GetPointer(), size) != Get32(r)) return false;
    Call(FnTrigger, on, 4, nullptr, 0);
    return true;
}

// Looks for the port in the system's list without speaking to the device, so true means that the
// port exists, not that the recorder answers. If the ports cannot be listed, the answer is false.
bool SG4::IsDeviceConnected(SG4* sg4) {
    if (!sg4 || !sg4->device) return false;
    KoList<KoString>* ports = nullptr;
    try {
        ports = KoSerial::GetDeviceList();
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        return false;
    }
    bool present = false;
    for (KoString* p = ports->GetFirst(); p && !present; p = KoList<KoString>::GetNext(p))
        present = p->Equals(sg4->device->GetPath(), true);
    Recycle(&ports);
    return present;
}

SG4* SG4::GetDevice() {
    // The exchange empties the slot in the same step, so two callers cannot receive the same
    // device.
    if (SG4* device = found.exchange(nullptr)) return device;
    // Only the caller that turns the flag from false to true goes on; others return null while the
    // search runs.
    if (!discovering.exchange(true)) {
        // A thread that ended just now may have left a device: take it, start none.
        if (SG4* device = found.exchange(nullptr)) {
            // No thread was started, so the claim is given back; otherwise no later call could
            // start a search.
            discovering = false;
            return device;
        }
        // The flag was clear, so the search behind the old handle is over and the handle can be
        // closed before it is replaced.
        if (KoInt64 old = discoveryThread.exchange(0)) KoThread::Close(old);
        KoInt64 handle = KoThread::Create(&SG4::FindDevice, nullptr);
        // Without a thread nothing else would clear the flag, so it is cleared here and a later
        // call can try again.
        if (handle == 0)
            discovering = false;
        else
            discoveryThread = handle;
    }
    return nullptr;
}

// Makes passes over the ports until a device is found or the thread is aborted. Each pass walks
// from the last port to the first, tries the rates from highest to lowest and builds a new map of
// probe times.
void SG4::FindDevice(void*) {
    // Path (compared ignoring ASCII case) -> when it was last probed without a find.
    std::map<std::string, KoInt64> probed;
    SG4* result = nullptr;
    while (!result && !KoThread::IsThreadsAbort()) {
        KoList<KoString>* ports = nullptr;
        try {
            ports = KoSerial::GetDeviceList();
            std::map<std::string, KoInt64> present;
            for (KoString* port = ports->GetLast();
                 port && !result && !KoThread::IsThreadsAbort();) {
                std::string key = Key(port);
                auto seen = probed.find(key);
                KoInt64 now = KoEnvironment::GetTickCount();
                if (seen != probed.end() && now - seen->second < ReprobeAfter) {
                    // Keeps the old time so that the wait counts from the last real probe: a port
                    // probed at tick 10000 is skipped at 12900 and probed again at 13000.
                    present[key] = seen->second;
                } else {
                    for (int i = static_cast<int>(std::size(BaudTable)) - 1; i >= 0 && !result; i--)
                        result = Probe(port, BaudTable[i]);
                    // Read again after the probes, because their timeouts may already have used up
                    // part of the waiting time.
                    present[key] = KoEnvironment::GetTickCount();
                }
                KoInt64 index = ports->GetElementIndex(port);
                // Steps towards the front of the list; index 0 ends the walk.
                port = index > 0 ? ports->GetElement(index - 1) : nullptr;
            }
            // Ports that left the list are forgotten: one that comes back is new.
            probed.swap(present);
        } catch (KoException* e) {
            // An exception skips the swap, so the earlier probe times stay in force for the next
            // pass.
            KoExceptionFactory::Recycle(&e);
        }
        // Placed after the try so that the list is given back on the exception path too.
        if (ports) Recycle(&ports);
        if (!result) korva::SleepUnlessAborted(PassPause);
    }
    // Published before the flag is cleared. In the reverse order GetDevice could see a clear flag
    // and an empty slot, and start a second search while a device was about to arrive. An aborted
    // search stores null.
    found = result;
    discovering = false;
}

void SG4::Recycle(SG4** sg4) {
    if (!sg4 || !*sg4) return;
    // The link goes first, because its pointer is read from the SG4 that the next line deletes.
    delete (*sg4)->device;
    delete *sg4;
    *sg4 = nullptr;
}

void SG4::Recycle(KoList<KoString>** list) {
    if (!list || !*list) return;
    KoSerial::Recycle(list);
}
