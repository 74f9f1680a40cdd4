#include "kivra/transport/kotp_p2p_engine.h"

#include <exception>

#include "kivra/transport/ko_dp_threads_internal.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "kivra/transport/ko_dp_trans_collection.h"
#include "kivra/transport/kotp_request.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"
#include "korva/services/ko_thread.h"

namespace {

// How long a stop lets the answers of the calls it waited for travel: long enough for a
// peer on a working link, short enough that one that stopped asking does not hold it.
constexpr KoInt64 AnswerDrainMs = 5000;

}  // namespace

const KoInt64 KotpP2PEngine::Type = 0x831000F;

KotpP2PEngine::KotpP2PEngine(KoUInt16 port) : KotpEngine(), KoDPP2PEngine(port) {}

KotpP2PEngine::~KotpP2PEngine() {
    // The transport part is destroyed first: no call may still be sending through it.
    if (IsRunning()) Stop();
    CloseCalls();
}

KoInt64 KotpP2PEngine::GetType() const { return Type; }

void KotpP2PEngine::Start() {
    KoDPP2PEngine::Start();
    OpenCalls();
}

void KotpP2PEngine::Stop() {
    // A forked child's copy has no call and no loop of its own: the transport's stop ends it.
    if (KoDPEngine::Inherited()) return KoDPP2PEngine::Stop();
    // On a worker or a transport thread the waits below would include the caller.
    const kivra_transport::ThreadOwner& owner = kivra_transport::CurrentThreadOwner();
    if (owner.calls == static_cast<KotpEngine*>(this) ||
        owner.transport == static_cast<KoDPP2PEngine*>(this))
        throw korva::Frame(
            KoExceptionFactory::CreateException("Kotp engine cannot stop from its own thread",
                                                KoExceptionCode::OperationFailed),
            "KotpP2PEngine", "Stop");
    CloseCalls();
    // The answers of the calls just waited for are sending transfers: the transport runs on
    // until they are gone (their peers have them) or the time is up.
    KoInt64 until = KoEnvironment::GetTickCount() + AnswerDrainMs;
    while (IsRunning() && !KoThread::IsThreadsAbort() && KoEnvironment::GetTickCount() < until) {
        {
            KoLockGuard guard(engineLock);
            if (!transfers || transfers->Count() == transfers->CountReceiving()) break;
        }
        KoThread::Sleep(2);
    }
    KoDPP2PEngine::Stop();
}

void KotpP2PEngine::OnStopping() { CloseCalls(); }

void KotpP2PEngine::OnTransferDone(KoDPTransBuffer* payload) {
    try {
        ProcessRecvData(payload);
    } catch (KoException* e) {
        // Not a remote-call message, or no room to take it: the transfer is dropped.
        KoExceptionFactory::Recycle(&e);
    } catch (const std::exception&) {
    }
}

void KotpP2PEngine::ProcessRecvData(KoDPTransBuffer* payload) {
    KotpEngine::ProcessRecvData(payload);
}

void KotpP2PEngine::Send(KoData* message, const KoByte* address, const void* id, KoInt64 idLength) {
    korva::Traced("KotpP2PEngine", "Send", [&] {
        if (!message || !address)
            throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
        KoDPTransBuffer* payload = CreatePayload();
        try {
            if (payload->GetType() != KoDPTransData::Type)
                throw KoExceptionFactory::CreateException(u"Object is not KoDPTransData",
                                                          KoExceptionCode::UnknownType);
            KoData* bytes = static_cast<KoDPTransData*>(payload);
            bytes->Set(message);
            if (bytes->GetSize() != message->GetSize())
                throw KoExceptionFactory::CreateException(korva::LastErrorCode());
            payload->SetAddress(address);
            payload->SetId(id, idLength);
            SendTransfer(payload);
        } catch (KoException*) {
            DeletePayload(payload);  // refused: still ours
            throw;
        }
    });
}

void KotpP2PEngine::RecycleRequest(KotpRequest*& request) {
    if (!request) {
        KorvaAssert(false);
        return;
    }
    delete request;
    request = nullptr;
}

void KotpP2PEngine::RecycleResponse(KotpResponse*& response) {
    if (!response) {
        KorvaAssert(false);
        return;
    }
    delete response;
    response = nullptr;
}
