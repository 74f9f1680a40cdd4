// The arguments of a module's remote methods as a caller sends them: any "path" (any bytes,
// present or not) is answered with a reply that keeps its keys, refuses what it must with the
// right code, and never carries anything from outside the working directory.
//
// Input: byte 0 picks the method (bit 0: "GetFile" or "GetFileAndDirList"; bit 1: send no
// path), the rest is the path's bytes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/fuzz_common.h"
#include "kivra/module/kivra_module.h"
#include "kivra/module/kivra_module_methods.h"
#include "kivra/transport/kotp_request.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"

namespace {

const std::string Secret = "SECRET-OUTSIDE";

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A working directory "FUZZ.DIR" in a folder of its own, beside a secret file that links
// inside point at. The module's name carries the folder, so that its working directory
// (the name and ".DIR") lies there whatever the current directory is.
struct Setting {
    Setting() {
        std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        std::string folder = base + "/module-method-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(folder.data()) != nullptr);
        std::string wd = folder + "/FUZZ.DIR";
        mkdir(wd.c_str(), 0700);
        mkdir((wd + "/sub").c_str(), 0700);
        Write(folder + "/secret.txt", Secret);
        Write(wd + "/a.txt", "alpha");
        Write(wd + "/sub/b.txt", "beta");
        FUZZ_CHECK(symlink("../secret.txt", (wd + "/out").c_str()) == 0);
        FUZZ_CHECK(symlink("..", (wd + "/up").c_str()) == 0);
        FUZZ_CHECK(symlink("/dev/zero", (wd + "/zero").c_str()) == 0);
        FUZZ_CHECK(mkfifo((wd + "/fifo").c_str(), 0600) == 0);
        KoString name((folder + "/FUZZ").c_str());
        std::u16string units(reinterpret_cast<const char16_t*>(name.GetPointer()),
                             static_cast<std::size_t>(name.GetLength()));
        module = new KivraModule(units.c_str(), 0, -1, 0);
        getFile = new KivraModuleMethodGetFile(module);
        list = new KivraModuleMethodGetFileAndDirList(module);
    }
    KivraModule* module;
    KotpMethod* getFile;
    KotpMethod* list;
};

std::string Value(KotpResponse* response, const KoWChar* name, bool* present) {
    KoData* data = response->GetData(name);
    *present = data != nullptr;
    if (!data) return {};
    std::string out(reinterpret_cast<char*>(data->GetPointer()),
                    static_cast<std::size_t>(data->GetSize()));
    KotpContext::Recycle(&data);
    return out;
}

// Whether a caller may use the path at all, judged on its UTF-16 form.
bool Acceptable(KotpRequest& request) {
    KoString* path = request.GetString(u"path");
    if (!path) return false;
    bool ok = path->GetLength() <= 255;
    for (KoInt64 i = 0; ok && i < path->GetLength(); i++) {
        KoWChar unit = path->CharAt(i);
        if (unit < 0x20 || unit == 0x7F) ok = false;
        if (unit == '.' && i + 1 < path->GetLength() && path->CharAt(i + 1) == '.') ok = false;
    }
    KotpContext::Recycle(&path);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    static Setting setting;
    if (size == 0) return 0;
    bool reading = (data[0] & 1) == 0;
    bool withPath = (data[0] & 2) == 0;
    KotpRequest request;
    request.Set(u"method", reading ? u"GetFile" : u"GetFileAndDirList");
    if (withPath) {
        KoData path(data + 1, static_cast<KoInt64>(size - 1));
        request.SetData(u"path", &path);
    }
    bool acceptable = Acceptable(request);

    KotpResponse* response = (reading ? setting.getFile : setting.list)->Execute(&request);
    FUZZ_CHECK(response != nullptr);
    bool has = false, hasError = false;
    std::string result = Value(response, u"return", &has);
    FUZZ_CHECK(has);
    std::string errorno = Value(response, u"errorno", &hasError);
    FUZZ_CHECK(hasError == (result != "ok"));
    if (!acceptable) FUZZ_CHECK(errorno == "256");
    if (hasError)
        FUZZ_CHECK(errorno == "256" || errorno == "4096" || errorno == "4864" || errorno == "5888");

    if (reading) {
        FUZZ_CHECK(response->Count() == (hasError ? 3 : 2));
        std::string bytes = Value(response, u"fileData", &has);
        FUZZ_CHECK(has);
        if (hasError) FUZZ_CHECK(bytes.empty());
        FUZZ_CHECK(bytes.find(Secret) == std::string::npos);
        if (!hasError) FUZZ_CHECK(bytes == "alpha" || bytes == "beta");
    } else {
        FUZZ_CHECK(response->Count() == (hasError ? 5 : 4));
        for (const KoWChar* key : {u"dirList", u"fileList", u"fileSize"}) {
            std::string text = Value(response, key, &has);
            FUZZ_CHECK(has);
            if (hasError) FUZZ_CHECK(text.empty());
            FUZZ_CHECK(text.find("secret.txt") == std::string::npos);
            FUZZ_CHECK(text.find("FUZZ.DIR") == std::string::npos);
            FUZZ_CHECK(text.find("module-method-fuzz") == std::string::npos);
        }
    }
    delete response;
    return 0;
}
