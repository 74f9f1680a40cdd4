#pragma once
// A KoDP endpoint on a UDP socket: a receive, a process and a send thread around the
// engine core, and a ping that measures loss and round trip to a peer.
//
// Use: construct with the port (0 takes any free port; GetPort reads it back); SetId with
// the endpoint's 16-byte id; Start; SendTransfer, Ping, SendPacket; finished incoming
// payloads arrive at OnTransferDone on the process thread; Stop; delete.
//
// The socket binds without address reuse (a second engine on a taken port throws
// SocketBindFailed) and asks for a large receive buffer. Datagrams longer than 600 bytes
// are dropped; the receive queue is bounded and drops what overflows it.
//
// The engine belongs to the process that made it: a child made by fork runs none of its
// threads. An engine the child inherited is inert there: Start throws InitFailed,
// SendTransfer OperationFailed, a ping ends at once with everything lost, and a packet handed
// to it is freed. Its Stop and its deletion take no lock, wait for nothing and close the
// child's copy of the socket (never shutting it down, which would end it for the parent);
// the queues and waits, which a parent thread may have been using, are left as they are.

#include <atomic>

#include "kivra/transport/ko_dp_engine.h"

class KoSocketServer;

class KIVRA_API KoDPP2PEngine : public KoDPEngine {
public:
    static constexpr KoInt64 StateCreated = 16;
    static constexpr KoInt64 StateRunning = 17;
    static constexpr KoInt64 StateStopping = 18;
    static constexpr KoInt64 MaxReceiveQueue = 16384;

    // Throws what KoSocketServer throws (SocketBindFailed for a taken port).
    explicit KoDPP2PEngine(KoUInt16 port);
    // Stops a running engine first. The engine threads call virtual methods (the hooks,
    // SendTo and ReceiveFrom, Accept, Process and the transfer-table ones) until Stop
    // returns, and a derived part is already destroyed when this destructor runs: so every
    // class that overrides a method the engine threads call, and every class derived from
    // one, calls Stop in its own destructor.
    ~KoDPP2PEngine() override;

    // Starts the three threads; throws InitFailed when one cannot be made, and in a forked
    // child that inherited the engine.
    void Start() override;
    // Ends and awaits the threads, calls OnStopping, then deletes the transfer table.
    // Asked from one of the engine's own threads (a hook, Accept, SendTo, ReceiveFrom) it
    // would wait for its caller: it is refused with OperationFailed and the engine runs on.
    // For the same reason the engine is never deleted on its own threads.
    void Stop() override;
    bool IsRunning() const;

    // Starts a sending transfer to the payload's address and peer id (SetAddress, SetId);
    // the engine owns the payload from then on. Refused with OperationFailed when the
    // engine is not running (NullPointer for null): a refused payload stays the caller's.
    void SendTransfer(KoDPTransBuffer* payload);

    // Hook for finished incoming payloads, on the process thread; the payload is deleted
    // when it returns, so it copies what it keeps. Exceptions are caught and dropped.
    virtual void OnTransferDone(KoDPTransBuffer* payload);

    // Sends count pings to the address and waits until all are answered or the time-out
    // (ms) passes. Only pongs from that address answering this call's pings count, each
    // once: loss lies within 0 and 1. The round trip (half the mean, ms) is measured on the
    // monotonic clock; -1 when no pong came. The pings carry the wall-clock time.
    virtual void Ping(const KoByte* address, float* loss, KoInt64* roundTrip, KoInt32 timeout,
                      KoInt32 count);
    virtual void Ping(const KoByte* address, float* loss, KoInt64* roundTrip, KoInt32 timeout);
    // One ping straight to the send queue (sender and receiver ids zero).
    virtual void SendPing(const KoByte* address);
    void OnPong(KoDPPacket* packet) override;

    // Hooks of the send and receive threads.
    virtual void OnPacketSend(KoDPPacket* packet);
    virtual void OnPacketReceived(KoDPPacket* packet);
    // Queues a ready packet for sending; the engine owns it from then on.
    virtual void SendPacket(KoDPPacket* packet);

protected:
    // One datagram out, and one in (at most 600 bytes; the source goes to the packet's
    // address). ReceiveFrom gives the datagram's real length, or -1 when none came within
    // the socket's 100 ms. Tests replace them to impair the link.
    virtual KoInt64 SendTo(KoInt64 handle, KoDPPacket* packet);
    virtual KoInt64 ReceiveFrom(KoInt64 handle, KoDPPacket* packet);
    // Runs in Stop after the threads have ended and before the transfer table goes:
    // a derived engine drains work that may still send (e.g. remote calls) here.
    virtual void OnStopping();
    KoInt64 GetSocketHandle();

private:
    static void ReceiveThread(void* engine);
    static void ProcessThread(void* engine);
    static void SendThread(void* engine);
    void ReceiveLoop();
    void ProcessLoop();
    void SendLoop();
    bool Running() const;
    void QueueOutgoing(KoList<KoDPPacket>& outgoing);
    void RecycleAll(KoList<KoDPPacket>& list);
    void ThreadEnded();
    // A forked child's stop of the engine it inherited.
    void DropInherited();

    // The queues, the waits and the ping bookkeeping, which the threads share (defined in
    // the source file): a forked child leaves them as they are.
    struct Shared;

    KoSocketServer* socket;
    Shared* shared;
    std::atomic<KoInt64> state{StateCreated};
};
