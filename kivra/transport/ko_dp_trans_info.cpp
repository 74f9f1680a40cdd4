/*
 * Runs one transfer from either end of a protocol in which the receiver asks for what it lacks. A
 * sender repeats its Announce until a Request comes, then answers each number in a Request with a
 * Data packet, and ends on a Done or on a Request without numbers. A receiver walks a window of
 * segment states, asks for the missing ones, stores what OnData accepts and moves the window on.
 * NextPacket makes the timed packets and retunes the receiver's pace from the bytes counted since
 * the last tuning. It shares the transfer's lock with the packet handlers.
 */
#include "kivra/transport/ko_dp_trans_info.h"

#include <cstring>
#include <limits>
#include <new>

#include "kivra/transport/ko_dp_packet.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "kivra/transport/ko_dp_trans_collection.h"
#include "korva/core/ko_environment.h"

namespace {

using W = KoDPWire;

// A segment's state word: the top bit says that its bytes have arrived, bits 4 to 11 hold the
// walks left before it is asked for again, and the low four bits count its requests modulo 16. So
// 0x0052 is a missing segment with 5 walks to wait after 2 requests.
constexpr KoUInt16 Stored = 0x8000;
constexpr KoUInt16 WaitMask = 0x0ff0;
constexpr KoUInt16 CountMask = 0x000f;
constexpr KoInt64 SenderPacing = 100;  // ms between Announces
constexpr KoInt64 RateWindowMs = 500;
constexpr KoInt64 MaxInterval = 300;
// A receiver asks at least every MaxInterval ms plus a few walks while it holds a transfer,
// and ends one that gets no Data for this long.
constexpr KoInt64 ReceiverPatience = KoDPTransCollection::ReceiveIdleTimeout;

KoInt64 Now() { return KoEnvironment::GetTickCount(); }

KoInt64 CeilDiv(KoInt64 a, KoInt64 b) { return a / b + (a % b != 0 ? 1 : 0); }

int Wait(KoUInt16 state) { return (state & WaitMask) >> 4; }

void StartPacket(KoByte* h, KoInt16 type, const KoByte* receiverId, KoUInt64 transferId) {
    std::memcpy(h, "KoDP", 4);
    W::Put(h, W::TypeAt, static_cast<KoUInt16>(type), 2);
    KoDPPacket::CopyId(h + W::ReceiverIdAt, receiverId);
    W::Put(h, W::TransferIdAt, transferId, 8);
}

}  // namespace

KoDPTransInfo::KoDPTransInfo(KoUInt32 id, KoDPTransBuffer* p, const KoByte* address)
    : transferId(id),
      totalSize(p ? p->GetSize() : 0),
      segmentSize(W::DataArea),
      payload(p),
      sender(true),
      acknowledged(false) {
    if (totalSize < 0) totalSize = -1;
    std::memset(peerAddress, 0, sizeof peerAddress);
    std::memset(peerId, 0, sizeof peerId);
    if (address) std::memcpy(peerAddress, address, sizeof peerAddress);
    if (payload) {
        payload->SetAddress(peerAddress);
        payload->GetId(peerId, sizeof peerId);
    }
    SetUpWindow();
}

KoDPTransInfo::KoDPTransInfo(KoUInt64 id, KoInt64 total, KoInt64 segment, const KoByte* address,
                             KoDPTransBuffer* p)
    : transferId(id),
      totalSize(total < 0 ? -1 : total),
      segmentSize(segment > 0 ? segment : W::DataArea),
      payload(p),
      sender(false),
      acknowledged(true) {
    std::memset(peerAddress, 0, sizeof peerAddress);
    std::memset(peerId, 0, sizeof peerId);
    if (address) std::memcpy(peerAddress, address, sizeof peerAddress);
    if (payload) {
        payload->GetId(peerId, sizeof peerId);
        payload->SetAddress(peerAddress);
    }
    SetUpWindow();
}

KoDPTransInfo::~KoDPTransInfo() = default;

// A stream has no last segment, so it slides a window of fixed capacity, starts with small
// Requests and uses lookahead to bound how far a walk runs past the first gap. A known size fills
// Requests to their limit from the start and does not use lookahead.
void KoDPTransInfo::SetUpWindow() {
    if (OpenEnded()) {
        capacity = StreamCapacity;
        segmentCount = -1;
        countLimit = 8;
        lookahead = sender ? 24 : 8;
        windowCount = capacity;
    } else {
        capacity = KnownCapacity;
        segmentCount = CeilDiv(totalSize, segmentSize);
        countLimit = W::MaxRequestCount;
        lookahead = -1;
        windowCount = segmentCount < capacity ? segmentCount : capacity;
    }
    // A sending side never walks a window.
    states.assign(sender ? 0 : static_cast<size_t>(windowCount), 0);
    KoInt64 now = Now();
    // Starting the packet clock here delays the first packet: a sender's first Announce goes out
    // more than 100 ms after the transfer was made.
    rateWindowStart = lastActivity = lastPacketTime = now;
}

bool KoDPTransInfo::NextPacket(KoDPPacket* packet) {
    if (!packet) return false;
    // Pacing is read before the lock, as the process thread is the only writer.
    KoInt64 now = Now();
    if (now - lastPacketTime <= (sender ? SenderPacing : interval)) return false;
    KoLockGuard guard(lock);
    bool send = false;
    // Requests that stop for as long as a receiver waits for Data: the receiver has ended
    // the transfer (or will), and takes it anew from an Announce.
    if (sender && acknowledged && !OpenEnded() && now - lastActivity > ReceiverPatience)
        AnnounceAgain();
    if (!sender) {
        send = CollectRequest(packet);
    } else if (!acknowledged && !done) {
        packet->SetSize(W::AnnounceSize);
        KoByte* h = packet->GetHeader();
        StartPacket(h, KoDPPacketType::Announce, peerId, transferId & 0xffffffffull);
        W::Put(h, W::FieldAt, static_cast<KoUInt64>(totalSize), 8);
        W::Put(h, W::SegmentSizeAt, static_cast<KoUInt64>(segmentSize), 8);
        packet->SetAddress(peerAddress);
        send = true;
    }
    if (now - rateWindowStart > RateWindowMs) RateWindow(now);
    // Only a packet that is really made restarts the pacing, so a walk that found nothing to ask
    // for is tried again on the next call.
    if (send) lastPacketTime = now;
    return send;
}

// Fills a Request by walking the window from cursor: stored segments are skipped, recently
// requested ones count down by one, and the rest are asked for. prefix is the length of the
// leading run of stored segments; cursor remembers where a full Request stopped, so that the next
// one goes on from there.
bool KoDPTransInfo::CollectRequest(KoDPPacket* packet) {
    packet->SetSize(W::RequestSize);
    KoByte* h = packet->GetHeader();
    StartPacket(h, KoDPPacketType::Request, peerId, transferId);
    KoInt64 count = 0;
    auto append = [&](KoInt64 number) {
        W::Put(h, W::NumbersAt + 8 * count, static_cast<KoUInt64>(number), 8);
        ++count;
    };
    KoInt64 firstNumber = 0;
    while (!done && count == 0) {
        firstNumber = windowStart / segmentSize;
        // prefix may grow only while the walk is inside the leading run. From prefix = cursor = 0
        // over stored, stored, missing, stored, it becomes 2, and the fourth segment does not
        // count.
        bool atPrefix = cursor == prefix;
        for (KoInt64 i = cursor; i < windowCount && count < countLimit; ++i, ++cursor) {
            KoUInt16& s = states[static_cast<size_t>(i)];
            if (s & Stored) {
                if (atPrefix) ++prefix;
                continue;
            }
            // With waitReload 2, a segment asked for in one walk is passed over in the next two (2
            // to 1, 1 to 0) and asked for again in the one after.
            if (Wait(s) > 0) {
                s = static_cast<KoUInt16>((s & ~WaitMask) | ((Wait(s) - 1) << 4));
            } else {
                // Wire numbers start at 1: with segments of 1000 and windowStart 4000, index 0 is
                // number 5.
                append(firstNumber + i + 1);
                KoUInt16 requests = static_cast<KoUInt16>(((s & CountMask) + 1) & CountMask);
                s = static_cast<KoUInt16>((s & Stored) | (waitReload << 4) | requests);
            }
            atPrefix = false;
        }
        if (OpenEnded()) {
            if (prefix >= countLimit) {
                // Shifts by whole groups of 8: a prefix of 13 shifts 8, and the walk counts the
                // other 5 again from index 0. countLimit does not fall below 8, so there is at
                // least one group to shift.
                ShiftWindow(prefix & ~KoInt64{7});
            } else if ((cursor - prefix > lookahead) || cursor >= StreamCapacity - 1) {
                cursor = prefix;
                break;
            }
        } else {
            if (count >= W::MaxRequestCount) continue;
            if (prefix == windowCount) {
                // A complete window has yielded no numbers, so the loop runs again and this same
                // Request can ask for segments of the next window.
                AdvanceWindow();
            } else {
                // The walk reached the end with gaps left, so the next one starts over at the
                // first gap.
                cursor = prefix;
                break;
            }
        }
    }
    W::Put(h, W::FieldAt, static_cast<KoUInt64>(count), 2);
    if (count == 0) return false;
    packet->SetAddress(peerAddress);
    requestedBytes += count * segmentSize;
    return true;
}

void KoDPTransInfo::AdvanceWindow() {
    // "Beyond" the total, so a total of exactly a whole window passes once more through an
    // empty window before it is done.
    if (windowStart + capacity * segmentSize > totalSize) {
        done = true;
        return;
    }
    // With a capacity of 4, segments of 1000 and a total of 9500, the windows start at 0, 4000 and
    // 8000, and the last has CeilDiv(1500, 1000) = 2 segments.
    prefix = cursor = 0;
    windowStart += capacity * segmentSize;
    KoInt64 left = CeilDiv(totalSize - windowStart, segmentSize);
    windowCount = left < capacity ? left : capacity;
    states.assign(static_cast<size_t>(windowCount), 0);
}

void KoDPTransInfo::ShiftWindow(KoInt64 m) {
    if (m <= 0 || m > capacity) return;
    KoInt64 bytes = m * segmentSize;
    // The first m segments are all held; a short one goes on padded with zeros to its size.
    static constexpr KoByte Zeros[W::MaxSegmentSize] = {};
    KoInt64 end = windowStart + bytes;
    // Walking held in offset order matters here: the stream form of Write takes no position, so
    // the bytes must arrive in sequence.
    for (auto at = held.begin(); at != held.end() && at->first < end; at = held.erase(at)) {
        if (!payload) continue;
        auto n = static_cast<KoInt64>(at->second.size());
        payload->Write(at->second.data(), n);
        if (n < segmentSize) payload->Write(Zeros, segmentSize - n);
    }
    prefix = cursor = 0;
    windowStart += bytes;
    std::memmove(states.data(), states.data() + m, (states.size() - m) * sizeof(KoUInt16));
    std::fill(states.end() - m, states.end(), 0);
}

void KoDPTransInfo::RateWindow(KoInt64 now) {
    // NextPacket calls this only after more than RateWindowMs, so dt is above 0.5 and cannot be a
    // zero divisor.
    float dt = static_cast<float>(now - rateWindowStart) / 1000.0f;
    inRate = static_cast<KoInt64>(static_cast<float>(inBytes) / dt);
    if (inRate > peakInRate) peakInRate = inRate;
    if (!sender) {
        if (OpenEnded())
            AdaptOpenEnded();
        else
            AdaptKnownSize(dt);
    }
    inBytes = requestedBytes = emptyBytes = outOfWindowBytes = duplicateBytes = 0;
    rateWindowStart = now;
}

void KoDPTransInfo::AdaptKnownSize(float dt) {
    // A window that brought nothing means the path is lost or congested: slow down rather
    // than ask faster.
    if (inBytes == 0) {
        if (interval + 30 <= MaxInterval) interval += 30;
        return;
    }
    KoInt64 requestedRate = static_cast<KoInt64>(static_cast<double>(requestedBytes) / dt);
    // Asking for more than the best rate seen, while delivery stays above 70 % of it, is taken as
    // a full path, so asking slows. With a peak of 1000000, a rate of 800000 and 1200000 asked
    // for, interval grows by 30.
    bool keeping =
        peakInRate > 0 && static_cast<double>(inRate) / static_cast<double>(peakInRate) > 0.7;
    if (requestedRate > peakInRate && keeping) {
        if (interval + 30 <= MaxInterval) interval += 30;
    } else if (interval > 30) {
        // From 100 the interval steps to 70, 40 and 10, and from there down by 1 at a time to 0.
        interval -= 30;
    } else if (interval > 0) {
        interval -= 1;
    }
}

void KoDPTransInfo::AdaptOpenEnded() {
    if (inBytes == 0) {
        // Nothing arrived: back off as for a window of mostly empty Data.
        if (interval + 3 <= MaxInterval) interval += 3;
        if (lookahead / 2 >= 8) lookahead /= 2;
        return;
    }
    // The share of arriving bytes that were repeats or fell outside the window. A high share
    // suggests that segments are asked for again before their first answer lands, so the wait
    // between requests grows, up to the 255 that WaitMask can hold.
    float r = static_cast<float>(duplicateBytes + outOfWindowBytes) / static_cast<float>(inBytes);
    double rd = r;
    if (rd > 0.5) {
        if (waitReload + 5 <= 255)
            waitReload = static_cast<KoUInt16>(waitReload + 5);
        else if (waitReload < 255)
            waitReload = static_cast<KoUInt16>(waitReload + 1);
    } else if (rd > 0.1) {
        if (waitReload < 255) ++waitReload;
    } else if (waitReload > 0) {
        --waitReload;
    }
    if (emptyBytes == 0) {
        if (interval >= 4)
            interval -= 3;
        else if (interval > 1)
            interval -= 1;
        if (lookahead * 2 <= StreamCapacity) lookahead *= 2;
        if (countLimit + 8 < W::MaxRequestCount) countLimit += 8;
        return;
    }
    // Not a true fraction: an empty Data adds a whole segmentSize to emptyBytes but only its own
    // packet size to inBytes, so the value can pass 1.
    float e = static_cast<float>(emptyBytes) / static_cast<float>(inBytes);
    // A share of 0.55 gives 2, so interval grows by 2 and lookahead halves unless that would take
    // it below 8. From 0.2 to 0.35 both stay as they are.
    KoInt64 grow = e > 0.6f ? 3 : e > 0.5f ? 2 : e > 0.35f ? 1 : 0;
    if (grow > 0) {
        if (interval + grow <= MaxInterval) interval += grow;
        if (lookahead / 2 >= 8) lookahead /= 2;
    } else if (e < 0.01f) {
        if (interval > 3)
            interval -= 3;
        else if (interval > 1)
            interval -= 1;
    } else if (e < 0.1f) {
        if (interval > 2)
            interval -= 2;
        else if (interval > 1)
            interval -= 1;
    } else if (e < 0.2f) {
        if (interval > 1) interval -= 1;
    }
    if (countLimit - 8 >= 8) countLimit -= 8;
}

bool KoDPTransInfo::ValidNumber(KoUInt64 k) const {
    if (k == 0) return false;
    if (!OpenEnded()) return k <= static_cast<KoUInt64>(segmentCount);
    // A stream offset must stay a valid byte position.
    return k - 1 <= static_cast<KoUInt64>(std::numeric_limits<KoInt64>::max() / segmentSize);
}

// For a total of 2500 in segments of 1000, number 3 starts at 2000 and has 500 bytes. It needs a
// known total and a number that ValidNumber has accepted.
KoInt64 KoDPTransInfo::SegmentLength(KoUInt64 k) const {
    KoInt64 offset = static_cast<KoInt64>(k - 1) * segmentSize;
    KoInt64 left = totalSize - offset;
    return left < segmentSize ? left : segmentSize;
}

void KoDPTransInfo::OnRequest(KoDPPacket* request, KoDPPacketsCache* cache,
                              KoList<KoDPPacket>* outgoing) {
    if (!request || !cache || !outgoing || !sender) return;
    KoLockGuard guard(lock);
    const KoByte* h = request->GetHeader();
    KoInt64 size = request->GetSize();
    if (size < W::NumbersAt) return;
    KoInt64 count = static_cast<KoInt64>(W::Get(h, W::FieldAt, 2));
    if (count > W::MaxRequestCount || size < W::NumbersAt + 8 * count) return;
    // Every number is checked before any state changes, so a Request with one bad number is
    // dropped whole and does not count as activity.
    for (KoInt64 i = 0; i < count; ++i)
        if (!ValidNumber(W::Get(h, W::NumbersAt + 8 * i, 8))) return;

    lastActivity = Now();
    inBytes += size;
    // The Request brings the full id. Until the first one the sender has only its own low half,
    // and Matches compares all 64 bits.
    transferId = W::Get(h, W::TransferIdAt, 8);
    acknowledged = true;
    for (KoInt64 i = 0; i < count; ++i) {
        KoUInt64 k = W::Get(h, W::NumbersAt + 8 * i, 8);
        KoDPPacket* p = cache->NewPacket();
        if (!p) return;  // pool exhausted: the receiver asks again
        p->SetSize(W::DataSize);
        KoByte* d = p->GetHeader();
        StartPacket(d, KoDPPacketType::Data, peerId, transferId);
        W::Put(d, W::FieldAt, k, 8);
        KoInt64 offset = static_cast<KoInt64>(k - 1) * segmentSize;
        KoInt64 want = OpenEnded() ? segmentSize : SegmentLength(k);
        KoInt64 n = payload ? payload->Read(offset, d + W::DataAt, want) : -1;
        // A missing payload or a failed read is answered with a count of 0; the receiver then
        // leaves the segment unstored, so it can be asked for again.
        if (n < 0 || n > want) n = 0;
        if (OpenEnded() && n == 0) p->SetSize(W::DataSize - segmentSize);
        W::Put(d, W::CountAt, static_cast<KoUInt64>(n), 2);
        p->CopyAddress(request);
        outgoing->AddLast(p);
    }
    if (count == 0) {
        done = true;
        KoDPPacket* p = cache->NewPacket();
        if (!p) return;
        p->SetSize(W::DoneSize);
        StartPacket(p->GetHeader(), KoDPPacketType::Done, peerId, transferId);
        p->CopyAddress(request);
        outgoing->AddLast(p);
    }
}

// Gives true when a transfer of known size is complete, and again for a repeat that arrives after
// that. A stream gives false throughout, and its bytes wait in held until ShiftWindow passes them
// on.
bool KoDPTransInfo::OnData(KoDPPacket* packet) {
    if (!packet || sender) return false;
    KoLockGuard guard(lock);
    const KoByte* h = packet->GetHeader();
    KoInt64 size = packet->GetSize();
    if (size < W::DataAt) return false;
    KoUInt64 k = W::Get(h, W::FieldAt, 8);
    KoInt64 n = static_cast<KoInt64>(W::Get(h, W::CountAt, 2));
    if (!ValidNumber(k) || n > segmentSize || W::DataAt + n > size) return false;
    // A segment of known size carries exactly its share of the total: a short one would
    // leave a hole, a long last one would grow the payload past its size.
    if (!OpenEnded() && n > 0 && n != SegmentLength(k)) return false;

    // Set after the checks, so a malformed packet does not keep the transfer alive, while an empty
    // or repeated Data does.
    if (timeout >= 0) lastActivity = Now();
    KoInt64 offset = static_cast<KoInt64>(k - 1) * segmentSize;
    KoInt64 windowEnd = windowStart + windowCount * segmentSize;
    if (offset >= windowStart && offset < windowEnd) {
        KoUInt16& s = states[static_cast<size_t>((offset - windowStart) / segmentSize)];
        if (n == 0) {
            emptyBytes += segmentSize;
        } else if (s & Stored) {
            duplicateBytes += size;
        } else if (Store(offset, h + W::DataAt, n)) {
            s = static_cast<KoUInt16>(s | Stored);
            ++received;
            if (!OpenEnded() && !held.empty()) HandOnHeld();
        }
    } else if (n > 0) {
        outOfWindowBytes += size;
    } else {
        emptyBytes += segmentSize;
    }
    inBytes += size;
    if (OpenEnded()) return false;
    // With all segments counted, the reach is twice the whole transfer, so HandOnHeld has already
    // emptied held by the time done is set.
    if (received == segmentCount) {
        done = true;
        return true;
    }
    return false;
}

// An in-memory payload grows over segments not yet there (zeroed, and filled later) only
// while it stays within twice what has arrived.
bool KoDPTransInfo::WithinReach(KoInt64 end, KoInt64 segments) const {
    // With segments of 1000 and 3 of them arrived, the limit is 6000: a segment at offset 5000
    // ends exactly there and is written, one at 6000 waits in held. Other kinds of payload have no
    // such limit.
    return end <= 2 * segments * segmentSize || !dynamic_cast<KoDPTransData*>(payload);
}

// A write that fails (memory) leaves the segment to be asked for again.
bool KoDPTransInfo::Store(KoInt64 offset, const KoByte* bytes, KoInt64 n) {
    if (!OpenEnded()) {
        if (!payload) return true;
        // The + 1 counts the segment at hand, which OnData adds to received only after this
        // succeeds; without it the very first segment would be out of reach.
        if (WithinReach(offset + n, received + 1)) return payload->Write(offset, bytes, n) == n;
    }
    try {
        held.emplace(offset, std::vector<KoByte>(bytes, bytes + n));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void KoDPTransInfo::HandOnHeld() {
    for (auto at = held.begin();
         at != held.end() &&
         WithinReach(at->first + static_cast<KoInt64>(at->second.size()), received);
         at = held.erase(at)) {
        auto n = static_cast<KoInt64>(at->second.size());
        if (payload && payload->Write(at->first, at->second.data(), n) == n) continue;
        // The loop erases the held copy even when its write failed, so the segment must lose its
        // Stored bit and its place in received, or the transfer would count as complete without
        // it.
        KoUInt16& s = states[static_cast<size_t>((at->first - windowStart) / segmentSize)];
        s = static_cast<KoUInt16>(s & ~Stored);
        --received;
    }
}

void KoDPTransInfo::OnDone(KoDPPacket* packet) {
    if (!packet || packet->GetSize() < W::DoneSize) return;
    KoLockGuard guard(lock);
    KoUInt64 field = W::Get(packet->GetHeader(), W::FieldAt, 8);
    // Zero ends the transfer on either side. NotHeld matters only to a sender that has had a
    // Request, since one that is still announcing has nothing to go back to.
    if (field == 0) {
        done = true;
    } else if (field == W::NotHeld && sender && acknowledged) {
        // A stream cannot go back to its start, and ends.
        if (OpenEnded())
            done = true;
        else
            AnnounceAgain();
    }
    inBytes += packet->GetSize();
}

// The Announce carries this side's own half only; the full id stays, so that a receiver
// that has completed the transfer ends it with the Done it remembered.
void KoDPTransInfo::AnnounceAgain() { acknowledged = false; }

void KoDPTransInfo::SetPeerId(const void* id, KoInt64 n) {
    KoLockGuard guard(lock);
    std::memset(peerId, 0, sizeof peerId);
    if (id && n > 0) std::memcpy(peerId, id, n >= 16 ? 16 : static_cast<size_t>(n));
    if (payload) payload->SetId(id, n);
}

void KoDPTransInfo::SetTimeout(KoInt64 ms) {
    lastActivity = Now();
    timeout = ms;
}

bool KoDPTransInfo::IsTimedOut() { return timeout >= 0 && Now() - lastActivity > timeout; }
bool KoDPTransInfo::IsDone() const { return done; }
bool KoDPTransInfo::IsSender() const { return sender; }
KoDPTransBuffer* KoDPTransInfo::GetPayload() { return payload; }
void KoDPTransInfo::SetPayload(KoDPTransBuffer* p) { payload = p; }

bool KoDPTransInfo::Matches(const KoByte* address, KoUInt64 id) const {
    // All 128 bytes are compared, unused ones included, so both addresses have to be filled in the
    // same way to match.
    return address && id == transferId && std::memcmp(address, peerAddress, 128) == 0;
}

bool KoDPTransInfo::MatchesAnnounce(const KoByte* address, KoUInt64 id) const {
    if (!address || std::memcmp(address, peerAddress, 128) != 0) return false;
    // In the id 0x0000000700000003 the sender's half is 3 and the receiver's is 7. A receiver
    // compares the low half because an Announce carries no other; MatchesId below does the reverse
    // and compares each side's own half.
    return sender ? (id >> 32) == (transferId >> 32)
                  : (id & 0xffffffffull) == (transferId & 0xffffffffull);
}

bool KoDPTransInfo::MatchesId(KoUInt64 id) const {
    return sender ? (id & 0xffffffffull) == (transferId & 0xffffffffull)
                  : (id >> 32) == (transferId >> 32);
}

KoUInt64 KoDPTransInfo::GetTransferId() const { return transferId; }
KoInt64 KoDPTransInfo::GetTotalSize() const { return totalSize; }
KoInt64 KoDPTransInfo::GetSegmentSize() const { return segmentSize; }
KoInt64 KoDPTransInfo::GetSegmentCount() const { return segmentCount; }
const KoByte* KoDPTransInfo::GetPeerAddress() const { return peerAddress; }
KoInt64 KoDPTransInfo::GetInterval() const { return interval; }
KoInt64 KoDPTransInfo::GetWaitReload() const { return waitReload; }
KoInt64 KoDPTransInfo::GetCountLimit() const { return countLimit; }
KoInt64 KoDPTransInfo::GetLookahead() const { return lookahead; }

KoUInt16 KoDPTransInfo::GetSegmentState(KoInt64 i) const {
    // The index counts from the start of the current window. Outside it, and for a sender, which
    // keeps no states, the answer is 0.
    return i >= 0 && i < static_cast<KoInt64>(states.size()) ? states[static_cast<size_t>(i)] : 0;
}
