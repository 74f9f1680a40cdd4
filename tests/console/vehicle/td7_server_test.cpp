// The vehicle HTTP API on 127.0.0.1 with a plain socket client: every path, bad and huge
// values, methods, device failures, static files from "wwwroot" and the CORS headers. The
// vehicle drives the simulator's TD7 in poll mode, so every set reaches the device at once.

#include "console/vehicle/td7_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "korva/core/ko_data.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "tests/console/vehicle/vehicle_fixture.h"
#include "tests/port_link_support.h"

using namespace vehicletest;
namespace fs = std::filesystem;

namespace {

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

// One request on a new connection, read until the server closes it.
Reply Exchange(KoUInt16 port, const std::string& request) {
    Reply r;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return r;
    }
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string all;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.body = all.substr(end + 4);
    std::string head = all.substr(0, end);
    std::size_t line = head.find("\r\n");
    r.status = std::stoi(head.substr(9, 3));
    while (line != std::string::npos) {
        std::size_t next = head.find("\r\n", line + 2);
        std::string h =
            head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
        std::size_t colon = h.find(':');
        std::string name = h.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
        line = next;
    }
    return r;
}

Reply Get(KoUInt16 port, const std::string& target, const std::string& extra = "") {
    return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                              "Connection: close\r\n\r\n");
}

std::string Envelope(const std::string& errorno, const std::string& message,
                     const std::string& data = "\"\"") {
    return "{\"errorno\":\"" + errorno + "\",\"message\":\"" + message + "\",\"data\":" + data +
           "}";
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

}  // namespace

// Device A is killed under a vehicle that set direction -20, gear 1, throttle 60 and the head
// lamps on it, and a fresh device B, which holds none of that, comes up under the same port
// name. The requests that repeat the stored values answer "0" only because B gets them; once
// B holds them, a repeat sends nothing (poll) or nothing but the block B has (sync's own
// exchanges, at least every 300 ms). Placed before the suite below, whose end removes the
// working directory.
TEST(TD7ServerReplacedDevice, FreshDeviceGetsTheStoredValues) {
    const char* sets[] = {"/SetDirection?Value=-20", "/SetGear?Value=1", "/SetSwitch?Value=60",
                          "/HeadLamps?Value=true"};
    const std::string ok = Envelope("0", "OK");
    auto holds = [](const pvsim::Td7State& s) {
        return s.direction == -20 && s.speed == 30 && s.status == 4;
    };
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "sync" : "poll");
        porttest::PortLink link;
        SerialPorts listed(link.Path());
        auto a = std::make_unique<Td7Device>(Sync(sync), "TD7SN0001", false);
        link.PointAt(a->sim.Path());
        Vehicle v;
        ASSERT_TRUE(v.Start());
        TD7Server server(&v.td7, 0);
        server.Start();
        const KoUInt16 port = server.GetPort();
        for (const char* set : sets) EXPECT_EQ(Get(port, set).body, ok) << set;
        ASSERT_TRUE(a->WaitState(holds));

        a.reset();
        ASSERT_TRUE(Eventually([&] { return !v.td7.IsLinkReady(); }));
        // Inside the dead band of the 60 that A took: refused all the same, 60 kept.
        for (const char* set : {"/SetSwitch?Value=62", "/SetSwitch?Value=57"})
            EXPECT_EQ(Get(port, set).body, Envelope("503", "No device connected")) << set;
        EXPECT_EQ(Get(port, "/GetSwitch").body, Envelope("0", "OK", "\"60\""));
        Td7Device b(Sync(sync), "TD7SN0002", false);
        link.PointAt(b.sim.Path());
        ASSERT_TRUE(Eventually([&] {
            KoString sn;
            v.td7.CopySN(&sn);
            return v.td7.IsLinkReady() && Text(&sn) == "TD7SN0002";
        }));
        for (const char* set : sets) EXPECT_EQ(Get(port, set).body, ok) << set;
        EXPECT_EQ(Get(port, "/GetDirection").body, Envelope("0", "OK", "\"-20\""));
        EXPECT_TRUE(b.WaitState(holds));

        b.ClearWrites();
        for (const char* set : sets) EXPECT_EQ(Get(port, set).body, ok) << set;
        const auto writes = b.Writes();
        if (!sync) {
            EXPECT_TRUE(writes.empty()) << writes.size();
        }
        for (const auto& w : writes) {
            EXPECT_EQ(w.kind, pvsim::Td7Write::Kind::Sync);
            EXPECT_EQ(w.block, (std::vector<uint8_t>{0xEC, 30, 4}));
        }
    }
}

class TD7ServerTest : public ::testing::Test {
protected:
    // One simulated device, vehicle and server for the suite, in a working directory of its
    // own (the server's "wwwroot" is there).
    static void SetUpTestSuite() {
        const char* env = std::getenv("KORVA_TEST_TMP");
        fs::path base = env ? env : fs::temp_directory_path();
        fs::create_directories(base);
        std::string pattern = (base / "td7-server-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::current_path(dir);
        device = new Td7Device(Sync(false));
        vehicle = new Vehicle();
        ASSERT_TRUE(vehicle->Start());
        server = new TD7Server(&vehicle->td7, 0);
        server->Start();
        port = server->GetPort();
    }
    static void TearDownTestSuite() {
        delete server;  // before the vehicle it drives
        delete vehicle;
        delete device;
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    static inline fs::path dir;
    static inline Td7Device* device = nullptr;
    static inline Vehicle* vehicle = nullptr;
    static inline TD7Server* server = nullptr;
    static inline KoUInt16 port = 0;
};

TEST_F(TD7ServerTest, EveryPathAnswers) {
    struct {
        const char* target;
        std::string body;
    } cases[] = {
        {"/SetDirection?Value=-12", Envelope("0", "OK")},
        {"/GetDirection", Envelope("0", "OK", "\"-12\"")},
        {"/setgear?Value=1", Envelope("0", "OK")},  // path case is ignored
        {"/GETGEAR", Envelope("0", "OK", "\"1\"")},
        {"/SetSwitch?Value=60", Envelope("0", "OK")},
        {"/GetSwitch", Envelope("0", "OK", "\"60\"")},
        {"/GetEnginePower", Envelope("0", "OK", "\"0\"")},
        {"/GetError", Envelope("0", "OK", "\"0\"")},
        {"/GetSignal", Envelope("0", "OK", "\"4\"")},
        {"/GetElectricity", Envelope("0", "OK", "\"87\"")},
        {"/GetTemperature", Envelope("0", "OK", "{\"E\":36,\"C\":28,\"B\":31}")},
        {"/HeadLamps?Value=TRUE", Envelope("0", "OK")},
        {"/MarkerLight?Value=true", Envelope("0", "OK")},
        {"/Horn?Value=True", Envelope("0", "OK")},
        {"/Horn?Value=false", Envelope("0", "OK")},
    };
    for (const auto& c : cases) {
        Reply r = Get(port, c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        EXPECT_EQ(r.headers["content-type"], "application/json") << c.target;
        EXPECT_EQ(r.headers["server"], "KIVRA-TD7") << c.target;
    }
    EXPECT_TRUE(device->WaitState(
        [](const auto& s) { return s.direction == -12 && s.speed == 30 && s.status == 6; }));
}

TEST_F(TD7ServerTest, BadAndHugeValues) {
    const std::string invalid = Envelope("256", "Invalid param");
    struct {
        const char* target;
        std::string body;
    } refusals[] = {
        {"/SetSwitch", invalid},
        {"/SetSwitch?Value=", invalid},
        {"/SetSwitch?Value=12a", invalid},
        {"/SetSwitch?Value=abc", invalid},
        {"/SetGear?Value=-", invalid},
        {"/SetDirection?Value=1.5", invalid},
        {"/SetDirection?value=%31", invalid},  // values are taken as written
        {"/HeadLamps", invalid},
        {"/HeadLamps?Value=", invalid},
        {"/Nothing", Envelope("404", "找不到指定页面")},
        {"/SetDirections?Value=1", Envelope("404", "找不到指定页面")},
    };
    for (const auto& c : refusals) EXPECT_EQ(Get(port, c.target).body, c.body) << c.target;
    // A boolean that is neither "true" nor "false" gives the parse error.
    Reply notBool = Get(port, "/HeadLamps?Value=1");
    EXPECT_EQ(notBool.body.rfind("{\"errorno\":\"404\",\"message\":\"", 0), 0u) << notBool.body;

    // Beyond the range, 32-bit and more included, values saturate: never a wrap.
    struct {
        const char* set;
        const char* get;
        const char* data;
    } huge[] = {
        {"/SetDirection?Value=300", "/GetDirection", "\"39\""},
        {"/SetDirection?Value=-99999999999999999999999", "/GetDirection", "\"-39\""},
        {"/SetDirection?Value=4294967295", "/GetDirection", "\"39\""},
        {"/SetSwitch?Value=200", "/GetSwitch", "\"100\""},
        {"/SetSwitch?Value=-5", "/GetSwitch", "\"0\""},
        {"/SetGear?Value=4294967297", "/GetGear", "\"1\""},
        {"/SetGear?Value=-128", "/GetGear", "\"-1\""},
        {"/SetGear?Value=+0", "/GetGear", "\"0\""},
    };
    for (const auto& c : huge) {
        EXPECT_EQ(Get(port, c.set).body, Envelope("0", "OK")) << c.set;
        EXPECT_EQ(Get(port, c.get).body, Envelope("0", "OK", c.data)) << c.set;
    }
}

TEST_F(TD7ServerTest, OtherMethodsAreRefusedAndEscaped) {
    Reply post = Exchange(port,
                          "POST /SetGear?Value=1 HTTP/1.1\r\nHost: a\r\nContent-Length: "
                          "0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, Envelope("500", "不支持 POST 方法"));
    EXPECT_EQ(Get(port, "/GetGear").status, 200);
    Reply del = Exchange(port, "DELETE /Horn HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(del.body, Envelope("500", "不支持 DELETE 方法"));

    // A method the engine would refuse on the wire still goes into the JSON text escaped.
    struct Probe : TD7Server {
        using TD7Server::CreatePage;
        using TD7Server::TD7Server;
    } probe(&vehicle->td7, 0);
    KoHttpRequest* request = KoHttpFactory::CreateRequest();
    request->SetMethod(u"G\"T\\");
    KoString url(u"/SetGear");
    request->SetUrl(&url);
    KoHttpResponse* response = probe.CreatePage(request);
    ASSERT_NE(response, nullptr);
    KoData* body = response->GetContent();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body->GetPointer()),
                          static_cast<std::size_t>(body->GetSize())),
              Envelope("500", "不支持 G\\\"T\\\\ 方法"));
    KoHttpFactory::Recycle(&response);
    KoHttpFactory::Recycle(&request);
}

TEST_F(TD7ServerTest, FailedDeviceWriteIsNoSuccess) {
    ASSERT_EQ(Get(port, "/SetDirection?Value=-3").body, Envelope("0", "OK"));
    pvsim::CallFault f;
    f.name = "Direction";
    f.count = 0;  // every write, until the faults are cleared
    device->sim.SetCallFaults({f});
    // Asked again, the value the device has not taken is no success either.
    for (int i = 0; i < 2; i++) {
        Reply r = Get(port, "/SetDirection?Value=7");
        EXPECT_EQ(r.body.rfind("{\"errorno\":\"503\",\"message\":\"", 0), 0u) << i << r.body;
        EXPECT_EQ(r.body.find("\"message\":\"\""), std::string::npos) << r.body;
    }
    device->sim.SetCallFaults({});
    // The value stays and reaches the device once it takes it.
    EXPECT_TRUE(device->WaitState([](const auto& s) { return s.direction == 7; }));
    EXPECT_EQ(Get(port, "/SetDirection?Value=7").body, Envelope("0", "OK"));

    // A vehicle without a device.
    TD7 alone;
    TD7Server other(&alone, 0);
    other.Start();
    EXPECT_EQ(Get(other.GetPort(), "/SetSwitch?Value=50").body,
              Envelope("503", "No device connected"));
    EXPECT_EQ(Get(other.GetPort(), "/GetSwitch").body, Envelope("0", "OK", "\"50\""));
    EXPECT_EQ(Get(other.GetPort(), "/GetElectricity").body, Envelope("0", "OK", "\"-127\""));
}

// A vehicle that never had a device holds none of its values, not even the initial ones:
// every set is refused, and the value stays the vehicle's intent.
TEST_F(TD7ServerTest, NoDeviceRefusesEveryValue) {
    TD7 alone;
    TD7Server other(&alone, 0);
    other.Start();
    const std::string refused = Envelope("503", "No device connected");
    struct {
        const char* set;
        const char* get;  // null: no path reads it back
        const char* data;
    } cases[] = {
        // Inside the dead band of the stored 0, with nothing pending: no less refused.
        {"/SetSwitch?Value=2", "/GetSwitch", "\"0\""},
        {"/SetGear?Value=0", "/GetGear", "\"0\""},
        {"/SetDirection?Value=0", "/GetDirection", "\"0\""},
        {"/SetSwitch?Value=0", "/GetSwitch", "\"0\""},
        {"/HeadLamps?Value=false", nullptr, nullptr},
        {"/MarkerLight?Value=false", nullptr, nullptr},
        {"/Horn?Value=false", nullptr, nullptr},
        {"/SetGear?Value=1", "/GetGear", "\"1\""},
        {"/SetGear?Value=1", "/GetGear", "\"1\""},  // repeated: still not on a device
        // Inside the dead band, with the refused speed pending: that is tried again.
        {"/SetSwitch?Value=1", "/GetSwitch", "\"0\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Get(other.GetPort(), c.set).body, refused) << c.set;
        if (c.get) {
            EXPECT_EQ(Get(other.GetPort(), c.get).body, Envelope("0", "OK", c.data)) << c.set;
        }
    }
    EXPECT_FALSE(alone.SetBreak(0));
}

TEST_F(TD7ServerTest, StaticFilesStayInsideTheRoot) {
    std::error_code ignored;
    fs::remove_all(dir / "wwwroot", ignored);
    Reply index = Get(port, "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("KIVRA-TD7"), std::string::npos);
    EXPECT_EQ(Get(port, "/index.html").status, 404);

    fs::create_directories(dir / "wwwroot" / "js");
    WriteFile(dir / "wwwroot" / "index.html", "<p>drive</p>");
    WriteFile(dir / "wwwroot" / "js" / "app.js", "go();");
    WriteFile(dir / "wwwroot" / "empty.txt", "");
    WriteFile(dir / "secret.txt", "secret");
    fs::create_symlink(dir / "secret.txt", dir / "wwwroot" / "link.txt");

    EXPECT_EQ(Get(port, "/").body, "<p>drive</p>");
    EXPECT_EQ(Get(port, "/INDEX.html").status, 404);  // file names keep their case
    Reply page = Get(port, "/index.html");
    EXPECT_EQ(page.body, "<p>drive</p>");
    EXPECT_EQ(page.headers["content-type"], "text/html");
    EXPECT_EQ(page.headers["server"], "KIVRA-TD7");
    EXPECT_EQ(Get(port, "/js/app.js").body, "go();");
    Reply empty = Get(port, "/empty.txt");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    for (const char* outside :
         {"/../secret.txt", "/js/../../secret.txt", "/link.txt", "/missing.html", "/js"}) {
        Reply r = Get(port, outside);
        EXPECT_NE(r.body.find("secret"), 0u) << outside;
        if (std::string(outside) != "/js") {
            EXPECT_EQ(r.status, 404) << outside;
        }
    }
    WriteFile(dir / "wwwroot" / "index.html", "");
    Reply emptyIndex = Get(port, "/");
    EXPECT_EQ(emptyIndex.status, 200);
    EXPECT_EQ(emptyIndex.body, "");
}

// Browsers send file names percent-encoded: they are decoded once, to UTF-8, before the
// checks that keep requests inside the root.
TEST_F(TD7ServerTest, FileNamesArePercentDecodedOnce) {
    fs::create_directories(dir / "wwwroot" / "js");
    WriteFile(dir / "wwwroot" / "user guide.html", "guide");
    WriteFile(dir / "wwwroot" / "\u8bf4\u660e.html", "utf8");
    WriteFile(dir / "wwwroot" / "a%20b.txt", "literal");
    WriteFile(dir / "wwwroot" / "a+b.txt", "plus");
    WriteFile(dir / "secret.txt", "secret");
    struct {
        const char* target;
        int status;
        const char* body;  // null: anything but the file outside
    } cases[] = {
        {"/user%20guide.html", 200, "guide"},
        {"/%E8%AF%B4%E6%98%8E.html", 200, "utf8"},
        {"/%e8%af%b4%e6%98%8e.html", 200, "utf8"},
        {"/a%2520b.txt", 200, "literal"},
        {"/a%20b.txt", 404, nullptr},
        {"/a+b.txt", 200, "plus"},
        {"/%2E%2E/secret.txt", 404, nullptr},
        {"/js/%2e%2e/%2e%2e/secret.txt", 404, nullptr},
        {"/..%2Fsecret.txt", 404, nullptr},
        {"/..%5Csecret.txt", 404, nullptr},
        {"/user%20guide.html%00.txt", 404, nullptr},
        {"/%FF.html", 404, nullptr},
    };
    for (const auto& t : cases) {
        Reply r = Get(port, t.target);
        EXPECT_EQ(r.status, t.status) << t.target;
        if (t.body) {
            if (r.status == t.status) {
                EXPECT_EQ(r.body, t.body) << t.target;
            }
        } else {
            EXPECT_EQ(r.body.find("secret"), std::string::npos) << t.target;
        }
    }
}

// The origin is reflected, never with credentials allowed.
TEST_F(TD7ServerTest, OriginIsAnsweredWithoutCredentials) {
    Reply with = Get(port, "/GetGear", "Origin: http://example.test\r\n");
    EXPECT_EQ(with.headers["access-control-allow-origin"], "http://example.test");
    EXPECT_FALSE(with.Has("access-control-allow-credentials"));
    Reply page = Get(port, "/missing.css", "Origin: http://example.test\r\n");
    EXPECT_EQ(page.headers["access-control-allow-origin"], "http://example.test");
    Reply without = Get(port, "/GetGear");
    EXPECT_FALSE(without.Has("access-control-allow-origin"));
    EXPECT_FALSE(without.Has("access-control-allow-credentials"));
}

TEST(TD7ServerValues, IntegersAndBooleans) {
    struct {
        const char16_t* text;
        bool ok;
        KoInt8 value;
    } cases[] = {
        {u"0", true, 0},       {u"-20", true, -20},
        {u"127", true, 127},   {u"128", true, 127},
        {u"-129", true, -128}, {u"200", true, 127},
        {u" 12 ", true, 12},   {u"+5", true, 5},
        {u"00042", true, 42},  {u"12a", false, 0},
        {u"", false, 0},       {u"-", false, 0},
        {u"1.0", false, 0},    {u"0x10", false, 0},
        {u"--1", false, 0},    {u"99999999999999999999999999999", true, 127},
    };
    for (auto c : cases) {
        KoString text(c.text);
        KoInt8 v = 99;
        EXPECT_EQ(TD7Server::ParseInteger(&text, &v), c.ok) << Text(&text);
        if (c.ok) {
            EXPECT_EQ(v, c.value) << Text(&text);
        }
    }
    KoInt8 v;
    EXPECT_FALSE(TD7Server::ParseInteger(nullptr, &v));
    KoString yes(u"TrUe"), no(u"false"), one(u"1");
    EXPECT_TRUE(TD7Server::ParseBool(&yes));
    EXPECT_FALSE(TD7Server::ParseBool(&no));
    EXPECT_GE(serialtest::CodeOf([&] { TD7Server::ParseBool(&one); }), 0);
}
