#pragma once
// The remote-call side of a transport: a table of remote methods, and the reading,
// dispatch and answering of the calls that arrive as transfer payloads.
//
// Message (the whole payload of one transfer, little-endian): kind (8 bytes, 0x831000B
// request or 0x831000C response), sequence number (8 bytes; a response carries its
// request's), then the package image of the named values (KotpContext). A request names its
// method in "method"; the engine answers "return" = "unknown method" when no method of that
// name (ASCII case ignored) is registered, and "errorno"/"message" for a request whose
// values cannot be read.
//
// Each request is read on the transport's thread and answered on a worker of the engine's
// own pool (at most MaxWorkers threads, made when needed). At most MaxPendingCalls requests
// are under way (queued or running) at once; further ones are dropped unanswered (the
// caller's time-out covers them, as for a method that throws). Methods may be
// added and removed at any time: RemoveMethod returns once no call of that method runs any
// more, so the owner may then delete it. Asked from the engine's own threads (a running
// method, or the transport's threads) it unregisters without waiting, as the calls it would
// wait for may wait for the caller: the method then lives until its running calls end.
// The engine itself makes no calls: a response that arrives is read and dropped.
//
// The engine belongs to the process that made it. A child made by fork runs none of its
// workers, which may have held any of its locks at the fork: an engine the child inherited
// is inert there and takes none of them. A request is dropped, a response too, Dispatch finds
// no method, PendingCalls is 0 and AddMethod throws OperationFailed; RemoveMethod unties the
// method for the child (which may delete it then) without touching the table, CloseCalls
// waits for nothing, and the deletion leaves the table, the queue and the pools as they are.

#include <mutex>

#include "kivra/kivra_api.h"
#include "korva/core/ko_container.h"

class KoData;
class KoDPTransBuffer;
class KoKeyValueCollection;
class KoObjectCache;
class KotpEngineResponseTask;
class KotpMethod;
class KotpRequest;
class KotpResponse;

// A request waiting for its response; the engine keeps the list but creates none itself.
class KIVRA_API KotpRequestWait : public KoObject {
public:
    KotpRequestWait();
    KotpRequest* request = nullptr;    // not owned
    KotpResponse* response = nullptr;  // handed over to the waiter
};

class KIVRA_API KotpEngine {
public:
    static constexpr KoUInt64 RequestKind = 0x831000B;
    static constexpr KoUInt64 ResponseKind = 0x831000C;
    static constexpr KoInt64 MessageHead = 16;  // kind and sequence number
    static constexpr KoInt64 MaxPendingCalls = 64;
    static constexpr KoInt64 MaxWorkers = 16;

    KotpEngine();
    // Unregisters every method (they stay their owner's), waits for calls under way, ends
    // the workers and frees the pools.
    virtual ~KotpEngine();
    KotpEngine(const KotpEngine&) = delete;
    KotpEngine& operator=(const KotpEngine&) = delete;

    // Registers under the method's name; a name already there (ASCII case ignored) throws
    // KeyIsExists (2304) and the table stays as it was; null throws NullPointer, and a forked
    // child's copy of the engine OperationFailed.
    virtual bool AddMethod(KotpMethod* method);
    // False when the method is not registered. Returns after its last running call, except
    // on the engine's own threads (see above).
    virtual bool RemoveMethod(KotpMethod* method);

    // The method's response, or a new "unknown method" one. Throws what the method throws.
    virtual KotpResponse* Dispatch(KotpRequest* request);
    // A whole message from a finished transfer: a request is queued for a worker, a response
    // read and matched with a waiting record. A payload that is no KoDPTransData throws
    // UnknownType (5888); one too short for kind and sequence, MemoryInaccessible (1024);
    // another kind, UnknownType. The payload stays the caller's.
    virtual void ProcessRecvData(KoDPTransBuffer* payload);
    // The payload's bytes start at the package image: ProcessRecvData has read kind and
    // sequence and moved the start past them, and moves it back afterwards.
    virtual void OnRecvRequest(KoDPTransBuffer* payload, KoUInt64 sequence);
    virtual void OnRecvResponse(KoDPTransBuffer* payload, KoUInt64 sequence);
    // Sends one message to a peer address (128 bytes) and engine id; the base sends nothing.
    virtual void Send(KoData* message, const KoByte* address, const void* id, KoInt64 idLength);

    // Serialises the response behind kind and sequence and sends it to its peer.
    void SendResponse(KotpResponse* response);

    // Requests under way (queued or running).
    KoInt64 PendingCalls();

protected:
    // Calls are taken only between OpenCalls and CloseCalls. CloseCalls refuses new ones and
    // returns when every call under way has been answered, so that nothing the calls use
    // (the transport's transfer table) is freed under them. On the process-wide abort the
    // queued calls are dropped and only running ones are waited for. On one of the engine's
    // workers it only refuses new calls: the worker's own call is among those under way.
    void OpenCalls();
    void CloseCalls();

private:
    friend class KotpEngineResponseTask;

    // Looks the method up and marks it busy; null when there is none of that name.
    KotpMethod* Enter(KotpRequest* request);
    void Leave(KotpMethod* method);
    bool BeginCall();
    void EndCall();
    // Queues a task for a worker, making one when none is idle and the limit allows.
    void Queue(KotpEngineResponseTask* task);
    static void WorkerProc(void* engine);
    void Work();
    void DropQueued();
    // Gives a queued task that will not run back to the pool, with its request and error.
    void Unqueue(KotpEngineResponseTask* task);
    // Not the process that made the engine: a forked child, where its workers do not run.
    bool Inherited() const;
    // The waits, lists and counts the threads share (defined in the source file): a forked
    // child leaves them as they are.
    struct Shared;

    const KoInt64 process;  // the one that made the engine

    KoKeyValueCollection* methods;  // name -> KotpMethod, not owned
    std::mutex methodLock;          // guards methods and busy
    std::mutex waitLock;            // guards waiting
    KoObjectCache* waitPool;
    std::mutex callLock;  // guards the calls, the queue and the workers
    Shared* shared;

    KoObjectCache* taskPool;
};
