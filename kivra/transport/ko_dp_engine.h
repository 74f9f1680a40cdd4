#pragma once
// The transport-independent core of a KoDP endpoint: its 16-byte engine id, its packet
// pool, its table of transfers and Process, the one routine that turns received packets
// into transfer progress and outgoing packets.
//
// Received packets are untrusted. Accept sees every received datagram first, of any length
// and magic; then, before a packet reaches a transfer, its magic, length and fields are
// checked, and a packet that breaks them is dropped without an answer:
// - every packet but Custom is at least 62 bytes long, an Announce at least 70, a Request
//   at least 56 plus 8 per listed number (at most 50 numbers), a Data packet at least 64
//   plus its byte count;
// - an Announce names a segment size of 1 to 512 (1 to 536 for an open-ended transfer);
//   a total above the maximum transfer size is answered with Done; a total within it
//   reserves nothing: what a receiving transfer holds grows with the segments that arrived;
// - a Request is taken only from the address its transfer sends to;
// - receiving transfers are bounded per source address and in total; an Announce beyond
//   either bound is dropped (its sender announces again later);
// - a Data packet of a transfer not held is answered with a Done of field 0 only when this
//   engine completed that transfer within the time-out; else its field is NotHeld (never
//   taken, or ended by the idle time-out), and its sender announces it again. Only a Done of
//   field 0 completes a sending transfer; one of known size whose Requests stop for the
//   receiving idle time-out announces again too, so a transfer a receiver dropped is not lost.
// The packet pool lends at most 65536 packets at once; when it is empty, receiving pauses
// and transfers make their packets on a later pass.
// An empty transfer (total 0) is delivered as soon as it is announced.
// A completed receiving transfer is remembered for the time-out, so a delayed duplicate
// of its Announce is answered with Done instead of delivering the payload twice.
//
// Process runs under the engine lock as a whole, so a caller starting a transfer and the
// thread handling packets never meet inside a transfer.
//
// The engine belongs to the process that made it. A child made by fork inherits it as it
// was, perhaps with a lock held for good by a parent thread: there it is inert. It takes no
// lock, CreatePayload throws OperationFailed, Start InitFailed, Process and the counts do
// nothing, a setting stays as it was, a packet or payload handed back is freed, and its
// deletion leaves the transfer table and the packet pool to the parent's copy.

#include <deque>
#include <vector>

#include "kivra/kivra_api.h"
#include "korva/core/ko_container.h"
#include "korva/services/ko_critical_section.h"

class KoString;
class KoDPPacket;
class KoDPPacketsCache;
class KoDPTransBuffer;
class KoDPTransCollection;

class KIVRA_API KoDPEngine : public KoObject {
public:
    // The transfer counter starts at a random value, so that ids of an earlier run of
    // this endpoint (or of another one) are not guessed or met by chance.
    KoDPEngine();
    // Deletes a transfer table still present (Stop not called) as the base does: a
    // subclass's DeleteTransCollection is not reached from here, so a subclass that
    // overrides it calls Stop in its own destructor.
    ~KoDPEngine() override;
    KoDPEngine(const KoDPEngine&) = delete;
    KoDPEngine& operator=(const KoDPEngine&) = delete;

    // Start makes the transfer table; Stop deletes it with every transfer and payload.
    virtual void Start();
    virtual void Stop();
    // Sees every received datagram first, before its magic and length are checked (so a
    // foreign one too); false drops it. The default takes every packet, or only those from
    // the allowed addresses once any is set.
    virtual bool Accept(KoDPPacket* packet);

    // Null buffer: 16. Else copies min(n, 16) bytes and returns that count.
    virtual KoInt64 GetId(void* buffer, KoInt64 n);
    // Both clear the 16 bytes first; the text is written in UTF-8, at most 16 bytes; null
    // does nothing.
    virtual void SetId(KoString* id);
    virtual void SetId(const void* id, KoInt64 n);
    virtual void ClearTransfers();

    // Handles received packets until the list is empty or one transfer completes (its
    // payload is the result, the caller's from then on), starts a sending transfer for
    // newPayload when given, lets every transfer make its next packet and stamps the engine
    // id into everything in the outgoing list. Received packets go back to the pool. A
    // hook that throws loses only its own packet.
    virtual KoDPTransBuffer* Process(KoList<KoDPPacket>* received, KoList<KoDPPacket>* outgoing,
                                     KoDPTransBuffer* newPayload);

    virtual void OnPong(KoDPPacket* packet);
    virtual void OnPing(KoDPPacket* packet);
    virtual void OnCustomPacket(KoDPPacket* packet);
    virtual KoDPTransCollection* CreateTransCollection();
    virtual void DeleteTransCollection(KoDPTransCollection* collection);

    KoUInt32 NextTransferId();
    // Packets for callers that build their own; null when the pool is exhausted.
    KoDPPacket* AllocPacket();
    void RecyclePacket(KoDPPacket*& packet);
    // A new empty payload (KoDPTransData); throws OperationFailed outside Start..Stop.
    KoDPTransBuffer* CreatePayload();
    void DeletePayload(KoDPTransBuffer* payload);

    // Settings; take effect for transfers that start afterwards, also on a started engine
    // (live transfers keep their time-outs and clocks).
    // The time-out is negative (none) or above 100 ms, the pacing of a transfer's first
    // Announce; 0 to 100 are refused with ArgumentOutOfRange and the old value stays.
    void SetTimeout(KoInt64 milliseconds);  // 60000
    KoInt64 GetTimeout() const;
    void SetMaxTransferSize(KoInt64 bytes);  // 128 MiB
    KoInt64 GetMaxTransferSize() const;
    void SetReceiveLimits(KoInt64 perSource, KoInt64 total);  // 32, 256
    // Allow-list for the default Accept (IPv4 values as KoIPAddress gives them).
    void AllowAddress(KoUInt32 address);
    void ClearAllowedAddresses();

    // Live transfers; 0 without a table.
    KoInt64 TransferCount();
    KoUInt16 GetPort() const;

protected:
    // Not the process that made the engine: a forked child's copy.
    bool Inherited() const;

    // Held around the whole of packet processing and around table changes.
    KoCriticalSection engineLock;
    KoDPTransCollection* transfers = nullptr;
    KoUInt16 port = 0;

private:
    struct Completed {
        KoByte address[8];    // family, port and IPv4 value of the sender
        KoUInt32 announced;   // the sender's half of the id
        KoUInt64 transferId;  // the id a Done answers with
        KoInt64 at;
    };

    void Dispatch(KoDPPacket* packet, KoList<KoDPPacket>* outgoing, KoDPTransBuffer*& finished);
    void OnAnnounce(KoDPPacket* packet, KoList<KoDPPacket>* outgoing, KoDPTransBuffer*& finished);
    void OnRequestPacket(KoDPPacket* packet, KoList<KoDPPacket>* outgoing);
    void OnDataPacket(KoDPPacket* packet, KoList<KoDPPacket>* outgoing, KoDPTransBuffer*& finished);
    void AnswerPong(KoDPPacket* ping, KoList<KoDPPacket>* outgoing);
    void AnswerDone(KoDPPacket* packet, KoUInt64 transferId, KoList<KoDPPacket>* outgoing,
                    KoUInt64 field = 0);
    void Remember(const KoByte* address, KoUInt32 announced, KoUInt64 answerId);
    const Completed* Remembered(const KoByte* address, KoUInt32 announced);
    // A transfer completed here within the time-out, by its full id.
    bool CompletedHere(KoUInt64 transferId);
    void ForgetExpired();
    void ForgetOldest();

    // What a forked child leaves as it is.
    struct Recent {
        std::vector<KoUInt32> allowed;
        std::deque<Completed> completed;
        // The full ids of `completed` by the low bits of this engine's half (0: none), so
        // that Data of a transfer not held costs one look; a newer id takes an older one's
        // slot, whose Data then count as not held (and its sender's next Announce is
        // answered with the Done it missed).
        std::vector<KoUInt64> completedIds;
    };

    const KoInt64 process;  // the one that made the engine
    KoByte engineId[16];
    KoDPPacketsCache* packets;
    KoCriticalSection packetLock;
    KoUInt32 transferCounter;
    KoCriticalSection idLock;
    KoInt64 timeout = 60000;
    KoInt64 maxTransferSize = 128ll << 20;
    KoInt64 maxPerSource = 32;
    KoInt64 maxReceiving = 256;
    Recent* recent;
};
