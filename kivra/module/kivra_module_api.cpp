/*
 * Serves a module's index and status pages over HTTP. A request enters CreatePage, which offers it
 * to the page container and falls back to the 404 page when the container answers null. The API
 * and its pages each hold their own copy of the module name, while the status page asks the module
 * for its text on each request, so the module must outlive the server. Teardown has a fixed order:
 * the engine stops before a page is removed or deleted.
 */
#include "kivra/module/kivra_module_api.h"

#include <string>

#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_module.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_http_server.h"
#include "korva/services/ko_process.h"

namespace {

// The name's text as the built-in pages take it (a zero-terminated copy).
std::u16string NameText(KoString* name) {
    // Built from pointer and length, so the source needs no terminator of its own.
    return std::u16string(reinterpret_cast<const char16_t*>(name->GetPointer()),
                          static_cast<std::size_t>(name->GetLength()));
}

}  // namespace

// The index page

KivraModulePageIndex::KivraModulePageIndex(KivraModule*, KoString* moduleName)
    : KoHttpPage(u"/"), name(kivra::OwnedString(GetObjectID())) {
    name->Set(moduleName);
}

KivraModulePageIndex::~KivraModulePageIndex() { kivra::ReleaseString(GetObjectID(), name); }

KoHttpResponse* KivraModulePageIndex::ToResponse(KoHttpRequest*) {
    return KoHttpServer::DefaultIndex(NameText(name).c_str());
}

// The status page

KivraModulePageStatus::KivraModulePageStatus(KivraModule* module, KoString* moduleName)
    : KoHttpPage(u"/status"), name(kivra::OwnedString(GetObjectID())), module(module) {
    name->Set(moduleName);
}

KivraModulePageStatus::~KivraModulePageStatus() { kivra::ReleaseString(GetObjectID(), name); }

KoHttpResponse* KivraModulePageStatus::ToResponse(KoHttpRequest*) {
    // Fetched before the response exists, so a throw here leaves nothing to recycle.
    kivra::StringHold text(module->GetStatusText());
    KoHttpResponse* response = KoHttpFactory::CreateResponse();
    try {
        response->SetContent(text.get());
        response->SetHeader(u"Content-Type", u"application/json; charset=utf-8");
    } catch (KoException*) {
        // Until it is returned the response belongs to this method, so a failure while filling it
        // must give it back here.
        KoHttpFactory::Recycle(&response);
        throw;
    }
    return response;
}

// The server

KivraModuleAPI::KivraModuleAPI(KivraModule* module, KoString* moduleName, KoErrorReport* report,
                               KoUInt16 port)
    : KoHttpServerEngine(KoHttpServerEfficiencyOptions::KoHttpServerEfficiencyLow, report, port),
      module(module),
      pages(new KoHttpPageContainer()),
      name(kivra::OwnedString(GetObjectID())),
      indexPage(new KivraModulePageIndex(module, moduleName)),
      statusPage(new KivraModulePageStatus(module, moduleName)),
      process(KoProcess::GetCurrentPID()) {
    name->Set(moduleName);
    // The container only borrows the pages; the destructor takes them out and deletes them itself.
    pages->AddPage(indexPage);
    pages->AddPage(statusPage);
}

KivraModuleAPI::~KivraModuleAPI() {
    // A forked child's copy: the server's deletion ends it, and the pages, which a parent
    // worker may have been inside, are left.
    if (process != KoProcess::GetCurrentPID()) return;
    // No request may reach a page once they start to go.
    KoHttpServerEngine::Stop();
    // Out of the container first, deleted last, so the container never holds a pointer to a
    // deleted page.
    pages->RemovePage(indexPage);
    pages->RemovePage(statusPage);
    delete pages;
    kivra::ReleaseString(GetObjectID(), name);
    delete indexPage;
    delete statusPage;
}

// Because this body is empty, the destructor names KoHttpServerEngine::Stop in full; a plain
// Stop() there would land here and leave the engine running.
void KivraModuleAPI::Stop() {}

KoHttpResponse* KivraModuleAPI::CreatePage(KoHttpRequest* request) {
    if (KoHttpResponse* response = pages->ToResponse(request)) return response;
    return KoHttpServer::Page404(NameText(name).c_str());
}
