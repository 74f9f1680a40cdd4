// KoSerialDevice: device function calls, the call queue and its worker, memory streams.

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"
#include "korva/korva_internal.h"
#include "korva/services/ko_thread.h"
#include "korva/services/ko_thread_internal.h"
#include "korva/services/serial/ko_serial_device.h"
#include "korva/services/serial/ko_serial_device_internal.h"
#include "korva/services/serial/ko_serial_exception.h"

namespace {

// Turns function calls and memory transfers into command sequences that run under deviceLock. A
// direct call runs its exchange on the calling thread. A queued call files a request in pending,
// wakes the worker and sleeps until the worker has run the same exchange and set the request's
// done flag. The lists belong to queueLock, which is released before an exchange starts, so
// callers can queue more work while the wire is busy. Requests point into the waiting caller's
// memory, so nothing may touch that memory once done is set.
constexpr const char* Class = "KoSerialDevice";

constexpr KoUInt8 CmdClearParam = 'Q', CmdClearReturn = 'R', CmdRunFunction = 'V';
constexpr KoUInt8 CmdStreamAddress = '!', CmdStreamCommit = '"', CmdStreamRead1 = '#';
constexpr KoUInt8 CmdStreamWrite = '$', CmdStreamRead2 = '%', CmdStreamClock = '&';
constexpr KoUInt8 CmdStreamEnd = '\'', CmdStreamCrc = '(', CmdCapacity = ')';

// The 16-byte parameter buffer also carries the two bytes of the function id, which leaves 14 for
// the caller.
constexpr KoInt64 MaxParams = 14;
constexpr KoInt64 MaxResult = 16;
// Also the size of the stack arrays in StreamBytes, so one step of a stream never exceeds it.
constexpr KoInt64 StreamBlock = 32;

// How many parameter bytes really go out: 0 for a null pointer or a negative count, at most 14
// otherwise, so a count of 20 gives 14. Sending, tracing and the comparison of identical calls
// share this rule and so agree on the bytes they read.
KoInt64 SentParams(const void* param, KoInt64 count) {
    if (!param || count < 0) return 0;
    return count < MaxParams ? count : MaxParams;
}

// Shifts instead of copying memory, so the order is low byte first on whatever host: 0x01020304
// becomes 04 03 02 01.
void PutInt32(KoByte* at, KoUInt32 v) {
    for (int i = 0; i < 4; i++) at[i] = static_cast<KoByte>(v >> (8 * i));
}

KoInt32 GetInt32(const KoByte* at) {
    // Assembled unsigned, so that the top byte can reach the sign bit without a signed shift; FF
    // FF FF FF comes back as -1.
    KoUInt32 v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<KoUInt32>(at[i]) << (8 * i);
    return static_cast<KoInt32>(v);
}

}  // namespace

// Function calls

void KoSerialDevice::FunExec(KoInt16 funId, KoInt16 value, KoSerialDeviceBuffer* ret) {
    // Low byte first: -2 is 0xFFFE and goes out as FE FF. The array may live on this stack because
    // the call below returns only after the exchange, queued or not.
    KoByte bytes[2] = {static_cast<KoByte>(value),
                       static_cast<KoByte>(static_cast<KoUInt16>(value) >> 8)};
    FunExec(funId, bytes, 2, ret, 32, 0);
}

void KoSerialDevice::FunExec(KoInt16 funId, KoInt32 value, KoSerialDeviceBuffer* ret) {
    KoByte bytes[4];
    PutInt32(bytes, static_cast<KoUInt32>(value));
    FunExec(funId, bytes, 4, ret, 32, 0);
}

void KoSerialDevice::FunExec(KoInt16 funId, KoFloat value, KoSerialDeviceBuffer* ret) {
    KoUInt32 bits;
    // Copies the bit pattern without converting the number: 1.0f is 0x3F800000 and is sent as 00
    // 00 80 3F.
    korva::memCopy(&bits, &value, 4);
    KoByte bytes[4];
    PutInt32(bytes, bits);
    FunExec(funId, bytes, 4, ret, 32, 0);
}

void KoSerialDevice::FunExec(KoInt16 funId, const void* param, KoInt64 paramCount,
                             KoSerialDeviceBuffer* ret) {
    FunExec(funId, param, paramCount, ret, 32, 0);
}

void KoSerialDevice::FunExec(KoInt16 funId, const void* param, KoInt64 paramCount,
                             KoSerialDeviceBuffer* ret, KoInt64 retCount) {
    FunExec(funId, param, paramCount, ret, retCount, 0);
}

void KoSerialDevice::FunExec(KoInt16 funId, const void* param, KoInt64 paramCount,
                             KoSerialDeviceBuffer* ret, KoInt64 retCount, KoInt32 priority) {
    // A direct call has no use for the priority: threads then simply compete for the device lock.
    if (!queuedMode) return FunExecAsync(funId, param, paramCount, ret, retCount);

    // The worker writes to these two through the request, so this frame must not be left while the
    // worker can still reach it. The waits below keep to that.
    std::atomic<KoInt32> done{0};
    KoException* failure = nullptr;
    KoSerialFunData* request = nullptr;
    {
        korva::SerialHold<KoCriticalSection> guard(queueLock, *signal);
        if (signal->running) {
            request = CreateFunData(funId, param, paramCount, ret, retCount, &done, &failure);
            request->priority = priority;
            try {
                // The count is raised only after the request is in the list, so a failed insertion
                // leaves both unchanged. The request goes back to the free list while queueLock is
                // still held.
                pending->AddLast(request);
            } catch (KoException*) {
                DelateFunData(&request);
                throw;
            }
            signal->pendingCount++;
        }
    }
    // No worker to take it: the call runs here instead of waiting for one.
    if (!request) return FunExecAsync(funId, param, paramCount, ret, retCount);
    signal->Notify();
    {
        std::unique_lock<std::mutex> lock(signal->m);
        // Testing running as well keeps the caller from sleeping for ever when the worker stops
        // without having reached this request.
        signal->changed.wait(lock, [&] { return done.load() != 0 || !signal->running.load(); });
    }
    if (done.load() == 0) {
        // The worker ended with the request still pending: take it back and run it here.
        bool takenBack = false;
        {
            korva::SerialHold<KoCriticalSection> guard(queueLock, *signal);
            // Both tests are made again under the lock, because the worker sets done while holding
            // it. Only a request that is still in the list may be run here, otherwise the function
            // could run twice on the device.
            if (done.load() == 0 && pending->RemoveElement(request)) {
                signal->pendingCount--;
                DelateFunData(&request);
                takenBack = true;
            }
        }
        if (takenBack) return FunExecAsync(funId, param, paramCount, ret, retCount);
    }
    // The worker's exception is rethrown on the thread that asked for the call, and with it the
    // duty to recycle it passes to the caller.
    if (failure) throw failure;
}

void KoSerialDevice::FunExecAsync(KoInt16 funId, const void* param, KoInt64 paramCount,
                                  KoSerialDeviceBuffer* ret, KoInt64 retCount) {
    KoInt64 sent = SentParams(param, paramCount);
    korva::Traced(
        Class, "FunExec",
        [&] {
            // Held from the first command to the last result byte, since the sequence relies on
            // buffers in the device that another thread's commands would overwrite.
            korva::SerialHold<KoMutex> guard(deviceLock, *signal);
            bool wanted = ret && retCount >= 1;
            ExecCommand(CmdClearParam);
            if (wanted) ExecCommand(CmdClearReturn);
            // Id first, low byte first, then the parameters: id 0x0102 with one parameter byte 7
            // is sent as 02 01 07. With 14 parameter bytes the device's buffer is exactly full.
            KoByte bytes[2 + MaxParams];
            bytes[0] = static_cast<KoByte>(funId);
            bytes[1] = static_cast<KoByte>(static_cast<KoUInt16>(funId) >> 8);
            if (sent > 0) korva::memCopy(bytes + 2, param, sent);
            WriteParamBuffer(bytes, static_cast<KoInt32>(2 + sent));
            // Must come before the run command, so that a parameter damaged on the wire throws
            // before the function has started.
            if (checksum) CheckParamBuffer();
            ExecCommand(CmdRunFunction);
            // A count of 32, as the short forms pass, is cut to the 16 bytes the device can
            // return.
            if (wanted) ReadFromReturnBuffer(ret, retCount < MaxResult ? retCount : MaxResult);
        },
        korva::Arg("KoInt16", funId), korva::ArgBytes("KoPBuf", param, sent),
        korva::Arg("KoInt64", paramCount),
        korva::ArgBytes("KoSerialDeviceBuffer*", ret, ret ? sizeof *ret : 0));
}

// The call queue

void KoSerialDevice::StartQueue() {
    // The lists and the signal must exist before the thread is created, because the worker may use
    // them at once.
    pending = new KoList<KoSerialFunData>();
    freeList = new KoList<KoSerialFunData>();
    signal = std::make_shared<QueueSignal>();
    // Running before the thread exists, so that no call added meanwhile runs directly.
    signal->running = true;
    // The thread entry takes a plain pointer, so the share travels in a heap object that the
    // worker deletes. If no thread could be created, it is deleted here instead.
    auto* share = new std::shared_ptr<QueueSignal>(signal);
    KoInt64 handle = KoThread::Create(&KoSerialDevice::DataProcessThread, this, share);
    if (handle == 0) {
        // Without a worker every call runs directly.
        delete share;
        signal->running = false;
        return;
    }
    KoThread::Close(handle);
}

// Asks the worker to stop, waits until it has left the queue, and only then frees the lists. An
// exchange already on the wire is finished first, so this can take as long as that exchange.
void KoSerialDevice::StopQueue() {
    auto drop = [&] {
        while (KoSerialFunData* request = pending->DeQueue()) delete request;
        while (KoSerialFunData* request = freeList->DeQueue()) delete request;
        delete pending;
        delete freeList;
        pending = freeList = nullptr;
    };
    // A forked child's copy: the worker runs in the parent only, and a parent thread may
    // have held the queue's lock or been changing the lists at the fork. They are left.
    if (signal->Inherited()) {
        pending = freeList = nullptr;
        return;
    }
    signal->stop = true;
    signal->Notify();
    {
        std::unique_lock<std::mutex> lock(signal->m);
        // The worker clears running after its last access to the device, so past this wait the
        // lists have no other user on its side.
        signal->changed.wait(lock, [&] { return !signal->running.load(); });
    }
    korva::SerialHold<KoCriticalSection> guard(queueLock, *signal);
    drop();
}

// The caller holds queueLock. A recycled request comes with old values, so each field is set anew.
// Parameters and result are borrowed, not copied, which works because the caller sleeps until done
// is set.
KoSerialFunData* KoSerialDevice::CreateFunData(KoInt16 funId, const void* param, KoInt64 paramCount,
                                               KoSerialDeviceBuffer* ret, KoInt64 retCount,
                                               std::atomic<KoInt32>* done,
                                               KoException** exception) {
    KoSerialFunData* request = freeList->DeQueue();
    if (!request) request = new KoSerialFunData();
    request->funId = funId;
    request->param = param;
    request->paramCount = paramCount;
    request->ret = ret;
    request->retCount = retCount;
    request->priority = 0;
    request->done = done;
    request->exception = exception;
    return request;
}

void KoSerialDevice::DelateFunData(KoSerialFunData** request) {
    if (!request || !*request) return;
    // A finished request keeps nothing that points into its caller's memory.
    (*request)->param = nullptr;
    (*request)->ret = nullptr;
    (*request)->done = nullptr;
    (*request)->exception = nullptr;
    try {
        // Keeping the request for reuse is optional: if the list can't grow, the request is
        // deleted and the exception swallowed, so finishing a call does not fail here.
        freeList->AddLast(*request);
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        delete *request;
    }
    *request = nullptr;
}

void KoSerialDevice::DataProcessThread(void* device, void* share) {
    auto* handed = static_cast<std::shared_ptr<QueueSignal>*>(share);
    // Takes over the share and frees its carrier. This local copy keeps the mutex and the
    // condition alive even when the device is destroyed as soon as running turns false.
    std::shared_ptr<QueueSignal> signal = std::move(*handed);
    delete handed;
    static_cast<KoSerialDevice*>(device)->ProcessQueue(*signal);
    // From here on the device may be gone; only the own share of the signal is touched.
    signal->running = false;
    signal->Notify();
}

void KoSerialDevice::ProcessQueue(QueueSignal& sig) {
    // The abort wakes the idle wait too, so an idle link sleeps until something happens.
    korva::AbortListener abort(sig.m, sig.changed);
    // Tested before each request, so a stop does not drain the queue: callers still waiting wake
    // when running is cleared and take their requests back.
    while (!KoThread::IsThreadsAbort() && !sig.stop) {
        if (sig.pendingCount.load() == 0) {
            std::unique_lock<std::mutex> lock(sig.m);
            sig.changed.wait(lock, [&] {
                return sig.pendingCount.load() != 0 || sig.stop.load() ||
                       KoThread::IsThreadsAbort();
            });
            continue;
        }
        KoSerialFunData* request;
        {
            // The lock covers only the choice of a request; the exchange below runs without it.
            korva::SerialHold<KoCriticalSection> guard(queueLock, *signal);
            request = TakeHighest();
        }
        // The count was read without queueLock, and a caller may have taken its request back
        // since.
        if (!request) continue;
        KoException* failure = nullptr;
        try {
            FunExecAsync(request->funId, request->param, request->paramCount, request->ret,
                         request->retCount);
        } catch (KoException* e) {
            // Kept rather than thrown on, because it belongs to the waiting caller and would
            // otherwise end the worker.
            failure = e;
        }
        {
            korva::SerialHold<KoCriticalSection> guard(queueLock, *signal);
            // Identical calls share a success only; after a failure each runs on its own
            // and gets an exception of its own.
            if (failure)
                *request->exception = failure;
            else
                AnswerIdentical(request);
            // Fetched first, because DelateFunData clears the field. The store comes last: once
            // done is 1 the caller may return, and its flag, parameters and result buffer are
            // gone.
            std::atomic<KoInt32>* done = request->done;
            DelateFunData(&request);
            done->store(1);
        }
        sig.Notify();
    }
}

// The first of the highest priority: equal priorities run in the order they arrived.
KoSerialFunData* KoSerialDevice::TakeHighest() {
    KoSerialFunData* best = nullptr;
    for (KoInt64 i = 0, n = pending->Count(); i < n; i++) {
        // Only a strictly higher priority replaces the candidate: with 0, 5, 5 in the list the
        // second entry is taken and the third waits its turn.
        KoSerialFunData* candidate = pending->GetElement(i);
        if (!best || candidate->priority > best->priority) best = candidate;
    }
    if (best) {
        pending->RemoveElement(best);
        signal->pendingCount--;
    }
    return best;
}

// Completes pending calls that match the one just run, by copying its result instead of repeating
// the exchange. It must run before the processed request is marked done, since it still reads that
// caller's parameters and result. The caller holds queueLock and sends the wake-up afterwards.
// Priorities play no part in the match.
void KoSerialDevice::AnswerIdentical(KoSerialFunData* processed) {
    KoInt64 sent = SentParams(processed->param, processed->paramCount);
    for (KoInt64 i = 0; i < pending->Count();) {
        KoSerialFunData* other = pending->GetElement(i);
        // Parameters are compared by content, and only over the bytes that are sent: two calls
        // with 20 bytes each match when their first 14 are equal.
        bool same = other->funId == processed->funId &&
                    other->paramCount == processed->paramCount &&
                    SentParams(other->param, other->paramCount) == sent &&
                    (sent == 0 || korva::MemoryEquals(other->param, processed->param, sent));
        bool sameResult = (!other->ret && !processed->ret) ||
                          (other->ret && processed->ret && other->retCount == processed->retCount);
        if (!same || !sameResult) {
            // Moves on only past an entry that stays; removing one shifts the next entry into the
            // same index.
            i++;
            continue;
        }
        // Never more than the result buffer holds, whatever count was asked for.
        KoInt64 n = other->retCount < 0 ? 0 : other->retCount;
        if (n > static_cast<KoInt64>(sizeof(KoSerialDeviceBuffer)))
            n = sizeof(KoSerialDeviceBuffer);
        if (other->ret && n > 0) korva::memCopy(other->ret, processed->ret, n);
        pending->RemoveElement(other);
        signal->pendingCount--;
        std::atomic<KoInt32>* done = other->done;
        DelateFunData(&other);
        done->store(1);
    }
}

// Memory streams

KoInt64 KoSerialDevice::WriteMemory(KoInt64 address, const void* data, KoInt64 length,
                                    bool verify) {
    return korva::Traced(
        Class, "MemoryWrite",
        [&] {
            // Written data is only read from; the shared loop takes one pointer type.
            return MemoryTransfer(true, address,
                                  const_cast<KoByte*>(static_cast<const KoByte*>(data)), length,
                                  verify);
        },
        korva::ArgBytes("KoVoid*", data, length), korva::Arg("KoInt64", length),
        korva::Arg("KoBool", verify));
}

KoInt64 KoSerialDevice::ReadMemory(KoInt64 address, void* data, KoInt64 length, bool verify) {
    return korva::Traced(
        Class, "MemoryRead",
        [&] { return MemoryTransfer(false, address, static_cast<KoByte*>(data), length, verify); },
        korva::ArgBytes("KoVoid*", data, length), korva::Arg("KoInt64", length),
        korva::Arg("KoBool", verify));
}

// Splits a transfer into chunks of the device's capacity and runs a full stream sequence for each.
// With 300 bytes and a capacity of 128 the chunks are 128, 128 and 44. The device lock is held
// throughout, so other calls wait for the whole transfer. A length of 0 still asks for the
// capacity, then moves nothing.
KoInt64 KoSerialDevice::MemoryTransfer(bool writing, KoInt64 address, KoByte* data, KoInt64 length,
                                       bool verify) {
    if (!data && length > 0)
        throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    korva::SerialHold<KoMutex> guard(deviceLock, *signal);
    KoSerialDeviceBuffer answer;
    ExecCommand(CmdCapacity);
    ReadFromReturnBuffer(&answer, 16);
    const KoInt32 capacity = GetInt32(answer.bytes);
    // No chunk could make progress: refused instead of looping for ever.
    if (length > 0 && capacity < 1)
        throw KoExceptionFactory::CreateIOException(KoIOExceptionCode::DeviceOperationFailed);
    // Decided once per transfer, so switching blockMode meanwhile affects the next one. A capacity
    // of exactly 32 still goes byte by byte.
    const bool asBlocks = blockMode && capacity > StreamBlock;

    KoUInt8 streamStatus = 0;
    auto at = static_cast<KoUInt32>(address);  // the device takes the low 32 bits
    for (KoInt64 doneCount = 0; doneCount < length;) {
        KoInt64 left = length - doneCount;
        KoInt64 n = left < capacity ? left : capacity;
        KoByte* chunk = data + doneCount;

        ExecCommand(CmdClearParam);
        // Address in the first four bytes and chunk length in the next four, both low byte first.
        KoByte head[8];
        PutInt32(head, at);
        PutInt32(head + 4, static_cast<KoUInt32>(n));
        WriteParamBuffer(head, 8);
        ExecCommand(CmdStreamAddress);
        if (writing) {
            ExecCommand(CmdStreamWrite);
        } else {
            ExecCommand(CmdStreamRead1);
            ExecCommand(CmdStreamRead2);
        }
        KoUInt8 status = StreamBytes(writing, chunk, n, asBlocks);
        // Only remembered, so the stream is still ended properly and later chunks still run; if
        // several chunks report a status, the last one is thrown.
        if (status != 0) streamStatus = status;
        ExecCommand(CmdStreamEnd);

        if (verify) {
            KoUInt8 command = CmdStreamCrc, ignored = 0;
            Exec(&command, 1, &ignored, 1);
            ReadFromReturnBuffer(&answer, 16);
            // The device's answer is compared as a full 32-bit number, so its upper three bytes
            // must be 0. A mismatch throws before the commit command of this chunk, while earlier
            // chunks have already had theirs.
            if (GetInt32(answer.bytes) != korva::Crc8(chunk, n))
                throw KoSerialException::CreateSerialException(KoSerialException::VerifyFailed);
        }
        if (writing) ExecCommand(CmdStreamCommit);
        at += static_cast<KoUInt32>(n);
        doneCount += n;
    }
    if (streamStatus != 0) throw KoSerialException::CreateSerialException(streamStatus);
    return length;
}

// Moves n data bytes of a stream: each written byte is answered by a status, each read
// byte is clocked out by "&". Returns the last non-zero status of a write (0 when none).
KoUInt8 KoSerialDevice::StreamBytes(bool writing, KoByte* chunk, KoInt64 n, bool asBlocks) {
    KoUInt8 last = 0;
    for (KoInt64 i = 0; i < n; i += StreamBlock) {
        // The last step may be shorter: 70 bytes go as 32, 32 and 6.
        auto k = static_cast<KoInt32>(n - i < StreamBlock ? n - i : StreamBlock);
        KoUInt8 clocks[StreamBlock], answers[StreamBlock];
        const KoUInt8* send = chunk + i;
        if (!writing) {
            // A read has nothing of its own to send, so one clock command goes out per byte
            // wanted, and the answers are the data.
            for (KoInt32 j = 0; j < k; j++) clocks[j] = CmdStreamClock;
            send = clocks;
        }
        if (asBlocks) {
            Exec(send, k, answers, k);
        } else {
            // Waits for the answer to one byte before sending the next.
            for (KoInt32 j = 0; j < k; j++) Exec(send + j, 1, answers + j, 1);
        }
        if (writing) {
            for (KoInt32 j = 0; j < k; j++)
                if (answers[j] != 0) last = answers[j];
        } else {
            korva::memCopy(chunk + i, answers, k);
        }
    }
    return last;
}
