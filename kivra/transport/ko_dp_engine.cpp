#include "kivra/transport/ko_dp_engine.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "kivra/transport/ko_dp_packet.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "kivra/transport/ko_dp_trans_collection.h"
#include "kivra/transport/ko_dp_trans_info.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"
#include "korva/services/ko_process.h"

namespace {

using W = KoDPWire;

constexpr size_t MaxRemembered = 4096;
constexpr KoUInt64 CompletedSlots = 2 * MaxRemembered;  // a power of two
KoUInt64 SlotOf(KoUInt64 transferId) { return (transferId >> 32) & (CompletedSlots - 1); }
// Packets out of the pool at once (64 MiB); beyond it receiving waits and senders retry.
constexpr KoInt64 MaxPackets = 65536;
// A sending transfer first announces more than 100 ms after it is made, and its time-out
// counts from then: a time-out this short ends every transfer before its peer hears of it.
constexpr KoInt64 ShortestTimeout = 100;

KoUInt32 RandomStart() {
    try {
        std::random_device device;
        return static_cast<KoUInt32>(device());
    } catch (...) {
        // No entropy source: the clock still differs between runs.
        return static_cast<KoUInt32>(KoEnvironment::GetCurrentTimestamp() * 2654435761u);
    }
}

void DropException(KoException* e) {
    if (e) KoExceptionFactory::Recycle(&e);
}

// Family, port and IPv4 value: what tells two peers apart.
void SourceKey(const KoByte* address, KoByte key[8]) { std::memcpy(key, address, 8); }

KoException* NotStarted(const char* method) {
    return korva::Frame(KoExceptionFactory::CreateException("KoDP engine is not started",
                                                            KoExceptionCode::OperationFailed),
                        "KoDPEngine", method);
}

}  // namespace

KoDPEngine::KoDPEngine()
    : process(KoProcess::GetCurrentPID()),
      packets(new KoDPPacketsCache(MaxPackets, 5000)),
      transferCounter(RandomStart()),
      recent(new Recent()) {
    std::memset(engineId, 0, sizeof engineId);
}

// A subclass is gone by now, so its DeleteTransCollection cannot be reached: a table still
// here (Stop not called) is freed as the base frees it, without a virtual call.
// In a forked child a parent thread may have been changing any of it: all is left as it is.
KoDPEngine::~KoDPEngine() {
    if (Inherited()) return;
    delete transfers;
    transfers = nullptr;
    delete packets;
    delete recent;
}

bool KoDPEngine::Inherited() const { return process != KoProcess::GetCurrentPID(); }

void KoDPEngine::Start() {
    if (Inherited())
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::InitFailed),
                           "KoDPEngine", "Start");
    KoLockGuard guard(engineLock);
    if (transfers) return;
    transfers = CreateTransCollection();
    transfers->SetTimeout(timeout);
}

void KoDPEngine::Stop() {
    if (Inherited()) return;
    KoLockGuard guard(engineLock);
    if (!transfers) return;
    DeleteTransCollection(transfers);
    transfers = nullptr;
    recent->completed.clear();
    recent->completedIds.assign(recent->completedIds.size(), 0);
}

bool KoDPEngine::Accept(KoDPPacket* packet) {
    const std::vector<KoUInt32>& allowed = recent->allowed;
    if (allowed.empty()) return true;
    KoUInt32 from = KoDPPacket::AddressValue(packet->GetAddress());
    return std::find(allowed.begin(), allowed.end(), from) != allowed.end();
}

KoInt64 KoDPEngine::GetId(void* buffer, KoInt64 n) {
    if (!buffer) return 16;
    if (n <= 0) return 0;
    KoInt64 count = n > 16 ? 16 : n;
    std::memcpy(buffer, engineId, static_cast<size_t>(count));
    return count;
}

void KoDPEngine::SetId(KoString* id) {
    if (!id) return;
    KoByte bytes[16] = {};
    KoInt64 n = KoEncoding::GetBytes(KoEncodingType::ANSI, id, bytes, sizeof bytes);
    SetId(bytes, n < 0 ? 0 : n);
}

void KoDPEngine::SetId(const void* id, KoInt64 n) {
    if (!id || Inherited()) return;
    KoLockGuard guard(engineLock);
    std::memset(engineId, 0, sizeof engineId);
    if (n > 0) std::memcpy(engineId, id, n >= 16 ? 16 : static_cast<size_t>(n));
}

void KoDPEngine::ClearTransfers() {
    if (Inherited()) return;
    KoLockGuard guard(engineLock);
    if (transfers) transfers->Clear();
}

void KoDPEngine::OnPong(KoDPPacket*) {}
void KoDPEngine::OnPing(KoDPPacket*) {}
void KoDPEngine::OnCustomPacket(KoDPPacket*) {}

KoDPTransCollection* KoDPEngine::CreateTransCollection() { return new KoDPTransCollection(); }

void KoDPEngine::DeleteTransCollection(KoDPTransCollection* collection) { delete collection; }

KoUInt32 KoDPEngine::NextTransferId() {
    if (Inherited()) return ++transferCounter;  // the child's own copy, one thread
    KoLockGuard guard(idLock);
    return ++transferCounter;
}

KoDPPacket* KoDPEngine::AllocPacket() {
    if (Inherited()) return nullptr;
    KoLockGuard guard(packetLock);
    return packets->NewPacket();
}

void KoDPEngine::RecyclePacket(KoDPPacket*& packet) {
    if (Inherited()) {
        delete packet;  // the pool is the parent's
        packet = nullptr;
        return;
    }
    KoLockGuard guard(packetLock);
    packets->Recycle(packet);
}

KoDPTransBuffer* KoDPEngine::CreatePayload() {
    if (Inherited()) throw NotStarted("CreatePayload");
    KoLockGuard guard(engineLock);
    if (!transfers) throw NotStarted("CreatePayload");
    return transfers->CreatePayload();
}

void KoDPEngine::DeletePayload(KoDPTransBuffer* payload) {
    if (!payload) {
        KorvaAssert(false);
        return;
    }
    if (Inherited()) {
        delete payload;  // the table is the parent's
        return;
    }
    KoLockGuard guard(engineLock);
    if (transfers)
        transfers->RecyclePayload(payload);
    else
        delete payload;
}

void KoDPEngine::SetTimeout(KoInt64 milliseconds) {
    if (milliseconds >= 0 && milliseconds <= ShortestTimeout)
        throw korva::Frame(KoExceptionFactory::CreateException("KoDP time-out must be above 100 ms",
                                                               KoExceptionCode::ArgumentOutOfRange),
                           "KoDPEngine", "SetTimeout");
    if (Inherited()) return;
    KoLockGuard guard(engineLock);
    timeout = milliseconds;
    // A started engine's table hands it to the transfers that start from now on.
    if (transfers) transfers->SetTimeoutForNewTransfers(milliseconds);
}
KoInt64 KoDPEngine::GetTimeout() const { return timeout; }

void KoDPEngine::SetMaxTransferSize(KoInt64 bytes) {
    if (Inherited()) return;
    KoLockGuard guard(engineLock);
    maxTransferSize = bytes < 0 ? 0 : bytes;
}
KoInt64 KoDPEngine::GetMaxTransferSize() const { return maxTransferSize; }

void KoDPEngine::SetReceiveLimits(KoInt64 perSource, KoInt64 total) {
    if (Inherited()) return;
    KoLockGuard guard(engineLock);
    maxPerSource = perSource;
    maxReceiving = total;
}

void KoDPEngine::AllowAddress(KoUInt32 address) {
    if (Inherited()) return;
    KoLockGuard guard(engineLock);
    recent->allowed.push_back(address);
}

void KoDPEngine::ClearAllowedAddresses() {
    if (Inherited()) return;
    KoLockGuard guard(engineLock);
    recent->allowed.clear();
}

KoInt64 KoDPEngine::TransferCount() {
    if (Inherited()) return 0;
    KoLockGuard guard(engineLock);
    return transfers ? transfers->Count() : 0;
}

KoUInt16 KoDPEngine::GetPort() const { return port; }

KoDPTransBuffer* KoDPEngine::Process(KoList<KoDPPacket>* received, KoList<KoDPPacket>* outgoing,
                                     KoDPTransBuffer* newPayload) {
    if (!outgoing || Inherited()) return nullptr;  // the packets stay the caller's
    KoLockGuard guard(engineLock);
    if (!transfers) {
        // Not started: nothing to route to; packets still go back.
        while (received && received->Count() > 0) {
            KoDPPacket* p = received->DeQueue();
            RecyclePacket(p);
        }
        return nullptr;
    }
    KoDPTransBuffer* finished = nullptr;
    while (received && received->Count() > 0 && !finished) {
        KoDPPacket* p = received->DeQueue();
        try {
            Dispatch(p, outgoing, finished);
        } catch (KoException* e) {
            DropException(e);
        } catch (...) {
        }
        RecyclePacket(p);
    }
    if (newPayload)
        transfers->AddSendTransfer(NextTransferId(), newPayload, newPayload->GetAddress());
    if (transfers->Count() > 0) {
        KoLockGuard packetGuard(packetLock);
        transfers->NextPackets(outgoing, packets);
    }
    for (KoInt64 i = 0, n = outgoing->Count(); i < n; ++i) {
        KoDPPacket* p = outgoing->DeQueue();
        KoDPPacket::CopyId(p->GetHeader() + W::SenderIdAt, engineId);
        outgoing->AddLast(p);
    }
    return finished;
}

void KoDPEngine::Dispatch(KoDPPacket* p, KoList<KoDPPacket>* outgoing, KoDPTransBuffer*& finished) {
    KoInt64 size = p->GetSize();
    const KoByte* h = p->GetHeader();
    // The hook sees every datagram first, foreign ones included.
    if (!Accept(p)) return;
    if (size < W::TypeAt + 2 || std::memcmp(h, "KoDP", 4) != 0) return;
    auto type = static_cast<KoInt16>(W::Get(h, W::TypeAt, 2));
    if (type == KoDPPacketType::Custom) {
        OnCustomPacket(p);
        return;
    }
    if (size < W::HeaderSize) return;
    switch (type) {
        case KoDPPacketType::Alive:
            if (W::Get(h, W::FieldAt, 8) == 0) {
                AnswerPong(p, outgoing);
                OnPing(p);
            } else {
                OnPong(p);
            }
            break;
        case KoDPPacketType::Done:
            if (KoDPTransInfo* t = transfers->Find(p->GetAddress(), W::Get(h, W::TransferIdAt, 8)))
                t->OnDone(p);
            break;
        case KoDPPacketType::Announce:
            OnAnnounce(p, outgoing, finished);
            break;
        case KoDPPacketType::Request:
            OnRequestPacket(p, outgoing);
            break;
        case KoDPPacketType::Data:
            OnDataPacket(p, outgoing, finished);
            break;
        default:
            break;
    }
}

void KoDPEngine::OnAnnounce(KoDPPacket* p, KoList<KoDPPacket>* outgoing,
                            KoDPTransBuffer*& finished) {
    const KoByte* h = p->GetHeader();
    if (p->GetSize() < W::SegmentSizeAt + 8) return;
    KoUInt64 id = W::Get(h, W::TransferIdAt, 8);
    KoUInt64 total = W::Get(h, W::FieldAt, 8);
    KoUInt64 segment = W::Get(h, W::SegmentSizeAt, 8);
    bool openEnded = total == W::OpenEnded;
    // A known-size Data packet holds at most 512 bytes of data; a stream's at most what a
    // 600-byte datagram holds.
    KoUInt64 largest = openEnded ? W::MaxSegmentSize : W::DataArea;
    if (segment == 0 || segment > largest) return;
    auto announced = static_cast<KoUInt32>(id);
    if (const Completed* c = Remembered(p->GetAddress(), announced)) {
        AnswerDone(p, c->transferId, outgoing);
        return;
    }
    if (transfers->ExistsForAnnounce(p->GetAddress(), id, false)) return;
    if (!openEnded && total > static_cast<KoUInt64>(maxTransferSize)) {
        AnswerDone(p, id, outgoing);
        return;
    }
    if (transfers->CountReceiving() >= maxReceiving ||
        transfers->CountReceiving(KoDPPacket::AddressValue(p->GetAddress())) >= maxPerSource)
        return;
    KoUInt64 full = (static_cast<KoUInt64>(NextTransferId()) << 32) | announced;
    if (total == 0) {
        // Nothing to ask for: delivered at once, and the Done ends the sender's announcing.
        finished = transfers->CreatePayload();
        finished->SetAddress(p->GetAddress());
        finished->SetId(h + W::SenderIdAt, W::IdSize);
        // The sender has had no Request, so it still knows the transfer by its own id.
        Remember(p->GetAddress(), announced, id);
        AnswerDone(p, id, outgoing);
        return;
    }
    transfers->AddReceiveTransfer(full, openEnded ? -1 : static_cast<KoInt64>(total),
                                  static_cast<KoInt64>(segment), p->GetAddress());
    transfers->SetPeerId(full, h + W::SenderIdAt, W::IdSize);
}

void KoDPEngine::OnRequestPacket(KoDPPacket* p, KoList<KoDPPacket>* outgoing) {
    if (p->GetSize() < W::NumbersAt) return;
    KoUInt64 id = W::Get(p->GetHeader(), W::TransferIdAt, 8);
    KoDPTransInfo* t = transfers->FindById(static_cast<KoUInt32>(id), true);
    if (!t) {
        AnswerDone(p, id, outgoing);
        return;
    }
    // Only the peer the transfer was sent to may drive it.
    if (std::memcmp(t->GetPeerAddress(), p->GetAddress(), KoDPPacket::AddressSize) != 0) return;
    KoLockGuard packetGuard(packetLock);
    t->OnRequest(p, packets, outgoing);
}

void KoDPEngine::OnDataPacket(KoDPPacket* p, KoList<KoDPPacket>* outgoing,
                              KoDPTransBuffer*& finished) {
    if (p->GetSize() < W::DataAt) return;
    KoUInt64 id = W::Get(p->GetHeader(), W::TransferIdAt, 8);
    // Data is for a receiving transfer only: an engine sending to itself holds a sending
    // transfer of the same id and address too. The upper half is this engine's own number.
    KoDPTransInfo* t = transfers->FindById(static_cast<KoUInt32>(id >> 32), false);
    if (t && !t->Matches(p->GetAddress(), id)) t = nullptr;
    if (!t) {
        // Complete only if it was completed here: one never taken, or ended by the idle
        // time-out, is to be announced again, not taken as delivered.
        AnswerDone(p, id, outgoing, CompletedHere(id) ? 0 : W::NotHeld);
        return;
    }
    if (!t->OnData(p)) return;
    finished = transfers->TakePayload(t);
    transfers->RemoveTransfer(t);
    Remember(p->GetAddress(), static_cast<KoUInt32>(id), id);
    AnswerDone(p, id, outgoing);
}

void KoDPEngine::AnswerPong(KoDPPacket* ping, KoList<KoDPPacket>* outgoing) {
    KoDPPacket* pong = AllocPacket();
    if (!pong) return;
    const KoByte* h = ping->GetHeader();
    pong->SetSize(W::AliveSize);
    KoByte* o = pong->GetHeader();
    std::memcpy(o, "KoDP", 4);
    W::Put(o, W::TypeAt, static_cast<KoUInt16>(KoDPPacketType::Alive), 2);
    KoDPPacket::CopyId(o + W::ReceiverIdAt, h + W::SenderIdAt);
    W::Put(o, W::TransferIdAt, W::Get(h, W::TransferIdAt, 8), 8);
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    W::Put(o, W::FieldAt, static_cast<KoUInt64>(now != 0 ? now : 1), 8);
    pong->CopyAddress(ping);
    outgoing->AddLast(pong);
}

void KoDPEngine::AnswerDone(KoDPPacket* packet, KoUInt64 transferId, KoList<KoDPPacket>* outgoing,
                            KoUInt64 field) {
    KoDPPacket* done = AllocPacket();
    if (!done) return;
    done->SetSize(W::DoneSize);
    KoByte* o = done->GetHeader();
    std::memcpy(o, "KoDP", 4);
    W::Put(o, W::TypeAt, static_cast<KoUInt16>(KoDPPacketType::Done), 2);
    KoDPPacket::CopyId(o + W::ReceiverIdAt, packet->GetHeader() + W::SenderIdAt);
    W::Put(o, W::TransferIdAt, transferId, 8);
    if (field != 0) W::Put(o, W::FieldAt, field, 8);  // the packet comes zeroed
    done->CopyAddress(packet);
    outgoing->AddLast(done);
}

void KoDPEngine::Remember(const KoByte* address, KoUInt32 announced, KoUInt64 answerId) {
    Completed c;
    SourceKey(address, c.address);
    c.announced = announced;
    c.transferId = answerId;
    c.at = KoEnvironment::GetTickCount();
    std::vector<KoUInt64>& ids = recent->completedIds;
    if (ids.empty()) ids.assign(CompletedSlots, 0);
    std::deque<Completed>& completed = recent->completed;
    if (completed.size() >= MaxRemembered) ForgetOldest();
    completed.push_back(c);
    ids[SlotOf(answerId)] = answerId;
}

void KoDPEngine::ForgetOldest() {
    KoUInt64 id = recent->completed.front().transferId;
    KoUInt64& slot = recent->completedIds[SlotOf(id)];
    if (slot == id) slot = 0;
    recent->completed.pop_front();
}

void KoDPEngine::ForgetExpired() {
    std::deque<Completed>& completed = recent->completed;
    KoInt64 now = KoEnvironment::GetTickCount();
    while (!completed.empty() && timeout >= 0 && now - completed.front().at > timeout)
        ForgetOldest();
}

// The upper half of a full id is this engine's own number, given to one transfer only: the
// id alone tells the transfer, whatever address a copy of its Data comes from.
bool KoDPEngine::CompletedHere(KoUInt64 transferId) {
    const std::vector<KoUInt64>& ids = recent->completedIds;
    if (ids.empty() || transferId == 0 || ids[SlotOf(transferId)] != transferId) return false;
    ForgetExpired();
    return ids[SlotOf(transferId)] == transferId;
}

const KoDPEngine::Completed* KoDPEngine::Remembered(const KoByte* address, KoUInt32 announced) {
    std::deque<Completed>& completed = recent->completed;
    ForgetExpired();
    KoByte key[8];
    SourceKey(address, key);
    for (const Completed& c : completed)
        if (c.announced == announced && std::memcmp(c.address, key, 8) == 0) return &c;
    return nullptr;
}
