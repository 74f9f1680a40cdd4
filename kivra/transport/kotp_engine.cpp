#include "kivra/transport/kotp_engine.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>

#include "kivra/transport/ko_dp_p2p_engine.h"
#include "kivra/transport/ko_dp_threads_internal.h"
#include "kivra/transport/ko_dp_trans_buffer.h"
#include "kivra/transport/kotp_engine_internal.h"
#include "kivra/transport/kotp_method.h"
#include "kivra/transport/kotp_request.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_key_value_collection.h"
#include "korva/core/ko_object_cache.h"
#include "korva/core/ko_string.h"
#include "korva/services/ko_process.h"
#include "korva/services/ko_thread.h"

namespace {

// The method this thread runs, so that a method removing itself is not waited for.
thread_local KotpMethod* runningMethod = nullptr;

void GiveBack(KoException* e) {
    if (!e) return;
    try {
        KoExceptionFactory::Recycle(&e);
    } catch (KoException* inner) {
        // An unregistered kind cannot be pooled; it is dropped rather than thrown on.
        (void)inner;
    }
}

KoException* Unknown(const KoWChar* text) {
    return KoExceptionFactory::CreateException(text, KoExceptionCode::UnknownType);
}

// The message bytes of a payload that must be an in-memory one.
KoDPTransData* AsMessage(KoDPTransBuffer* payload) {
    if (!payload || payload->GetType() != KoDPTransData::Type)
        throw Unknown(u"Object is not KoDPTransData");
    return static_cast<KoDPTransData*>(payload);
}

// Whether the calling thread is one of the engine's workers, or of its transport's loops.
bool OnOwnThread(const KotpEngine* engine) {
    const kivra_transport::ThreadOwner& owner = kivra_transport::CurrentThreadOwner();
    if (owner.calls == engine) return true;
    return owner.transport && owner.transport == dynamic_cast<const KoDPP2PEngine*>(engine);
}

// Fills a context from a payload whose bytes start at the package image.
void ReadValues(KotpContext* context, KoDPTransData* message) { context->Set(message); }

}  // namespace

struct KotpEngine::Shared {
    std::condition_variable methodIdle;
    std::map<KotpMethod*, KoInt64> busy;  // running calls per method

    KoList<KotpRequestWait> waiting;

    std::condition_variable callsEnded;
    std::condition_variable work;
    bool open = false;
    bool retire = false;  // workers end when the queue is empty
    KoInt64 calls = 0;    // queued or running
    KoList<KotpEngineResponseTask> queue;
    KoInt64 workers = 0;  // running worker threads
    KoInt64 idleWorkers = 0;
};

KotpRequestWait::KotpRequestWait() = default;

KotpEngineResponseTask::KotpEngineResponseTask() = default;

void KotpEngineResponseTask::Execute() {
    KotpEngine* owner = engine;
    KotpResponse* response = nullptr;
    try {
        if (error) {
            response = new KotpResponse();
            response->Set(u"errorno", error->GetCode());
            response->Set(u"message", error->GetMsg());
        } else {
            response = owner->Dispatch(request);
        }
        if (response) {
            response->SetAddress(request->GetAddress());
            response->SetSequence(request->GetSequence());
            KoByte id[16];
            request->GetId(id, 16);
            response->SetId(id, 16);
            owner->SendResponse(response);
        }
    } catch (KoException* e) {
        GiveBack(e);
    } catch (const std::exception&) {
        // A method's own failure ends its call, never the worker.
    } catch (...) {
    }
    delete response;
    delete request;
    request = nullptr;
    GiveBack(error);
    error = nullptr;
    engine = nullptr;
    KoObject* self = this;
    owner->taskPool->In(&self);
    owner->EndCall();
}

KotpEngine::KotpEngine()
    : process(KoProcess::GetCurrentPID()),
      methods(new KoKeyValueCollection()),
      waitPool(new KoCache<KotpRequestWait>(-1, -1)),
      shared(new Shared()),
      taskPool(new KoCache<KotpEngineResponseTask>(-1, MaxPendingCalls)) {}

// In a forked child the workers run in the parent only, and a parent thread may have been
// changing any of the engine's lists: all is left as it is.
KotpEngine::~KotpEngine() {
    if (Inherited()) return;
    CloseCalls();
    {
        std::lock_guard<std::mutex> g(methodLock);
        methods->Clear();
    }
    {
        std::lock_guard<std::mutex> g(waitLock);
        while (KotpRequestWait* w = shared->waiting.Pop()) {
            delete w->response;
            KoObject* o = w;
            waitPool->In(&o);
        }
    }
    {
        std::unique_lock<std::mutex> g(callLock);
        shared->retire = true;
        shared->work.notify_all();
        shared->callsEnded.wait(g, [&] { return shared->workers == 0; });
    }
    delete taskPool;
    delete waitPool;
    delete methods;
    delete shared;
}

bool KotpEngine::Inherited() const { return process != KoProcess::GetCurrentPID(); }

bool KotpEngine::AddMethod(KotpMethod* method) {
    return korva::Traced("KotpEngine", "AddMethod", [&] {
        if (!method) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
        // No worker of this process would run it.
        if (Inherited())
            throw KoExceptionFactory::CreateException(
                "Kotp engine takes no calls in a forked child", KoExceptionCode::OperationFailed);
        std::lock_guard<std::mutex> g(methodLock);
        return methods->Add(method->GetName(), method);
    });
}

bool KotpEngine::RemoveMethod(KotpMethod* method) {
    if (!method) return false;
    if (Inherited()) {
        // No call runs here. Untied for the child, which may delete it; the table is left.
        if (method->IsDisposable()) return false;
        return method->SetDisposable(methods->GetObjectID(), true);
    }
    std::unique_lock<std::mutex> g(methodLock);
    if (!methods->RemoveElement(static_cast<KoObject*>(method))) return false;
    // The engine's own threads do not wait: the call they wait for may wait for them.
    if (runningMethod != method && !OnOwnThread(this))
        shared->methodIdle.wait(g, [&] { return shared->busy.count(method) == 0; });
    return true;
}

KotpMethod* KotpEngine::Enter(KotpRequest* request) {
    KoString* name = request->GetString(u"method");
    if (!name) return nullptr;
    // No call runs in a forked child, which takes none of the engine's locks.
    if (Inherited()) {
        KotpContext::Recycle(&name);
        return nullptr;
    }
    std::unique_lock<std::mutex> g(methodLock);
    auto* method = static_cast<KotpMethod*>(methods->GetElement(name));
    KotpContext::Recycle(&name);
    if (method) shared->busy[method]++;
    return method;
}

void KotpEngine::Leave(KotpMethod* method) {
    std::lock_guard<std::mutex> g(methodLock);
    auto at = shared->busy.find(method);
    if (--at->second == 0) {
        shared->busy.erase(at);
        shared->methodIdle.notify_all();
    }
}

KotpResponse* KotpEngine::Dispatch(KotpRequest* request) {
    return korva::Traced("KotpEngine", "Dispatch", [&]() -> KotpResponse* {
        if (!request) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
        KotpMethod* method = Enter(request);
        if (!method) {
            auto* response = new KotpResponse();
            try {
                response->Set(u"return", u"unknown method");
            } catch (KoException*) {
                delete response;
                throw;
            }
            return response;
        }
        struct Running {
            KotpEngine* engine;
            KotpMethod* method;
            KotpMethod* outer;
            ~Running() {
                runningMethod = outer;
                engine->Leave(method);
            }
        } running{this, method, runningMethod};
        runningMethod = method;
        return method->Execute(request);
    });
}

void KotpEngine::ProcessRecvData(KoDPTransBuffer* payload) {
    korva::Traced(
        "KotpEngine", "ProcessRecvData",
        [&] {
            KoDPTransData* message = AsMessage(payload);
            KoData* bytes = message;
            KoUInt64 kind = bytes->GetValueUInt64(0);
            KoUInt64 sequence = bytes->GetValueUInt64(1);
            if (kind != RequestKind && kind != ResponseKind)
                throw Unknown(u"dataRecv is not KotpRequest and KotpResponse");
            // The handlers see the package image alone; the head is put back for the caller.
            KoInt64 start = bytes->GetOffset();
            bytes->SetOffset(start + MessageHead);
            try {
                if (kind == RequestKind)
                    OnRecvRequest(payload, sequence);
                else
                    OnRecvResponse(payload, sequence);
            } catch (...) {
                bytes->SetOffset(start);
                throw;
            }
            bytes->SetOffset(start);
        },
        korva::Arg("KoDPTransBuffer*", payload ? "<KoDPTransBuffer>" : "<NULL>"));
}

void KotpEngine::OnRecvRequest(KoDPTransBuffer* payload, KoUInt64 sequence) {
    KoDPTransData* message = AsMessage(payload);
    if (!BeginCall()) return;  // stopping, or too many calls under way
    KotpRequest* request = nullptr;
    KoException* error = nullptr;
    KotpEngineResponseTask* task = nullptr;
    try {
        request = new KotpRequest();
        try {
            ReadValues(request, message);
        } catch (KoException* e) {
            error = e;  // answered with its code and message
        }
        request->SetSequence(sequence);
        request->SetAddress(payload->GetAddress());
        KoByte id[16];
        payload->GetId(id, 16);
        request->SetId(id, 16);
        task = static_cast<KotpEngineResponseTask*>(taskPool->Out());
        if (!task) throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
        task->engine = this;
        task->request = request;
        task->error = error;
        Queue(task);
    } catch (...) {
        if (task) {
            task->engine = nullptr;
            task->request = nullptr;
            task->error = nullptr;
            KoObject* o = task;
            taskPool->In(&o);
        }
        delete request;
        GiveBack(error);
        EndCall();
        throw;
    }
}

void KotpEngine::OnRecvResponse(KoDPTransBuffer* payload, KoUInt64 sequence) {
    KoDPTransData* message = AsMessage(payload);
    auto* response = new KotpResponse();
    try {
        try {
            ReadValues(response, message);
        } catch (KoException* e) {
            KoInt64 code = e->GetCode();
            try {
                response->Set(u"errorno", code);
                response->Set(u"message", e->GetMsg());
            } catch (KoException*) {
                GiveBack(e);
                throw;
            }
            GiveBack(e);
        }
        response->SetSequence(sequence);
        response->SetAddress(payload->GetAddress());
        KoByte id[16];
        payload->GetId(id, 16);
        response->SetId(id, 16);
    } catch (...) {
        delete response;
        throw;
    }
    // No call waits in a forked child, which takes none of the engine's locks.
    if (Inherited()) {
        delete response;
        return;
    }
    std::lock_guard<std::mutex> g(waitLock);
    for (KoInt64 i = 0, n = shared->waiting.Count(); i < n; i++) {
        KotpRequestWait* w = shared->waiting.GetElement(i);
        if (w->request && !w->response && w->request->GetSequence() == sequence) {
            w->response = response;
            return;
        }
    }
    delete response;
}

void KotpEngine::Send(KoData*, const KoByte*, const void*, KoInt64) {}

void KotpEngine::SendResponse(KotpResponse* response) {
    korva::Traced(
        "KotpEngine", "SendResponse",
        [&] {
            if (!response) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
            KoData* message = response->Serialize();
            try {
                KoByte head[MessageHead];
                for (int i = 0; i < 8; i++) {
                    head[i] = static_cast<KoByte>(ResponseKind >> (8 * i));
                    head[8 + i] = static_cast<KoByte>(response->GetSequence() >> (8 * i));
                }
                KoInt64 size = message->GetSize();
                message->Prepend(head, MessageHead);
                if (message->GetSize() != size + MessageHead)
                    throw KoExceptionFactory::CreateException(korva::LastErrorCode());
                KoByte id[16];
                response->GetId(id, 16);
                Send(message, response->GetAddress(), id, 16);
            } catch (KoException*) {
                KotpContext::Recycle(&message);
                throw;
            }
            KotpContext::Recycle(&message);
        },
        korva::Arg("KotpResponse*", response ? "<KotpResponse>" : "<NULL>"));
}

KoInt64 KotpEngine::PendingCalls() {
    if (Inherited()) return 0;  // the calls under way are the parent's
    std::lock_guard<std::mutex> g(callLock);
    return shared->calls;
}

void KotpEngine::OpenCalls() {
    if (Inherited()) return;  // no worker would take them
    std::lock_guard<std::mutex> g(callLock);
    shared->open = true;
}

void KotpEngine::CloseCalls() {
    if (Inherited()) return;  // calls are taken only in the parent, and end there
    korva::AbortListener abort(callLock, shared->callsEnded);
    std::unique_lock<std::mutex> g(callLock);
    shared->open = false;
    // A worker would wait for its own call.
    if (kivra_transport::CurrentThreadOwner().calls == this) return;
    while (shared->calls > 0) {
        // On the abort the workers leave: what is still queued will never run.
        if (KoThread::IsThreadsAbort()) {
            g.unlock();
            DropQueued();
            g.lock();
        }
        shared->callsEnded.wait_for(g, std::chrono::milliseconds(100));
    }
}

void KotpEngine::DropQueued() {
    for (;;) {
        KotpEngineResponseTask* task;
        {
            std::lock_guard<std::mutex> g(callLock);
            task = shared->queue.DeQueue();
        }
        if (!task) return;
        Unqueue(task);
        EndCall();
    }
}

void KotpEngine::Unqueue(KotpEngineResponseTask* task) {
    delete task->request;
    task->request = nullptr;
    GiveBack(task->error);
    task->error = nullptr;
    task->engine = nullptr;
    KoObject* o = task;
    taskPool->In(&o);
}

void KotpEngine::Queue(KotpEngineResponseTask* task) {
    bool makeWorker = false;
    {
        std::lock_guard<std::mutex> g(callLock);
        shared->queue.EnQueue(task);
        if (shared->queue.Count() > shared->idleWorkers && shared->workers < MaxWorkers) {
            shared->workers++;
            makeWorker = true;
        }
        shared->work.notify_one();
    }
    if (!makeWorker) return;
    KoInt64 handle = KoThread::Create(&KotpEngine::WorkerProc, this);
    if (handle != 0) {
        KoThread::Close(handle);  // the worker is awaited through the engine's count
        return;
    }
    {
        std::lock_guard<std::mutex> g(callLock);
        shared->workers--;
        shared->callsEnded.notify_all();
        // The task stays queued for a worker that exists, or for the abort's drop; without
        // any worker it cannot run.
        if (shared->workers == 0) {
            shared->queue.RemoveElement(task);
            throw KoExceptionFactory::CreateException(KoExceptionCode::InitFailed, KoLastError);
        }
    }
}

void KotpEngine::WorkerProc(void* engine) { static_cast<KotpEngine*>(engine)->Work(); }

void KotpEngine::Work() {
    kivra_transport::CurrentThreadOwner().calls = this;
    for (;;) {
        KotpEngineResponseTask* task;
        {
            korva::AbortListener abort(callLock, shared->work);
            std::unique_lock<std::mutex> g(callLock);
            shared->idleWorkers++;
            shared->work.wait(g, [&] {
                return shared->queue.Count() > 0 || shared->retire || KoThread::IsThreadsAbort();
            });
            shared->idleWorkers--;
            task = KoThread::IsThreadsAbort() ? nullptr : shared->queue.DeQueue();
        }
        if (!task) {
            // The last touch of the engine, after its listener has gone: its destructor waits
            // for this count. Only a retire or the abort gets here, when no call comes any more.
            kivra_transport::CurrentThreadOwner().calls = nullptr;
            std::lock_guard<std::mutex> g(callLock);
            shared->workers--;
            shared->callsEnded.notify_all();
            return;
        }
        task->Execute();  // answers, gives the task back and ends the call
    }
}

bool KotpEngine::BeginCall() {
    if (Inherited()) return false;  // refused: no worker of this process would answer it
    std::lock_guard<std::mutex> g(callLock);
    if (!shared->open || shared->calls >= MaxPendingCalls) return false;
    shared->calls++;
    return true;
}

void KotpEngine::EndCall() {
    std::lock_guard<std::mutex> g(callLock);
    shared->calls--;
    shared->callsEnded.notify_all();
}
