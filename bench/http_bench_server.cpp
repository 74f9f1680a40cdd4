// The HTTP server the engine benchmark drives (bench/http_server_bench.py): a small JSON
// page through page routing at "/json", a 1 MiB answer built for each request at "/large",
// and every other path as a static file under the site root. Prints the bound port on one line once
// it serves, then runs until SIGTERM or SIGINT.
//
//   http_bench_server ROOT [PORT [WORKERS]]   WORKERS: 1, 2, or more (one per processor)

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_page.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_http_server.h"
#include "korva/net/ko_http_server_engine.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "korva/net/ko_site.h"
#include "korva/net/ko_url.h"

namespace {

class JsonPage : public KoHttpPage {
public:
    JsonPage() : KoHttpPage(u"/json") {}
    KoHttpResponse* ToResponse(KoHttpRequest*) override {
        KoJsonObject* o = KoJsonFactory::CreateObject();
        o->SetAttr(u"message", u"Hello, World!");
        o->SetAttr(u"id", static_cast<KoInt64>(42));
        KoString* text = KoJsonFactory::SerializeObject(o);
        KoJsonFactory::Recycle(&o);
        KoHttpResponse* r = KoHttpFactory::CreateResponse();
        r->SetContent(text);
        KoJsonFactory::Recycle(&text);
        r->SetHeader(u"Content-Type", u"application/json");
        return r;
    }
};

// An answer of 1 MiB made for each request, as a page that builds a large reply makes it.
class LargePage : public KoHttpPage {
public:
    LargePage() : KoHttpPage(u"/large") {}
    KoHttpResponse* ToResponse(KoHttpRequest*) override {
        KoData body;
        body.NewSize(1 << 20, 'l');
        KoHttpResponse* r = KoHttpFactory::CreateResponse();
        r->SetContent(&body);
        r->SetHeader(u"Content-Type", u"application/octet-stream");
        return r;
    }
};

class BenchServer : public KoHttpServerEngine {
public:
    BenchServer(KoInt64 efficiency, KoUInt16 port, KoSite* site)
        : KoHttpServerEngine(efficiency, nullptr, port), site(site) {
        pages.AddPage(&json);
        pages.AddPage(&large);
    }
    ~BenchServer() override {
        Stop();
        pages.RemovePage(&json);
        pages.RemovePage(&large);
    }

protected:
    KoHttpResponse* CreatePage(KoHttpRequest* request) override {
        if (KoHttpResponse* r = pages.ToResponse(request)) return r;
        KoString* path = request->GetUrl()->GetPath();
        if (KoHttpResponse* r = KoHttpServer::ResponseFile(site->GetPhyLocation(), path)) return r;
        return KoHttpServer::Page404(GetServerName()->GetPointer(), path);
    }

private:
    JsonPage json;
    LargePage large;
    KoHttpPageContainer pages;
    KoSite* site;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROOT [PORT [WORKERS]]\n", argv[0]);
        return 2;
    }
    KoUInt16 port = argc > 2 ? static_cast<KoUInt16>(std::atoi(argv[2])) : 0;
    int workers = argc > 3 ? std::atoi(argv[3]) : 2;
    KoInt64 efficiency = workers <= 1 ? KoHttpServerEfficiencyOptions::KoHttpServerEfficiencyLow
                         : workers == 2
                             ? KoHttpServerEfficiencyOptions::KoHttpServerEfficiencyNormal
                             : KoHttpServerEfficiencyOptions::KoHttpServerEfficiencyHigh;

    // The signals are taken by sigwait below, in this thread only: block them before the
    // server's threads start, so they inherit the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!KorvaInit()) {
        std::fprintf(stderr, "library start failed\n");
        return 1;
    }
    int rc = 0;
    {
        KoString root(argv[1]);
        KoSite site(u"", u"/", root.GetPointer(), KoSiteStatus::Local, u"index.html");
        try {
            BenchServer server(efficiency, port, &site);
            server.Start();
            std::printf("%u\n", static_cast<unsigned>(server.GetPort()));
            std::fflush(stdout);
            int got = 0;
            sigwait(&stop, &got);
        } catch (KoException* e) {
            std::fprintf(stderr, "server failed: code %llu\n",
                         static_cast<unsigned long long>(e->GetCode()));
            KoExceptionFactory::Recycle(&e);
            rc = 1;
        }
    }
    KorvaDispose();
    return rc;
}
