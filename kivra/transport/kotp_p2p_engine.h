#pragma once
// The remote-call engine a module runs on its engine port: the method table and call
// handling of KotpEngine on a KoDP endpoint. Finished incoming transfers are read as
// remote-call messages on the transport's process thread; each request is answered on the
// engine's own workers, and the response goes back as a transfer to the request's source
// address and engine id.
//
// Use: construct with the port; SetId; AddMethod; Start; ... Stop; delete. Stop answers the
// calls under way before the transport ends; the destructor stops a running engine.
// In a child made by fork the engine is the parent's and inert (see both bases): it takes no
// call, and its Stop and its deletion end at once.

#include "kivra/transport/ko_dp_p2p_engine.h"
#include "kivra/transport/kotp_engine.h"

class KIVRA_API KotpP2PEngine : public KotpEngine, public KoDPP2PEngine {
public:
    static const KoInt64 Type;  // 0x831000F

    // Binds the UDP port (0 takes any free one); throws what KoDPP2PEngine throws.
    explicit KotpP2PEngine(KoUInt16 port);
    ~KotpP2PEngine() override;
    KoInt64 GetType() const override;

    void Start() override;
    // Refuses new calls, waits for those under way, lets their answers' transfers finish
    // (for at most 5 seconds), then stops the transport. Asked from the engine's own threads
    // (a method, a transport hook) it would wait for its caller: it is refused with
    // OperationFailed and nothing changes. The engine is never deleted on those threads.
    void Stop() override;

    // Reads a finished transfer as a remote-call message. A payload that is no such message
    // is dropped (the exception given back): it never reaches the transport's thread.
    void OnTransferDone(KoDPTransBuffer* payload) override;
    void ProcessRecvData(KoDPTransBuffer* payload) override;
    // Sends the message as a new transfer. Refused by a stopped transport: OperationFailed,
    // and the payload made for it is freed.
    void Send(KoData* message, const KoByte* address, const void* id, KoInt64 idLength) override;

    // Delete what Dispatch and reading made; the pointer becomes null (null asserts false).
    void RecycleRequest(KotpRequest*& request);
    void RecycleResponse(KotpResponse*& response);

protected:
    void OnStopping() override;
};
