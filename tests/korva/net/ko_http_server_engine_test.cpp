#include "korva/net/ko_http_server_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_http_connect.h"
#include "korva/net/ko_http_cookie.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_header.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_http_server.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "korva/net/ko_url.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_report.h"
#include "tests/korva/net/ko_http_test_support.h"

namespace {

using httptest::U;
using namespace std::chrono_literals;

constexpr int WaitMs = 20000;  // wide: the machine may be busy

std::atomic<std::int64_t> fakeTick{0};
std::int64_t FakeMonotonic() { return fakeTick.load(); }

// Keeps the texts and exception messages a server reports.
class Reports : public KoErrorReport {
public:
    using KoErrorReport::Report;
    void Report(KoString* text) override { Add(U(text)); }
    void Report(KoException* e) override { Add(U(e->GetMsg())); }
    // Waits until a report holds the part.
    bool WaitFor(const std::u16string& part) {
        std::unique_lock<std::mutex> l(m);
        return changed.wait_for(l, std::chrono::milliseconds(WaitMs), [&] {
            for (const auto& t : texts)
                if (t.find(part) != std::u16string::npos) return true;
            return false;
        });
    }

private:
    void Add(const std::u16string& text) {
        std::lock_guard<std::mutex> g(m);
        texts.push_back(text);
        changed.notify_all();
    }
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::u16string> texts;
};

// What the recording holds now: the files under "LastRecord" in the working directory,
// each as its bytes and then "|".
std::string Recorded() {
    std::string all;
    std::error_code e;
    if (!std::filesystem::is_directory("LastRecord", e)) return all;
    for (const auto& f : std::filesystem::directory_iterator("LastRecord", e)) {
        std::ifstream in(f.path(), std::ios::binary);
        all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        all += "|";
    }
    return all;
}

// A server whose pages the tests choose by path.
class TestEngine : public KoHttpServerEngine {
public:
    explicit TestEngine(KoErrorReport* reports = nullptr) : KoHttpServerEngine(reports, 0) {}
    ~TestEngine() override { Stop(); }
    using KoHttpServerEngine::SetRecording;

    void ProcessRecord(KoHttpConnect*, KoHttpRequest*, KoHttpResponse*) override {
        std::lock_guard<std::mutex> g(m);
        records++;
        changed.notify_all();
    }
    bool WaitRecords(int n) {
        std::unique_lock<std::mutex> l(m);
        return changed.wait_for(l, std::chrono::milliseconds(WaitMs), [&] { return records >= n; });
    }
    int Records() {
        std::lock_guard<std::mutex> g(m);
        return records;
    }
    // /slow holds its request until released.
    void Release() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        changed.notify_all();
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> l(m);
        return changed.wait_for(l, std::chrono::milliseconds(WaitMs), [&] { return entered; });
    }
    std::atomic<bool> slowDone{false};
    std::atomic<int> counted{0};  // pages run for /count
    // The file that /file serves (and /filebody, after reading it in through the response).
    std::string servedFile;
    // The connection list as JSON text.
    std::u16string Info() {
        KoJsonValueCollection* info = GetConnectInfo();
        KoString* text = info->ToString();
        std::u16string out = U(text);
        info->Recycle(&text);
        Recycle(&info);
        return out;
    }

protected:
    KoHttpResponse* CreatePage(KoHttpRequest* request) override {
        std::u16string path = U(request->GetUrl()->GetPath());
        if (path == u"/throw") throw KoExceptionFactory::CreateException(u"page <failed>", 0u);
        if (path == u"/std") throw std::runtime_error("std <failed>");
        if (path == u"/int") throw 7;
        if (path == u"/null") return nullptr;
        if (path == u"/204") return KoHttpServer::Page204(u"t");
        if (path == u"/file" || path == u"/filebody") {
            KoString file(servedFile.c_str());
            KoHttpResponse* f = KoHttpServer::ResponseFile(&file);
            if (f && path == u"/filebody") f->GetContent();
            return f;
        }
        KoHttpResponse* r = KoHttpFactory::CreateResponse();
        std::string body = "hello";
        if (path == u"/te") r->SetHeader(u"Transfer-Encoding", u"chunked");
        if (path == u"/304") r->SetStatus(u"304 Not Modified");
        // Well over what the socket buffers hold with the client's receive buffer kept
        // small (the sender's grows to 4 MiB at most); no larger, for sanitizer builds.
        if (path == u"/big") body.assign(16 * 1024 * 1024, 'b');
        if (path == u"/xff") {
            KoHttpHeader* h = request->GetHeader(u"X-Forwarded-For");
            body = h ? std::string(h->GetValue()->GetLength(), '?') : "none";
            if (h && h->GetValue()->Equals(u"10.1.2.3")) body = "10.1.2.3";
        }
        if (path == u"/slow") {
            std::unique_lock<std::mutex> l(m);
            entered = true;
            changed.notify_all();
            changed.wait_for(l, std::chrono::milliseconds(WaitMs), [&] { return released; });
            slowDone = true;
        }
        if (path == u"/echo") body = httptest::Bytes(request->GetContent());
        if (path == u"/count") counted++;
        if (path == u"/recorded") body = Recorded();
        r->SetContent(body.data(), static_cast<KoInt64>(body.size()));
        return r;
    }

private:
    std::mutex m;
    std::condition_variable changed;
    int records = 0;
    bool entered = false;
    bool released = false;
};

// A raw client on 127.0.0.1 that sends exact bytes.
class Client {
public:
    // A receive buffer size given is fixed before connecting (no growth).
    explicit Client(KoUInt16 port, int receiveBuffer = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (receiveBuffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { Close(); }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    void Send(const std::string& bytes) {
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // One response: head and Content-Length body; "" on time-out or close.
    std::string Response() {
        for (;;) {
            std::size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t want = end + 4 + Length(got.substr(0, end));
                if (got.size() >= want) {
                    std::string one = got.substr(0, want);
                    got.erase(0, want);
                    return one;
                }
            }
            if (!ReadSome()) return "";
        }
    }
    // One head, without reading a body.
    std::string Head() {
        for (;;) {
            std::size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string one = got.substr(0, end + 4);
                got.erase(0, end + 4);
                return one;
            }
            if (!ReadSome()) return "";
        }
    }
    // Everything until the server closes; false when it did not close in time.
    bool ReadToClose(std::string* all = nullptr) {
        while (ReadSome()) {
        }
        if (all) *all = got;
        return closed;
    }
    std::string Pending() const { return got; }
    bool ok = false;
    int fd = -1;

private:
    static std::size_t Length(const std::string& head) {
        std::size_t at = head.find("Content-Length: ");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    }
    bool ReadSome() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, WaitMs) <= 0) return false;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            return false;
        }
        got.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    std::string got;
    bool closed = false;
};

std::string Get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The process's resident memory in bytes.
std::int64_t ResidentBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// Sends up to `total` bytes of filler without waiting for ever: ends at a refusal, or once
// the peer has taken nothing for the patience. The bytes sent.
std::int64_t SendFiller(int fd, std::int64_t total, std::chrono::milliseconds patience) {
    std::string block(64 * 1024, 'x');
    std::int64_t sent = 0;
    while (sent < total) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(patience.count())) != 1) break;
        std::size_t n = static_cast<std::size_t>(
            std::min<std::int64_t>(total - sent, static_cast<std::int64_t>(block.size())));
        ssize_t rc = send(fd, block.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (rc < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (rc <= 0) break;
        sent += rc;
    }
    return sent;
}

// The "CacheSize" of the first connection in the server's list, -1 when none is listed.
std::int64_t FirstCacheSize(const std::u16string& info) {
    std::size_t at = info.find(u"\"CacheSize\":");
    if (at == std::u16string::npos) return -1;
    std::int64_t n = 0;
    for (std::size_t i = at + 12; i < info.size() && info[i] >= u'0' && info[i] <= u'9'; i++)
        n = n * 10 + (info[i] - u'0');
    return n;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = new TestEngine();
        engine->Start();
        port = engine->GetPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override { delete engine; }
    TestEngine* engine = nullptr;
    KoUInt16 port = 0;
};

TEST_F(EngineTest, KeepAliveAndClose) {
    {
        Client c(port);
        ASSERT_TRUE(c.ok);
        c.Send(Get("/"));
        std::string r = c.Response();
        EXPECT_TRUE(Has(r, "HTTP/1.1 200 OK\r\n")) << r;
        EXPECT_TRUE(Has(r, "Content-Length: 5\r\n")) << r;
        EXPECT_TRUE(r.size() > 5 && r.substr(r.size() - 5) == "hello");
    }
    // HTTP/1.1 keeps the connection unless the client closes it; HTTP/1.0 closes it unless
    // the client asks to keep it.
    struct {
        std::string request;
        bool kept;
    } cases[] = {
        {Get("/"), true},
        {Get("/", "Connection: CLOSE\r\n"), false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: close\r\n\r\n", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.request);
        Client c(port);
        ASSERT_TRUE(c.ok);
        c.Send(t.request);
        std::string r = c.Response();
        EXPECT_TRUE(Has(r, t.kept ? "Connection: keep-alive\r\n" : "Connection: close\r\n")) << r;
        if (t.kept) {
            c.Send(t.request);
            EXPECT_TRUE(Has(c.Response(), "hello"));
        } else {
            std::string rest;
            EXPECT_TRUE(c.ReadToClose(&rest));
            EXPECT_EQ(rest, "");
        }
    }
}

// The request's own rule, as a subclass or caller meets it: only "Connection: close" ends
// the connection; the version is the engine's business (the cases above).
TEST_F(EngineTest, IsKeepAliveReadsOnlyTheConnectionHeader) {
    struct {
        const char* trace;
        const KoWChar* name;  // null: no header
        const KoWChar* value;
        bool keep;
    } cases[] = {
        {"no header", nullptr, nullptr, true},
        {"close", u"Connection", u"close", false},
        {"letter case", u"connection", u"CLOSE", false},
        {"keep-alive", u"Connection", u"keep-alive", true},
        {"another value", u"Connection", u"Upgrade", true},
        {"another header", u"Keep-Alive", u"close", true},
    };
    for (const auto& t : cases) {
        KoHttpRequest* request = KoHttpFactory::CreateRequest();
        if (t.name) request->SetHeader(t.name, t.value);
        EXPECT_EQ(engine->IsKeepAlive(request), t.keep) << t.trace;
        KoHttpFactory::Recycle(&request);
    }
}

TEST_F(EngineTest, PipelinedRequestsAndSplitChunks) {
    Client c(port);
    c.Send(Get("/") + "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + Get("/"));
    EXPECT_TRUE(Has(c.Response(), "hello"));
    EXPECT_TRUE(Has(c.Response(), "\r\n\r\nabc"));
    EXPECT_TRUE(Has(c.Response(), "hello"));
    // One request over several writes.
    std::string req = "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
    for (std::size_t at = 0; at < req.size(); at += 7) {
        c.Send(req.substr(at, 7));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(Has(c.Response(), "\r\n\r\n0123456789"));
}

TEST_F(EngineTest, HeadLimitAndRefusals) {
    auto head = [](std::size_t emptyLineAt) {
        std::string h = "GET / HTTP/1.1\r\nX: ";
        h.append(emptyLineAt - h.size(), 'a');
        return h + "\r\n\r\n";
    };
    {
        Client c(port);
        c.Send(head(4096));
        EXPECT_TRUE(Has(c.Response(), "200 OK"));
    }
    struct {
        std::string request;
        std::string status;
    } cases[] = {
        {head(4097), "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET / HTTP/1.1\r\nX: " + std::string(5000, 'a'), "HTTP/1.1 431"},
        {"GET /\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400"},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400"},
        {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400"},
        {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", "HTTP/1.1 413"},
    };
    engine->SetBodySizeLimit(10);
    for (auto& t : cases) {
        Client c(port);
        c.Send(t.request);
        std::string all;
        EXPECT_TRUE(c.ReadToClose(&all)) << t.request.substr(0, 40);
        EXPECT_EQ(all.substr(0, t.status.size()), t.status) << t.request.substr(0, 40);
        EXPECT_TRUE(Has(all, "Connection: close\r\n"));
    }
}

// A request that cannot be read is answered and its connection closed, also when it came
// behind one already answered.
TEST_F(EngineTest, AnUnreadableRequestIsAnsweredWhereverItComes) {
    const std::string unreadable = "PROXY TCP4\r\n" + Get("/");  // too short a proxy line
    for (const std::string& before : {std::string(), Get("/")}) {
        SCOPED_TRACE(before.empty() ? "alone" : "behind another");
        Client c(port);
        c.Send(before + unreadable);
        if (!before.empty()) {
            EXPECT_TRUE(Has(c.Response(), "hello"));
        }
        std::string all;
        EXPECT_TRUE(c.ReadToClose(&all));
        EXPECT_TRUE(Has(all, "HTTP/1.1 500 Internal Server Error")) << all;
        EXPECT_TRUE(Has(all, "Connection: close\r\n")) << all;
    }
}

// What a client sends after its request was refused is not read into a request: 50 MB more
// after a 413 or a 431 leave the server's memory where it was. The refusal itself arrives.
TEST_F(EngineTest, BytesAfterARefusalAreNotKept) {
    struct {
        const char* trace;
        std::string request;
        std::string status;
    } cases[] = {
        {"413", "POST / HTTP/1.1\r\nContent-Length: 999999999999999\r\n\r\n", "HTTP/1.1 413"},
        {"431", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a'), "HTTP/1.1 431"},
    };
    constexpr std::int64_t More = 50 * 1024 * 1024;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.trace);
        Client c(port);
        c.Send(t.request);
        std::string head = c.Head();
        EXPECT_EQ(head.substr(0, t.status.size()), t.status) << head;
        EXPECT_TRUE(Has(head, "Connection: close\r\n"));
        std::int64_t before = ResidentBytes();
        SendFiller(c.fd, More, 3s);
        std::this_thread::sleep_for(1s);  // what the server took is handled meanwhile
        // Kept, the bytes would show whole (and more, with the buffer's growth).
        EXPECT_LT(ResidentBytes() - before, 20 * 1024 * 1024);
        EXPECT_TRUE(c.ReadToClose());
    }
}

// A request sent on a connection after "Connection: close" was answered runs no page: it
// could get no answer, and a client that sends it again elsewhere would run it twice.
TEST_F(EngineTest, NoPageRunsAfterConnectionClose) {
    Client c(port);
    c.Send(Get("/count", "Connection: close\r\n"));
    std::string r = c.Response();
    EXPECT_TRUE(Has(r, "200 OK")) << r;
    EXPECT_TRUE(Has(r, "Connection: close\r\n")) << r;
    std::this_thread::sleep_for(300ms);
    std::string again = Get("/count");
    send(c.fd, again.data(), again.size(), MSG_NOSIGNAL);
    // The server's side is closed, and what it still reads is dropped: it lets the
    // connection go once the client ends its side, after the request (a page run shows
    // sooner).
    EXPECT_TRUE(c.ReadToClose());
    shutdown(c.fd, SHUT_WR);
    for (int i = 0; i < 3000 && engine->counted < 2 &&
                    (engine->ConnectCount() > 0 || engine->ConnectCloseWaitCount() > 0);
         i++)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(engine->ConnectCount(), 0);
    EXPECT_EQ(engine->ConnectCloseWaitCount(), 0);
    EXPECT_EQ(engine->counted, 1);
}

TEST_F(EngineTest, FirstByteNotALetterIsClosedUnanswered) {
    for (const char* first : {"\x16\x03\x01", " GET / HTTP/1.1\r\n\r\n", "1"}) {
        Client c(port);
        c.Send(first);
        std::string all;
        EXPECT_TRUE(c.ReadToClose(&all));
        EXPECT_EQ(all, "");
    }
}

TEST_F(EngineTest, SocketsOfRefusedConnectionsAreClosedOnce) {
    // A refused connection's descriptor is reused at once by the next one; the freeing
    // pass must not close that new connection.
    for (int i = 0; i < 3; i++) {
        Client bad(port);
        bad.Send("\x01");
        EXPECT_TRUE(bad.ReadToClose());
        Client good(port);
        good.Send(Get("/"));
        EXPECT_TRUE(Has(good.Response(), "200 OK"));
        std::this_thread::sleep_for(1500ms);  // a freeing pass runs every second
        good.Send(Get("/"));
        EXPECT_TRUE(Has(good.Response(), "200 OK")) << i;
    }
}

TEST_F(EngineTest, ProxyLineOnlyFromTrustedPeers) {
    std::string proxied = "PROXY TCP4 10.1.2.3 10.0.0.1 51000 80\r\n" + Get("/xff");
    {
        Client c(port);  // loopback is trusted at first
        c.Send(proxied);
        std::string r = c.Response();
        EXPECT_TRUE(r.size() >= 8 && r.substr(r.size() - 8) == "10.1.2.3") << r;
    }
    engine->ClearTrustedProxies();
    Client c(port);
    c.Send(proxied);
    std::string all;
    EXPECT_TRUE(c.ReadToClose(&all));
    EXPECT_TRUE(Has(all, "HTTP/1.1 400")) << all;
}

TEST_F(EngineTest, FailingPagesGet500AndTheConnectionGoesOn) {
    Client c(port);
    for (const char* path : {"/throw", "/null"}) {
        c.Send(Get(path));
        std::string r = c.Response();
        EXPECT_TRUE(Has(r, "HTTP/1.1 500 Internal Server Error")) << path;
        EXPECT_TRUE(Has(r, "Connection: keep-alive\r\n")) << r;
        if (std::string(path) == "/throw") {
            EXPECT_TRUE(Has(r, "page &lt;failed&gt;")) << r;
        }
        // The receive lock and the use count were given back: the next request is served.
        c.Send(Get("/"));
        EXPECT_TRUE(Has(c.Response(), "200 OK")) << path;
    }
}

// A client that reads to the end learns it from the close, also after a failed page.
TEST_F(EngineTest, FailingPagesKeepTheRequestsConnectionRule) {
    for (const char* path : {"/throw", "/null"}) {
        for (const std::string& request : {"GET " + std::string(path) + " HTTP/1.0\r\n\r\n",
                                           Get(path, "Connection: close\r\n")}) {
            SCOPED_TRACE(request);
            Client c(port);
            c.Send(request);
            std::string all;
            EXPECT_TRUE(c.ReadToClose(&all));
            EXPECT_TRUE(Has(all, "HTTP/1.1 500 Internal Server Error")) << all;
            EXPECT_TRUE(Has(all, "Connection: close\r\n")) << all;
        }
    }
}

// A 204 or 304 ends with its head; the next answer on the connection starts right after.
TEST_F(EngineTest, NoContentAndNotModifiedSendTheHeadOnly) {
    for (const char* path : {"/204", "/304"}) {
        SCOPED_TRACE(path);
        Client c(port);
        c.Send(Get(path) + Get("/"));
        std::string head = c.Head();
        EXPECT_TRUE(Has(head, std::string("HTTP/1.1 ") + (path + 1))) << head;
        EXPECT_FALSE(Has(head, "Content-Length")) << head;
        std::string next = c.Response();
        EXPECT_EQ(next.substr(0, 15), "HTTP/1.1 200 OK") << next;
        EXPECT_TRUE(Has(next, "hello"));
    }
}

TEST_F(EngineTest, HeadGetsTheHeadOnlyAndTransferEncodingIsDropped) {
    Client c(port);
    c.Send("HEAD / HTTP/1.1\r\n\r\n" + Get("/te"));
    std::string r = c.Head();
    EXPECT_TRUE(Has(r, "Content-Length: 5\r\n")) << r;
    EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");
    // Had the head carried its body, these bytes would start the next answer.
    std::string te = c.Response();
    EXPECT_EQ(te.substr(0, 15), "HTTP/1.1 200 OK") << te;
    EXPECT_FALSE(Has(te, "Transfer-Encoding"));
    EXPECT_TRUE(Has(te, "Content-Length: 5\r\n"));
}

// The descriptors the process holds now.
std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
    return n;
}

TEST_F(EngineTest, ServedFilesGoWholeWithTheirHeadersAndLeaveNoDescriptor) {
    const char* env = std::getenv("KORVA_TEST_TMP");
    std::filesystem::path base = env ? env : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(base);
    std::string pattern = (base / "korva-served-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    std::filesystem::path dir = pattern;
    // Larger than the socket buffers, so the file goes out in several steps.
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
    engine->servedFile = (dir / "picture.png").string();
    std::ofstream(engine->servedFile, std::ios::binary).write(bytes.data(), bytes.size());
    std::size_t before = OpenDescriptors();

    Client c(port);
    // A file from its file, its head alone, then one read in by the page: each answer
    // is whole and the next starts where it ends.
    c.Send(Get("/file") + "HEAD /file HTTP/1.1\r\n\r\n" + Get("/filebody"));
    std::string whole = c.Response();
    std::string head = c.Head();
    std::string read = c.Response();
    for (const std::string* r : {&whole, &head, &read}) {
        EXPECT_EQ(r->substr(0, 15), "HTTP/1.1 200 OK") << *r;
        EXPECT_TRUE(Has(*r, "Content-Length: 3145745\r\n"));
        EXPECT_TRUE(Has(*r, "Content-Type: image/png\r\n"));
        EXPECT_TRUE(Has(*r, "Cache-Control: max-age=3600\r\n"));
        EXPECT_TRUE(Has(*r, "Connection: keep-alive\r\n"));
    }
    for (const std::string* r : {&whole, &read}) {
        std::size_t at = r->find("\r\n\r\n") + 4;
        EXPECT_TRUE(r->compare(at, std::string::npos, bytes) == 0);
    }
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    EXPECT_TRUE(engine->WaitRecords(3));
    c.Close();
    // Every answer's file is closed once it has been sent (the connection's socket goes
    // with the freeing pass).
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (OpenDescriptors() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(OpenDescriptors(), before);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST_F(EngineTest, AClientThatStopsReadingFreesItsThread) {
    engine->SetSendTimeout(500);
    Client c(port, 4096);
    c.Send(Get("/big"));
    // The send gives up; the request is finished and recorded without the client reading.
    EXPECT_TRUE(engine->WaitRecords(1));
}

TEST_F(EngineTest, StopWaitsForRequestsInFlight) {
    Client c(port);
    c.Send(Get("/slow"));
    ASSERT_TRUE(engine->WaitEntered());
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        engine->Stop();
        stopped = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stopped.load());
    engine->Release();
    stopper.join();
    EXPECT_TRUE(engine->slowDone.load());
}

TEST_F(EngineTest, CurlIsServed) {
    std::string cmd = "curl -s -i --max-time 20 http://127.0.0.1:" + std::to_string(port) +
                      "/ http://127.0.0.1:" + std::to_string(port) + "/x 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_TRUE(Has(out, "HTTP/1.1 200 OK"));
    std::size_t first = out.find("hello");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(out.find("hello", first + 5), std::string::npos);  // both over one connection
}

TEST_F(EngineTest, ConnectionsClosedFromBothEndsAtOnceKeepTheListsWhole) {
    // The server closes after its answer while the client closes too: the end of receive
    // and the close after the answer move the same record between the lists on two
    // threads. Each record must end on exactly one list, and every one is freed.
    constexpr int Threads = 4, Rounds = 40;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < Threads; t++) {
        clients.emplace_back([&] {
            for (int i = 0; i < Rounds; i++) {
                Client c(port);
                if (!c.ok) continue;
                c.Send(Get("/", "Connection: close\r\n"));
                if (i % 2 == 0 && Has(c.Response(), "200 OK")) answered++;
                shutdown(c.fd, SHUT_WR);
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_GT(answered.load(), 0);
    auto drained = [&] {
        return engine->ConnectCount() == 0 && engine->ConnectCloseWaitCount() == 0;
    };
    for (int i = 0; i < 300 && !drained(); i++) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(engine->ConnectCount(), 0);
    EXPECT_EQ(engine->ConnectCloseWaitCount(), 0);
    Client after(port);
    after.Send(Get("/"));
    EXPECT_TRUE(Has(after.Response(), "200 OK"));
}

TEST(EngineFailureTest, EveryFailingPageIsReportedAndAnswered500) {
    Reports reports;
    TestEngine engine(&reports);
    engine.Start();
    Client c(engine.GetPort());
    struct {
        const char* path;
        std::u16string reported;
        std::string shown;
    } cases[] = {{"/throw", u"page <failed>", "page &lt;failed&gt;"},
                 {"/std", u"std <failed>", "std &lt;failed&gt;"},
                 {"/int", u"unknown exception", "unknown exception"}};
    for (const auto& t : cases) {
        c.Send(Get(t.path));
        std::string r = c.Response();
        EXPECT_TRUE(Has(r, "HTTP/1.1 500 Internal Server Error")) << t.path;
        EXPECT_TRUE(Has(r, t.shown)) << r;
        EXPECT_TRUE(reports.WaitFor(t.reported)) << t.path;
    }
    c.Send(Get("/"));
    EXPECT_TRUE(Has(c.Response(), "200 OK"));
}

// Runs in a fresh working directory, for what the server writes relative to it.
class InFreshDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        const char* env = std::getenv("KORVA_TEST_TMP");
        std::filesystem::path base = env ? env : std::filesystem::temp_directory_path();
        std::filesystem::create_directories(base);
        std::string pattern = (base / "korva-record-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        before = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        std::filesystem::current_path(before);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir, before;
};

TEST_F(InFreshDirectory, TheRecordingHoldsTheRequestInProgressOnly) {
    TestEngine engine;
    engine.SetRecording(true);
    engine.Start();
    Client c(engine.GetPort());
    std::string first = Get("/recorded", "X-Request: first\r\n");
    std::string second = Get("/recorded", "X-Request: the second one\r\n");
    // At the page, the file holds exactly its request: the second request starts the
    // file afresh instead of landing behind the first.
    c.Send(first);
    std::string r = c.Response();
    EXPECT_EQ(r.substr(r.size() - first.size() - 1), first + "|") << r;
    c.Send(second);
    r = c.Response();
    EXPECT_EQ(r.substr(r.size() - second.size() - 1), second + "|") << r;
    // Once its page is made, a request's file goes.
    EXPECT_EQ(Recorded(), "");

    // A request that comes in pieces is there as far as it has come.
    std::string third = Get("/recorded", "X-Request: in two pieces\r\n");
    c.Send(third.substr(0, 20));
    for (int i = 0; i < 400 && Recorded() != third.substr(0, 20) + "|"; i++)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Recorded(), third.substr(0, 20) + "|");
    c.Send(third.substr(20));
    r = c.Response();
    EXPECT_EQ(r.substr(r.size() - third.size() - 1), third + "|") << r;

    // Two requests in one piece: the second one's bytes are its own record at its page.
    c.Send(first + second);
    c.Response();
    r = c.Response();
    EXPECT_EQ(r.substr(r.size() - second.size() - 1), second + "|") << r;
    EXPECT_EQ(Recorded(), "");
}

TEST_F(InFreshDirectory, RecordingFailuresAreReportedInTheirOwnWords) {
    Reports reports;
    TestEngine engine(&reports);
    engine.SetRecording(true);
    engine.Start();
    std::ofstream("LastRecord") << "a file where the folder belongs";
    Client c(engine.GetPort());
    c.Send(Get("/"));
    EXPECT_TRUE(Has(c.Response(), "200 OK"));  // the request goes on
    EXPECT_TRUE(reports.WaitFor(u"Can not create last record file."));
}

TEST(EngineLifeTest, TheHandleIsTheCompletionQueue) {
    TestEngine e;
    e.Start();
    KoInt64 h = e.GetHandle();
    ASSERT_GE(h, 0);
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(h), error);
    EXPECT_NE(target.string().find("eventpoll"), std::string::npos) << target;
    e.Stop();
    EXPECT_EQ(e.GetHandle(), -1);
}

TEST(EngineLifeTest, PortStartTwiceAndNoStart) {
    { TestEngine never; }  // made and destroyed without Start
    TestEngine e;
    e.Start();
    EXPECT_NE(e.GetPort(), 0);
    EXPECT_EQ(e.GetStatus(), KoHttpServerEngineStatus::HttpServerWorking);
    bool threw = false;
    try {
        e.Start();
    } catch (KoException* x) {
        threw = U(x->GetMsg()).find(u"not initialized") == 0;
        KoExceptionFactory::Recycle(&x);
    }
    EXPECT_TRUE(threw);
}

// Moves the test clock a second a step until the server closes the client's connection.
// What the client had not read yet, up to the close, goes to `rest` when given.
bool ClosedWhileTicking(Client& c, std::string* rest = nullptr) {
    std::string ignored;
    for (int i = 0; i < 60; i++) {
        fakeTick += 1000;
        pollfd p{c.fd, POLLIN, 0};
        if (poll(&p, 1, 500) > 0) return c.ReadToClose(rest ? rest : &ignored);
    }
    return false;
}

// Waits for the freeing pass to take the only connection off the active list. The clock
// moves on a little at each look, so that a pass comes due however late the engine's
// scheduler first read it; 30 s in all, so a connection last used 25 s before is still not
// idle for the free time.
bool LeftTheActiveList(TestEngine& e) {
    for (int i = 0; i < 2000 && e.ConnectCount() > 0; i++) {
        fakeTick += 15;
        std::this_thread::sleep_for(10ms);
    }
    return e.ConnectCount() == 0;
}

TEST(EngineClockTest, IdleConnectionsAreClosedOnTime) {
    fakeTick = 1000000;
    auto before = korva::os::SetMonotonicClock(&FakeMonotonic);
    {
        TestEngine e;
        e.Start();
        Client quiet(e.GetPort());
        Client busy(e.GetPort());
        busy.Send(Get("/"));
        EXPECT_TRUE(Has(busy.Response(), "200 OK"));
        // Wait until both are listed (30 s for a busy machine).
        for (int i = 0; i < 3000 && e.ConnectCount() < 2; i++) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(e.ConnectCount(), 2);
        fakeTick += 59000;
        std::this_thread::sleep_for(1500ms);  // passes run; nobody is old enough yet
        EXPECT_EQ(e.ConnectCount(), 2);
        fakeTick += 2000;
        // Two passes: move to the closing list, then close. Time goes on a second a step.
        EXPECT_TRUE(ClosedWhileTicking(quiet));
        EXPECT_TRUE(ClosedWhileTicking(busy));
    }
    korva::os::SetMonotonicClock(before);
}

// A head that arrives a byte now and then for longer than the free time: the freeing pass
// takes the connection, and the request the last bytes complete is either answered or not
// run at all, its connection closed; never run without an answer.
TEST(EngineClockTest, AHeadSlowerThanTheFreeTimeNeverRunsUnanswered) {
    fakeTick = 1000000;
    auto before = korva::os::SetMonotonicClock(&FakeMonotonic);
    {
        // On the heap: the race checker takes a mutex left on the stack for the one a later
        // test's engine puts there, and reports their orders as one.
        auto engine = std::make_unique<TestEngine>();
        TestEngine& e = *engine;
        e.Start();
        Client c(e.GetPort());
        std::string start = "GET /count HTTP/1.1\r\nHost: t\r\nX: ";
        auto arrived = [&](std::size_t n) {
            for (int i = 0; i < 2000; i++) {
                if (FirstCacheSize(e.Info()) == static_cast<std::int64_t>(n)) return true;
                std::this_thread::sleep_for(10ms);
            }
            return false;
        };
        c.Send(start);
        ASSERT_TRUE(arrived(start.size()));
        for (std::size_t k = 1; k <= 2; k++) {
            fakeTick += 25000;
            c.Send("a");
            ASSERT_TRUE(arrived(start.size() + k));
        }
        fakeTick += 25000;  // the head began 75 s ago; its last byte came 25 s ago
        ASSERT_TRUE(LeftTheActiveList(e));
        c.Send("\r\n\r\n");
        // The passes go on as the test clock moves.
        bool readable = false;
        for (int i = 0; i < 60 && !readable; i++) {
            fakeTick += 1000;
            pollfd p{c.fd, POLLIN, 0};
            readable = poll(&p, 1, 500) > 0;
        }
        std::string all;
        bool closed = readable && c.ReadToClose(&all);
        bool answered = Has(all, "HTTP/1.1 200 OK") && e.counted == 1;
        bool dropped = closed && all.empty() && e.counted == 0;
        EXPECT_TRUE(answered || dropped)
            << "closed " << closed << ", page runs " << e.counted << ", received: " << all;
    }
    korva::os::SetMonotonicClock(before);
}

// Every request of a connection must be whole within the free time from its first byte: a
// head or a body trickled slower than that is cut, however often bytes come, and whatever
// came before it on the connection. Its page never runs.
TEST(EngineClockTest, ARequestSlowerThanTheFreeTimeIsCutWhereverItComes) {
    fakeTick = 1000000;
    auto before = korva::os::SetMonotonicClock(&FakeMonotonic);
    const std::string post = "POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n";
    struct {
        const char* name;
        int answered;       // requests sent whole before the slow one
        std::string start;  // then the slow one's first bytes, and a byte every 25 s
    } cases[] = {
        {"the first body", 0, post},
        {"a second head", 1, "GET /count HTTP/1.1\r\nHost: t\r\nX: "},
        {"a second body", 1, post},
        {"a third body", 2, post},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        auto engine = std::make_unique<TestEngine>();  // on the heap, as above
        TestEngine& e = *engine;
        e.Start();
        Client c(e.GetPort());
        for (int i = 0; i < t.answered; i++) {
            c.Send(Get("/count"));
            ASSERT_TRUE(Has(c.Response(), "200 OK"));
        }
        auto arrived = [&](std::size_t n) {
            for (int i = 0; i < 2000; i++) {
                if (FirstCacheSize(e.Info()) == static_cast<std::int64_t>(n)) return true;
                std::this_thread::sleep_for(10ms);
            }
            return false;
        };
        c.Send(t.start);
        ASSERT_TRUE(arrived(t.start.size()));
        for (std::size_t k = 1; k <= 2; k++) {
            fakeTick += 25000;
            c.Send("a");
            ASSERT_TRUE(arrived(t.start.size() + k));
        }
        fakeTick += 25000;  // begun 75 s ago; the last byte came 25 s ago
        EXPECT_TRUE(LeftTheActiveList(e));
        // The next pass closes the socket; nothing came back for the slow request.
        std::string rest;
        EXPECT_TRUE(ClosedWhileTicking(c, &rest));
        EXPECT_EQ(rest, "");
        EXPECT_EQ(e.counted, t.answered);
    }
    korva::os::SetMonotonicClock(before);
}

// After "Connection: close" the server reads on only to drop what the client still sends,
// so that its answer is not lost to a reset; a client that goes on sending past the free
// time is cut off and the record freed, and nothing it sent runs.
TEST(EngineClockTest, AClientSendingOnAClosedConnectionIsCutAfterTheFreeTime) {
    fakeTick = 1000000;
    auto before = korva::os::SetMonotonicClock(&FakeMonotonic);
    {
        auto engine = std::make_unique<TestEngine>();  // on the heap, as above
        TestEngine& e = *engine;
        e.Start();
        Client c(e.GetPort());
        c.Send(Get("/count", "Connection: close\r\n"));
        EXPECT_TRUE(Has(c.Response(), "Connection: close\r\n"));
        std::string more = Get("/count");
        auto left = [&] { return e.ConnectCount() + e.ConnectCloseWaitCount(); };
        for (int round = 0; round < 3; round++) {
            c.Send(more);
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(left(), 1);  // still read, to drop what comes
        fakeTick += 61000;
        for (int i = 0; i < 100 && left() > 0; i++) {
            send(c.fd, more.data(), more.size(), MSG_NOSIGNAL);
            fakeTick += 1000;
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_EQ(left(), 0);
        EXPECT_EQ(e.counted, 1);
    }
    korva::os::SetMonotonicClock(before);
}

TEST(EngineClockTest, IdleCheckClosesAfterItsTime) {
    fakeTick = 1000000;
    auto before = korva::os::SetMonotonicClock(&FakeMonotonic);
    {
        TestEngine e;
        e.Start();
        Client c(e.GetPort());
        c.Send(Get("/"));
        EXPECT_TRUE(Has(c.Response(), "200 OK"));
        std::u16string info = e.Info();
        EXPECT_NE(info.find(u"\"IP\":\"127.0.0.1:"), std::u16string::npos)
            << std::string(info.begin(), info.end());
        EXPECT_NE(info.find(u"\"KeepAlive\":\"True\",\"CacheSize\":0"), std::u16string::npos);
        e.ConnectCheck();
        EXPECT_EQ(e.ConnectCount(), 1);
        fakeTick += 180001;
        e.ConnectCheck();  // shuts the sending side down and moves the record
        EXPECT_EQ(e.ConnectCount(), 0);
        EXPECT_TRUE(ClosedWhileTicking(c));
    }
    korva::os::SetMonotonicClock(before);
}

TEST(EngineClockTest, ARecordInUseIsNotFreed) {
    fakeTick = 1000000;
    auto before = korva::os::SetMonotonicClock(&FakeMonotonic);
    {
        TestEngine e;
        e.Start();
        Client quiet(e.GetPort());
        KoInt64 id = 0;
        for (int i = 0; i < 2000 && id == 0; i++) {
            for (KoInt64 fd = 1; fd < 4096 && id == 0; fd++)
                if (e.IsConnectAlive(fd)) id = fd;
            if (id == 0) std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(id, 0);
        KoHttpConnect* held = e.GetConnectByID(id);
        ASSERT_NE(held, nullptr);
        // Nothing received for longer than the free time: the record is picked although
        // in use; its socket is shut down, and the record stays until its use ends.
        fakeTick += 61000;
        EXPECT_TRUE(ClosedWhileTicking(quiet));
        for (int i = 0; i < 4; i++) {
            fakeTick += 1000;
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_EQ(e.ConnectCloseWaitCount(), 1);
        EXPECT_EQ(held->GetClientID(), id);
        e.Recycle(&held);
        for (int i = 0; i < 300 && e.ConnectCloseWaitCount() > 0; i++) {
            fakeTick += 1000;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(e.ConnectCloseWaitCount(), 0);
    }
    korva::os::SetMonotonicClock(before);
}

// Idle connection records held by the factory's pool.
int IdleRecords() {
    KoJsonObject* status = KoHttpFactory::GetStatus();
    KoString* text = KoJsonFactory::SerializeObject(status);
    std::u16string all = U(text);
    KoJsonFactory::Recycle(&text);
    KoHttpFactory::Recycle(&status);
    std::size_t at = all.find(u"\"ConnectCache\":");
    if (at == std::u16string::npos) return -1;
    std::string digits;
    for (std::size_t i = at + 15; i < all.size() && all[i] >= u'0' && all[i] <= u'9'; i++)
        digits += static_cast<char>(all[i]);
    return std::stoi(digits);
}

// The first listed connection's id, waiting for the accept thread.
KoInt64 FirstConnectId(TestEngine& e) {
    for (int i = 0; i < 2000; i++) {
        for (KoInt64 fd = 1; fd < 4096; fd++)
            if (e.IsConnectAlive(fd)) return fd;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

TEST(EngineStrayTest, ARecordInUseOnAReusedDescriptorIsFreedOnceGivenBack) {
#if defined(__SANITIZE_THREAD__)
    // The test closes the server's descriptor behind its back, which the race checker
    // rightly reports; the other sanitizer builds run it.
    GTEST_SKIP();
#endif
    TestEngine e;
    e.Start();
    Client first(e.GetPort());
    KoInt64 id = FirstConnectId(e);
    ASSERT_NE(id, 0);
    KoHttpConnect* held = e.GetConnectByID(id);
    ASSERT_NE(held, nullptr);
    // The descriptor goes behind the engine's back; the next connection accepted is given
    // the same number while the old record is still in use.
    int next = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(next, 0);
    close(static_cast<int>(id));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(e.GetPort());
    ASSERT_EQ(connect(next, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    KoHttpConnect* fresh = nullptr;
    for (int i = 0; i < 2000 && !fresh; i++) {
        fresh = e.GetConnectByID(id);
        if (fresh == held) e.Recycle(&fresh);  // not yet accepted
        if (!fresh) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(fresh, nullptr);
    e.Recycle(&fresh);
    // The new connection is served on that descriptor.
    std::string request = Get("/");
    ASSERT_EQ(send(next, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    pollfd p{next, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, WaitMs), 1);
    char buf[256];
    ASSERT_GT(recv(next, buf, sizeof buf, 0), 0);
    EXPECT_EQ(std::string(buf, 15), "HTTP/1.1 200 OK");
    // Given back, the old record reaches the pool with a freeing pass.
    int before = IdleRecords();
    e.Recycle(&held);
    bool freed = false;
    for (int i = 0; i < 2000 && !freed; i++) {
        freed = IdleRecords() > before;
        if (!freed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(freed);
    close(next);
}

// With no descriptor left for a new connection, the accept thread waits a little between
// tries instead of spinning on the listening socket, which stays readable; once descriptors
// free, every waiting connection is taken and answered.
TEST(EngineLimitTest, OutOfDescriptorsTheAcceptThreadBacksOff) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's build checks pointers through a pipe of its own, which needs the
    // descriptors this test takes away; the race checker's and plain builds run it.
    GTEST_SKIP();
#endif
    TestEngine e;
    e.Start();
    constexpr int Clients = 8;
    std::vector<int> clients;
    for (int i = 0; i < Clients; i++)
        clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // The lowest free descriptor becomes the limit: the next one the server takes fails.
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(e.GetPort());
    std::string request = Get("/", "Connection: close\r\n");
    for (int fd : clients) {
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    double cpu = httptest::CpuSeconds();
    std::this_thread::sleep_for(1s);
    cpu = httptest::CpuSeconds() - cpu;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_LT(cpu, 0.5);  // a spinning accept thread takes a whole processor
    for (int fd : clients) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        EXPECT_TRUE(poll(&p, 1, WaitMs) == 1 && recv(fd, buf, sizeof buf, 0) >= 15 &&
                    std::string(buf, 15) == "HTTP/1.1 200 OK");
        close(fd);
    }
}

}  // namespace
