// The device protocol: commands, parameter and return buffers, identification, the guarded
// commands and the per-channel settings. Function calls, the call queue and memory
// streams are in ko_serial_fun.cpp.

#include "korva/services/serial/ko_serial_device.h"

#include <new>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string_factory.h"
#include "korva/core/ko_string_factory_internal.h"
#include "korva/korva.h"
#include "korva/korva_internal.h"
#include "korva/services/serial/ko_serial_device_internal.h"
#include "korva/services/serial/ko_serial_exception.h"
#include "korva/services/serial/ko_serial_guard.h"

using korva::OwnedString;
using korva::ReleaseString;

namespace {

constexpr const char* Class = "KoSerialDevice";

// Command bytes.
constexpr KoUInt8 CmdModel = 0x01, CmdSerialNumber = 0x02, CmdVersion = 0x03;
constexpr KoUInt8 CmdIsInit = 0x10, CmdInit = 0x11, CmdSync = 0x12, CmdRestart = 0x13;
// Both are bases, not single commands: a half byte takes 0x30 to 0x3F with its value in the low
// four bits, and a read takes 0x40 to 0x4F with the position there. The letter and sign commands
// start at 'Q' (0x51), clear of both ranges.
constexpr KoUInt8 CmdHalfByte = 0x30, CmdReadReturn = 0x40;
constexpr KoUInt8 CmdClearParam = 'Q', CmdClearReturn = 'R', CmdStoreSN = 'T';
constexpr KoUInt8 CmdSetIncremental = 'W', CmdSetMagnification = 'X';
constexpr KoUInt8 CmdGetIncremental = 'Y', CmdGetMagnification = 'Z', CmdErase = '[';
constexpr KoUInt8 CmdLastError = '\\', CmdClearLastError = ']';
constexpr KoUInt8 CmdParamCrc = '^', CmdReturnCrc = '_';
constexpr KoUInt8 CmdSetKey = 'a', CmdSetValue = 'b', CmdGetKey = 'c', CmdGetValue = 'd';

// The steps of UpdateSN in order. FailedSend is also what a refused parameter byte reports in the
// other sequences, as they share WriteParamBuffer.
constexpr const KoWChar* FailedClean = u"Device update failed on clean device buffer.";
constexpr const KoWChar* FailedSend = u"Device update failed on data send.";
constexpr const KoWChar* FailedCopy = u"Device update failed on copy device buffer.";
constexpr const KoWChar* FailedFinal = u"Device update failed on final clean.";

// Lowest byte first, whatever the host's order: 258 gives 02 01 00 00. The shift works on the
// unsigned value, so -1 gives four FF bytes.
void PutInt32(KoByte* at, KoInt32 value) {
    auto v = static_cast<KoUInt32>(value);
    for (int i = 0; i < 4; i++) at[i] = static_cast<KoByte>(v >> (8 * i));
}

// Sends the bit pattern, not a converted number: 1.0 is 0x3F800000 and goes out as 00 00 80 3F.
void PutFloat(KoByte* at, KoFloat value) {
    KoUInt32 bits;
    korva::memCopy(&bits, &value, 4);
    PutInt32(at, static_cast<KoInt32>(bits));
}

KoInt32 GetInt32(const KoByte* at) {
    KoUInt32 v = 0;
    // Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more never
    // shifts into a sign bit.
    for (int i = 0; i < 4; i++) v |= static_cast<KoUInt32>(at[i]) << (8 * i);
    return static_cast<KoInt32>(v);
}

KoFloat GetFloat(const KoByte* at) {
    auto bits = static_cast<KoUInt32>(GetInt32(at));
    KoFloat f;
    korva::memCopy(&f, &bits, 4);
    return f;
}

[[noreturn]] void ThrowStatus(KoUInt8 status) {
    throw KoSerialException::CreateSerialException(status);
}

}  // namespace

// CRC with start value 0xFF and polynomial 0x31, highest bit first, with no final inversion. The
// single byte 00 gives 0xAC, and no bytes give 0xFF. The length is taken modulo 256, so a block
// must stay below 256 bytes; the buffers checked here have 16.
KoUInt8 korva::Crc8(const KoUInt8* data, KoInt64 length) {
    KoUInt8 crc = 0xFF;
    auto n = static_cast<KoUInt8>(length);
    for (KoUInt8 i = 0; i < n; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<KoUInt8>(crc & 0x80 ? (crc << 1) ^ 0x31 : crc << 1);
    }
    return crc;
}

// Construction and connection

KoSerialDevice::KoSerialDevice()
    : model(OwnedString(GetObjectID())),
      sn(OwnedString(GetObjectID())),
      version(OwnedString(GetObjectID())) {
    StartQueue();
}

KoSerialDevice::~KoSerialDevice() {
    // The queue goes first: the port, the lock and the texts that a queued call would need are
    // taken away after it.
    StopQueue();
    Close();
    // A forked child's copy: the texts, the lock and the queue's wake-ups are left as a parent
    // thread may have been using them (closing the lock would wait for its holder, destroying
    // the wake-ups for the parent threads they counted).
    if (signal->Inherited()) {
        // Moves the shared pointer into a heap object that is never deleted. Its count then cannot
        // fall to zero here, and the signal's destructor does not run in the child.
        static_cast<void>(new std::shared_ptr<QueueSignal>(std::move(signal)));
        return;
    }
    // Deleted through its address: deviceLock names a lock on the heap that this object owns.
    // Close above was the last to take it.
    delete &deviceLock;
    ReleaseString(GetObjectID(), model);
    ReleaseString(GetObjectID(), sn);
    ReleaseString(GetObjectID(), version);
}

void KoSerialDevice::Connect(KoString* name, KoInt64 rate) {
    // Held from the close to the last text, so another thread's command cannot slip between the
    // open and the identification. Close and the text reads take the same lock again, so it has to
    // be re-entrant.
    korva::SerialHold<KoMutex> guard(deviceLock, *signal);
    Close();  // texts of an earlier device never outlive its port
    KoSerial::Connect(name, rate);
    ReadSN();
    ReadVersion();
    ReadModel();
}

void KoSerialDevice::Connect(const KoWChar* name, KoInt64 rate) {
    KoString text(name);
    Connect(&text, rate);
}

void KoSerialDevice::Connect(const char* name, KoInt64 rate) {
    KoString text(name);
    Connect(&text, rate);
}

void KoSerialDevice::Reconnect() {
    korva::SerialHold<KoMutex> guard(deviceLock, *signal);
    Close();
    // The path and the rate survive Close. The path is copied because Connect writes to the string
    // that GetPath returns.
    KoString stored(GetPath());
    Connect(&stored, GetRate());
}

// Under the device lock, so that a sequence of another thread never loses its port midway.
// A forked child's close of its parent's device takes no lock, which a parent thread may
// have held at the fork, and leaves the texts, which such a thread may have been changing.
void KoSerialDevice::Close() {
    if (signal->Inherited()) return KoSerial::Close();
    korva::SerialHold<KoMutex> guard(deviceLock, *signal);
    sn->Clear();
    model->Clear();
    version->Clear();
    KoSerial::Close();
}

// The getters give out the device's own strings, not copies: Close empties them and the next read
// refills them, also for a caller who kept the pointer.
KoString* KoSerialDevice::GetSN() { return sn; }
KoString* KoSerialDevice::GetModel() { return model; }
KoString* KoSerialDevice::GetVersion() { return version; }

// Building blocks

KoInt32 KoSerialDevice::Exec(const KoUInt8* send, KoInt32 sendCount, KoUInt8* recv,
                             KoInt32 recvCount) {
    // Never more answers than the receive buffer holds.
    KoInt32 n = sendCount < recvCount ? sendCount : recvCount;
    // Counts the answers received so far, one for each byte sent. On a failure the trace shows
    // just that many bytes of the receive buffer; in block mode that is none, as the count is set
    // after the whole read.
    KoInt32 got = 0;
    try {
        // Drops leftovers before sending. A late answer to an earlier command would otherwise be
        // taken for this one's, and each answer after it would be off by one.
        RecvBufferClean();
        // Block mode sends the whole run and then collects its answers; otherwise each byte waits
        // for its answer before the next goes out. Both end with the same bytes in recv.
        if (blockMode) {
            Write(send, n);
            got = Read(recv, n);
        } else {
            for (; got < n; got++) {
                WriteByte(send[got]);
                ReadByte(recv + got);
            }
        }
    } catch (KoException* e) {
        throw korva::Frame(e, Class, "Exec", korva::ArgBytes("KoUInt8*", send, sendCount),
                           korva::Arg("KoInt32", sendCount), korva::ArgBytes("KoUInt8*", recv, got),
                           korva::Arg("KoInt32", recvCount));
    }
    return got;
}

// The copy mirrors the device's 16-byte parameter buffer, and the position is where the next byte
// goes. ChecksumFromParamBuffer compares the two sides, so both have to restart together.
void KoSerialDevice::ClearParamCopy() {
    korva::memClean(paramCopy, sizeof paramCopy);
    paramPosition = 0;
}

void KoSerialDevice::ExecCommand(KoUInt8 command) {
    korva::Traced(
        Class, "ExecCommand",
        [&] {
            // Here and in ExecTested the clear command also resets the copy, so a caller cannot
            // clear one side and forget the other.
            if (command == CmdClearParam) ClearParamCopy();
            KoUInt8 status = 0;
            Exec(&command, 1, &status, 1);
            if (status != 0) ThrowStatus(status);
        },
        korva::Arg("KoUInt8", command));
}

// A command whose refusal is named by the step that failed.
void KoSerialDevice::ExecTested(KoUInt8 command, const KoWChar* failure) {
    if (command == CmdClearParam) ClearParamCopy();
    KoUInt8 status = 0;
    Exec(&command, 1, &status, 1);
    if (status != 0) throw KoSerialException::Make(status, failure);
}

void KoSerialDevice::WriteByteToParamBuffer(KoUInt8 byte) {
    korva::Traced(
        Class, "WriteByteToParamBuffer",
        [&] {
            // The position goes on counting and wraps in the copy: without a clear in between, the
            // 17th byte overwrites the first.
            paramCopy[paramPosition % 16] = byte;
            paramPosition++;
            // Low half first.
            KoUInt8 halves[2] = {static_cast<KoUInt8>(CmdHalfByte | (byte & 0x0F)),
                                 static_cast<KoUInt8>(CmdHalfByte | (byte >> 4))};
            // 0xA7 goes out as 0x37, then 0x3A. Each half has its own status, and the first one
            // refused ends the write.
            for (KoUInt8 half : halves) {
                KoUInt8 status = 0;
                Exec(&half, 1, &status, 1);
                if (status != 0) throw KoSerialException::Make(status, FailedSend);
            }
        },
        korva::Arg("KoUInt8", byte));
}

void KoSerialDevice::WriteParamBuffer(const KoByte* bytes, KoInt32 count) {
    // Bounds what the trace reads from the caller's bytes, since it is set up before the count is
    // checked: -1 shows none and 40 shows 16.
    KoInt32 shown = count < 0 ? 0 : count > 16 ? 16 : count;
    korva::Traced(
        Class, "WriteParamBuffer",
        [&] {
            // The limit is for one call. Several calls after one clear add up, and past 16 bytes
            // in total they overwrite the start of the copy.
            if (count > 16)
                throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
            if (count <= 0) return;
            if (!blockMode) {
                for (KoInt32 i = 0; i < count; i++) WriteByteToParamBuffer(bytes[i]);
                return;
            }
            // Room for two halves of each of 16 bytes. 12 A7 becomes 32 31 37 3A.
            KoUInt8 send[32], answers[32];
            for (KoInt32 i = 0; i < count; i++) {
                paramCopy[paramPosition % 16] = bytes[i];
                paramPosition++;
                send[2 * i] = static_cast<KoUInt8>(CmdHalfByte | (bytes[i] & 0x0F));
                send[2 * i + 1] = static_cast<KoUInt8>(CmdHalfByte | (bytes[i] >> 4));
            }
            // Both counts are equal, so Exec does not shorten the run. All halves are out before
            // the first answer is looked at, unlike in the single-byte mode above.
            Exec(send, 2 * count, answers, 2 * count);
            // Every answer of the run counts, not only the first.
            for (KoInt32 i = 0; i < 2 * count; i++)
                if (answers[i] != 0) throw KoSerialException::Make(answers[i], FailedSend);
        },
        korva::ArgBytes("KoByte*", bytes, shown), korva::Arg("KoInt32", count));
}

void KoSerialDevice::ReadFromReturnBuffer(KoSerialDeviceBuffer* buffer, KoInt64 count) {
    // A larger count is cut to the buffer's 16 bytes without an error; a null buffer or a count
    // below 1 does nothing.
    if (count > 16) count = 16;
    if (!buffer || count < 1) return;
    korva::Traced(
        Class, "ReadFromReturnBuffer",
        [&] {
            // Cleared in full because a short read fills only its first bytes, while the checksum
            // below runs over all 16.
            korva::memClean(buffer, sizeof *buffer);
            KoUInt8 send[16];
            // Position i is asked for with 0x40 + i, so 4 bytes are read with 40 41 42 43. The
            // answers are the data itself, not statuses, so a value other than 0 is no refusal
            // here.
            for (KoInt64 i = 0; i < count; i++) send[i] = static_cast<KoUInt8>(CmdReadReturn + i);
            auto n = static_cast<KoInt32>(count);
            Exec(send, n, buffer->bytes, n);
            // Always over 16 bytes: the device's bytes behind the count must be zero too.
            if (checksum && !ChecksumFromReturnBuffer(buffer->bytes, 16))
                ThrowStatus(KoSerialException::VerifyFailed);
        },
        korva::ArgBytes("KoSerialDeviceBuffer*", buffer, sizeof *buffer));
}

bool KoSerialDevice::ChecksumFromParamBuffer() {
    return korva::Traced(
        Class, "ChecksumFromParamBuffer",
        [&] {
            KoUInt8 command = CmdParamCrc, answer = 0;
            Exec(&command, 1, &answer, 1);
            // Covers all 16 bytes however few were written; the rest are zero since the last clear
            // on both sides. The answer is the device's own CRC, which is why this goes through
            // Exec: ExecCommand would take a value other than 0 for a refusal.
            return answer == korva::Crc8(paramCopy, 16);
        },
        korva::ArgBytes("KoUInt8*", paramCopy, 16));
}

bool KoSerialDevice::ChecksumFromReturnBuffer(const KoUInt8* bytes, KoInt32 length) {
    return korva::Traced(
        Class, "ChecksumFromReturnBuffer",
        [&] {
            KoUInt8 command = CmdReturnCrc, answer = 0;
            Exec(&command, 1, &answer, 1);
            return answer == korva::Crc8(bytes, length);
        },
        korva::ArgBytes("KoUInt8*", bytes, 16));
}

// The parameter check of the command sequences holds whatever the checksum flag says.
void KoSerialDevice::CheckParamBuffer() {
    if (!ChecksumFromParamBuffer()) ThrowStatus(KoSerialException::VerifyFailed);
}

void KoSerialDevice::ReadText(KoUInt8 command, KoString* text, const char* method) {
    korva::Traced(
        Class, method,
        [&] {
            // The command puts the text into the return buffer and the next call fetches it, so
            // both need one hold of the lock: another command in between could replace the answer.
            korva::SerialHold<KoMutex> guard(deviceLock, *signal);
            ExecCommand(command);
            KoSerialDeviceBuffer answer;
            ReadFromReturnBuffer(&answer, 16);
            KoInt64 n = 0;
            while (n < 16 && answer.bytes[n] != 0) n++;
            // The length is passed along because a text of the full 16 bytes has no terminating
            // zero. A shorter one ends at its first zero byte.
            text->Set(answer.text, n);
        },
        korva::Arg("KoString*", text));
}

void KoSerialDevice::ReadSN() { ReadText(CmdSerialNumber, sn, "ReadSN"); }
void KoSerialDevice::ReadVersion() { ReadText(CmdVersion, version, "ReadVersion"); }
void KoSerialDevice::ReadModel() { ReadText(CmdModel, model, "ReadModel"); }

// Reports by throwing: the answer is the error the device has stored, and a normal return means it
// was 0.
void KoSerialDevice::GetLastError() {
    korva::Traced(Class, "GetLastError", [&] {
        korva::SerialHold<KoMutex> guard(deviceLock, *signal);
        KoUInt8 command = CmdLastError, answer = 0;
        Exec(&command, 1, &answer, 1);
        if (answer != 0) ThrowStatus(answer);
    });
}

void KoSerialDevice::CleanLastError() {
    korva::Traced(Class, "CleanLastError", [&] {
        korva::SerialHold<KoMutex> guard(deviceLock, *signal);
        ExecCommand(CmdClearLastError);
    });
}

// Device operations

void KoSerialDevice::UpdateSN(KoString* number) {
    korva::Traced(
        Class, "UpdateSN",
        [&] {
            if (!number) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
            // The device stores 16 bytes and reads them back as ANSI text: anything longer
            // or outside ASCII would be cut or changed, so it never goes out.
            KoInt64 length = number->GetLength();
            // The checks run before the lock is taken and before the first byte goes out, so a
            // refused number leaves the device's buffer untouched.
            if (length > 16)
                throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
            KoByte bytes[16];
            for (KoInt64 i = 0; i < length; i++) {
                KoWChar unit = number->CharAt(i);
                if (unit > 0x7F)
                    throw KoExceptionFactory::CreateException(KoExceptionCode::InvalidArgument);
                bytes[i] = static_cast<KoByte>(unit);
            }
            korva::SerialHold<KoMutex> guard(deviceLock, *signal);
            // The clear also supplies the padding: a number shorter than 16 bytes is followed by
            // zeros, where ReadText ends it. GetSN keeps the old text until the number is read
            // again.
            ExecTested(CmdClearParam, FailedClean);
            WriteParamBuffer(bytes, static_cast<KoInt32>(length));
            ExecTested(CmdStoreSN, FailedCopy);
            ExecTested(CmdClearParam, FailedFinal);
        },
        korva::Arg("KoString*", number));
}

void KoSerialDevice::Guarded(KoUInt8 command, const char* word, KoInt32 letters,
                             const char* method) {
    korva::Traced(Class, method, [&] {
        korva::SerialHold<KoMutex> guard(deviceLock, *signal);
        // The guard word has to lie in the parameter buffer when the command arrives. The CRC is
        // compared first, so a word damaged on the line stops the sequence before the command is
        // sent. The last clear removes the word, so that it does not stay behind for a later
        // command. After a failure partway the buffer may still hold it, but the other sequences
        // start with a clear of their own.
        ExecCommand(CmdClearParam);
        WriteParamBuffer(reinterpret_cast<const KoByte*>(word), letters);
        CheckParamBuffer();
        ExecCommand(command);
        ExecCommand(CmdClearParam);
    });
}

// The four guarded commands differ in their command byte and word. A word may have at most 16
// letters, or WriteParamBuffer throws before the command goes out.
void KoSerialDevice::Earse() {
    Guarded(CmdErase, korva::SerialGuardErase.text,
            static_cast<KoInt32>(korva::SerialGuardErase.length), "Earse");
}
void KoSerialDevice::Sync() {
    Guarded(CmdSync, korva::SerialGuardSync.text,
            static_cast<KoInt32>(korva::SerialGuardSync.length), "Sync");
}
void KoSerialDevice::Restart() {
    Guarded(CmdRestart, korva::SerialGuardRestart.text,
            static_cast<KoInt32>(korva::SerialGuardRestart.length), "Restart");
}
void KoSerialDevice::InitDevice() {
    Guarded(CmdInit, korva::SerialGuardInitialise.text,
            static_cast<KoInt32>(korva::SerialGuardInitialise.length), "InitDevice");
}

bool KoSerialDevice::IsDeviceInit() {
    return korva::Traced(Class, "IsDeviceInit", [&] {
        korva::SerialHold<KoMutex> guard(deviceLock, *signal);
        // Empties the return buffer first, so that what is read below comes from this query and
        // not from an earlier command.
        ExecCommand(CmdClearReturn);
        ExecCommand(CmdIsInit);
        KoSerialDeviceBuffer answer;
        ReadFromReturnBuffer(&answer, 16);
        // Checked also with the checksum flag off.
        if (!ChecksumFromReturnBuffer(answer.bytes, 16))
            ThrowStatus(KoSerialException::VerifyFailed);
        // 01 00 00 00 means initialised; another number counts as not initialised, not as an
        // error.
        return GetInt32(answer.bytes) == 1;
    });
}

void KoSerialDevice::SetChannel(KoUInt8 command, const char* method, KoInt32 channel,
                                KoFloat value) {
    korva::Traced(
        Class, method,
        [&] {
            korva::SerialHold<KoMutex> guard(deviceLock, *signal);
            ExecCommand(CmdClearParam);
            // Channel in bytes 0 to 3, value in 4 to 7, both lowest byte first. Channel 2 with 1.0
            // is sent as 02 00 00 00 00 00 80 3F.
            KoByte bytes[8];
            PutInt32(bytes, channel);
            PutFloat(bytes + 4, value);
            WriteParamBuffer(bytes, 8);
            CheckParamBuffer();
            ExecCommand(command);
            ExecCommand(CmdClearParam);
        },
        korva::Arg("KoInt32", channel), korva::Arg("KoFloat", value));
}

KoFloat KoSerialDevice::GetChannel(KoUInt8 command, const char* method, KoInt32 channel) {
    return korva::Traced(
        Class, method,
        [&] {
            korva::SerialHold<KoMutex> guard(deviceLock, *signal);
            // Both buffers start empty: the parameter check expects zeros behind the 4 channel
            // bytes, and with the checksum flag on the read below expects them behind the 4 answer
            // bytes.
            ExecCommand(CmdClearParam);
            ExecCommand(CmdClearReturn);
            KoByte bytes[4];
            PutInt32(bytes, channel);
            WriteParamBuffer(bytes, 4);
            CheckParamBuffer();
            ExecCommand(command);
            // Clears the parameters only; the result waits in the return buffer until it has been
            // read, and is cleared after that.
            ExecCommand(CmdClearParam);
            KoSerialDeviceBuffer answer;
            ReadFromReturnBuffer(&answer, 4);
            ExecCommand(CmdClearReturn);
            // The answer 00 00 20 40 is 0x40200000, which is 2.5.
            return GetFloat(answer.bytes);
        },
        korva::Arg("KoInt32", channel));
}

// The setters and getters below only choose the command byte and the name shown in a trace; the
// sequence and the byte layout are those of SetChannel and GetChannel.
void KoSerialDevice::SetIncremental(KoInt32 channel, KoFloat value) {
    SetChannel(CmdSetIncremental, "SetIncremental", channel, value);
}
void KoSerialDevice::SetMagnification(KoInt32 channel, KoFloat value) {
    SetChannel(CmdSetMagnification, "SetMagnification", channel, value);
}
void KoSerialDevice::SetValue(KoInt32 channel, KoFloat value) {
    SetChannel(CmdSetValue, "SetValue", channel, value);
}
KoFloat KoSerialDevice::GetIncremental(KoInt32 channel) {
    return GetChannel(CmdGetIncremental, "GetIncremental", channel);
}
KoFloat KoSerialDevice::GetMagnification(KoInt32 channel) {
    return GetChannel(CmdGetMagnification, "GetMagnification", channel);
}
KoFloat KoSerialDevice::GetValue(KoInt32 channel) {
    return GetChannel(CmdGetValue, "GetValue", channel);
}

void KoSerialDevice::SetKey(KoInt32 channel, KoString* key) {
    korva::Traced(
        Class, "SetKey",
        [&] {
            if (!key) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
            korva::SerialHold<KoMutex> guard(deviceLock, *signal);
            ExecCommand(CmdClearParam);
            // Starts as zeros because the key may fill less than its 4 bytes: "AB" on channel 1 is
            // sent as 01 00 00 00 41 42 00 00. GetKey finds the end of the key by that padding.
            KoByte bytes[8] = {};
            PutInt32(bytes, channel);
            // Whole characters only; the rest stays zero.
            KoEncoding::GetBytes(KoEncodingType::ANSI, key, bytes + 4, 4);
            WriteParamBuffer(bytes, 8);
            CheckParamBuffer();
            ExecCommand(CmdSetKey);
            ExecCommand(CmdClearParam);
        },
        korva::Arg("KoInt32", channel), korva::Arg("KoString*", key));
}

KoString* KoSerialDevice::GetKey(KoInt32 channel) {
    return korva::Traced(
        Class, "GetKey",
        [&] {
            KoSerialDeviceBuffer answer;
            {
                // The block ends the hold once the answer is in a local buffer; building the
                // string needs neither the port nor the lock.
                korva::SerialHold<KoMutex> guard(deviceLock, *signal);
                ExecCommand(CmdClearParam);
                ExecCommand(CmdClearReturn);
                KoByte bytes[4];
                PutInt32(bytes, channel);
                WriteParamBuffer(bytes, 4);
                CheckParamBuffer();
                ExecCommand(CmdGetKey);
                ExecCommand(CmdClearParam);
                ReadFromReturnBuffer(&answer, 16);
                ExecCommand(CmdClearReturn);
            }
            // The key is the first 4 bytes; its zero padding is not part of it.
            KoInt64 n = 0;
            while (n < 4 && answer.bytes[n] != 0) n++;
            // Comes from the string factory and belongs to the caller, who gives it back with
            // Recycle. If it cannot be filled, it is returned here before the exception goes on.
            KoString* key = KoStringFactory::CreateString();
            try {
                key->Set(answer.text, n);
            } catch (KoException*) {
                KoStringFactory::Recycle(&key);
                throw;
            }
            return key;
        },
        korva::Arg("KoInt32", channel));
}

// Raw transfers on the port: no device lock, no dropping of old input and no status check. A
// caller who mixes them with commands from other threads has to keep the two apart.
KoInt64 KoSerialDevice::ReadData(void* buffer, KoInt64 length) {
    return Read(buffer, static_cast<KoInt32>(length));
}

KoInt64 KoSerialDevice::WriteData(const void* buffer, KoInt64 length) {
    return Write(buffer, static_cast<KoInt32>(length));
}

// Switches the check inside ReadFromReturnBuffer. CheckParamBuffer and the extra check in
// IsDeviceInit do not look at the flag.
void KoSerialDevice::Checksum(bool on) { checksum = on; }

// Static operations

KoString* KoSerialDevice::GetSeries(KoString* model) {
    // Keeps the model up to the first capital letter that follows a digit: "KX200B-4" gives
    // "KX200". Capitals before the first digit do not count and lower-case letters do not cut, so
    // "ABC" and "KX200b" stay whole. A null model gives an empty string, which the caller gives
    // back as well.
    KoString* series = KoStringFactory::CreateString();
    if (!model) return series;
    KoInt64 length = model->GetLength(), end = length;
    bool digitSeen = false;
    for (KoInt64 i = 0; i < length; i++) {
        KoWChar c = model->CharAt(i);
        if (digitSeen && c >= u'A' && c <= u'Z') {
            end = i;
            break;
        }
        if (c >= u'0' && c <= u'9') digitSeen = true;
    }
    try {
        // Set takes a length in bytes, two for each UTF-16 unit: 5 units are 10 bytes.
        series->Set(model->GetPointer(), end * 2);
    } catch (KoException*) {
        KoStringFactory::Recycle(&series);
        throw;
    }
    return series;
}

void KoSerialDevice::Recycle(KoString** text) {
    if (!text || !*text) return;
    // A string that is not marked disposable stays with its owner, and just the caller's pointer
    // is nulled.
    if ((*text)->IsDisposable())
        KoStringFactory::Recycle(text);
    else
        *text = nullptr;
}

void KoSerialDevice::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    // Data not marked disposable is left alone, and unlike in the string form the caller's pointer
    // keeps its value.
    if ((*data)->IsDisposable()) KoDataFactory::Recycle(data);
}
