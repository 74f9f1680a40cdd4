/*
 * Opens a device file, sets up its line and moves bytes through the os layer's serial calls, whose
 * error numbers become exceptions. Connect records the descriptor, the process that opened it, the
 * rate and the full path; the transfers and Close work from the first two, Reconnect from the last
 * two. The Try forms are built on Read and Write and turn their exceptions into a count of 0. Port
 * lists are filled with strings from the string factory and have to come back through Recycle,
 * which returns each one there.
 */
#include "korva/services/serial/ko_serial.h"

#include <cerrno>
#include <string>
#include <vector>

#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string_factory.h"
#include "korva/core/ko_string_factory_internal.h"
#include "korva/os/os_process.h"
#include "korva/os/os_serial.h"

using korva::OwnedString;

namespace {

constexpr KoInt64 AcceptedRates[] = {2400,   4800,   9600,   19200,  115200,
                                     230400, 460800, 921600, 2000000};

bool IsAccepted(KoInt64 rate) {
    for (KoInt64 r : AcceptedRates)
        if (r == rate) return true;
    return false;
}

std::string Utf8(KoString* text) {
    // Asked twice: with no buffer for the size, then to fill it. A size of 0 or below gives an
    // empty string.
    KoInt64 n = KoEncoding::GetBytes(KoEncodingType::UTF8, text, nullptr, 0);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) KoEncoding::GetBytes(KoEncodingType::UTF8, text, out.data(), n);
    return out;
}

[[noreturn]] void ThrowTransfer(korva::os::SerialResult result, int error, const char* method,
                                const void* buffer, KoInt32 moved, KoInt32 count) {
    // The trace shows the first "moved" bytes of the buffer. Read passes what has arrived, so that
    // unfilled bytes stay out of it; Write passes its whole count, as those bytes are all the
    // caller's.
    KoIOException* e =
        result == korva::os::SerialResult::TimedOut
            ? KoExceptionFactory::CreateIOException(KoIOExceptionCode::OperationTimeout)
            : KoExceptionFactory::CreateIOException(KoIOExceptionCode::DeviceOperationFailed,
                                                    error);
    throw korva::Frame(e, "KoSerial", method, korva::ArgBytes("KoVoid*", buffer, moved),
                       korva::Arg("KoInt32", count));
}

// The open's failure keeps its one code for every cause; only a lock another holder has
// is told apart (the os layer gives EWOULDBLOCK for it), as it is the one that passes.
KoIOException* OpenFailure(int error, bool* heldElsewhere) {
    *heldElsewhere = error == EWOULDBLOCK;
    return KoExceptionFactory::CreateIOException(KoIOExceptionCode::DeviceOpenFailed, error);
}

}  // namespace

KoSerial::KoSerial() : path(OwnedString(GetObjectID())) {}

KoSerial::~KoSerial() {
    Close();
    // The ID the path was made with also releases it, before the factory takes it back.
    path->SetDisposable(GetObjectID(), true);
    KoStringFactory::Recycle(&path);
}

void KoSerial::Connect(KoString* name, KoInt64 newRate) {
    korva::Traced(
        "KoSerial", "Connect",
        [&] {
            // Reset before the first check, so that a null name does not leave the answer of an
            // earlier attempt standing.
            heldElsewhere = false;
            if (!name) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
            // A port still open would keep its lock against this very connection.
            Close();
            std::string device = Utf8(name);
            // "ttyS0" becomes "/dev/ttyS0". A path stored by an earlier Connect already starts
            // with "/" and passes unchanged, which Reconnect relies on.
            if (device.empty() || device[0] != '/') device = "/dev/" + device;
            KoInt32 fd = -1;
            if (int e = korva::os::SerialOpen(device, &fd)) throw OpenFailure(e, &heldElsewhere);
            // Set only after the open succeeded. From here on a failure has a descriptor to give
            // back, hence the Close in the handler below.
            port = fd;
            opener = korva::os::CurrentProcessId();
            try {
                // Checked after the open, so a bad rate on a missing device is reported as
                // DeviceOpenFailed. A rate that is not accepted never replaces the stored one.
                if (!IsAccepted(newRate))
                    throw KoExceptionFactory::CreateException(KoExceptionCode::InvalidArgument);
                rate = static_cast<KoUInt32>(newRate);
                if (int e = korva::os::SerialConfigure(port, rate))
                    throw KoExceptionFactory::CreateIOException(
                        KoIOExceptionCode::DeviceOperationFailed, e);
                // Stored last: a connection refused before this point leaves the earlier path in
                // place for Reconnect.
                path->Set(device.c_str());
            } catch (KoException*) {
                Close();
                throw;
            }
        },
        korva::Arg("KoString*", name), korva::Arg("KoInt64", newRate));
}

void KoSerial::Connect(const KoWChar* name, KoInt64 newRate) {
    // The cast picks the KoString form, as a bare nullptr would fit all three overloads; that form
    // throws the NullPointer.
    if (!name) return Connect(static_cast<KoString*>(nullptr), newRate);
    KoString text(name);
    Connect(&text, newRate);
}

void KoSerial::Connect(const char* name, KoInt64 newRate) {
    if (!name) return Connect(static_cast<KoString*>(nullptr), newRate);
    KoString text(name);
    Connect(&text, newRate);
}

void KoSerial::Reconnect() {
    Close();
    // A copy, as Connect writes to the port's own path string.
    KoString stored(path);
    Connect(&stored, rate);
}

void KoSerial::Close() {
    if (port < 0) return;
    if (opener == korva::os::CurrentProcessId()) korva::os::SerialClose(port);
    port = -1;
}

bool KoSerial::IsOpen() const { return port >= 0 && opener == korva::os::CurrentProcessId(); }

KoInt32 KoSerial::Read(void* buffer, KoInt32 count) {
    // The port is checked before the count: a closed port throws even for 0 bytes, while an open
    // one returns 0 for them, with a null buffer too.
    if (!IsOpen() || (!buffer && count > 0))
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::NullPointer),
                           "KoSerial", "Read", korva::ArgBytes("KoVoid*", buffer, 0),
                           korva::Arg("KoInt32", count));
    if (count <= 0) return 0;
    KoInt32 moved = 0;
    int error = 0;
    // The time-out is read once per transfer, so a SetTimeout from another thread counts from the
    // next one on.
    auto result = korva::os::SerialRead(port, buffer, count, timeout.load(), &moved, &error);
    if (result != korva::os::SerialResult::Done)
        ThrowTransfer(result, error, "Read", buffer, moved, count);
    return moved;
}

KoInt32 KoSerial::Write(const void* buffer, KoInt32 count) {
    if (!IsOpen() || (!buffer && count > 0))
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::NullPointer),
                           "KoSerial", "Write", korva::ArgBytes("KoVoid*", buffer, 0),
                           korva::Arg("KoInt32", count));
    if (count <= 0) return 0;
    KoInt32 moved = 0;
    int error = 0;
    auto result = korva::os::SerialWrite(port, buffer, count, timeout.load(), &moved, &error);
    if (result != korva::os::SerialResult::Done)
        ThrowTransfer(result, error, "Write", buffer, count, count);
    // The transfer ends only when every byte is out: no short write reaches here.
    return moved;
}

KoInt32 KoSerial::ReadByte(KoUInt8* byte) { return Read(byte, 1); }
KoInt32 KoSerial::WriteByte(KoUInt8 byte) { return Write(&byte, 1); }

// Asks first how much has arrived and requests no more than that, so Read need not wait for bytes
// still to come. With max 16, 5 waiting bytes give a read of 5 and 40 give one of 16.
KoInt32 KoSerial::TryRead(void* buffer, KoInt32 max) {
    if (!IsOpen() || !buffer || max <= 0) return 0;
    KoInt32 waiting = 0;
    if (korva::os::SerialPending(port, &waiting) != 0 || waiting <= 0) return 0;
    try {
        return Read(buffer, waiting < max ? waiting : max);
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        return 0;
    }
}

KoInt32 KoSerial::TryWrite(const void* buffer, KoInt32 count) {
    try {
        Write(buffer, count);
        return count;
    } catch (KoException* e) {
        // The exception ends here, so it is given back to its factory instead of being passed on.
        // A result of 0 does not prove that nothing was sent: a write that timed out partway ends
        // here as well.
        KoExceptionFactory::Recycle(&e);
        return 0;
    }
}

// The 16-bit parameter ends at 65535, so the rates from 115200 up are set through Connect. The
// rate is stored only once the line has taken it; one outside Connect's list is refused by a later
// Reconnect.
bool KoSerial::SetBaud(KoUInt16 newRate) {
    if (!IsOpen() || korva::os::SerialSetRate(port, newRate) != 0) return false;
    rate = newRate;
    return true;
}

KoString* KoSerial::GetPath() { return path; }
void KoSerial::SetTimeout(KoInt32 milliseconds) { timeout = milliseconds; }
KoInt32 KoSerial::GetTimeout() const { return timeout.load(); }

void KoSerial::RecvBufferClean() {
    if (IsOpen()) korva::os::SerialFlushInput(port);
}

KoList<KoString>* KoSerial::GetDeviceList() {
    std::vector<std::string> ports;
    if (int e = korva::os::SerialPortList(ports))
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::SystemError, e),
                           "KoSerial", "GetDeviceList");
    auto* list = new KoList<KoString>();
    try {
        for (const std::string& p : ports) {
            KoString* text = KoStringFactory::CreateString();
            // Until AddLast succeeds the list does not hold the text, so this handler gives it
            // back; the outer one returns the texts already listed.
            try {
                text->Set(p.c_str());
                list->AddLast(text);
            } catch (KoException*) {
                KoStringFactory::Recycle(&text);
                throw;
            }
        }
    } catch (KoException* e) {
        Recycle(&list);
        throw korva::Frame(e, "KoSerial", "GetDeviceList");
    }
    return list;
}

KoStringCollection* KoSerial::GetDeviceList(KoString*) {
    return KoStringFactory::CreateStringCollection();
}

void KoSerial::Recycle(KoList<KoString>** list) {
    if (!list || !*list) return;
    while (KoString* text = (*list)->DeQueue()) KoStringFactory::Recycle(&text);
    // By now the loop has emptied the list: its texts went to the string factory one by one.
    delete *list;
    *list = nullptr;
}

void KoSerial::Recycle(KoStringCollection** collection) { KoStringFactory::Recycle(collection); }
