#pragma once
// The host side of the device protocol: every byte sent is answered by one byte; the device
// keeps a 16-byte parameter buffer the host fills half a byte at a time and a 16-byte
// return buffer it reads byte by byte, both checked by CRC-8. Each operation runs its whole
// command sequence under the device lock, so sequences of several threads never interleave
// on the wire; a failure throws with the lock released.

#include <atomic>
#include <memory>

#include "korva/core/ko_container.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/serial/ko_serial.h"
#include "korva/services/serial/ko_serial_fun.h"

class KoData;

// A result from the device's return buffer: a read clears all 32 bytes, then fills at most
// the first 16. Integers and floats are little-endian.
union KoSerialDeviceBuffer {
    KoByte bytes[32];
    KoInt32 ints[8];
    KoFloat floats[8];
    char text[32];  // ANSI (UTF-8)
};
static_assert(sizeof(KoSerialDeviceBuffer) == 32);

class KORVA_API KoSerialDevice : public KoSerial {
public:
    // Closed, 115200 baud, 2000 ms, checksums on, direct and byte mode; starts the call
    // queue's worker thread.
    KoSerialDevice();
    // Ends the worker, then closes. Must not run while another thread uses the device. A
    // forked child's copy waits for nothing: the worker and its threads are its parent's.
    ~KoSerialDevice() override;

    // Switches callers set directly. Queued: FunExec goes through the call queue, highest
    // priority first. Block: exchanges go out as blocks instead of byte by byte.
    std::atomic<bool> queuedMode{false};
    std::atomic<bool> blockMode{false};

    // Opens the port, then reads serial number, version and model, in this order. A
    // failure after the port opened leaves it open (Close or destruction closes it).
    // Device operations before Connect (or after Close) throw KoException NullPointer
    // (1792): the port is not open. In a forked child, a device it inherited throws the same
    // at once for every operation, Connect and Reconnect included: its port is not open
    // there, and its lock and call queue belong to the parent's threads. The child makes a
    // device of its own.
    void Connect(KoString* name, KoInt64 rate);
    // The port's other name forms; each also identifies the device.
    void Connect(const KoWChar* name, KoInt64 rate);
    void Connect(const char* name, KoInt64 rate);
    void Reconnect();
    // Clears serial number, model and version, and closes the port. A forked child's close
    // of its parent's device takes no lock, leaves the texts and leaves the port to the
    // parent.
    void Close();
    // The device's own texts: valid until the next Connect, Close or destruction.
    KoString* GetSN();
    KoString* GetModel();
    KoString* GetVersion();

    // Stores a new serial number: at most 16 ASCII characters, refused before anything is
    // sent otherwise (ArgumentOutOfRange 256, InvalidArgument 8192).
    void UpdateSN(KoString* sn);
    // The guarded maintenance commands; Earse is the system's own spelling.
    void Earse();
    void Sync();
    void Restart();
    void InitDevice();
    bool IsDeviceInit();

    // Per-channel settings.
    void SetIncremental(KoInt32 channel, KoFloat value);
    void SetMagnification(KoInt32 channel, KoFloat value);
    void SetValue(KoInt32 channel, KoFloat value);
    KoFloat GetIncremental(KoInt32 channel);
    KoFloat GetMagnification(KoInt32 channel);
    KoFloat GetValue(KoInt32 channel);
    // The first 4 bytes of the key's ANSI text, zero-padded.
    void SetKey(KoInt32 channel, KoString* key);
    // A new pooled text of the key (up to 4 bytes), given back with Recycle.
    KoString* GetKey(KoInt32 channel);

    // Plain port transfers: no protocol, no lock.
    KoInt64 ReadData(void* buffer, KoInt64 length);
    KoInt64 WriteData(const void* buffer, KoInt64 length);
    // CRC-8 checks of function parameters and of every return-buffer read.
    void Checksum(bool on);

    // Device functions: the 16-bit id and up to 14 parameter bytes go in, up to 16 result
    // bytes come back into ret. The value forms send the value's bytes and want 32 result
    // bytes; the forms without a count want 32, without a priority use 0. No result is
    // read when ret is null or the count below 1. In queued mode the caller waits for the
    // worker; a device whose worker has ended runs the call directly.
    void FunExec(KoInt16 funId, KoInt16 value, KoSerialDeviceBuffer* ret);
    void FunExec(KoInt16 funId, KoInt32 value, KoSerialDeviceBuffer* ret);
    void FunExec(KoInt16 funId, KoFloat value, KoSerialDeviceBuffer* ret);
    void FunExec(KoInt16 funId, char value, KoSerialDeviceBuffer* ret) = delete;
    void FunExec(KoInt16 funId, char16_t value, KoSerialDeviceBuffer* ret) = delete;
    void FunExec(KoInt16 funId, bool value, KoSerialDeviceBuffer* ret) = delete;
    void FunExec(KoInt16 funId, const void* param, KoInt64 paramCount, KoSerialDeviceBuffer* ret);
    void FunExec(KoInt16 funId, const void* param, KoInt64 paramCount, KoSerialDeviceBuffer* ret,
                 KoInt64 retCount);
    void FunExec(KoInt16 funId, const void* param, KoInt64 paramCount, KoSerialDeviceBuffer* ret,
                 KoInt64 retCount, KoInt32 priority);
    // One exchange on the calling thread, whatever the mode; returns when it has ended.
    void FunExecAsync(KoInt16 funId, const void* param, KoInt64 paramCount,
                      KoSerialDeviceBuffer* ret, KoInt64 retCount);

    // Device memory, streamed in chunks of the capacity the device announces; with verify
    // each chunk is checked against the device's CRC-8. A stream status is thrown after
    // the last chunk, a CRC mismatch or port failure at once. Return the length.
    KoInt64 WriteMemory(KoInt64 address, const void* data, KoInt64 length, bool verify);
    KoInt64 ReadMemory(KoInt64 address, void* data, KoInt64 length, bool verify);

    // The series of a model text: up to the first capital A to Z that follows a digit
    // somewhere before it ("PV-TD7A1" gives "PV-TD7"); a new pooled text.
    static KoString* GetSeries(KoString* model);
    // A disposable text goes to the string factory, a locked one (the device's own) is
    // left alone; the pointer is nulled either way.
    static void Recycle(KoString** text);
    // A disposable buffer is given back and the pointer nulled; a null one asserts.
    static void Recycle(KoData** data);
    using KoSerial::Recycle;

private:
    struct QueueSignal;

    // Building blocks; the caller holds the device lock.
    KoInt32 Exec(const KoUInt8* send, KoInt32 sendCount, KoUInt8* recv, KoInt32 recvCount);
    void ExecCommand(KoUInt8 command);
    void ExecTested(KoUInt8 command, const KoWChar* failure);
    void WriteByteToParamBuffer(KoUInt8 byte);
    void WriteParamBuffer(const KoByte* bytes, KoInt32 count);
    void ReadFromReturnBuffer(KoSerialDeviceBuffer* buffer, KoInt64 count);
    bool ChecksumFromParamBuffer();
    bool ChecksumFromReturnBuffer(const KoUInt8* bytes, KoInt32 length);
    void CheckParamBuffer();
    void ClearParamCopy();
    void ReadSN();
    void ReadVersion();
    void ReadModel();
    void ReadText(KoUInt8 command, KoString* text, const char* method);
    void GetLastError();
    void CleanLastError();
    void Guarded(KoUInt8 command, const char* word, KoInt32 letters, const char* method);
    void SetChannel(KoUInt8 command, const char* method, KoInt32 channel, KoFloat value);
    KoFloat GetChannel(KoUInt8 command, const char* method, KoInt32 channel);
    KoInt64 MemoryTransfer(bool writing, KoInt64 address, KoByte* data, KoInt64 length,
                           bool verify);
    KoUInt8 StreamBytes(bool writing, KoByte* chunk, KoInt64 n, bool asBlocks);

    // The call queue.
    void StartQueue();
    void StopQueue();
    KoSerialFunData* CreateFunData(KoInt16 funId, const void* param, KoInt64 paramCount,
                                   KoSerialDeviceBuffer* ret, KoInt64 retCount,
                                   std::atomic<KoInt32>* done, KoException** exception);
    void DelateFunData(KoSerialFunData** request);  // the system's own spelling
    static void DataProcessThread(void* device, void* signal);
    void ProcessQueue(QueueSignal& signal);
    KoSerialFunData* TakeHighest();
    void AnswerIdentical(KoSerialFunData* processed);

    KoString* model;
    KoString* sn;
    KoString* version;
    KoByte paramCopy[16] = {};  // what the host wrote since the last clear
    KoUInt8 paramPosition = 0;  // used modulo 16
    // Made apart, so that a forked child's deletion of its copy can leave it: closing a lock
    // a parent thread held at the fork would wait for ever.
    KoMutex& deviceLock = *new KoMutex();
    std::atomic<bool> checksum{true};

    KoList<KoSerialFunData>* pending;
    KoList<KoSerialFunData>* freeList;
    KoCriticalSection queueLock;
    std::shared_ptr<QueueSignal>
        signal;  // stop and running flags, wake-ups; shared with the worker
};

namespace korva {
// CRC-8: polynomial 0x31, initial 0xFF, MSB first, no final XOR. The length counts in 8
// bits, so only the first (length modulo 256) bytes are covered, as the devices do.
KORVA_API KoUInt8 Crc8(const KoUInt8* data, KoInt64 length);
}  // namespace korva
