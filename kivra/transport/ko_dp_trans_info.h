#pragma once
// One KoDP transfer, sending or receiving side.
//
// The sender announces the transfer (total and segment size) until the first Request; from
// then on the receiver drives it: it asks for segments by number (at most 50 per Request),
// paces and sizes its Requests from what arrives in each half-second rate window,
// re-requests a segment after it has walked past it wait-reload times, and the transfer is
// complete when every segment is stored. An open-ended transfer (total of all bits set)
// slides a window over a stream and hands contiguous data to the payload's stream Write.
//
// Received packets are checked before use: a Request or Data packet with a count, segment
// number or length outside the packet or the transfer is dropped whole (the methods then
// return without effect). Times come from the monotonic clock.
//
// What a receiving transfer holds grows with the segments that arrived, never with the
// total an Announce gave: an in-memory payload (KoDPTransData) grows over segments still
// missing only while it stays within twice what has arrived, and a segment beyond that,
// like each segment of a stream, is held on its own until the payload reaches it.

#include <map>
#include <vector>

#include "kivra/kivra_api.h"
#include "korva/core/ko_container.h"
#include "korva/services/ko_critical_section.h"

class KoDPPacket;
class KoDPPacketsCache;
class KoDPTransBuffer;

class KIVRA_API KoDPTransInfo : public KoObject {
public:
    // Sending side: total size from the payload, segment size 512, peer id from the
    // payload; the address is copied in and back into the payload.
    KoDPTransInfo(KoUInt32 id, KoDPTransBuffer* payload, const KoByte* address);
    // Receiving side, from an Announce; the caller has checked the sizes. The payload's
    // peer id is used until SetPeerId.
    KoDPTransInfo(KoUInt64 transferId, KoInt64 totalSize, KoInt64 segmentSize,
                  const KoByte* address, KoDPTransBuffer* payload);
    // The payload is not deleted: the transfer table does that.
    ~KoDPTransInfo() override;
    KoDPTransInfo(const KoDPTransInfo&) = delete;
    KoDPTransInfo& operator=(const KoDPTransInfo&) = delete;

    // Fills an empty packet with this transfer's next Announce or Request; true when the
    // packet is to be sent.
    bool NextPacket(KoDPPacket* packet);
    // Sending side: answers a Request with Data packets (taken from the cache) at the end
    // of the outgoing list; a Request of count 0 ends the transfer with a Done.
    void OnRequest(KoDPPacket* request, KoDPPacketsCache* cache, KoList<KoDPPacket>* outgoing);
    // Receiving side: stores a segment; true when a transfer of known size is complete.
    bool OnData(KoDPPacket* data);
    // A Done of field 0 ends the transfer; one of field NotHeld (its receiver holds no such
    // transfer) sends a sending one of known size back to announcing, and ends a stream.
    // So do Requests that stop for the receiving idle time-out: a sending transfer of known
    // size then announces again, under its own number, until a receiver asks for it.
    void OnDone(KoDPPacket* done);

    void SetPeerId(const void* id, KoInt64 n);
    // Restarts the activity clock; -1 means no time-out.
    void SetTimeout(KoInt64 milliseconds);
    bool IsTimedOut();
    bool IsDone() const;
    bool IsSender() const;
    KoDPTransBuffer* GetPayload();
    // Replaces the pointer; the old payload is not deleted.
    void SetPayload(KoDPTransBuffer* payload);

    bool Matches(const KoByte* address, KoUInt64 transferId) const;
    // Sending side: same upper half of the id; receiving side: same lower half.
    bool MatchesAnnounce(const KoByte* address, KoUInt64 transferId) const;
    // Sending side: same lower half; receiving side: same upper half. No address.
    bool MatchesId(KoUInt64 transferId) const;

    KoUInt64 GetTransferId() const;
    KoInt64 GetTotalSize() const;
    KoInt64 GetSegmentSize() const;
    KoInt64 GetSegmentCount() const;
    const KoByte* GetPeerAddress() const;
    // Rate control, for observers.
    KoInt64 GetInterval() const;
    KoInt64 GetWaitReload() const;
    KoInt64 GetCountLimit() const;
    KoInt64 GetLookahead() const;
    // State word of a window segment: bit 15 stored, bits 4-11 wait counter, bits 0-3
    // request count modulo 16. 0 outside the window.
    KoUInt16 GetSegmentState(KoInt64 windowIndex) const;

    static constexpr KoInt64 KnownCapacity = 65536;
    static constexpr KoInt64 StreamCapacity = 8192;

private:
    void SetUpWindow();
    void AnnounceAgain();
    void AdvanceWindow();
    void ShiftWindow(KoInt64 segments);
    bool CollectRequest(KoDPPacket* packet);
    void RateWindow(KoInt64 now);
    void AdaptKnownSize(float dt);
    void AdaptOpenEnded();
    bool OpenEnded() const { return totalSize < 0; }
    // Whether the payload may grow to `end` with `segments` arrived.
    bool WithinReach(KoInt64 end, KoInt64 segments) const;
    // A received segment into the payload, or held; false when it could not be kept.
    bool Store(KoInt64 offset, const KoByte* bytes, KoInt64 n);
    // Writes the held segments now within reach.
    void HandOnHeld();
    bool ValidNumber(KoUInt64 number) const;
    KoInt64 SegmentLength(KoUInt64 number) const;

    KoUInt64 transferId;
    KoInt64 totalSize;
    KoInt64 segmentSize;
    std::vector<KoUInt16> states;
    KoInt64 capacity;
    KoInt64 segmentCount;
    KoInt64 received = 0;
    KoDPTransBuffer* payload;
    // Stored segments by offset, not yet in the payload: a stream's window, and the known-size
    // segments that arrived beyond an in-memory payload's reach.
    std::map<KoInt64, std::vector<KoByte>> held;
    bool done = false;
    bool sender;
    bool acknowledged;
    KoByte peerAddress[128];
    KoByte peerId[16];
    KoCriticalSection lock;
    KoInt64 windowStart = 0;
    KoInt64 windowCount = 0;
    KoInt64 prefix = 0;
    KoInt64 cursor = 0;
    KoInt64 rateWindowStart;
    KoInt64 inRate = 0;
    KoInt64 peakInRate = 0;
    KoInt64 inBytes = 0;
    KoInt64 requestedBytes = 0;
    KoInt64 emptyBytes = 0;
    KoInt64 outOfWindowBytes = 0;
    KoInt64 duplicateBytes = 0;
    KoInt64 interval = 3;
    KoUInt16 waitReload = 5;
    KoInt64 lookahead;
    KoInt64 lastPacketTime;
    KoInt64 lastActivity;
    KoInt64 timeout = -1;
    KoInt64 countLimit;
};
