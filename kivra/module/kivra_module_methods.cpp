#include "kivra/module/kivra_module_methods.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "kivra/module/kivra_failure_internal.h"
#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_module.h"
#include "kivra/module/kivra_module_methods_internal.h"
#include "kivra/module/kivra_named_values_internal.h"
#include "kivra/module/kivra_transport_engine.h"
#include "kivra/transport/kotp_request.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string_factory.h"
#include "korva/services/ko_file_directory.h"
#include "korva/services/ko_path.h"
#include "korva/services/ko_served_file.h"

using kivra::StringHold;

namespace {

constexpr KoInt64 MaxPathUnits = 255;
constexpr const KoWChar* Ok = u"ok";

using Reply = std::unique_ptr<KotpResponse>;

// The failure f throws, caught to become the reply; null when it throws none. A failure
// made from a text alone is given a code: a caller reads "errorno" 0 as success.
template <class F>
KoException* Failure(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        return kivra::Coded(e);
    }
    return nullptr;
}

// "errorno" and "return" of a failure (given back here), or "return" = "ok".
void Finish(KotpResponse* reply, KoException* failure) {
    if (!failure) {
        reply->Set(u"return", Ok);
        return;
    }
    try {
        reply->Set(u"errorno", failure->GetCode());
        reply->Set(u"return", failure->GetMsg());
    } catch (KoException*) {
        kivra::Drop(failure);
        throw;
    }
    kivra::Drop(failure);
}

[[noreturn]] void Refuse() {
    throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
}

[[noreturn]] void NotThere() {
    throw KoExceptionFactory::CreateIOException(KoIOExceptionCode::FileNotFound);
}

// The request's "path" as the file methods take it; a missing, long, climbing or
// control-character path is refused with 256. File names are bytes: what is no UTF-8 in the
// path stays those bytes, as the lists give them, and names the same entry.
KoString* AcceptedPath(KotpRequest* request) {
    kivra::Hold<KoData> bytes(request->GetData(u"path"));
    if (!bytes) Refuse();
    StringHold path(KoStringFactory::CreateString());
    KivraNamedValues::NameOf(reinterpret_cast<const char*>(bytes->GetPointer()), bytes->GetSize(),
                             path);
    if (path->GetLength() > MaxPathUnits || path->IndexOf(u"..") >= 0) Refuse();
    for (KoInt64 i = 0; i < path->GetLength(); i++) {
        KoWChar unit = path->CharAt(i);
        if (unit < 0x20 || unit == 0x7F) Refuse();
    }
    return path.release();
}

// The working directory joined with an accepted path of the request.
KoString* Beneath(KivraModule* module, KotpRequest* request) {
    StringHold path(AcceptedPath(request));
    return KoPath::Combine(module->GetWorkingDirectory(), path);
}

void JoinName(KoString* list, KoString* path) {
    StringHold name(KoPath::GetName(path));
    if (list->GetLength() > 0) list->Append(u",");
    list->Append(name.get());
}

// A list of names as their bytes, so that a name that is no UTF-8 comes back as itself.
void SetList(KotpResponse* reply, const KoWChar* key, KoString* list) {
    std::string bytes = KivraNamedValues::BytesOf(list);
    KoData data(bytes.data(), static_cast<KoInt64>(bytes.size()));
    reply->SetData(key, &data);
}

}  // namespace

// The shared part

KivraModuleMethod::KivraModuleMethod(KivraModule* module, const KoWChar* name)
    : KotpMethod(name), module(module) {}
KivraModuleMethod::~KivraModuleMethod() = default;

// "status"

KivraModuleMethodStatus::KivraModuleMethodStatus(KivraModule* module)
    : KivraModuleMethod(module, u"status") {}

KotpResponse* KivraModuleMethodStatus::Execute(KotpRequest*) {
    Reply reply(new KotpResponse());
    StringHold text(GetModule()->GetStatusText());
    reply->Set(u"return", text.get());
    return reply.release();
}

// "collect" and the seven like it

KivraModuleMethodCollect::KivraModuleMethodCollect(KivraModule* module)
    : KivraModuleMethod(module, u"collect") {}
KivraModuleMethodCollect::KivraModuleMethodCollect(KivraModule* module, const KoWChar* name)
    : KivraModuleMethod(module, name) {}

KotpResponse* KivraModuleMethodCollect::Execute(KotpRequest*) {
    GetModule()->Collect();
    Reply reply(new KotpResponse());
    reply->Set(u"return", Ok);
    return reply.release();
}

KivraModuleMethodGetIncremental::KivraModuleMethodGetIncremental(KivraModule* m)
    : KivraModuleMethodCollect(m, u"GetIncremental") {}
KivraModuleMethodGetMagnification::KivraModuleMethodGetMagnification(KivraModule* m)
    : KivraModuleMethodCollect(m, u"GetMagnification") {}
KivraModuleMethodSetIncremental::KivraModuleMethodSetIncremental(KivraModule* m)
    : KivraModuleMethodCollect(m, u"SetIncremental") {}
KivraModuleMethodSetMagnification::KivraModuleMethodSetMagnification(KivraModule* m)
    : KivraModuleMethodCollect(m, u"SetMagnification") {}
KivraModuleMethodSetKey::KivraModuleMethodSetKey(KivraModule* m)
    : KivraModuleMethodCollect(m, u"SetKey") {}
KivraModuleMethodGetKey::KivraModuleMethodGetKey(KivraModule* m)
    : KivraModuleMethodCollect(m, u"GetKey") {}
KivraModuleMethodSync::KivraModuleMethodSync(KivraModule* m)
    : KivraModuleMethodCollect(m, u"Sync") {}

// "updatetask"

// Runs are numbered as they start. A call needs a run that started after it came: the one
// after the run under way (or a new one when none runs), so it never takes the answer of a
// download that began before it asked.
struct KivraModuleMethodUpdateTask::Runs {
    // Calls in the method at once, the running one included: a download against a silent
    // panel lasts long, and waiting calls must leave the engine's workers to other methods.
    static constexpr int MaxCalls = 4;

    std::mutex lock;
    // guards: everything below
    std::condition_variable ended;
    int calls = 0;
    bool running = false;
    KoUInt64 started = 0;
    KoUInt64 finished = 0;
    // The outcome of the last finished run.
    bool failed = false;
    KoInt64 code = 0;
    std::u16string message;
};

KivraModuleMethodUpdateTask::KivraModuleMethodUpdateTask(KivraModule* module)
    : KivraModuleMethod(module, u"updatetask"), runs(std::make_unique<Runs>()) {}
KivraModuleMethodUpdateTask::~KivraModuleMethodUpdateTask() = default;

KotpResponse* KivraModuleMethodUpdateTask::Execute(KotpRequest* request) {
    Reply reply(new KotpResponse());
    bool failed;
    KoInt64 code;
    std::u16string message;
    {
        std::unique_lock<std::mutex> guard(runs->lock);
        if (runs->calls >= Runs::MaxCalls) {
            guard.unlock();
            reply->Set(u"errorno", KoExceptionCode::ObjectIsLocked);
            reply->Set(u"return", u"Busy: a task download is under way, try again later.");
            return reply.release();
        }
        runs->calls++;
        struct Leave {
            Runs& runs;
            ~Leave() { runs.calls--; }  // under the lock, which every way out holds
        } leave{*runs};
        KoUInt64 needed = runs->started + 1;
        while (runs->finished < needed) {
            if (runs->running) {
                runs->ended.wait(guard);
                continue;
            }
            runs->running = true;
            runs->started++;
            guard.unlock();
            KoException* e = nullptr;
            try {
                e = Failure([&] { korva::MemoryChecked([&] { GetModule()->UpdateTask(); }); });
            } catch (...) {
                // No library exception: this call ends unanswered; a waiting one runs anew.
                guard.lock();
                runs->running = false;
                runs->ended.notify_all();
                throw;
            }
            guard.lock();
            runs->running = false;
            runs->finished = runs->started;
            runs->failed = e != nullptr;
            runs->code = e ? e->GetCode() : 0;
            runs->message.clear();
            if (e) {
                korva::Frame(e, "KivraModuleMethodUpdateTask", "Reaponse",
                             korva::Arg("KotpRequest*", reinterpret_cast<KoInt64>(request)));
                KoString* text = e->GetMsg();
                runs->message.assign(reinterpret_cast<const char16_t*>(text->GetPointer()),
                                     static_cast<std::size_t>(text->GetLength()));
                kivra::Drop(e);
            }
            runs->ended.notify_all();
        }
        failed = runs->failed;
        code = runs->code;
        message = runs->message;
    }
    reply->Set(u"errorno", code);
    if (failed) {
        KoString text(message.data(), static_cast<KoInt64>(message.size() * 2));
        reply->Set(u"return", &text);
    } else {
        reply->Set(u"return", Ok);
    }
    return reply.release();
}

// "GetFileAndDirList"

KivraModuleMethodGetFileAndDirList::KivraModuleMethodGetFileAndDirList(KivraModule* module)
    : KivraModuleMethod(module, u"GetFileAndDirList") {}

KotpResponse* KivraModuleMethodGetFileAndDirList::Execute(KotpRequest* request) {
    KoString dirList, fileList, fileSize;
    KoException* failure = Failure([&] {
        KoString* root = GetModule()->GetWorkingDirectory();
        StringHold directory(Beneath(GetModule(), request));
        switch (KoServedFile::Locate(root, directory)) {
            case KoServedKind::Directory:
                break;
            case KoServedKind::Outside:
                Refuse();
            default:
                NotThere();
        }
        kivra::Hold<KoStringCollection> dirs(KoFileDirectory::GetFiles(directory, false, true));
        kivra::Hold<KoStringCollection> files(KoFileDirectory::GetFiles(directory, true, false));
        for (KoInt64 i = 0; i < dirs->Count(); i++) JoinName(&dirList, dirs->GetElement(i));
        for (KoInt64 i = 0; i < files->Count(); i++) {
            KoString* file = files->GetElement(i);
            JoinName(&fileList, file);
            if (i > 0) fileSize.Append(u",");
            fileSize.Append(KoServedFile::Size(root, file));
        }
    });
    if (failure) {
        dirList.Clear();
        fileList.Clear();
        fileSize.Clear();
    }
    Reply reply;
    try {
        reply.reset(new KotpResponse());
        SetList(reply.get(), u"dirList", &dirList);
        SetList(reply.get(), u"fileList", &fileList);
        reply->Set(u"fileSize", &fileSize);
    } catch (...) {
        kivra::Drop(failure);
        throw;
    }
    Finish(reply.get(), failure);
    return reply.release();
}

// "GetFile"

KivraModuleMethodGetFile::KivraModuleMethodGetFile(KivraModule* module)
    : KivraModuleMethod(module, u"GetFile") {}

KotpResponse* KivraModuleMethodGetFile::Execute(KotpRequest* request) {
    kivra::Hold<KoData> data;
    KoException* failure = Failure([&] {
        KoString* root = GetModule()->GetWorkingDirectory();
        StringHold file(Beneath(GetModule(), request));
        KoServedRefusal refused = KoServedRefusal::None;
        data.reset(KoServedFile::Read(root, file, MaxFileSize, &refused));
        switch (refused) {
            case KoServedRefusal::None:
                break;
            case KoServedRefusal::Outside:
                Refuse();
            case KoServedRefusal::NotRegularFile:
                NotThere();
            case KoServedRefusal::OverLimit:
                throw KoExceptionFactory::CreateException(u"File is too large to send",
                                                          KoExceptionCode::ArgumentOutOfRange);
        }
    });
    Reply reply;
    try {
        reply.reset(new KotpResponse());
        KoData empty;
        reply->SetData(u"fileData", data ? data.get() : &empty);
    } catch (...) {
        kivra::Drop(failure);
        throw;
    }
    Finish(reply.get(), failure);
    return reply.release();
}

// The module's twelve, in the order its engine gets them

namespace kivra {

ModuleMethods::ModuleMethods(KivraModule* module) {
    methods.emplace_back(new KivraModuleMethodStatus(module));
    methods.emplace_back(new KivraModuleMethodCollect(module));
    methods.emplace_back(new KivraModuleMethodUpdateTask(module));
    methods.emplace_back(new KivraModuleMethodGetIncremental(module));
    methods.emplace_back(new KivraModuleMethodGetMagnification(module));
    methods.emplace_back(new KivraModuleMethodSetIncremental(module));
    methods.emplace_back(new KivraModuleMethodSetMagnification(module));
    methods.emplace_back(new KivraModuleMethodSetKey(module));
    methods.emplace_back(new KivraModuleMethodGetKey(module));
    methods.emplace_back(new KivraModuleMethodSync(module));
    methods.emplace_back(new KivraModuleMethodGetFileAndDirList(module));
    methods.emplace_back(new KivraModuleMethodGetFile(module));
}

ModuleMethods::~ModuleMethods() = default;

void ModuleMethods::AddTo(KivraTransportEngine* engine) {
    for (auto& method : methods) engine->AddMethod(method.get());
}

}  // namespace kivra
