#pragma once
// The small web API every online module serves on its web port: an HTTP server engine with
// one worker thread and two pages, "/" (the built-in index page with the module name) and
// "/status" (the module's status object as JSON text, the same text the remote method
// "status" answers). Paths match ignoring ASCII letter case; every other path gets the
// built-in 404 page with the module name.
//
// In a child made by fork, an API the child inherited is inert, as its server is: it serves
// nothing there, and its deletion ends at once and leaves the pages.
//
// "/status" is served as "application/json; charset=utf-8": it carries texts that come
// from the device (value names, version, serial number), which a browser must never take
// for markup.

#include "kivra/kivra_api.h"
#include "korva/net/ko_http_page.h"
#include "korva/net/ko_http_server_engine.h"

class KivraModule;

class KIVRA_API KivraModulePageIndex : public KoHttpPage {
public:
    // The name is copied; the page needs nothing else of the module.
    KivraModulePageIndex(KivraModule* module, KoString* name);
    ~KivraModulePageIndex() override;
    KoHttpResponse* ToResponse(KoHttpRequest* request) override;

private:
    KoString* name;
};

class KIVRA_API KivraModulePageStatus : public KoHttpPage {
public:
    // The module is not owned; the name is copied.
    KivraModulePageStatus(KivraModule* module, KoString* name);
    ~KivraModulePageStatus() override;
    KoHttpResponse* ToResponse(KoHttpRequest* request) override;

private:
    KoString* name;
    KivraModule* module;
};

class KIVRA_API KivraModuleAPI : public KoHttpServerEngine {
public:
    // One worker thread; the report (the module's reporter) gets the server's failures.
    // Neither the module nor the report is owned. Port 0 takes any free port (GetPort tells
    // which after Start).
    KivraModuleAPI(KivraModule* module, KoString* name, KoErrorReport* report, KoUInt16 port);
    // Stops the server before the pages go.
    ~KivraModuleAPI() override;

    // The module's stop hook; the server itself stops when it is deleted.
    virtual void Stop();

protected:
    KoHttpResponse* CreatePage(KoHttpRequest* request) override;
    KivraModule* GetModule() { return module; }
    KoString* GetName() { return name; }

private:
    KivraModule* module;
    KoHttpPageContainer* pages;
    KoString* name;  // a copy, locked with the API's id
    KivraModulePageIndex* indexPage;
    KivraModulePageStatus* statusPage;
    const KoInt64 process;  // the one that made the API
};
