/*
 * Keeps transfers in a vector and owns each listed one, with its payload unless that has been
 * taken out. The Create methods build a transfer, the Add methods also list it, and NextPackets
 * collects packets and drops what has ended. One lock guards the list; a transfer's own lock is
 * taken inside it, so code that holds a transfer's lock must not call in here. A pointer from a
 * lookup stays good until that transfer is removed, which a NextPackets pass may do.
 */
#include "kivra/transport/ko_dp_trans_collection.h"

#include <algorithm>

#include "kivra/transport/ko_dp_packet.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "kivra/transport/ko_dp_trans_info.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"

namespace {
// Stops at the first transfer that passes the test. A test that returns false throughout turns
// this into a walk over the whole list, which the receiving counts and SetTimeout rely on. The
// caller holds the lock.
template <class F>
KoDPTransInfo* FirstWhere(std::vector<KoDPTransInfo*>& list, F&& test) {
    for (KoDPTransInfo* t : list)
        if (test(t)) return t;
    return nullptr;
}
}  // namespace

KoDPTransCollection::KoDPTransCollection() = default;

// Virtual calls made from here reach this class's versions, so a derived class with its own
// DeletePayload has to call Clear in its own destructor.
KoDPTransCollection::~KoDPTransCollection() { Clear(); }

KoInt64 KoDPTransCollection::TimeoutFor(bool sender) const {
    KoInt64 t = timeout;
    if (sender) return t;
    // With the default of 60000 a sender gets 60000 and a receiver 5000; 3000 goes to both; -1
    // leaves a sender without a limit but still gives a receiver 5000.
    return t < 0 || t > ReceiveIdleTimeout ? ReceiveIdleTimeout : t;
}

KoDPTransInfo* KoDPTransCollection::AddSendTransfer(KoUInt32 id, KoDPTransBuffer* payload,
                                                    const KoByte* address) {
    KoDPTransInfo* t = CreateSendTransfer(id, payload, address);
    KoLockGuard guard(lock);
    try {
        transfers.push_back(t);
    } catch (const std::bad_alloc&) {
        // Not listed: the payload stays its caller's.
        t->SetPayload(nullptr);
        delete t;
        throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
    }
    return t;
}

KoDPTransInfo* KoDPTransCollection::AddReceiveTransfer(KoUInt64 transferId, KoInt64 totalSize,
                                                       KoInt64 segmentSize, const KoByte* address) {
    KoDPTransInfo* t = CreateReceiveTransfer(transferId, totalSize, segmentSize, address);
    KoLockGuard guard(lock);
    try {
        transfers.push_back(t);
    } catch (const std::bad_alloc&) {
        // CreateReceiveTransfer made this payload, so no caller holds it and it is deleted
        // together with the transfer.
        DeleteTransfer(t);
        throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
    }
    return t;
}

void KoDPTransCollection::RemoveTransfer(KoDPTransInfo* transfer) {
    if (!transfer) return;
    {
        KoLockGuard guard(lock);
        auto at = std::find(transfers.begin(), transfers.end(), transfer);
        // Only the call that takes the transfer off the list goes on to delete it, so two racing
        // removals do not both free it.
        if (at == transfers.end()) return;
        transfers.erase(at);
    }
    DeleteTransfer(transfer);
}

KoDPTransBuffer* KoDPTransCollection::CreatePayload() { return NewPayload(); }

KoDPTransInfo* KoDPTransCollection::CreateSendTransfer(KoUInt32 id, KoDPTransBuffer* payload,
                                                       const KoByte* address) {
    auto* t = new KoDPTransInfo(id, payload, address);
    t->SetTimeout(TimeoutFor(true));
    return t;
}

KoDPTransInfo* KoDPTransCollection::CreateReceiveTransfer(KoUInt64 transferId, KoInt64 totalSize,
                                                          KoInt64 segmentSize,
                                                          const KoByte* address) {
    KoDPTransBuffer* payload = NewPayload();
    KoDPTransInfo* t;
    try {
        t = new KoDPTransInfo(transferId, totalSize, segmentSize, address, payload);
    } catch (...) {
        DeletePayload(payload);
        throw;
    }
    t->SetTimeout(TimeoutFor(false));
    return t;
}

// Takes no lock itself, because Clear and NextPackets call it while they hold the lock.
void KoDPTransCollection::DeleteTransfer(KoDPTransInfo* transfer) {
    if (!transfer) return;
    if (KoDPTransBuffer* p = transfer->GetPayload()) {
        transfer->SetPayload(nullptr);
        DeletePayload(p);
    }
    delete transfer;
}

KoDPTransBuffer* KoDPTransCollection::NewPayload() { return new KoDPTransData(); }

void KoDPTransCollection::DeletePayload(KoDPTransBuffer* payload) { delete payload; }

KoInt64 KoDPTransCollection::Count() {
    KoLockGuard guard(lock);
    return static_cast<KoInt64>(transfers.size());
}

KoInt64 KoDPTransCollection::CountReceiving() {
    KoLockGuard guard(lock);
    KoInt64 n = 0;
    FirstWhere(transfers, [&](KoDPTransInfo* t) {
        if (!t->IsSender()) ++n;
        return false;
    });
    return n;
}

KoInt64 KoDPTransCollection::CountReceiving(KoUInt32 address) {
    KoLockGuard guard(lock);
    KoInt64 n = 0;
    FirstWhere(transfers, [&](KoDPTransInfo* t) {
        if (!t->IsSender() && KoDPPacket::AddressValue(t->GetPeerAddress()) == address) ++n;
        return false;
    });
    return n;
}

void KoDPTransCollection::SetTimeout(KoInt64 milliseconds) {
    KoLockGuard guard(lock);
    timeout = milliseconds;
    FirstWhere(transfers, [&](KoDPTransInfo* t) {
        t->SetTimeout(TimeoutFor(t->IsSender()));
        return false;
    });
}

void KoDPTransCollection::SetTimeoutForNewTransfers(KoInt64 milliseconds) {
    timeout = milliseconds;
}

KoInt64 KoDPTransCollection::GetTimeout() const { return timeout; }

void KoDPTransCollection::Clear() {
    KoLockGuard guard(lock);
    std::vector<KoDPTransInfo*> all;
    all.swap(transfers);
    for (KoDPTransInfo* t : all) DeleteTransfer(t);
}

KoDPTransInfo* KoDPTransCollection::ExistsForAnnounce(const KoByte* address, KoUInt64 transferId,
                                                      bool sender) {
    KoLockGuard guard(lock);
    return FirstWhere(transfers, [&](KoDPTransInfo* t) {
        return t->IsSender() == sender && t->MatchesAnnounce(address, transferId);
    });
}

KoDPTransInfo* KoDPTransCollection::Find(const KoByte* address, KoUInt64 transferId) {
    KoLockGuard guard(lock);
    return FirstWhere(transfers, [&](KoDPTransInfo* t) { return t->Matches(address, transferId); });
}

KoDPTransInfo* KoDPTransCollection::FindById(KoUInt32 id, bool sender) {
    KoLockGuard guard(lock);
    // The id is put in both halves so that MatchesId finds it whichever half it compares: 5
    // becomes 0x0000000500000005, tested by the low half for a sender and the high half for a
    // receiver.
    KoUInt64 both = (static_cast<KoUInt64>(id) << 32) | id;
    return FirstWhere(
        transfers, [&](KoDPTransInfo* t) { return t->IsSender() == sender && t->MatchesId(both); });
}

void KoDPTransCollection::SetPeerId(KoUInt64 transferId, const void* id, KoInt64 n) {
    KoLockGuard guard(lock);
    KoDPTransInfo* t = FirstWhere(
        transfers, [&](KoDPTransInfo* t) { return !t->IsSender() && t->MatchesId(transferId); });
    if (t) t->SetPeerId(id, n);
}

KoDPTransBuffer* KoDPTransCollection::TakePayload(KoDPTransInfo* transfer) {
    if (!transfer) return nullptr;
    // The transfer is not looked up in the list, so the caller must know that it is still alive.
    KoLockGuard guard(lock);
    KoDPTransBuffer* p = transfer->GetPayload();
    transfer->SetPayload(nullptr);
    return p;
}

void KoDPTransCollection::RecyclePayload(KoDPTransBuffer* payload) {
    if (!payload) {
        KorvaAssert(false);
        return;
    }
    DeletePayload(payload);
}

void KoDPTransCollection::NextPackets(KoList<KoDPPacket>* outgoing, KoDPPacketsCache* cache) {
    if (!outgoing || !cache) return;
    KoLockGuard guard(lock);
    if (transfers.empty()) return;
    // Compacts the list in place and keeps its order: of A, B, C with B done, C moves from index 2
    // to 1, kept ends at 2, and the resize cuts off the stale tail.
    size_t kept = 0;
    for (size_t i = 0; i < transfers.size(); ++i) {
        KoDPTransInfo* t = transfers[i];
        // Tested before the packet is made, so a transfer that becomes done during this pass stays
        // listed until the next one.
        if (t->IsDone() || t->IsTimedOut()) {
            DeleteTransfer(t);
            continue;
        }
        transfers[kept++] = t;
        KoDPPacket* p = cache->NewPacket();
        if (!p) continue;  // pool exhausted: the transfer tries again next pass
        if (t->NextPacket(p))
            outgoing->AddLast(p);
        else
            cache->Recycle(p);
    }
    transfers.resize(kept);
}
