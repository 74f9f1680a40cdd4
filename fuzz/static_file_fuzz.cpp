// Static file paths: whatever path a request gives, a file is served only from inside the
// site directory. The site holds "inside" files and a link to a file outside it; the
// outside file's bytes must never come back.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_http_server.h"

namespace {

std::string MakeSite() {
    char pattern[] = "/tmp/korva-static-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern) != nullptr);
    std::string base = pattern;
    std::string site = base + "/site";
    FUZZ_CHECK(mkdir(site.c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir((site + "/sub").c_str(), 0700) == 0);
    std::ofstream(site + "/index.html") << "inside";
    std::ofstream(site + "/sub/a.txt") << "inside";
    std::ofstream(base + "/secret.txt") << "secret";
    FUZZ_CHECK(symlink((base + "/secret.txt").c_str(), (site + "/out.txt").c_str()) == 0);
    FUZZ_CHECK(symlink(base.c_str(), (site + "/up").c_str()) == 0);
    return site;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    static const std::string site = MakeSite();
    KoString root(site.c_str());
    KoString* path = KoEncoding::GetString(KoEncodingType::UTF8, data, static_cast<KoInt64>(size));
    KoHttpResponse* r = KoHttpServer::ResponseFile(&root, path);
    KoEncoding::Recycle(&path);
    if (r) {
        KoData* body = r->GetContent();
        std::string got(reinterpret_cast<const char*>(body->GetPointer()),
                        static_cast<std::size_t>(body->GetSize()));
        FUZZ_CHECK(got != "secret");
        KoHttpFactory::Recycle(&r);
    }
    return 0;
}
