#include "kivra/transport/ko_dp_p2p_engine.h"

#include <chrono>
#include <cstring>
#include <new>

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

constexpr KoInt32 ReceiveBufferBytes = 4 << 20;

void DropException(KoException* e) {
    if (e) KoExceptionFactory::Recycle(&e);
}

// Marks the calling thread as one of the engine's loops while it runs.
class TransportThread {
public:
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

kivra_transport::ThreadOwner& kivra_transport::CurrentThreadOwner() {
    thread_local ThreadOwner owner;
    return owner;
}

KoDPP2PEngine::KoDPP2PEngine(KoUInt16 p)
    : socket(new KoSocketServer(p, 100, 100, true, 511, KoSocketProtocol::UDP)) {
    port = socket->GetPort();
    KoDatagram::SetReceiveBuffer(socket->GetHandle(), ReceiveBufferBytes);
}

KoDPP2PEngine::~KoDPP2PEngine() {
    if (Inherited()) {
        FreeInherited();
        return;
    }
    Stop();
    delete socket;
    RecycleAll(receiveQueue);
    RecycleAll(sendQueue);
}

// A forked child's stop: the loops are the parent's and do not run here, so nothing is
// waited for, and the transfer table is left to the deletion. The child's copy of the socket
// is closed, never shut down.
void KoDPP2PEngine::DropInherited() {
    if (state.load() == StateRunning) state.store(StateStopping);
    if (socket) socket->CloseServer();
}

// A forked child's deletion. A queue whose lock a parent thread held at the fork may be half
// changed and is left; so are the condition variables, whose copies still count the parent's
// threads that waited on them at the fork (their destruction would wait for those threads).
void KoDPP2PEngine::FreeInherited() {
    DropInherited();
    delete socket;
    socket = nullptr;
    for (auto [queue, lock] :
         {std::pair{&receiveQueue, &receiveMutex}, std::pair{&sendQueue, &sendMutex}}) {
        if (!lock->try_lock()) continue;
        RecycleAll(*queue);
        lock->unlock();
    }
    if (!pingMutex.try_lock())
        new (&outstanding) std::map<KoInt64, Outstanding>();
    else
        pingMutex.unlock();
    for (std::condition_variable* cv : {&receiveReady, &sendReady, &stateChanged, &pongArrived})
        new (cv) std::condition_variable();
}

KoInt64 KoDPP2PEngine::GetSocketHandle() { return socket->GetHandle(); }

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
        state.store(StateRunning);
    }
    void (*threads[])(void*) = {ReceiveThread, ProcessThread, SendThread};
    for (auto* fn : threads) {
        {
            std::lock_guard<std::mutex> l(stateMutex);
            ++runningThreads;
        }
        KoInt64 handle = KoThread::Create(fn, this);
        if (handle != 0) {
            KoThread::Close(handle);
            continue;
        }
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
    receiveReady.notify_all();
    sendReady.notify_all();
    {
        std::unique_lock<std::mutex> l(stateMutex);
        stateChanged.wait(l, [&] { return runningThreads == 0; });
    }
    {
        KoLockGuard guard(engineLock);
        if (!transfers) return;
    }
    Guarded([&] { OnStopping(); });
    KoDPEngine::Stop();
}

void KoDPP2PEngine::ThreadEnded() {
    std::lock_guard<std::mutex> l(stateMutex);
    --runningThreads;
    stateChanged.notify_all();
}

void KoDPP2PEngine::OnStopping() {}
void KoDPP2PEngine::OnTransferDone(KoDPTransBuffer*) {}
void KoDPP2PEngine::OnPacketSend(KoDPPacket*) {}
void KoDPP2PEngine::OnPacketReceived(KoDPPacket*) {}

void KoDPP2PEngine::SendTransfer(KoDPTransBuffer* payload) {
    if (!payload)
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::NullPointer),
                           "KoDPP2PEngine", "SendTransfer");
    KoList<KoDPPacket> none;
    KoList<KoDPPacket> outgoing;
    {
        Held guard(this, engineLock);
        if (!IsRunning() || !guard || !transfers)
            throw korva::Frame(KoExceptionFactory::CreateException(
                                   "KoDP engine is not running", KoExceptionCode::OperationFailed),
                               "KoDPP2PEngine", "SendTransfer");
        korva::Traced("KoDPP2PEngine", "SendTransfer", [&] { Process(&none, &outgoing, payload); });
    }
    QueueOutgoing(outgoing);
    // The process thread paces the new transfer from now on.
    receiveReady.notify_one();
}

void KoDPP2PEngine::SendPacket(KoDPPacket* packet) {
    if (!packet) return;
    if (Inherited()) return RecyclePacket(packet);  // no loop sends it here
    {
        std::lock_guard<std::mutex> l(sendMutex);
        sendQueue.AddLast(packet);
    }
    sendReady.notify_one();
}

void KoDPP2PEngine::QueueOutgoing(KoList<KoDPPacket>& outgoing) {
    if (outgoing.Count() == 0) return;
    {
        std::lock_guard<std::mutex> l(sendMutex);
        while (KoDPPacket* p = outgoing.DeQueue()) sendQueue.AddLast(p);
    }
    sendReady.notify_one();
}

void KoDPP2PEngine::RecycleAll(KoList<KoDPPacket>& list) {
    while (KoDPPacket* p = list.DeQueue()) RecyclePacket(p);
}

KoInt64 KoDPP2PEngine::SendTo(KoInt64 handle, KoDPPacket* packet) {
    const KoByte* a = packet->GetAddress();
    return KoDatagram::SendTo(handle, packet->GetHeader(), packet->GetSize(),
                              KoDPPacket::AddressValue(a), KoDPPacket::AddressPort(a));
}

KoInt64 KoDPP2PEngine::ReceiveFrom(KoInt64 handle, KoDPPacket* packet) {
    std::memset(packet->GetHeader(), 0, W::MaxDatagram);
    KoUInt32 address = 0;
    KoUInt16 from = 0;
    KoInt64 n =
        KoDatagram::ReceiveFrom(handle, packet->GetHeader(), W::MaxDatagram, &address, &from);
    if (n < 0) return n;
    KoDPPacket::MakeAddress(packet->GetAddress(), address, from);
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
        if (n <= 0 || n > W::MaxDatagram) continue;  // nothing, or too long for a packet
        Guarded([&] { OnPacketReceived(p); });
        bool queued = false;
        {
            std::lock_guard<std::mutex> l(receiveMutex);
            if (receiveQueue.Count() < MaxReceiveQueue) {
                receiveQueue.AddLast(p);
                queued = true;
            }
        }
        if (!queued) {
            RecyclePacket(p);
            continue;
        }
        p = nullptr;
        receiveReady.notify_one();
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
        korva::AbortListener abort(receiveMutex, receiveReady);
        while (Running()) {
            // Live transfers are paced every millisecond; an idle engine waits for datagrams,
            // a new transfer, the stop or the abort.
            bool busy = TransferCount() > 0;
            {
                std::unique_lock<std::mutex> l(receiveMutex);
                if (receiveQueue.Count() == 0) {
                    receiveReady.wait_for(l, milliseconds(busy ? 1 : 100),
                                          [&] { return receiveQueue.Count() > 0 || !Running(); });
                }
                while (KoDPPacket* p = receiveQueue.DeQueue()) received.AddLast(p);
            }
            if (!Running()) break;
            if (received.Count() == 0 && !busy && TransferCount() == 0) continue;
            do {
                KoDPTransBuffer* finished = nullptr;
                Guarded([&] { finished = Process(&received, &outgoing, nullptr); });
                if (finished) {
                    Guarded([&] { OnTransferDone(finished); });
                    DeletePayload(finished);
                }
            } while (received.Count() > 0 && Running());
            QueueOutgoing(outgoing);
        }
    }
    RecycleAll(received);
    RecycleAll(outgoing);
    ThreadEnded();
}

void KoDPP2PEngine::SendLoop() {
    TransportThread own(this);
    KoList<KoDPPacket> batch;
    {
        korva::AbortListener abort(sendMutex, sendReady);
        while (Running()) {
            {
                std::unique_lock<std::mutex> l(sendMutex);
                sendReady.wait_for(l, milliseconds(100),
                                   [&] { return sendQueue.Count() > 0 || !Running(); });
                while (KoDPPacket* p = sendQueue.DeQueue()) batch.AddLast(p);
            }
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
        std::lock_guard<std::mutex> l(pingMutex);
        // The wall-clock time, moved on by a millisecond where pings would share it, so
        // that each pong names the one ping it answers.
        KoInt64 stamp = KoEnvironment::GetCurrentTimestamp();
        if (stamp <= lastStamp) stamp = lastStamp + 1;
        lastStamp = stamp;
        W::Put(h, W::TransferIdAt, static_cast<KoUInt64>(stamp), 8);
        if (pinging && std::memcmp(address, pingAddress, sizeof pingAddress) == 0) {
            auto at = outstanding.find(stamp);
            if (at == outstanding.end())
                outstanding[stamp] = {1, KoEnvironment::GetTickCount()};
            else
                ++at->second.unanswered;
        }
    }
    SendPacket(p);
}

void KoDPP2PEngine::OnPong(KoDPPacket* packet) {
    std::lock_guard<std::mutex> l(pingMutex);
    if (!pinging || std::memcmp(packet->GetAddress(), pingAddress, sizeof pingAddress) != 0) return;
    auto stamp = static_cast<KoInt64>(W::Get(packet->GetHeader(), W::TransferIdAt, 8));
    auto at = outstanding.find(stamp);
    if (at == outstanding.end() || at->second.unanswered == 0) return;
    --at->second.unanswered;
    ++pongCount;
    roundTripSum += KoEnvironment::GetTickCount() - at->second.sentAt;
    pongArrived.notify_all();
}

void KoDPP2PEngine::Ping(const KoByte* address, float* loss, KoInt64* roundTrip, KoInt32 timeout) {
    Ping(address, loss, roundTrip, timeout, 100);
}

void KoDPP2PEngine::Ping(const KoByte* address, float* loss, KoInt64* roundTrip, KoInt32 timeout,
                         KoInt32 count) {
    if (Inherited()) {
        // No loop sends or receives here: every ping is lost at once.
        if (loss) *loss = 1.0f;
        if (roundTrip) *roundTrip = -1;
        return;
    }
    KoInt64 start = KoEnvironment::GetTickCount();
    {
        std::lock_guard<std::mutex> l(pingMutex);
        pinging = address != nullptr;
        if (address) std::memcpy(pingAddress, address, sizeof pingAddress);
        outstanding.clear();
        pongCount = 0;
        roundTripSum = 0;
    }
    if (address)
        for (KoInt32 i = 0; i < count; ++i) SendPing(address);
    KoUInt32 pongs;
    KoInt64 sum;
    {
        korva::AbortListener abort(pingMutex, pongArrived);
        std::unique_lock<std::mutex> l(pingMutex);
        for (;;) {
            if (count <= 0 || pongCount >= static_cast<KoUInt32>(count)) break;
            KoInt64 left = timeout - (KoEnvironment::GetTickCount() - start);
            if (left <= 0 || KoThread::IsThreadsAbort()) break;
            pongArrived.wait_for(l, milliseconds(left < 100 ? left : 100));
        }
        pongs = pongCount;
        sum = roundTripSum;
        pinging = false;
        outstanding.clear();
    }
    if (loss)
        *loss = count > 0 ? static_cast<float>(count - static_cast<KoInt64>(pongs)) / count : 1.0f;
    if (roundTrip) *roundTrip = pongs > 0 ? sum / pongs / 2 : -1;
}
