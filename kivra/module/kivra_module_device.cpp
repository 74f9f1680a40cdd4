// The module's device link: discovery and attachment, the error counter with its
// reconnect, the named values (member forms on the attached link, static forms on a given
// one), per-channel calibration and the link switches.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "kivra/module/kivra_discovery_internal.h"
#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_module.h"
#include "kivra/module/kivra_named_values_internal.h"
#include "kivra/module/kivra_report.h"
#include "kivra/module/kivra_transport_engine.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/serial/ko_serial_device.h"
#include "korva/services/serial/ko_serial_exception.h"

namespace fn = kivra::function;
using korva::Arg;

namespace {

constexpr const char* Class = "KivraModule";

// Shifts the value instead of copying its memory, so the low byte comes first on every host: 258
// (0x0102) becomes 02 01 00 00. The unsigned copy keeps the shifts well defined for negative
// values, and -1 becomes FF FF FF FF.
void PutInt32(KoByte* at, KoInt32 value) {
    auto v = static_cast<KoUInt32>(value);
    for (int i = 0; i < 4; i++) at[i] = static_cast<KoByte>(v >> (8 * i));
}

// The bits are copied with memcpy because reading a float through an integer pointer breaks the
// aliasing rules. 1.0f has the bits 0x3F800000 and goes out as 00 00 80 3F.
void PutFloat(KoByte* at, KoFloat value) {
    KoUInt32 bits;
    std::memcpy(&bits, &value, 4);
    PutInt32(at, static_cast<KoInt32>(bits));
}

// The member forms send an index as a signed 16-bit value.
void PutIndex16(KoByte* at, KoInt64 index) {
    // Keeps the low 16 bits, low byte first: index 300 (0x012C) goes out as 2C 01.
    auto v = static_cast<KoUInt16>(static_cast<KoInt16>(index));
    at[0] = static_cast<KoByte>(v);
    at[1] = static_cast<KoByte>(v >> 8);
}

// A name given as bytes reads as the device's own names do.
void NameOf(const char* n, KoString* text) {
    // A null name leaves the text untouched. The callers here pass a new KoString, so null ends up
    // being looked up as an empty name.
    if (n) KivraNamedValues::NameOf(n, static_cast<KoInt64>(std::strlen(n)), text);
}

// Gives a missing link the same error wherever UseLink is called: a serial exception of the
// connect kind.
[[noreturn]] void NoDevice() {
    throw KoSerialException::CreateSerialException(KoSerialException::ConnectException);
}

// Guards the static forms that look up a name; the null check comes before the device is searched.
void NeedDevice(KoSerialDevice* device) {
    if (!device) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
}

// A setter's frame: its own argument types and values.
template <class N, class F, class... V>
void Setter(const char* method, const char* nameType, N name, F&& body,
            const korva::TraceArg<V>&... values) {
    // The frame shows the name as the caller passed it, with the type of the overload called, even
    // when the body works on a converted KoString.
    korva::Traced(Class, method, std::forward<F>(body), Arg(nameType, name), values...);
}

}  // namespace

// Discovery and attachment

// A forked child's copy has no link: a parent thread may hold the module lock for good.
KivraModule::Link KivraModule::PeekLink() {
    if (Inherited()) return nullptr;
    KoLockGuard locked(moduleLock);
    // The caller gets its own Link, copied under the lock, and uses it after the lock is released.
    // DisconnectDevice may empty the member and close the device in the meantime, so a call on the
    // copy can still fail.
    return device;
}

// For calls that can't go on without a device: a null link becomes an exception. In a forked child
// PeekLink gives null, so this throws there too.
KivraModule::Link KivraModule::UseLink() {
    Link link = PeekLink();
    if (!link) NoDevice();
    return link;
}

// Tells whether a link is attached, not whether the device answers. After a failed reconnect in
// SetError the link stays attached and the answer is still 1.
KoUInt8 KivraModule::IsDeviceConnected() { return PeekLink() != nullptr; }

// Hands out the module's own string, not a copy; its text changes when TakeSerialNumber stores
// another number.
KoString* KivraModule::GetSN() { return sn; }

// A link whose identification was lost (a failed reconnect closes it) leaves the last
// serial number standing, so control-panel calls keep their device.
void KivraModule::TakeSerialNumber(KoSerialDevice* link) {
    KoString* read = link->GetSN();
    if (KoString::IsNullOrEmpty(read)) return;
    KoLockGuard locked(moduleLock);
    sn->Set(read);
    // The engine id names the device the module now has.
    if (transportEngine) transportEngine->SetId(sn);
}

// With a link already attached this only refreshes the serial number and returns 1. Otherwise it
// searches, attaches what it finds and looks again. The connect lock lets one thread search at a
// time; a second one waits and then finds the link the first attached.
KoUInt8 KivraModule::ConnectDevice(KoInt64 rate) {
    if (Inherited()) return 0;
    KoLockGuard search(connectLock);
    Link link = PeekLink();
    if (!link) {
        KoSerialDevice* found = nullptr;
        try {
            found = kivra::FindDevice(
                name, rate, [&](KoString* text, KoUInt8 flag) { Report(text, flag); }, stopping);
        } catch (KoException* e) {
            // A failed search is reported and not thrown. The found pointer stays null, so the
            // no-device text is reported as well.
            Report(e);
            kivra::Drop(e);
        }
        if (found) {
            Attach(found);
        } else {
            KoString text(u"No device connected");
            Report(&text, 1);
        }
        // Read back and not assumed from the search: Attach drops the found device when the module
        // is stopping, and the result is then 0.
        link = PeekLink();
    }
    if (link) TakeSerialNumber(link.get());
    return link != nullptr;
}

// A module being stopped takes no device: the link is closed at once, and the port is free
// for another module.
void KivraModule::Attach(KoSerialDevice* found) {
    // Owned from the first line, so an early return or an exception below deletes the device.
    std::unique_ptr<KoSerialDevice> link(found);
    if (stopping) return;
    KoString text(u"SN: ");
    text.Append(link->GetSN());
    Report(&text, 1);
    text.Set(u"FirmwareVersion: ");
    text.Append(link->GetVersion());
    Report(&text, 1);

    // The names are installed before the link is published, so a thread that gets this link from
    // PeekLink doesn't look up names in the lists from before it. False means a stop came during
    // the reading.
    if (!LearnNames(link.get())) return;
    // Checksum() reaches only an attached link, so a setting made before the connection is applied
    // here.
    link->Checksum(checksum != 0);
    {
        // Stop sets the flag under this lock before it takes the link away.
        KoLockGuard locked(moduleLock);
        // Ownership moves only when the link is published. If a stop came first, the unique_ptr
        // still holds the device and deletes it on return.
        if (!stopping) device.reset(link.release());
    }
}

// Returns false only when the module is stopping; both lists are then recycled and the installed
// names stay as they were. A read that throws a KoException still ends in true, with whatever the
// lists hold by then. After Install the lists are not touched here again.
bool KivraModule::LearnNames(KoSerialDevice* link) {
    KoStringCollection* ap = KoStringFactory::CreateStringCollection();
    KoStringCollection* cp = KoStringFactory::CreateStringCollection();
    try {
        KivraNamedValues::Read(link, ap, cp, stopping);
    } catch (KoException* e) {
        // The link stays, with the names learnt so far.
        Report(e);
        kivra::Drop(e);
    }
    if (stopping) {
        KoStringFactory::Recycle(&ap);
        KoStringFactory::Recycle(&cp);
        return false;
    }
    names->Install(ap, cp);
    return true;
}

// A link without a serial number counts as the same device, since nothing shows a change, and the
// learnt names are kept. SetError must ask this before TakeSerialNumber, which overwrites the
// number compared here.
bool KivraModule::SameDevice(KoSerialDevice* link) {
    KoString* read = link->GetSN();
    KoLockGuard locked(moduleLock);
    return KoString::IsNullOrEmpty(read) || sn->Equals(read);
}

void KivraModule::DisconnectDevice() {
    if (Inherited()) return;  // the child's stop closes its copy of the link
    KoLockGuard pass(deviceLock);
    Link link;
    {
        KoLockGuard locked(moduleLock);
        // The member is emptied under the module lock, but Close runs after the lock is released,
        // so threads in PeekLink don't wait for the port. A second disconnect swaps out null and
        // closes nothing.
        link.swap(device);
    }
    if (link) link->Close();
}

// The error counter

void KivraModule::SetError(KoString* text) {
    // Null or empty text reports a success and ends an error state; other text counts as an error.
    // Once the count passes ErrorCountNeedReconnect, an error also makes the calling thread
    // reconnect the link or search for a device.
    if (Inherited()) return;
    if (KoString::IsNullOrEmpty(text)) {
        // The exchange lets just one caller see the change from 1 to 0, so when several threads
        // report success together the recovery is announced once.
        if (errorState.exchange(0) == 1) {
            {
                KoLockGuard locked(moduleLock);
                lastError->Clear();
            }
            errorCount = 0;
            ReporterText(u"Status: Normal now");
        }
        // Runs on each success, whether or not an error was pending.
        Alive();
        return;
    }

    errorState = 1;
    // Kept in a local, so the threshold test below uses this call's own number even if the counter
    // is reset in between.
    KoInt64 count = ++errorCount;
    bool repeated;
    {
        KoLockGuard locked(moduleLock);
        // Compared before it is overwritten, so a text repeated in a row is reported once: the
        // errors A, A, B, A give three reports. A recovery clears the stored text, and the same
        // error is then reported again.
        repeated = lastError->Equals(text);
        lastError->Set(text);
    }
    if (!repeated) ReporterText(text);
    // The test is strict: if the limit were 5, errors 1 to 5 would only be counted and the sixth
    // would be the first to act.
    if (count <= ErrorCountNeedReconnect) return;

    try {
        if (Link link = PeekLink()) {
            ReporterText(u"Reconnected...");
            link->Reconnect();
            // The port may lead to another device now, whose values sit at other places: its
            // own names are learnt, never the replaced device's taken for them.
            if (!SameDevice(link.get())) LearnNames(link.get());
            ReporterText(u"Done.");
            // With the state back at 0 here, the next success finds nothing to clear and doesn't
            // announce the recovery a second time.
            errorState = 0;
            {
                KoLockGuard locked(moduleLock);
                lastError->Clear();
            }
            errorCount = 0;
            TakeSerialNumber(link.get());
        } else if (!ConnectDevice(baud)) {
            // The wait is on the reporting thread, so a stream of errors with no device present
            // doesn't run one search straight after another.
            PauseUnlessStopped(WaitNoDevice);
        }
    } catch (KoException* e) {
        ReporterException(e);
        ReporterText(u"Reconnected failed");
        kivra::Drop(e);
        // With the failed link still attached this returns at once, so the next error
        // tries the reconnect again.
        if (!ConnectDevice(baud)) PauseUnlessStopped(WaitNoDevice);
    }
}

// Named values, member forms

KivraValueSlot KivraModule::Find(KivraValueKind kind, KoString* valueName, bool needListed) {
    // Callers get back only slots with an index of 0 or more. The last argument picks the
    // exception for an unknown name: reads pass true and get a text naming the kind, writes pass
    // false and get MemoryInaccessible.
    KivraValueSlot slot = names->Find(kind, valueName);
    if (slot.index >= 0) return slot;
    if (!needListed) throw KoExceptionFactory::CreateException(KoExceptionCode::MemoryInaccessible);
    throw KoExceptionFactory::CreateException(kind == KivraValueKind::AP
                                                  ? u"target AP value not support"
                                                  : u"target CP value not support");
}

KoUInt8 KivraModule::IsSupported(KivraValueKind kind, KoString* valueName) {
    // Called only for its exception: without a device the question fails instead of being answered
    // with "not supported".
    UseLink();
    return names->Find(kind, valueName).index >= 0;
}

KoFloat KivraModule::ReadValue(KivraValueKind kind, KoString* valueName) {
    // Taken before the name is looked up, so a missing device is reported ahead of an unknown
    // name.
    Link link = UseLink();
    KivraValueSlot slot = Find(kind, valueName, true);
    KoByte index[2];
    PutIndex16(index, slot.index);
    // Zeroed, so a float the reply doesn't fill reads as 0.
    KoSerialDeviceBuffer buffer{};
    // A control value may come back as two floats: the whole return buffer is read (its
    // check covers all 16 bytes), and the first float is the value.
    bool ap = kind == KivraValueKind::AP;
    link->FunExec(ap ? fn::APValue : fn::CPValue, index, 2, &buffer, ap ? 4 : 16, slot.priority);
    return buffer.floats[0];
}

void KivraModule::WriteValue(KivraValueKind kind, KoString* valueName, const KoFloat* floats,
                             KoInt32 count) {
    Link link = UseLink();
    KivraValueSlot slot = Find(kind, valueName, false);
    KoByte bytes[12];
    if (count > 2) count = 2;  // the index and at most two floats fill the 12 bytes
    // The index takes 4 bytes here, not the 2 that ReadValue sends, so the floats start at offsets
    // 4 and 8. One value makes a frame of 8 bytes, two make 12.
    PutInt32(bytes, static_cast<KoInt32>(slot.index));
    for (KoInt32 i = 0; i < count; i++) PutFloat(bytes + 4 + 4 * i, floats[i]);
    link->FunExec(kind == KivraValueKind::AP ? fn::SetAPValue : fn::SetCPValue, bytes,
                  4 + 4 * count, nullptr, 0, slot.priority);
}

void KivraModule::SetPriority(KivraValueKind kind, KoString* valueName, KoInt32 priority) {
    // Without a link the call is ignored and nothing is stored, so a priority has to be set once
    // the device is connected.
    if (!PeekLink()) return;
    KivraValueSlot slot = names->Find(kind, valueName);
#ifdef KIVRA_CONSOLE_EDITION
    // The console program leaves a control value the device does not list alone.
    if (slot.index < 0 && kind == KivraValueKind::CP) return;
#endif
    if (slot.index < 0)
        throw KoExceptionFactory::CreateException(KoExceptionCode::MemoryInaccessible);
    // Stored with the names, not sent to the device: later reads and writes pass their slot's
    // priority to FunExec.
    names->SetPriority(kind, slot.index, priority);
}

// Each name form is a thin adapter over the KoString form; the setters give every form its
// own frame.

KoUInt8 KivraModule::IsSupportAP(KoString* n) { return IsSupported(KivraValueKind::AP, n); }
KoUInt8 KivraModule::IsSupportAP(const KoWChar* n) {
    KoString text(n);
    return IsSupportAP(&text);
}
// The converted text is a local that lives until the KoString form returns; the other name forms
// work the same way.
KoUInt8 KivraModule::IsSupportAP(const char* n) {
    KoString text;
    NameOf(n, &text);
    return IsSupportAP(&text);
}

KoUInt8 KivraModule::IsSupportCP(KoString* n) { return IsSupported(KivraValueKind::CP, n); }
KoUInt8 KivraModule::IsSupportCP(const KoWChar* n) {
    KoString text(n);
    return IsSupportCP(&text);
}
KoUInt8 KivraModule::IsSupportCP(const char* n) {
    KoString text;
    NameOf(n, &text);
    return IsSupportCP(&text);
}

KoFloat KivraModule::GetAPValue(KoString* n) { return ReadValue(KivraValueKind::AP, n); }
KoFloat KivraModule::GetAPValue(const KoWChar* n) {
    KoString text(n);
    return GetAPValue(&text);
}
KoFloat KivraModule::GetAPValue(const char* n) {
    KoString text;
    NameOf(n, &text);
    return GetAPValue(&text);
}

void KivraModule::GetCPValue(KoString* n, KoFloat* value) {
    // The read runs even when the target is null, so a missing device or an unknown name still
    // throws. Only the first float is returned; the static form gives both.
    KoFloat read = ReadValue(KivraValueKind::CP, n);
    if (value) *value = read;
}
void KivraModule::GetCPValue(const KoWChar* n, KoFloat* value) {
    KoString text(n);
    GetCPValue(&text, value);
}
void KivraModule::GetCPValue(const char* n, KoFloat* value) {
    KoString text;
    NameOf(n, &text);
    GetCPValue(&text, value);
}

void KivraModule::SetAPValue(KoString* n, KoFloat v) {
    Setter(
        "SetAPValue", "KoString*", n, [&] { WriteValue(KivraValueKind::AP, n, &v, 1); },
        Arg("KoFloat", v));
}
// Goes straight to WriteValue and not through the KoString form, which would open a second frame
// under another argument type. The other setters follow the same pattern.
void KivraModule::SetAPValue(const KoWChar* n, KoFloat v) {
    KoString text(n);
    Setter(
        "SetAPValue", "KoWChar*", n, [&] { WriteValue(KivraValueKind::AP, &text, &v, 1); },
        Arg("KoFloat", v));
}
void KivraModule::SetAPValue(const char* n, KoFloat v) {
    KoString text;
    NameOf(n, &text);
    Setter(
        "SetAPValue", "char*", n, [&] { WriteValue(KivraValueKind::AP, &text, &v, 1); },
        Arg("KoFloat", v));
}

void KivraModule::SetCPValue(KoString* n, KoFloat v) {
    Setter(
        "SetCPValue", "KoString*", n, [&] { WriteValue(KivraValueKind::CP, n, &v, 1); },
        Arg("KoFloat", v));
}
void KivraModule::SetCPValue(const KoWChar* n, KoFloat v) {
    KoString text(n);
    Setter(
        "SetCPValue", "KoWChar*", n, [&] { WriteValue(KivraValueKind::CP, &text, &v, 1); },
        Arg("KoFloat", v));
}
void KivraModule::SetCPValue(const char* n, KoFloat v) {
    KoString text;
    NameOf(n, &text);
    Setter(
        "SetCPValue", "char*", n, [&] { WriteValue(KivraValueKind::CP, &text, &v, 1); },
        Arg("KoFloat", v));
}

void KivraModule::SetCPValue(KoString* n, KoFloat a, KoFloat b) {
    // Both floats travel in one 12-byte frame, so the device gets the pair in a single call: index
    // in bytes 0 to 3, a in 4 to 7, b in 8 to 11.
    KoFloat pair[2] = {a, b};
    Setter(
        "SetCPValue", "KoString*", n, [&] { WriteValue(KivraValueKind::CP, n, pair, 2); },
        Arg("KoFloat", a), Arg("KoFloat", b));
}
void KivraModule::SetCPValue(const KoWChar* n, KoFloat a, KoFloat b) {
    KoString text(n);
    KoFloat pair[2] = {a, b};
    Setter(
        "SetCPValue", "KoWChar*", n, [&] { WriteValue(KivraValueKind::CP, &text, pair, 2); },
        Arg("KoFloat", a), Arg("KoFloat", b));
}
void KivraModule::SetCPValue(const char* n, KoFloat a, KoFloat b) {
    KoString text;
    NameOf(n, &text);
    KoFloat pair[2] = {a, b};
    Setter(
        "SetCPValue", "char*", n, [&] { WriteValue(KivraValueKind::CP, &text, pair, 2); },
        Arg("KoFloat", a), Arg("KoFloat", b));
}

void KivraModule::SetCPValue(const KoWChar* n, const void* data, KoInt64 length,
                             KoSerialDeviceBuffer* ret, KoInt64 retLength) {
    // Limits the copy to the room in the frame: a length of 20 takes 12 bytes and -3 takes none.
    // The trace still shows the length as it was given.
    KoInt64 taken = std::clamp<KoInt64>(length, 0, 12);
    // Null data sends the index alone, whatever length was passed.
    if (!data) taken = 0;
    KoString text(n);
    Setter(
        "SetCPValue", "KoWChar*", n,
        [&] {
            Link link = UseLink();
            KivraValueSlot slot = Find(KivraValueKind::CP, &text, false);
            // Two index bytes plus at most 12 data bytes. The data starts at offset 2, not at 4 as
            // in WriteValue, so to build the same frame as that method the caller's data must
            // begin with the index's two upper bytes.
            KoByte bytes[14];
            PutIndex16(bytes, slot.index);
            if (taken > 0) std::memcpy(bytes + 2, data, static_cast<std::size_t>(taken));
            // The reply buffer and its length are passed on as the caller gave them.
            link->FunExec(fn::SetCPValue, bytes, taken + 2, ret, retLength, slot.priority);
        },
        korva::ArgBytes("void*", data, taken), Arg("KoInt64", length), Arg("KoInt64", retLength));
}

void KivraModule::SetAPPriority(KoString* n, KoInt32 p) { SetPriority(KivraValueKind::AP, n, p); }
void KivraModule::SetAPPriority(const KoWChar* n, KoInt32 p) {
    KoString text(n);
    SetAPPriority(&text, p);
}
void KivraModule::SetAPPriority(const char* n, KoInt32 p) {
    KoString text;
    NameOf(n, &text);
    SetAPPriority(&text, p);
}

void KivraModule::SetCPPriority(KoString* n, KoInt32 p) { SetPriority(KivraValueKind::CP, n, p); }
void KivraModule::SetCPPriority(const KoWChar* n, KoInt32 p) {
    KoString text(n);
    SetCPPriority(&text, p);
}
void KivraModule::SetCPPriority(const char* n, KoInt32 p) {
    KoString text;
    NameOf(n, &text);
    SetCPPriority(&text, p);
}

// Named values, static forms: the device's own lists are searched for each call.

namespace {

// A negative result means the device doesn't list the name. The support queries turn that into 0,
// while Required turns it into an exception.
KoInt64 Listed(KoSerialDevice* device, KivraValueKind kind, KoString* n) {
    NeedDevice(device);
    return KivraNamedValues::Search(device, kind, n);
}

// For reads and writes, which need a real index: what it returns is 0 or more.
KoInt64 Required(KoSerialDevice* device, KivraValueKind kind, KoString* n) {
    KoInt64 index = Listed(device, kind, n);
    if (index < 0)
        throw KoExceptionFactory::CreateException(kind == KivraValueKind::AP ? u"AP not support"
                                                                             : u"CP not support");
    return index;
}

// Always sends 12 bytes, the index and both floats, where the member form sends 8 for a single
// value. No priority is passed, as priorities belong to a module's own name table.
void WriteStatic(KoSerialDevice* device, KivraValueKind kind, KoString* n, KoFloat a, KoFloat b) {
    KoInt64 index = Required(device, kind, n);
    KoByte bytes[12];
    PutInt32(bytes, static_cast<KoInt32>(index));
    PutFloat(bytes + 4, a);
    PutFloat(bytes + 8, b);
    device->FunExec(kind == KivraValueKind::AP ? fn::SetAPValue : fn::SetCPValue, bytes, 12,
                    nullptr);
}

}  // namespace

KoUInt8 KivraModule::IsSupportAP(KoSerialDevice* d, KoString* n) {
    return Listed(d, KivraValueKind::AP, n) >= 0;
}
KoUInt8 KivraModule::IsSupportAP(KoSerialDevice* d, const KoWChar* n) {
    KoString text(n);
    return IsSupportAP(d, &text);
}
KoUInt8 KivraModule::IsSupportAP(KoSerialDevice* d, const char* n) {
    KoString text;
    NameOf(n, &text);
    return IsSupportAP(d, &text);
}

KoUInt8 KivraModule::IsSupportCP(KoSerialDevice* d, KoString* n) {
    return Listed(d, KivraValueKind::CP, n) >= 0;
}
KoUInt8 KivraModule::IsSupportCP(KoSerialDevice* d, const KoWChar* n) {
    KoString text(n);
    return IsSupportCP(d, &text);
}
KoUInt8 KivraModule::IsSupportCP(KoSerialDevice* d, const char* n) {
    KoString text;
    NameOf(n, &text);
    return IsSupportCP(d, &text);
}

KoFloat KivraModule::GetAPValue(KoSerialDevice* d, KoString* n) {
    KoInt64 index = Required(d, KivraValueKind::AP, n);
    KoSerialDeviceBuffer buffer{};
    // This FunExec overload takes the index as a 32-bit integer, where ReadValue packs it into two
    // bytes first.
    d->FunExec(fn::APValue, static_cast<KoInt32>(index), &buffer);
    return buffer.floats[0];
}
KoFloat KivraModule::GetAPValue(KoSerialDevice* d, const KoWChar* n) {
    KoString text(n);
    return GetAPValue(d, &text);
}
KoFloat KivraModule::GetAPValue(KoSerialDevice* d, const char* n) {
    KoString text;
    NameOf(n, &text);
    return GetAPValue(d, &text);
}

void KivraModule::GetCPValue(KoSerialDevice* d, KoString* n, KoFloat* a, KoFloat* b) {
    KoInt64 index = Required(d, KivraValueKind::CP, n);
    KoSerialDeviceBuffer buffer{};
    d->FunExec(fn::CPValue, static_cast<KoInt32>(index), &buffer);
    // Either target may be null when only one of the two floats is wanted; the device is read in
    // any case.
    if (a) *a = buffer.floats[0];
    if (b) *b = buffer.floats[1];
}
void KivraModule::GetCPValue(KoSerialDevice* d, const KoWChar* n, KoFloat* a, KoFloat* b) {
    KoString text(n);
    GetCPValue(d, &text, a, b);
}
void KivraModule::GetCPValue(KoSerialDevice* d, const char* n, KoFloat* a, KoFloat* b) {
    KoString text;
    NameOf(n, &text);
    GetCPValue(d, &text, a, b);
}

void KivraModule::SetAPValue(KoSerialDevice* d, KoString* n, KoFloat v) {
    // An AP write carries one value, so the second float of the fixed frame is 0.
    WriteStatic(d, KivraValueKind::AP, n, v, 0.0f);
}
void KivraModule::SetAPValue(KoSerialDevice* d, const KoWChar* n, KoFloat v) {
    KoString text(n);
    SetAPValue(d, &text, v);
}
void KivraModule::SetAPValue(KoSerialDevice* d, const char* n, KoFloat v) {
    KoString text;
    NameOf(n, &text);
    SetAPValue(d, &text, v);
}

void KivraModule::SetCPValue(KoSerialDevice* d, KoString* n, KoFloat a, KoFloat b) {
    WriteStatic(d, KivraValueKind::CP, n, a, b);
}
void KivraModule::SetCPValue(KoSerialDevice* d, const KoWChar* n, KoFloat a, KoFloat b) {
    KoString text(n);
    SetCPValue(d, &text, a, b);
}
void KivraModule::SetCPValue(KoSerialDevice* d, const char* n, KoFloat a, KoFloat b) {
    KoString text;
    NameOf(n, &text);
    SetCPValue(d, &text, a, b);
}

KoInt32 KivraModule::GetErrorNo(KoSerialDevice* d) {
    // Null gives ArgumentOutOfRange here and in ClearError, not the NullPointer that the
    // named-value forms throw; a caller that tells errors apart by code must know both.
    if (!d) throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    KoSerialDeviceBuffer buffer{};
    d->FunExec(fn::ErrorNo, nullptr, 0, &buffer);
    return buffer.ints[0];
}

void KivraModule::ClearError(KoSerialDevice* d) {
    if (!d) throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    // Acts on the device's own error only; the count and last text that SetError keeps in the
    // module are left as they are.
    d->FunExec(fn::ClearError, nullptr, 0, nullptr);
}

// Per-channel calibration

KoFloat KivraModule::GetIncremental(KoInt32 channel) {
    // UseLink runs inside the traced body, so a missing device fails within a frame that names the
    // channel. The other calibration calls do the same.
    return korva::Traced(
        Class, "GetIncremental", [&] { return UseLink()->GetIncremental(channel); },
        Arg("KoInt32", channel));
}

void KivraModule::SetIncremental(KoInt32 channel, KoFloat value) {
    korva::Traced(
        Class, "SetIncremental", [&] { UseLink()->SetIncremental(channel, value); },
        Arg("KoInt32", channel), Arg("KoFloat", value));
}

KoFloat KivraModule::GetMagnification(KoInt32 channel) {
    return korva::Traced(
        Class, "GetMagnification", [&] { return UseLink()->GetMagnification(channel); },
        Arg("KoInt32", channel));
}

void KivraModule::SetMagnification(KoInt32 channel, KoFloat value) {
    korva::Traced(
        Class, "SetMagnification", [&] { UseLink()->SetMagnification(channel, value); },
        Arg("KoInt32", channel), Arg("KoFloat", value));
}

KoString* KivraModule::GetKey(KoInt32 channel) {
    // The string is passed on just as the link returns it.
    return korva::Traced(
        Class, "GetKey", [&] { return UseLink()->GetKey(channel); }, Arg("KoInt32", channel));
}

void KivraModule::SetKey(KoInt32 channel, KoString* key) {
    korva::Traced(
        Class, "SetKey", [&] { UseLink()->SetKey(channel, key); }, Arg("KoInt32", channel),
        Arg("KoString*", key));
}

// Link switches

void KivraModule::SetTimeout(KoInt32 milliseconds) {
    // Not remembered by the module: without a link the value is dropped, and a device attached
    // later needs the call again.
    if (Link link = PeekLink()) link->SetTimeout(milliseconds);
}

void KivraModule::Checksum(KoUInt8 on) {
    // Stored even when no link is attached, so that Attach can apply it to the next device.
    checksum = on;
    if (Link link = PeekLink()) link->Checksum(on != 0);
}

void KivraModule::SetASync(KoUInt8 on) {
    // Like the timeout, this reaches only the link attached now and is not kept for a later one.
    if (Link link = PeekLink()) link->queuedMode = on != 0;
}
