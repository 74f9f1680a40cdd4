/*
 * Runs a datagram endpoint on three threads joined by two queues. The receive loop fills packets
 * from the socket and hands them to the process loop, which feeds them to the engine core's
 * Process and passes the replies to the send loop. A packet has one owner at a time, and whoever
 * holds it last recycles it. Stop changes the state, wakes the waiting loops and waits for their
 * count to reach zero before the core is torn down. Ping runs on the caller's thread and meets the
 * arriving pongs through bookkeeping under its own mutex.
 */
#include "kivra/transport/ko_dp_p2p_engine.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "kivra/transport/ko_dp_packet.h"
#include "kivra/transport/ko_dp_threads_internal.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/net/ko_datagram.h"
#include "korva/net/ko_socket_exception.h"
#include "korva/net/ko_socket_server.h"
#include "korva/services/ko_thread.h"

namespace {

using W = KoDPWire;
using std::chrono::milliseconds;

// 4 << 20 is 4,194,304 bytes, room for bursts that arrive while the receive loop is busy.
constexpr KoInt32 ReceiveBufferBytes = 4 << 20;

void DropException(KoException* e) {
    if (e) KoExceptionFactory::Recycle(&e);
}

// Marks the calling thread as one of the engine's loops while it runs.
class TransportThread {
public:
    // The mark is per thread. Stop compares it with its own engine to refuse a call that would
    // wait for the caller itself.
    explicit TransportThread(const KoDPP2PEngine* engine) {
        kivra_transport::CurrentThreadOwner().transport = engine;
    }
    ~TransportThread() { kivra_transport::CurrentThreadOwner().transport = nullptr; }
    TransportThread(const TransportThread&) = delete;
    TransportThread& operator=(const TransportThread&) = delete;
};

// Runs a hook; whatever it throws is dropped, so a faulty handler cannot end a thread.
template <class F>
void Guarded(F&& hook) {
    try {
        hook();
    } catch (KoException* e) {
        DropException(e);
    } catch (...) {
    }
}

}  // namespace

// receiveMutex guards receiveQueue, sendMutex guards sendQueue and stateMutex guards
// runningThreads. Each condition variable is waited on with the mutex of the data it reports.
struct KoDPP2PEngine::Shared {
    KoList<KoDPPacket> receiveQueue;
    KoList<KoDPPacket> sendQueue;
    std::mutex receiveMutex;
    std::condition_variable receiveReady;
    std::mutex sendMutex;
    std::condition_variable sendReady;
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    // Raised by Start before a thread is created and lowered by ThreadEnded. Stop may go on only
    // at zero.
    KoInt64 runningThreads = 0;

    // Ping bookkeeping, under pingMutex: the pinged peer and, per wire stamp, the pings
    // still unanswered and when the first of them left.
    struct Outstanding {
        KoInt64 unanswered;
        KoInt64 sentAt;
    };
    std::mutex pingMutex;
    std::condition_variable pongArrived;
    bool pinging = false;
    // The first 8 bytes of a packet address hold the family, the port and the IPv4 value, which is
    // enough to tell peers apart.
    KoByte pingAddress[8] = {};
    std::map<KoInt64, Outstanding> outstanding;
    // Not cleared between Ping calls: stamps keep rising, so a late pong from an earlier round
    // cannot match a ping of the next one.
    KoInt64 lastStamp = 0;
    KoUInt32 pongCount = 0;
    // Sum of full round trips in milliseconds; Ping halves the mean at the end.
    KoInt64 roundTripSum = 0;
};

kivra_transport::ThreadOwner& kivra_transport::CurrentThreadOwner() {
    thread_local ThreadOwner owner;
    return owner;
}

// The port is read back from the socket because 0 asks for any free one.
KoDPP2PEngine::KoDPP2PEngine(KoUInt16 p)
    : socket(new KoSocketServer(p, 100, 100, true, 511, KoSocketProtocol::UDP)),
      shared(new Shared()) {
    port = socket->GetPort();
    KoDatagram::SetReceiveBuffer(socket->GetHandle(), ReceiveBufferBytes);
}

// The loops use the socket and both queues, so Stop has to come before anything is freed. Packets
// still queued go back to the pool while it exists.
KoDPP2PEngine::~KoDPP2PEngine() {
    if (Inherited()) {
        DropInherited();
        return;
    }
    Stop();
    delete socket;
    RecycleAll(shared->receiveQueue);
    RecycleAll(shared->sendQueue);
    delete shared;
}

// A forked child's stop: the loops are the parent's and do not run here. The child's copy
// of the socket is closed, never shut down; the socket object, the queues and the waits are
// left, as a parent thread may have been using them.
void KoDPP2PEngine::DropInherited() {
    // An engine that was never started keeps its created state.
    if (state.load() == StateRunning) state.store(StateStopping);
    socket->CloseServer();
}

KoInt64 KoDPP2PEngine::GetSocketHandle() { return socket->GetHandle(); }

// The loops' own test: unlike IsRunning it also turns false on a thread abort, and it leaves out
// the fork check, since no loop runs in a child.
bool KoDPP2PEngine::Running() const {
    return state.load() == StateRunning && !KoThread::IsThreadsAbort();
}

bool KoDPP2PEngine::IsRunning() const { return state.load() == StateRunning && !Inherited(); }

void KoDPP2PEngine::Start() {
    // Its socket is the parent's: loops of the child's would take the parent's datagrams.
    if (Inherited())
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::InitFailed),
                           "KoDPP2PEngine", "Start");
    {
        KoLockGuard guard(engineLock);
        if (state.load() == StateRunning) return;
        KoDPEngine::Start();
        // Set before any thread exists, because a loop that finds another state on its first test
        // ends at once.
        state.store(StateRunning);
    }
    void (*threads[])(void*) = {ReceiveThread, ProcessThread, SendThread};
    for (auto* fn : threads) {
        {
            // Counted before the thread is made: a thread that ends quickly would otherwise lower
            // the count first, and Stop could see zero while it is still running.
            std::lock_guard<std::mutex> l(shared->stateMutex);
            ++shared->runningThreads;
        }
        KoInt64 handle = KoThread::Create(fn, this);
        if (handle != 0) {
            // The handle is not needed for joining; Stop waits on the count instead.
            KoThread::Close(handle);
            continue;
        }
        // Takes back the count of the thread that was never made, then ends those that were. If
        // the third creation fails, the count goes from 3 to 2 and Stop waits for two loops.
        ThreadEnded();
        Stop();
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::InitFailed),
                           "KoDPP2PEngine", "Start");
    }
}

void KoDPP2PEngine::Stop() {
    if (Inherited()) return DropInherited();
    // The wait below counts the calling thread when it is one of the engine's own.
    if (kivra_transport::CurrentThreadOwner().transport == this)
        throw korva::Frame(
            KoExceptionFactory::CreateException("KoDP engine cannot stop from its own thread",
                                                KoExceptionCode::OperationFailed),
            "KoDPP2PEngine", "Stop");
    if (state.load() == StateRunning) state.store(StateStopping);
    // Wakes the process and send loops early. The receive loop waits on no condition and sees the
    // new state once ReceiveFrom returns.
    shared->receiveReady.notify_all();
    shared->sendReady.notify_all();
    {
        std::unique_lock<std::mutex> l(shared->stateMutex);
        shared->stateChanged.wait(l, [&] { return shared->runningThreads == 0; });
    }
    {
        KoLockGuard guard(engineLock);
        // Without a transfer table there is nothing to tear down, so a repeated Stop ends here and
        // does not call OnStopping again.
        if (!transfers) return;
    }
    // Guarded, so that a throwing hook cannot keep the core from being stopped.
    Guarded([&] { OnStopping(); });
    KoDPEngine::Stop();
}

void KoDPP2PEngine::ThreadEnded() {
    std::lock_guard<std::mutex> l(shared->stateMutex);
    --shared->runningThreads;
    // Notified with the lock held: the waiter in Stop cannot return, and Shared cannot be deleted,
    // before this call is done.
    shared->stateChanged.notify_all();
}

void KoDPP2PEngine::OnStopping() {}
void KoDPP2PEngine::OnTransferDone(KoDPTransBuffer*) {}
void KoDPP2PEngine::OnPacketSend(KoDPPacket*) {}
void KoDPP2PEngine::OnPacketReceived(KoDPPacket*) {}

// Runs Process on the caller's thread with no received packets, just to register the payload and
// collect its first packets. These are queued after engineLock is released.
void KoDPP2PEngine::SendTransfer(KoDPTransBuffer* payload) {
    if (!payload)
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::NullPointer),
                           "KoDPP2PEngine", "SendTransfer");
    KoList<KoDPPacket> none;
    KoList<KoDPPacket> outgoing;
    {
        // Not running in a forked child, which takes none of the engine's locks.
        if (!IsRunning())
            throw korva::Frame(KoExceptionFactory::CreateException(
                                   "KoDP engine is not running", KoExceptionCode::OperationFailed),
                               "KoDPP2PEngine", "SendTransfer");
        KoLockGuard guard(engineLock);
        // Tested again under the lock, since a Stop on another thread may have removed the table
        // after the first test.
        if (!transfers)
            throw korva::Frame(KoExceptionFactory::CreateException(
                                   "KoDP engine is not running", KoExceptionCode::OperationFailed),
                               "KoDPP2PEngine", "SendTransfer");
        korva::Traced("KoDPP2PEngine", "SendTransfer", [&] { Process(&none, &outgoing, payload); });
    }
    QueueOutgoing(outgoing);
    // The process thread paces the new transfer from now on.
    shared->receiveReady.notify_one();
}

// Takes ownership in each case: a null is ignored, a forked child frees the packet, and otherwise
// the send loop recycles it after sending.
void KoDPP2PEngine::SendPacket(KoDPPacket* packet) {
    if (!packet) return;
    if (Inherited()) return RecyclePacket(packet);  // no loop sends it here
    {
        std::lock_guard<std::mutex> l(shared->sendMutex);
        shared->sendQueue.AddLast(packet);
    }
    shared->sendReady.notify_one();
}

// Moves the whole list under one lock. One wake-up is enough, as the single send loop drains the
// queue each time.
void KoDPP2PEngine::QueueOutgoing(KoList<KoDPPacket>& outgoing) {
    if (outgoing.Count() == 0) return;
    {
        std::lock_guard<std::mutex> l(shared->sendMutex);
        while (KoDPPacket* p = outgoing.DeQueue()) shared->sendQueue.AddLast(p);
    }
    shared->sendReady.notify_one();
}

void KoDPP2PEngine::RecycleAll(KoList<KoDPPacket>& list) {
    while (KoDPPacket* p = list.DeQueue()) RecyclePacket(p);
}

// Sends the packet bytes alone; the 128-byte address block stays local and just supplies the
// destination.
KoInt64 KoDPP2PEngine::SendTo(KoInt64 handle, KoDPPacket* packet) {
    const KoByte* a = packet->GetAddress();
    return KoDatagram::SendTo(handle, packet->GetHeader(), packet->GetSize(),
                              KoDPPacket::AddressValue(a), KoDPPacket::AddressPort(a));
}

KoInt64 KoDPP2PEngine::ReceiveFrom(KoInt64 handle, KoDPPacket* packet) {
    // Packets are reused, so bytes of a longer earlier datagram would otherwise remain behind a
    // short one.
    std::memset(packet->GetHeader(), 0, W::MaxDatagram);
    KoUInt32 address = 0;
    KoUInt16 from = 0;
    KoInt64 n =
        KoDatagram::ReceiveFrom(handle, packet->GetHeader(), W::MaxDatagram, &address, &from);
    if (n < 0) return n;
    KoDPPacket::MakeAddress(packet->GetAddress(), address, from);
    // For a longer datagram the size is left alone, and the returned length tells ReceiveLoop to
    // drop it.
    if (n <= W::MaxDatagram) packet->SetSize(n);
    return n;
}

void KoDPP2PEngine::ReceiveThread(void* e) { static_cast<KoDPP2PEngine*>(e)->ReceiveLoop(); }
void KoDPP2PEngine::ProcessThread(void* e) { static_cast<KoDPP2PEngine*>(e)->ProcessLoop(); }
void KoDPP2PEngine::SendThread(void* e) { static_cast<KoDPP2PEngine*>(e)->SendLoop(); }

void KoDPP2PEngine::ReceiveLoop() {
    TransportThread own(this);
    KoDPPacket* p = nullptr;
    while (Running()) {
        if (!p) p = AllocPacket();
        if (!p) {
            KoThread::Sleep(1);  // pool exhausted: let the other threads give packets back
            continue;
        }
        p->SetSize(W::MaxDatagram);
        KoInt64 n = ReceiveFrom(socket->GetHandle(), p);
        // The packet is kept and used for the next read, so an idle socket costs no trips to the
        // pool.
        if (n <= 0 || n > W::MaxDatagram) continue;  // nothing, or too long for a packet
        // Called before queueing, because afterwards the process loop may already be using or
        // recycling the packet.
        Guarded([&] { OnPacketReceived(p); });
        bool queued = false;
        {
            std::lock_guard<std::mutex> l(shared->receiveMutex);
            // With 16384 packets waiting, the next one is recycled, which bounds the memory a slow
            // process loop can tie up.
            if (shared->receiveQueue.Count() < MaxReceiveQueue) {
                shared->receiveQueue.AddLast(p);
                queued = true;
            }
        }
        if (!queued) {
            RecyclePacket(p);
            continue;
        }
        // The queue owns the packet now; clearing the pointer makes the next round take a new one
        // and keeps the exit path from recycling it twice.
        p = nullptr;
        shared->receiveReady.notify_one();
    }
    if (p) RecyclePacket(p);
    ThreadEnded();
}

void KoDPP2PEngine::ProcessLoop() {
    TransportThread own(this);
    KoList<KoDPPacket> received;
    KoList<KoDPPacket> outgoing;
    {
        // Gone before the thread says it ended: the engine may go then.
        korva::AbortListener abort(shared->receiveMutex, shared->receiveReady);
        while (Running()) {
            // Live transfers are paced every millisecond; an idle engine waits for datagrams,
            // a new transfer, the stop or the abort.
            bool busy = TransferCount() > 0;
            {
                std::unique_lock<std::mutex> l(shared->receiveMutex);
                if (shared->receiveQueue.Count() == 0) {
                    // The time limit also bounds the delay when a notify arrives just before the
                    // wait begins.
                    shared->receiveReady.wait_for(l, milliseconds(busy ? 1 : 100), [&] {
                        return shared->receiveQueue.Count() > 0 || !Running();
                    });
                }
                while (KoDPPacket* p = shared->receiveQueue.DeQueue()) received.AddLast(p);
            }
            if (!Running()) break;
            // The table is counted again because SendTransfer may have added a transfer during the
            // wait.
            if (received.Count() == 0 && !busy && TransferCount() == 0) continue;
            // Runs at least once even with nothing received, since live transfers need Process for
            // their pacing. It repeats while packets remain, handing over one finished payload per
            // pass.
            do {
                KoDPTransBuffer* finished = nullptr;
                Guarded([&] { finished = Process(&received, &outgoing, nullptr); });
                if (finished) {
                    // Guarded apart from the deletion, so the payload is deleted even when the
                    // hook throws.
                    Guarded([&] { OnTransferDone(finished); });
                    DeletePayload(finished);
                }
            } while (received.Count() > 0 && Running());
            QueueOutgoing(outgoing);
        }
    }
    // Packets left over when the loop was stopped go back to the pool before the thread reports
    // its end.
    RecycleAll(received);
    RecycleAll(outgoing);
    ThreadEnded();
}

void KoDPP2PEngine::SendLoop() {
    TransportThread own(this);
    KoList<KoDPPacket> batch;
    {
        korva::AbortListener abort(shared->sendMutex, shared->sendReady);
        while (Running()) {
            {
                std::unique_lock<std::mutex> l(shared->sendMutex);
                shared->sendReady.wait_for(l, milliseconds(100), [&] {
                    return shared->sendQueue.Count() > 0 || !Running();
                });
                while (KoDPPacket* p = shared->sendQueue.DeQueue()) batch.AddLast(p);
            }
            // Sent outside the lock, so threads that queue packets do not wait for the network.
            // The result of SendTo is not looked at: a datagram that fails to leave is recycled
            // like the others.
            while (KoDPPacket* p = batch.DeQueue()) {
                Guarded([&] { OnPacketSend(p); });
                SendTo(socket->GetHandle(), p);
                RecyclePacket(p);
            }
        }
    }
    RecycleAll(batch);
    ThreadEnded();
}

// Builds a header-only Alive packet whose transfer id field carries the time stamp. When the pool
// gives no packet the ping is silently skipped, and Ping then counts it as lost.
void KoDPP2PEngine::SendPing(const KoByte* address) {
    if (!address || Inherited()) return;
    KoDPPacket* p = AllocPacket();
    if (!p) return;
    p->SetSize(W::AliveSize);
    KoByte* h = p->GetHeader();
    std::memcpy(h, "KoDP", 4);
    W::Put(h, W::TypeAt, static_cast<KoUInt16>(KoDPPacketType::Alive), 2);
    p->SetAddress(address);
    {
        std::lock_guard<std::mutex> l(shared->pingMutex);
        // The wall-clock time, moved on by a millisecond where pings would share it, so
        // that each pong names the one ping it answers.
        KoInt64 stamp = KoEnvironment::GetCurrentTimestamp();
        // Two pings at time 1000 get 1000 and 1001; if the clock is then set back to 900, the next
        // gets 1002.
        if (stamp <= shared->lastStamp) stamp = shared->lastStamp + 1;
        shared->lastStamp = stamp;
        W::Put(h, W::TransferIdAt, static_cast<KoUInt64>(stamp), 8);
        // Recorded before the packet is queued, so its pong cannot arrive ahead of the entry.
        // Pings sent outside a Ping call, or to another peer, are not recorded.
        if (shared->pinging &&
            std::memcmp(address, shared->pingAddress, sizeof shared->pingAddress) == 0) {
            auto at = shared->outstanding.find(stamp);
            if (at == shared->outstanding.end())
                shared->outstanding[stamp] = {1, KoEnvironment::GetTickCount()};
            else
                ++at->second.unanswered;
        }
    }
    SendPacket(p);
}

void KoDPP2PEngine::OnPong(KoDPPacket* packet) {
    std::lock_guard<std::mutex> l(shared->pingMutex);
    if (!shared->pinging ||
        std::memcmp(packet->GetAddress(), shared->pingAddress, sizeof shared->pingAddress) != 0)
        return;
    auto stamp = static_cast<KoInt64>(W::Get(packet->GetHeader(), W::TransferIdAt, 8));
    auto at = shared->outstanding.find(stamp);
    // An unknown stamp, or a second pong for a ping already answered, does not count; this keeps
    // pongCount within the pings sent.
    if (at == shared->outstanding.end() || at->second.unanswered == 0) return;
    --at->second.unanswered;
    ++shared->pongCount;
    shared->roundTripSum += KoEnvironment::GetTickCount() - at->second.sentAt;
    shared->pongArrived.notify_all();
}

void KoDPP2PEngine::Ping(const KoByte* address, float* loss, KoInt64* roundTrip, KoInt32 timeout) {
    Ping(address, loss, roundTrip, timeout, 100);
}

// Opens a round under pingMutex, sends the pings, then sleeps until OnPong has counted enough
// answers or the time is up. The bookkeeping holds one round, with one peer, at a time.
void KoDPP2PEngine::Ping(const KoByte* address, float* loss, KoInt64* roundTrip, KoInt32 timeout,
                         KoInt32 count) {
    if (Inherited()) {
        // No loop sends or receives here: every ping is lost at once.
        if (loss) *loss = 1.0f;
        if (roundTrip) *roundTrip = -1;
        return;
    }
    // Taken before sending, so the time spent queueing the pings counts towards the time-out.
    KoInt64 start = KoEnvironment::GetTickCount();
    {
        std::lock_guard<std::mutex> l(shared->pingMutex);
        shared->pinging = address != nullptr;
        if (address) std::memcpy(shared->pingAddress, address, sizeof shared->pingAddress);
        shared->outstanding.clear();
        shared->pongCount = 0;
        shared->roundTripSum = 0;
    }
    if (address)
        for (KoInt32 i = 0; i < count; ++i) SendPing(address);
    KoUInt32 pongs;
    KoInt64 sum;
    {
        korva::AbortListener abort(shared->pingMutex, shared->pongArrived);
        std::unique_lock<std::mutex> l(shared->pingMutex);
        for (;;) {
            if (count <= 0 || shared->pongCount >= static_cast<KoUInt32>(count)) break;
            KoInt64 left = timeout - (KoEnvironment::GetTickCount() - start);
            if (left <= 0 || KoThread::IsThreadsAbort()) break;
            // Waits in slices of at most 100 ms, then checks count, time left and abort again.
            shared->pongArrived.wait_for(l, milliseconds(left < 100 ? left : 100));
        }
        pongs = shared->pongCount;
        sum = shared->roundTripSum;
        // Closes the round under the same lock that read the results, so later pongs are ignored.
        shared->pinging = false;
        shared->outstanding.clear();
    }
    // With 100 pings and 97 pongs the loss is 3 / 100 = 0.03; a count of zero or less reports 1.
    if (loss)
        *loss = count > 0 ? static_cast<float>(count - static_cast<KoInt64>(pongs)) / count : 1.0f;
    // Integer arithmetic: 97 pongs with a sum of 970 ms give 970 / 97 / 2 = 5, while a mean of 1
    // ms gives 0.
    if (roundTrip) *roundTrip = pongs > 0 ? sum / pongs / 2 : -1;
}
