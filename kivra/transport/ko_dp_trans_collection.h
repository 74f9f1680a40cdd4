#pragma once
// The table of an engine's live transfers, in creation order. Its lookups match a
// receiving transfer by its full id and peer address and a sending one by its own (lower)
// half of the id; each pass (NextPackets) lets every transfer make its next packet and
// removes the ones that are done or timed out, with their payloads.

#include <atomic>
#include <vector>

#include "kivra/kivra_api.h"
#include "korva/core/ko_container.h"
#include "korva/services/ko_critical_section.h"

class KoDPPacket;
class KoDPPacketsCache;
class KoDPTransBuffer;
class KoDPTransInfo;

class KIVRA_API KoDPTransCollection : public KoObject {
public:
    // A receiving transfer that gets no Data for this long ends, even under a longer
    // time-out: a silent or vanished sender must not hold its memory for a minute.
    static constexpr KoInt64 ReceiveIdleTimeout = 5000;

    KoDPTransCollection();
    // Deletes every transfer with its payload.
    ~KoDPTransCollection() override;
    KoDPTransCollection(const KoDPTransCollection&) = delete;
    KoDPTransCollection& operator=(const KoDPTransCollection&) = delete;

    // The new transfer, already listed.
    virtual KoDPTransInfo* AddSendTransfer(KoUInt32 id, KoDPTransBuffer* payload,
                                           const KoByte* address);
    virtual KoDPTransInfo* AddReceiveTransfer(KoUInt64 transferId, KoInt64 totalSize,
                                              KoInt64 segmentSize, const KoByte* address);
    virtual void RemoveTransfer(KoDPTransInfo* transfer);
    virtual KoDPTransBuffer* CreatePayload();
    virtual KoDPTransInfo* CreateSendTransfer(KoUInt32 id, KoDPTransBuffer* payload,
                                              const KoByte* address);
    virtual KoDPTransInfo* CreateReceiveTransfer(KoUInt64 transferId, KoInt64 totalSize,
                                                 KoInt64 segmentSize, const KoByte* address);
    // Deletes the transfer's payload (when it still holds one) and the transfer.
    virtual void DeleteTransfer(KoDPTransInfo* transfer);
    virtual KoDPTransBuffer* NewPayload();
    virtual void DeletePayload(KoDPTransBuffer* payload);

    KoInt64 Count();
    // Receiving transfers in all, and those from one IPv4 address (any port).
    KoInt64 CountReceiving();
    KoInt64 CountReceiving(KoUInt32 address);
    // Hands the time-out to every transfer (restarting their activity clocks); -1: none.
    void SetTimeout(KoInt64 milliseconds);
    // The time-out of transfers made from now on; live ones keep theirs and their clocks.
    void SetTimeoutForNewTransfers(KoInt64 milliseconds);
    KoInt64 GetTimeout() const;
    void Clear();

    // Sending (sender true) or receiving transfer for an Announce, or null.
    KoDPTransInfo* ExistsForAnnounce(const KoByte* address, KoUInt64 transferId, bool sender);
    KoDPTransInfo* Find(const KoByte* address, KoUInt64 transferId);
    KoDPTransInfo* FindById(KoUInt32 id, bool sender);
    void SetPeerId(KoUInt64 transferId, const void* id, KoInt64 n);
    // Takes the payload out: the transfer keeps null and the caller owns it.
    KoDPTransBuffer* TakePayload(KoDPTransInfo* transfer);
    // Null asserts false.
    void RecyclePayload(KoDPTransBuffer* payload);

    // One pass: each live transfer's next packet goes to the end of the outgoing list.
    void NextPackets(KoList<KoDPPacket>* outgoing, KoDPPacketsCache* cache);

private:
    KoInt64 TimeoutFor(bool sender) const;

    std::atomic<KoInt64> timeout{60000};
    std::vector<KoDPTransInfo*> transfers;  // creation order
    KoCriticalSection lock;
};
