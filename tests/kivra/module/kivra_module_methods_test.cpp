#include "kivra/module/kivra_module_methods.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string_factory.h"
#include "korva/services/ko_file.h"
#include "tests/kivra/module/online_fixture.h"
#include "tools/cpsim/cpsim.h"

namespace {

using namespace std::chrono_literals;
using online::Answer;
using online::Bytes;
using online::Utf8;

void Write(const online::fs::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string MessageOf(KoException* e) {
    std::string text = Utf8(e->GetMsg());
    KoExceptionFactory::Recycle(&e);
    return text;
}

const std::string OutOfRange =
    MessageOf(KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange));
const std::string NotFound =
    MessageOf(KoExceptionFactory::CreateIOException(KoIOExceptionCode::FileNotFound));

// A running online module in a fresh folder, its working directory filled with every kind
// of name a caller might try, and a caller on loopback.
class ModuleMethods : public online::InFreshFolder {
protected:
    void SetUp() override {
        InFreshFolder::SetUp();
        wd = folder / "PV-GM1.DIR";
        online::fs::create_directories(wd / "sub");
        online::fs::create_directories(wd / "empty");
        Write(folder / "secret.txt", "secret");
        Write(wd / "a.txt", "alpha");
        Write(wd / "sub" / "b.txt", "beta");
        online::fs::create_symlink("a.txt", wd / "in_link");
        online::fs::create_symlink("../secret.txt", wd / "out_link");
        online::fs::create_symlink("..", wd / "out_dir");
        online::fs::create_symlink("/etc", wd / "etc_link");
        online::fs::create_symlink("/dev/zero", wd / "dev_link");
        ASSERT_EQ(mkfifo((wd / "fifo").c_str(), 0600), 0);
    }
    void TearDown() override {
        module.reset();
        InFreshFolder::TearDown();
    }

    void StartModule() {
        module->Start();
        ASSERT_NE(module->EnginePort(), 0);
    }
    Answer Call(const std::string& method, const std::string& path) {
        return caller.Call(module->EnginePort(), {{"method", method}, {"path", path}});
    }

    online::fs::path wd;
    std::unique_ptr<online::Module> module = std::make_unique<online::Module>();
    online::Caller caller;
};

std::string StatusText(KivraModule& module) {
    KoString* text = module.GetStatusText();
    std::string out = Utf8(text);
    KoStringFactory::Recycle(&text);
    return out;
}

// The twelve over KoDP, on a module whose device is the simulator: the reply keys in order,
// the answers, and the answering engine's id, which is the device's serial number.
TEST_F(ModuleMethods, TwelveMethodsAnswerOverTheTransport) {
    pvsim::Simulator sim(moduletest::Generic(), moduletest::Config("PV00000042"), 115200);
    moduletest::SerialPorts ports(sim.Path());
    module = std::make_unique<online::Module>(u"PV-GM1", 1, 115200);
    StartModule();
    ASSERT_TRUE(module->IsDeviceConnected());
    module->ValueUpdate();

    struct {
        std::string method;
        std::vector<std::string> keys;
        std::string result;  // of "return"; "" for the status text
        std::string path = "a.txt";
    } cases[] = {
        {"status", {"return"}, ""},
        {"collect", {"return"}, "ok"},
        {"updatetask", {"errorno", "return"}, "ok"},
        {"GetIncremental", {"return"}, "ok"},
        {"GetMagnification", {"return"}, "ok"},
        {"SetIncremental", {"return"}, "ok"},
        {"SetMagnification", {"return"}, "ok"},
        {"SetKey", {"return"}, "ok"},
        {"GetKey", {"return"}, "ok"},
        {"Sync", {"return"}, "ok"},
        {"getfile", {"fileData", "return"}, "ok"},  // names match ignoring case
        {"GetFileAndDirList", {"dirList", "fileList", "fileSize", "return"}, "ok", "sub"},
    };
    Bytes serial(16, 0);
    std::string sn = "PV00000042";
    std::copy(sn.begin(), sn.end(), serial.begin());
    for (const auto& c : cases) {
        Answer a = Call(c.method, c.path);
        ASSERT_TRUE(a.arrived) << c.method;
        EXPECT_EQ(a.Names(), c.keys) << c.method;
        EXPECT_EQ(a.peerId, serial) << c.method;
        if (c.method == "status") {
            EXPECT_EQ(a.Get("return"), StatusText(*module));
            EXPECT_NE(a.Get("return")->find("\"SN\":\"PV00000042\""), std::string::npos);
            EXPECT_NE(a.Get("return")->find("\"Voltage\":\"12.5\""), std::string::npos);
        } else {
            EXPECT_EQ(a.Get("return"), c.result) << c.method;
        }
        if (c.method == "updatetask") {
            EXPECT_EQ(a.Get("errorno"), "0");
        }
    }
    // The seven that collect read nothing from the request: a key for the device changes
    // nothing on it.
    Answer key = caller.Call(module->EnginePort(),
                             {{"method", "SetKey"}, {"channel", "1"}, {"key", "ABCD"}});
    EXPECT_EQ(key.Get("return"), "ok");
    KoString* stored = module->GetKey(1);
    EXPECT_NE(Utf8(stored), "ABCD");
    module->Recycle(&stored);
    EXPECT_EQ(caller.Call(module->EnginePort(), "NoSuchMethod").Get("return"), "unknown method");
    module.reset();  // before its device goes
}

TEST_F(ModuleMethods, FilesAreListedAndSentWhole) {
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 + (i >> 9));
    Write(wd / "big.bin", big);
    StartModule();

    Answer list = Call("GetFileAndDirList", "");
    EXPECT_EQ(list.Get("dirList"), "empty,sub");
    // Links count as files (never walked into); the sizes of what is no regular file beneath
    // the directory stay unknown.
    EXPECT_EQ(list.Get("fileList"),
              "a.txt,big.bin,dev_link,etc_link,fifo,in_link,out_dir,out_link");
    EXPECT_EQ(list.Get("fileSize"), "5,1048576,-1,-1,-1,5,-1,-1");
    EXPECT_EQ(list.Get("return"), "ok");
    EXPECT_FALSE(list.Get("errorno"));

    Answer sub = Call("GetFileAndDirList", "sub");
    EXPECT_EQ(sub.Get("dirList"), "");
    EXPECT_EQ(sub.Get("fileList"), "b.txt");
    EXPECT_EQ(sub.Get("fileSize"), "4");

    Answer empty = Call("GetFileAndDirList", "empty");
    EXPECT_EQ(empty.Names(),
              (std::vector<std::string>{"dirList", "fileList", "fileSize", "return"}));
    EXPECT_EQ(empty.Get("dirList"), "");
    EXPECT_EQ(empty.Get("fileList"), "");
    EXPECT_EQ(empty.Get("fileSize"), "");
    EXPECT_EQ(empty.Get("return"), "ok");

    Answer file = Call("GetFile", "big.bin");
    EXPECT_EQ(file.Get("return"), "ok");
    EXPECT_TRUE(file.Get("fileData") == big);
    EXPECT_EQ(Call("GetFile", "sub/b.txt").Get("fileData"), "beta");
    EXPECT_EQ(Call("GetFile", "sub\\b.txt").Get("fileData"), "beta");
    EXPECT_EQ(Call("GetFile", "in_link").Get("fileData"), "alpha");
}

// File names whose bytes are no UTF-8 are listed with their own bytes, so two that differ
// only there stay two, and a listed name (in a path too) fetches its own file and lists its
// own folder. Valid names, in every length of sequence, are listed as they were.
TEST_F(ModuleMethods, ListedNamesThatAreNoUtf8ReachTheirOwnFiles) {
    Write(wd / "caf\xE9.txt", "e9");
    Write(wd / "caf\xE8.txt", "e8");
    Write(wd / "caf\xC3\xA9.txt", "valid");  // valid UTF-8 names keep their bytes as ever
    Write(wd / "\xF0\x9F\x98\x80", "four");
    online::fs::create_directories(wd / "d\xE9");
    Write(wd / "d\xE9" / "in\xFF.txt", "inside");
    StartModule();

    Answer list = Call("GetFileAndDirList", "");
    EXPECT_EQ(list.Get("dirList"), "d\xE9,empty,sub");
    EXPECT_EQ(list.Get("fileList"),
              "a.txt,caf\xC3\xA9.txt,caf\xE8.txt,caf\xE9.txt,dev_link,etc_link,fifo,in_link,"
              "out_dir,out_link,\xF0\x9F\x98\x80");
    EXPECT_EQ(list.Get("fileSize"), "5,5,2,2,-1,-1,-1,5,-1,-1,4");
    struct {
        std::string path, data;
    } files[] = {{"caf\xE8.txt", "e8"},          {"caf\xE9.txt", "e9"},
                 {"caf\xC3\xA9.txt", "valid"},   {"\xF0\x9F\x98\x80", "four"},
                 {"d\xE9/in\xFF.txt", "inside"}, {"d\xE9\\in\xFF.txt", "inside"}};
    for (const auto& f : files) {
        Answer file = Call("GetFile", f.path);
        EXPECT_EQ(file.Get("return"), "ok") << f.path;
        EXPECT_EQ(file.Get("fileData"), f.data) << f.path;
    }
    Answer inside = Call("GetFileAndDirList", "d\xE9");
    EXPECT_EQ(inside.Get("return"), "ok");
    EXPECT_EQ(inside.Get("fileList"), "in\xFF.txt");
    EXPECT_EQ(inside.Get("fileSize"), "6");
}

// Paths the methods refuse before looking: answered with 256 and the other keys empty.
TEST_F(ModuleMethods, PathsAreCheckedBeforeAnyLookUp) {
    StartModule();
    std::string longest(255, 'a'), tooLong(256, 'a');
    struct {
        std::vector<std::pair<std::string, std::string>> request;
        bool refused;
    } cases[] = {
        {{}, true},  // no path
        {{{"path", tooLong}}, true},
        {{{"path", longest}}, false},  // accepted: it fails later, as a name too long for a file
        {{{"path", "a..b"}}, true},
        {{{"path", ".."}}, true},
        {{{"path", "sub/../a.txt"}}, true},
        {{{"path", std::string("a\x01.txt")}}, true},
        {{{"path", "a\tb"}}, true},
        {{{"path", "a\nb"}}, true},
        {{{"path", "a\x7f"}}, true},
        {{{"path", std::string("a.txt\0x", 7)}}, true},
    };
    for (const char* method : {"GetFile", "GetFileAndDirList"}) {
        for (const auto& c : cases) {
            auto request = c.request;
            request.insert(request.begin(), {"method", method});
            Answer a = caller.Call(module->EnginePort(), request);
            ASSERT_TRUE(a.arrived);
            std::string what = std::string(method) + " " +
                               (c.request.empty() ? "<none>" : c.request[0].second.substr(0, 12));
            if (c.refused) {
                EXPECT_EQ(a.Get("errorno"), "256") << what;
                EXPECT_EQ(a.Get("return"), OutOfRange) << what;
            } else {
                EXPECT_NE(a.Get("errorno"), "256") << what;
                EXPECT_TRUE(a.Get("errorno")) << what;
            }
            if (std::string(method) == "GetFile") {
                EXPECT_EQ(a.Get("fileData"), "") << what;
            } else {
                EXPECT_EQ(a.Get("dirList"), "") << what;
                EXPECT_EQ(a.Get("fileList"), "") << what;
                EXPECT_EQ(a.Get("fileSize"), "") << what;
            }
        }
    }
}

// Everything that would lead out of the working directory, or to something that is no
// regular file, is refused; nothing outside is ever read.
TEST_F(ModuleMethods, TraversalProbesStayInside) {
    StartModule();
    struct {
        const char* method;
        const char* path;
        const char* errorno;  // null: "ok"
    } cases[] = {
        {"GetFile", "out_link", "256"},
        {"GetFile", "out_dir/secret.txt", "256"},
        {"GetFile", "etc_link/passwd", "256"},
        {"GetFile", "dev_link", "256"},
        {"GetFile", "fifo", "4096"},  // answered at once: a FIFO is never opened
        {"GetFile", "sub", "4096"},
        {"GetFile", "", "4096"},
        {"GetFile", "/etc/passwd", "5888"},  // beneath the directory: no such file there
        {"GetFile", "|etc|passwd", "5888"},
        {"GetFile", "\\..\\secret.txt", "256"},
        {"GetFile", "missing.txt", "5888"},
        {"GetFileAndDirList", "out_dir", "256"},
        {"GetFileAndDirList", "etc_link", "256"},
        {"GetFileAndDirList", "out_dir/not-there", "256"},
        {"GetFileAndDirList", "/etc", "4096"},
        {"GetFileAndDirList", "a.txt", "4096"},
        {"GetFileAndDirList", "fifo", "4096"},
        {"GetFileAndDirList", "dev_link", "256"},
        {"GetFileAndDirList", "missing", "4096"},
        {"GetFileAndDirList", "/", nullptr},  // the working directory itself
        {"GetFile", "/a.txt", nullptr},
    };
    for (const auto& c : cases) {
        Answer a = Call(c.method, c.path);
        ASSERT_TRUE(a.arrived) << c.method << " " << c.path;
        std::string what = std::string(c.method) + " " + c.path;
        if (!c.errorno) {
            EXPECT_FALSE(a.Get("errorno")) << what;
            EXPECT_EQ(a.Get("return"), "ok") << what;
            continue;
        }
        EXPECT_EQ(a.Get("errorno"), c.errorno) << what;
        if (std::string(c.errorno) == "256") {
            EXPECT_EQ(a.Get("return"), OutOfRange) << what;
        }
        if (std::string(c.errorno) == "4096") {
            EXPECT_EQ(a.Get("return"), NotFound) << what;
        }
        EXPECT_NE(a.Get("return"), "ok") << what;
        for (const auto& [name, value] : a.values)
            if (name != "errorno" && name != "return") {
                EXPECT_EQ(value, "") << what << " " << name;
            }
    }
}

// A missing file answers as opening it fails.
TEST_F(ModuleMethods, AMissingFileAnswersTheOpenFailure) {
    StartModule();
    std::string expected;
    try {
        KoFile* file = KoFile::Open(u"PV-GM1.DIR/missing.txt");
        KoFile::Close(&file);
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoIOExceptionCode::OperationFailed);
        expected = MessageOf(e);
    }
    Answer a = Call("GetFile", "missing.txt");
    EXPECT_EQ(a.Names(), (std::vector<std::string>{"fileData", "errorno", "return"}));
    EXPECT_EQ(a.Get("fileData"), "");
    EXPECT_EQ(a.Get("errorno"), std::to_string(KoIOExceptionCode::OperationFailed));
    EXPECT_EQ(a.Get("return"), expected);
}

TEST_F(ModuleMethods, AFileOverTheLimitIsRefusedWithItsOwnMessage) {
    { std::ofstream grow(wd / "huge.bin"); }
    online::fs::resize_file(wd / "huge.bin",
                            static_cast<std::uintmax_t>(KivraModuleMethodGetFile::MaxFileSize + 1));
    StartModule();
    Answer a = Call("GetFile", "huge.bin");
    EXPECT_EQ(a.Get("errorno"), "256");
    EXPECT_NE(a.Get("return"), OutOfRange);
    EXPECT_NE(a.Get("return")->find("too large"), std::string::npos) << *a.Get("return");
    EXPECT_EQ(a.Get("fileData"), "");
    // Its size is still listed.
    EXPECT_NE(Call("GetFileAndDirList", "").Get("fileSize")->find("16777217"), std::string::npos);
}

// A failure is never answered as success, also one made from a text alone (code 0).
TEST_F(ModuleMethods, UpdateTaskAnswersTheDownloadsFailure) {
    struct Case {
        KoInt64 thrownCode;
        KoInt64 answeredCode;
    };
    const Case cases[] = {
        {KoExceptionCode::ArgumentOutOfRange, KoExceptionCode::ArgumentOutOfRange},
        {0, KoExceptionCode::OperationFailed},
    };
    std::atomic<KoInt64> thrown{0};
    module->updateTask = [&] {
        throw KoExceptionFactory::CreateException(u"No response.",
                                                  static_cast<KoUInt64>(thrown.load()));
    };
    StartModule();
    for (const Case& c : cases) {
        thrown = c.thrownCode;
        Answer a = caller.Call(module->EnginePort(), "updatetask");
        EXPECT_EQ(a.Names(), (std::vector<std::string>{"errorno", "return"}));
        EXPECT_EQ(a.Get("errorno"), std::to_string(c.answeredCode)) << c.thrownCode;
        EXPECT_NE(a.Get("return")->find("No response."), std::string::npos);
    }
}

// Calls that come while a download runs wait for one more download, which starts after
// they came and answers them all; downloads never overlap.
TEST_F(ModuleMethods, UpdateTaskCallsMergeIntoOneDownload) {
    std::mutex lock;
    std::condition_variable changed;
    int runs = 0, inside = 0, mostInside = 0;
    bool released = false;
    module->updateTask = [&] {
        std::unique_lock<std::mutex> guard(lock);
        runs++;
        mostInside = std::max(mostInside, ++inside);
        changed.notify_all();
        if (runs == 1) changed.wait_for(guard, 60s, [&] { return released; });
        inside--;
    };
    StartModule();
    constexpr int Calls = 4;  // as many as may be in the method at once
    std::vector<std::future<Answer>> answers;
    answers.push_back(std::async(std::launch::async,
                                 [&] { return caller.Call(module->EnginePort(), "updatetask"); }));
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return runs == 1; }));
    }
    for (int i = 1; i < Calls; i++)
        answers.push_back(std::async(
            std::launch::async, [&] { return caller.Call(module->EnginePort(), "updatetask"); }));
    // Every call has reached the engine before the first download ends.
    for (int i = 0; i < 600 && module->Engine()->PendingCalls() < Calls; i++)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(module->Engine()->PendingCalls(), Calls);
    std::this_thread::sleep_for(500ms);  // lets them reach the method; the checks hold either way
    {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    for (auto& f : answers) {
        Answer a = f.get();
        EXPECT_EQ(a.Get("errorno"), "0");
        EXPECT_EQ(a.Get("return"), "ok");
    }
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_GE(runs, 2);  // the later calls never take the first download's answer
    EXPECT_LT(runs, Calls);
    EXPECT_EQ(mostInside, 1);
}

// A burst of calls against a panel that never answers the download: a few wait for a run, the
// others are answered at once as busy, and other methods keep their workers.
TEST_F(ModuleMethods, WaitingUpdateTaskCallsLeaveWorkersToOtherMethods) {
    cpsim::ControlPanel panel;
    panel.SetDefault("DownloadDeviceCommand", cpsim::Reply::NeverAnswer());
    KoString url(panel.BaseUrl().c_str());
    module->SetApiUrl(&url);
    module->UseSerial(u"PV00000042");
    StartModule();
    constexpr int Calls = 30;
    std::atomic<int> answered{0};
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < Calls; i++)
        answers.push_back(std::async(std::launch::async, [&] {
            Answer a = caller.Call(module->EnginePort(), {{"method", "updatetask"}},
                                   online::Loopback, 120s);
            answered++;
            return a;
        }));
    ASSERT_TRUE(panel.WaitForRequests("DownloadDeviceCommand", 1, 60s));
    // Every call has reached the engine: answered, or still under way there.
    for (int i = 0; i < 600 && answered + module->Engine()->PendingCalls() < Calls; i++)
        std::this_thread::sleep_for(100ms);
    auto before = std::chrono::steady_clock::now();
    Answer status =
        caller.Call(module->EnginePort(), {{"method", "status"}}, online::Loopback, 30s);
    // A download lasts the panel's 10 s time-out; a busy machine gets a wide margin below it.
    EXPECT_TRUE(status.arrived);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    panel.Stop();  // the download under way, and those after it, fail at once
    int busy = 0;
    for (auto& f : answers) {
        Answer a = f.get();
        if (a.Get("errorno") != std::to_string(KoExceptionCode::ObjectIsLocked)) continue;
        busy++;
        EXPECT_NE(a.Get("return")->find("Busy"), std::string::npos);
    }
    EXPECT_GT(busy, 0);
}

}  // namespace
