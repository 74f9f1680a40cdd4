/*
 * Runs the HTTP client over loopback connections against peers that answer from a script or stream
 * without end, and checks body, status, error code and the number of connections and requests
 * used. A fixture swaps the retry pause for a recorder, so the list of pauses doubles as a log of
 * the retries and a test can tell a first-time success from a repaired one. Requests go either
 * through a connected client, which keeps its connection between exchanges, or through the
 * one-shot call that takes a URL. Failures are thrown as exception pointers, which the helpers
 * turn into codes or short strings to compare. A peer's script has to be complete before it is
 * started.
 */
#include "korva/net/ko_http_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/net/ko_http.h"
#include "korva/net/ko_http_client_internal.h"
#include "korva/net/ko_http_cookie.h"
#include "korva/net/ko_http_exception.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_header.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_socket_exception.h"
#include "korva/net/ko_url.h"
#include "tests/korva/net/ko_http_test_support.h"
#include "tests/korva/net/scripted_peer.h"

using httptest::Bytes;
using httptest::CodeOf;
using httptest::U;
using peertest::ScriptedPeer;

namespace {

// Retry pauses are recorded instead of slept.
std::mutex pauseLock;
// Global because the pause hook is a plain function pointer and has no object to write to. The
// tests read it without the lock, after the request that could add to it has returned.
std::vector<KoInt64> pauses;
void RecordPause(KoInt64 ms) {
    std::lock_guard<std::mutex> g(pauseLock);
    pauses.push_back(ms);
}

class KoHttpClientTest : public ::testing::Test {
protected:
    // The list outlives each fixture object, so it is emptied here; otherwise pauses of an earlier
    // test would be counted in this one.
    void SetUp() override {
        pauses.clear();
        korva::SetHttpRetryPause(&RecordPause);
    }
    // Null brings back the real, sleeping pause.
    void TearDown() override { korva::SetHttpRetryPause(nullptr); }

    // The caller owns the returned request and gives it back through KoHttpFactory::Recycle.
    static KoHttpRequest* Get(const std::u16string& url, const char16_t* method = u"GET") {
        KoHttpRequest* r = KoHttpFactory::CreateRequest();
        KoString text(url.c_str());
        r->SetUrl(&text);
        r->SetMethod(method);
        return r;
    }

    // Sends one request on a client connected to the peer; the body, or "!code" on failure.
    static std::string Exchange(KoHttpClient& client, const char16_t* method = u"GET") {
        KoHttpRequest* request = Get(u"/x", method);
        std::string out;
        try {
            KoHttpResponse* response = client.Request(request);
            // The bytes are copied out before the response is given back, since its content must
            // not be read after that.
            out = Bytes(response->GetContent());
            client.Recycle(&response);
        } catch (KoException* e) {
            // The leading "!" keeps a failure apart from an empty body, which several tests expect
            // as a success.
            out = httptest::Failed(e->GetCode());
            KoExceptionFactory::Recycle(&e);
        }
        // Placed behind the catch so that the request is given back on failure too.
        KoHttpFactory::Recycle(&request);
        return out;
    }

    // The time-out is set before connecting. The default of 10 s is far above what a loopback
    // exchange takes, so a client waiting for bytes that never come shows up as a time-out code
    // instead of a hang.
    static void Connect(KoHttpClient& client, ScriptedPeer& peer, KoInt32 timeoutMs = 10000) {
        KoIPAddress lo(127, 0, 0, 1);
        client.SetTimeout(timeoutMs);
        client.Connect(&lo, peer.Port());
    }
};

TEST_F(KoHttpClientTest, ReadsEveryFramingOfABody) {
    // Chunk sizes are hexadecimal and count raw bytes: "A" is 10, namely the space, the seven
    // digits and a CR LF that belongs to the data, so the CR LF after it is the chunk's own end.
    // In the last case 1A is 26, and what follows the semicolon is no part of the size.
    struct {
        const char* name;
        std::vector<std::string> writes;  // one write each, a pause between them
        bool closeAfter;
        std::string body;
    } cases[] = {
        {"length zero", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false, ""},
        {"lower-case length, split body",
         {"HTTP/1.1 200 OK\r\ncontent-length:5\r\n\r\nhe", "llo"},
         false,
         "hello"},
        {"surplus after the length is cut",
         {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA"},
         false,
         "abc"},
        {"length named only inside another value is no length",
         {"HTTP/1.1 200 OK\r\nX-Note: Content-Length: 2\r\n\r\nab", "cdef"},
         true,
         "abcdef"},
        {"neither length nor chunks reads until close",
         {"HTTP/1.1 200 OK\r\n\r\nfirst ", "later"},
         true,
         "first later"},
        {"chunked, lower case, last chunk alone",
         {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\nA\r\n "
          "0123456\r\n\r\n",
          "0\r\n\r\n"},
         false,
         "hello 0123456\r\n"},
        {"a value mentioning the coding is no coding",
         {"HTTP/1.1 200 OK\r\nX-Info: Transfer-Encoding chunked\r\nContent-Length: 2\r\n\r\nok"},
         false,
         "ok"},
        {"chunk extension and upper-case digits",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1A;x=y\r\n",
          std::string(26, 'z') + "\r\n0\r\n\r\n"},
         false,
         std::string(26, 'z')},
    };
    for (auto& c : cases) {
        ScriptedPeer peer;
        peer.Accept().ReadRequest();
        for (std::size_t i = 0; i < c.writes.size(); i++) {
            // The gap makes it likely that the pieces reach the client in separate reads, so a
            // body or chunk has to be continued across them.
            if (i > 0) peer.Pause(50);
            peer.Write(c.writes[i]);
        }
        // A close marks the end of a body just where no length or chunks do. In the other cases
        // the connection stays open, so a client that read on past the framing would run into its
        // time-out.
        if (c.closeAfter)
            peer.Close();
        else
            peer.Hold();
        peer.Start();
        KoHttpClient client;
        Connect(client, peer);
        EXPECT_EQ(Exchange(client), c.body) << c.name;
        // A recorded pause would mean that the body came from a second attempt.
        EXPECT_TRUE(pauses.empty()) << c.name;
    }
}

TEST_F(KoHttpClientTest, ChunkedTrailersDoNotPoisonTheNextExchange) {
    ScriptedPeer peer;
    // The empty line that ends the trailer is held back for 50 ms. A client that returned at the
    // "0" chunk would leave "X-Trailer: 1" or that empty line on the connection, and the second
    // exchange would read it as the start of its answer.
    peer.Accept()
        .ReadRequest()
        .Write(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-Trailer: 1\r\n")
        .Pause(50)
        .Write("\r\n")
        .ReadRequest()
        .Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\ncd")
        .Hold();
    peer.Start();
    KoHttpClient client;
    Connect(client, peer);
    EXPECT_EQ(Exchange(client), "ab");
    EXPECT_EQ(Exchange(client), "cd");
    // One accepted connection shows that the second answer was read behind the first and not on a
    // fresh connection.
    EXPECT_EQ(peer.Accepted(), 1);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(KoHttpClientTest, RepliesWithoutBodyEndAtTheirHead) {
    // A reply to HEAD announces a length but carries no body; the client once waited for it.
    struct {
        const char16_t* method;
        std::string reply;
    } cases[] = {
        {u"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
        {u"GET", "HTTP/1.1 204 No Content\r\n\r\n"},
        {u"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"},
        // The one 1xx that is the answer itself.
        {u"GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"},
    };
    for (auto& c : cases) {
        ScriptedPeer peer;
        // The connection is held open, so a client waiting for the announced 100 bytes would end
        // in a time-out and yield "!code" instead of the empty string.
        peer.Accept().ReadRequest().Write(c.reply).Hold();
        peer.Start();
        KoHttpClient client;
        Connect(client, peer);
        EXPECT_EQ(Exchange(client, c.method), "") << c.reply;
        EXPECT_TRUE(pauses.empty()) << c.reply;
    }
}

TEST_F(KoHttpClientTest, ClosedConnectionIsRetriedOnANewOne) {
    ScriptedPeer peer;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Three connections with one answer apiece; the first two are closed behind their answer, so
    // the second and third exchanges both start on a dead connection.
    peer.Serve(1, reply).Close().Serve(1, reply).Close().Serve(1, reply).Hold();
    peer.Start();
    KoHttpClient client;
    Connect(client, peer);
    EXPECT_EQ(Exchange(client), "ok");
    // The server closed after its reply: the next request fails once, then reconnects.
    EXPECT_EQ(Exchange(client), "ok");
    // Checked before the third exchange, which adds a pause of its own.
    EXPECT_EQ(pauses, std::vector<KoInt64>{1000});
    // The count stays at 1 although the retry succeeded: a later success does not take a failed
    // attempt back.
    EXPECT_EQ(client.GetErrorCount(), 1);
    EXPECT_EQ(Exchange(client), "ok");
    EXPECT_EQ(peer.Accepted(), 3);
    auto requests = peer.Requests();
    // Three and not five: the two attempts made on closed connections never reached the peer's
    // list.
    ASSERT_EQ(requests.size(), 3u);
    // A request without a body still announces a length of zero, and no Host line is added unless
    // the caller sets one.
    EXPECT_EQ(requests[0], "GET /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(KoHttpClientTest, ResetIsRetried) {
    ScriptedPeer peer;
    // The reset comes after the request was read, so it hits the client while it waits for the
    // answer.
    peer.Accept()
        .ReadRequest()
        .Reset()
        .Serve(1, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!")
        .Hold();
    peer.Start();
    KoHttpClient client;
    Connect(client, peer);
    EXPECT_EQ(Exchange(client), "!");
    EXPECT_EQ(pauses, std::vector<KoInt64>{1000});
}

TEST_F(KoHttpClientTest, SilenceFailsAfterFourAttempts) {
    ScriptedPeer peer;
    for (int i = 0; i < 4; i++) peer.Accept().ReadRequest();
    peer.Hold();
    peer.Start();
    KoHttpClient client;
    // With 300 ms per attempt and the pauses recorded instead of slept, the four attempts take
    // little more than a second.
    Connect(client, peer, 300);
    EXPECT_EQ(Exchange(client), httptest::Failed(KoSocketExceptionCode::SocketErrorTimeout));
    // Three pauses for four attempts: they grow between attempts, and none follows the last one.
    EXPECT_EQ(pauses, (std::vector<KoInt64>{1000, 3000, 5000}));
    EXPECT_EQ(client.GetErrorCount(), 4);
    EXPECT_FALSE(client.IsWorking());
}

TEST_F(KoHttpClientTest, BadResponsesFail) {
    // The size 1000001 is hexadecimal for 16777217, one byte past 16 MiB. The 300 digits have no
    // line end, so the client must give up on the line itself; waiting for its end would bring a
    // time-out code instead. The last reply has a status line that stops after the number.
    struct {
        std::string reply;
        KoInt64 code;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         KoHttpExceptionCode::ChunkBadSize},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n",
         KoHttpExceptionCode::ChunkBadSize},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(300, '1'),
         KoHttpExceptionCode::ChunkBadSize},
        {"HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n", KoHttpExceptionCode::BadResponseData},
        {"HTTP/1.1 200\r\n\r\n", KoHttpExceptionCode::BadResponseData},
    };
    for (auto& c : cases) {
        ScriptedPeer peer;
        // One scripted connection for each of the four attempts; the code checked below is the one
        // that comes out after the last.
        for (int i = 0; i < 4; i++) peer.Accept().ReadRequest().Write(c.reply);
        peer.Hold();
        peer.Start();
        KoHttpClient client;
        Connect(client, peer);
        EXPECT_EQ(Exchange(client), httptest::Failed(c.code)) << c.reply;
    }
}

// Interim answers (1xx other than 101) come before the answer of the same request: each is
// passed over, in whatever pieces it arrives, and nothing of it is left for the next request.
TEST_F(KoHttpClientTest, InterimAnswersArePassedOver) {
    const std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
    const std::string goOn = "HTTP/1.1 100 Continue\r\n\r\n";
    ScriptedPeer peer;
    // The first answer arrives in one write together with its interim answer. For the second, the
    // cut after 10 characters leaves "HTTP/1.1 1", in the middle of the status number, and the
    // rest comes joined to a whole further interim answer. The third has none, so bytes left over
    // from the second would spoil it.
    peer.Accept()
        .ReadRequest()
        .Write(early + "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none")
        .ReadRequest()
        .Write(goOn.substr(0, 10))
        .Pause(50)
        .Write(goOn.substr(10) + early)
        .Pause(50)
        .Write("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo")
        .ReadRequest()
        .Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthree")
        .Hold();
    peer.Start();
    KoHttpClient client;
    Connect(client, peer);
    for (const char* body : {"one", "two", "three"}) {
        KoHttpRequest* request = Get(u"/x");
        KoHttpResponse* response = client.Request(request);
        EXPECT_EQ(Bytes(response->GetContent()), body);
        EXPECT_EQ(U(response->GetStatus()), u"200 OK") << body;
        // Link stands in the 103 answer alone; finding it here would mean that interim headers
        // leaked into the final response.
        EXPECT_EQ(response->GetHeader(u"Link"), nullptr) << body;
        client.Recycle(&response);
        KoHttpFactory::Recycle(&request);
    }
    EXPECT_EQ(peer.Accepted(), 1);
    EXPECT_TRUE(pauses.empty());

    // The one-shot request as well.
    ScriptedPeer once;
    // Two interim answers of different kinds and the final one in a single write.
    once.Serve(1, early + goOn + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong").Hold();
    once.Start();
    std::string url = httptest::LocalUrl(once.Port(), "/ping");
    KoHttpRequest* r = Get(std::u16string(url.begin(), url.end()));
    KoHttpResponse* response = KoHttp::Request(r, 10000);
    EXPECT_EQ(Bytes(response->GetContent()), "pong");
    EXPECT_EQ(U(response->GetStatus()), u"200 OK");
    KoHttpFactory::Recycle(&response);
    KoHttpFactory::Recycle(&r);
}

// A peer that answers every connection in turn with a prefix and then a filler, again and
// again, until the client goes away or a cap is reached (then a suffix and a close). Its
// send buffer is small, so what it managed to write is close to what the client took in.
class StreamingPeer {
public:
    // The listener is open before the constructor returns, so clients can connect at once. The
    // thread is started in the body and not in the initialiser list, because Run uses members
    // declared after it (the lock and the maximum) that would not be built yet.
    StreamingPeer(std::string prefix, std::string filler, std::int64_t cap, std::string suffix = {})
        : prefix(std::move(prefix)),
          filler(std::move(filler)),
          suffix(std::move(suffix)),
          cap(cap) {
        listener = peertest::ListenOnLoopback(16, &port);
        thread = std::thread([this] { Run(); });
    }
    ~StreamingPeer() {
        // The flag goes first, so that Run leaves its loop once it wakes. Shutting the listener
        // down wakes a blocked accept; closing it waits for the join, so the descriptor is not
        // reused while the thread still holds it. A send under way is not interrupted: it ends
        // when the client reads on or its connection goes.
        stopping = true;
        shutdown(listener, SHUT_RDWR);
        thread.join();
        close(listener);
    }
    std::uint16_t Port() const { return port; }
    // The most bytes written on one connection.
    std::int64_t MostWritten() {
        std::lock_guard<std::mutex> g(lock);
        return most;
    }

private:
    // Connections are served one after another; a client's next attempt waits in the listen queue
    // until the loop has finished with the one before.
    void Run() {
        while (!stopping) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Linux doubles this value, to 32768 bytes, and a fixed size also stops the kernel
            // from growing the buffer by itself.
            int small = 16384;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            // The content is not looked at, but it has to be taken in: closing a socket with
            // unread input sends a reset, which could destroy the end of an answer still on its
            // way.
            char request[4096];
            (void)!recv(fd, request, sizeof request, 0);
            bool open = Send(fd, prefix);
            std::int64_t written = static_cast<std::int64_t>(prefix.size());
            // A filler counts once it was sent whole, and a failed send clears the flag, which
            // also holds back the suffix. With a 17-byte prefix, a 6-byte filler and a cap of
            // 600000, the loop stops after 99998 fillers, at 600005 bytes.
            while (open && written < cap && !stopping && (open = Send(fd, filler)))
                written += static_cast<std::int64_t>(filler.size());
            // The second test matters when the loop was left because of the stop flag: the
            // connection is still open then, but the cap was not reached.
            if (open && written >= cap) Send(fd, suffix);
            {
                // The maximum is brought up to date when a connection ends, so one still being
                // written is not in it yet.
                std::lock_guard<std::mutex> g(lock);
                if (written > most) most = written;
            }
            close(fd);
        }
    }
    // The socket blocks, so a short count or an error is taken to mean that the client has gone.
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the signal sent otherwise
    // would end the whole test program.
    static bool Send(int fd, const std::string& bytes) {
        return bytes.empty() || send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                    static_cast<ssize_t>(bytes.size());
    }

    std::string prefix, filler, suffix;
    std::int64_t cap;
    int listener = -1;
    std::uint16_t port = 0;
    // Atomic because the destructor sets it on the test's thread while Run polls it.
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::mutex lock;  // guards: most
    std::int64_t most = 0;
};

// A head, trailer or run of interim answers that goes on and on is refused as a bad answer
// long before the peer has sent a few MiB; so is a head of 100,000 lines that does end.
TEST_F(KoHttpClientTest, HeadsPastTheLimitAreRefused) {
    // 8 + 54 + 2 makes 64 bytes a line, so the cap of 8 MiB is 131072 lines.
    const std::string line = "X-Fill: " + std::string(54, 'a') + "\r\n";
    const std::int64_t cap = 8 << 20;
    struct {
        const char* name;
        std::string prefix, filler;
        std::int64_t cap;
        std::string suffix;
    } cases[] = {
        {"head without end", "HTTP/1.1 200 OK\r\n", line, cap, ""},
        {"head of 100,000 lines", "HTTP/1.1 200 OK\r\n", "X: 1\r\n", 600000,
         "Content-Length: 2\r\n\r\nok"},
        {"trailer without end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n", line, cap, ""},
        {"interim answers without end", "", "HTTP/1.1 100 Continue\r\n\r\n", cap, ""},
    };
    for (auto& c : cases) {
        // SetUp runs once per test, not per case, and each case here records three pauses.
        pauses.clear();
        // Built before the client and therefore destroyed after it, so the client is gone by the
        // time the destructor waits for the peer's thread.
        StreamingPeer peer(c.prefix, c.filler, c.cap, c.suffix);
        KoHttpClient client;
        KoIPAddress lo(127, 0, 0, 1);
        client.SetTimeout(10000);
        client.Connect(&lo, peer.Port());
        EXPECT_EQ(Exchange(client), httptest::Failed(KoHttpExceptionCode::BadResponseData))
            << c.name;
        // Half the 8 MiB cap: a client that read without a limit would go past it, while one that
        // refuses early stays below even with what the socket buffers hold. The case capped at
        // 600000 bytes can't reach this bound, so there it is the error code that counts.
        EXPECT_LT(peer.MostWritten(), 4 << 20) << c.name;
        // A bad answer is tried again as any failure is.
        EXPECT_EQ(pauses, (std::vector<KoInt64>{1000, 3000, 5000})) << c.name;
    }
}

// Without resending, a one-shot request that went out whole on its connection is sent once,
// whatever becomes of its answer; a refused first connection is no attempt and fails at once.
TEST_F(KoHttpClientTest, RequestWrittenWholeIsNotSentAgain) {
    const std::string bad = "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n";
    struct {
        const char* name;
        std::function<void(ScriptedPeer&)> script;  // null: nothing listens
        KoInt64 code;
        std::size_t requests;
        // Empty in all five cases: neither a request that was sent nor a refused first connection
        // leads to a pause.
        std::vector<KoInt64> pauses;
    } cases[] = {
        {"time-out",
         [](ScriptedPeer& p) { p.Accept().ReadRequest().Hold(); },
         KoSocketExceptionCode::SocketErrorTimeout,
         1,
         {}},
        {"closed unanswered",
         [](ScriptedPeer& p) { p.Accept().ReadRequest().Close().Hold(); },
         KoSocketExceptionCode::SocketErrorConnectionClose,
         1,
         {}},
        {"reset unanswered",
         [](ScriptedPeer& p) { p.Accept().ReadRequest().Reset().Hold(); },
         KoSocketExceptionCode::SocketConnectReset,
         1,
         {}},
        {"bad answer",
         [&](ScriptedPeer& p) { p.Accept().ReadRequest().Write(bad).Hold(); },
         KoHttpExceptionCode::BadResponseData,
         1,
         {}},
        {"nothing listening", nullptr, KoSocketExceptionCode::SocketConnectFailed, 0, {}},
    };
    for (auto& c : cases) {
        pauses.clear();
        ScriptedPeer peer;
        if (c.script) c.script(peer);
        // Read before the peer may be stopped, so that the last case has the number of a port
        // where nothing listens any more.
        std::uint16_t port = peer.Port();
        if (c.script)
            peer.Start();
        else
            peer.Stop();
        std::string url = httptest::LocalUrl(port, "/x");
        KoHttpRequest* r = Get(std::u16string(url.begin(), url.end()));
        KoHttpTries once;
        once.resendWritten = false;
        EXPECT_EQ(CodeOf([&] { KoHttp::Request(r, 500, once); }), c.code) << c.name;
        KoHttpFactory::Recycle(&r);
        // The client may time out before the peer's thread has read the request.
        EXPECT_TRUE(peer.WaitRequests(c.requests)) << c.name;
        // The wait above shows that the request arrived; the exact count shows that no second copy
        // followed it.
        EXPECT_EQ(peer.Requests().size(), c.requests) << c.name;
        EXPECT_EQ(pauses, c.pauses) << c.name;
    }
}

// A kept connection the peer has closed meanwhile may not have taken the request: it is still
// tried again on a new one.
TEST_F(KoHttpClientTest, KeptConnectionIsTriedAgainWithoutResending) {
    ScriptedPeer peer;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    peer.Serve(1, reply).Close().Serve(1, reply).Hold();
    peer.Start();
    KoHttpClient client;
    KoHttpTries once;
    // The same setting as in the test before, but here the connection has already carried an
    // exchange when it fails, and that is what allows the second attempt.
    once.resendWritten = false;
    client.SetTries(once);
    Connect(client, peer);
    EXPECT_EQ(Exchange(client), "ok");
    EXPECT_EQ(Exchange(client), "ok");
    EXPECT_EQ(pauses, std::vector<KoInt64>{1000});
    EXPECT_EQ(peer.Accepted(), 2);
}

// A stop ends a request wherever it waits, and a request after it at once; each throws
// "Request stopped". The retry pauses here are the real ones.
TEST_F(KoHttpClientTest, StopEndsRequestsUnderWay) {
    // SetUp has installed the recorder. It would return at once, leaving no pause for the stop to
    // interrupt.
    korva::SetHttpRetryPause(nullptr);
    using Clock = std::chrono::steady_clock;
    struct {
        const char* name;
        std::function<void(ScriptedPeer&)> script;
        bool resend;
        std::size_t before;  // requests the peer has when the stop comes
        // For the pausing case, three leaves room for a slow machine; a fourth request would mean
        // that the stop went unnoticed through all the pauses.
        std::size_t most;    // requests it may have in all (a busy machine may be late)
    } cases[] = {
        {"waiting for the answer", [](ScriptedPeer& p) { p.Accept().ReadRequest().Hold(); }, false,
         1, 1},
        {"pausing between attempts",
         [](ScriptedPeer& p) {
             for (int i = 0; i < 4; i++) p.Accept().ReadRequest().Close();
             p.Hold();
         },
         true, 1, 3},
        {"stopped before", [](ScriptedPeer& p) { p.Accept().ReadRequest().Hold(); }, false, 0, 0},
    };
    for (auto& c : cases) {
        ScriptedPeer peer;
        c.script(peer);
        peer.Start();
        // The request refers to this object by pointer from another thread, so it must outlive the
        // call; the join below sees to that.
        KoHttpStop stop;
        if (c.before == 0) stop.Stop();
        std::string url = httptest::LocalUrl(peer.Port(), "/x");
        KoHttpRequest* r = Get(std::u16string(url.begin(), url.end()));
        KoHttpTries tries;
        tries.resendWritten = c.resend;
        tries.stop = &stop;
        // Written by the calling thread and read after the join, which makes a lock unnecessary.
        // The same goes for the end time.
        std::string message;
        Clock::time_point ended;
        std::thread call([&] {
            try {
                KoHttpResponse* response = KoHttp::Request(r, 60000, tries);
                KoHttpFactory::Recycle(&response);
            } catch (KoException* e) {
                std::u16string text = U(e->GetMsg());
                message =
                    std::string(text.begin(), text.end()) + "/" + std::to_string(e->GetCode());
                KoExceptionFactory::Recycle(&e);
            }
            ended = Clock::now();
        });
        if (c.before > 0) {
            // The stop should come once the request has reached the peer, so the list is polled
            // every 5 ms. The 30 s limit keeps a request that never arrives from hanging the test.
            auto until = Clock::now() + std::chrono::seconds(30);
            while (peer.Requests().size() < c.before && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            stop.Stop();
        }
        // Taken after the stop, so a request that had ended already gives a negative difference,
        // which passes the check below.
        Clock::time_point stopped = Clock::now();
        call.join();
        KoHttpFactory::Recycle(&r);
        // The text is 15 characters long; whatever the message adds after it is ignored up to the
        // slash, behind which stands the code.
        EXPECT_EQ(message.substr(0, 15), "Request stopped") << c.name;
        EXPECT_EQ(message.substr(message.find('/')), "/6144") << c.name;
        // Well inside the 60 s time-out and the 9 s of pauses.
        EXPECT_LT(ended - stopped, std::chrono::seconds(5)) << c.name;
        EXPECT_LE(peer.Requests().size(), c.most) << c.name;
    }
}

TEST_F(KoHttpClientTest, RefusesWithoutAddressOrForHttps) {
    // Never connected, so there is no address to try. The empty pause list shows that this is
    // refused without a retry.
    KoHttpClient never;
    EXPECT_EQ(Exchange(never), httptest::Failed(KoHttpExceptionCode::Unconnected));
    EXPECT_TRUE(pauses.empty());

    // An https URL would have gone out in clear to port 443.
    KoHttpRequest* secure = Get(u"https://127.0.0.1/x");
    EXPECT_EQ(CodeOf([&] { KoHttp::Request(secure, 1000); }), KoHttpExceptionCode::UrlError);
    KoHttpFactory::Recycle(&secure);
}

// A URL whose port is past 65535 names no port: the request is refused, where it went to
// the port of the low 16 bits (here a live server's).
TEST_F(KoHttpClientTest, APortPastItsRangeIsRefused) {
    ScriptedPeer peer;
    peer.Serve(1, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").Hold();
    peer.Start();
    // Adding 65536 keeps the low 16 bits: a peer on port 40000 would be named as 105536, which cut
    // to 16 bits is 40000 again.
    std::string url = "http://127.0.0.1:" + std::to_string(peer.Port() + 65536) + "/x";
    KoHttpRequest* r = Get(std::u16string(url.begin(), url.end()));
    EXPECT_EQ(CodeOf([&] {
                  // The response is given back here in case the request goes through after all.
                  KoHttpResponse* response = KoHttp::Request(r, 10000);
                  KoHttpFactory::Recycle(&response);
              }),
              KoHttpExceptionCode::UrlError);
    KoHttpFactory::Recycle(&r);
    EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(KoHttpClientTest, OneShotRequest) {
    ScriptedPeer peer;
    peer.Serve(1, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nSet-Cookie: s=1\r\n\r\npong").Hold();
    peer.Start();
    std::string url = httptest::LocalUrl(peer.Port(), "/ping?a=1");
    KoHttpRequest* r = Get(std::u16string(url.begin(), url.end()));
    r->SetHeader(u"Host", u"127.0.0.1");
    KoHttpResponse* response = KoHttp::Request(r, 10000);
    EXPECT_EQ(Bytes(response->GetContent()), "pong");
    EXPECT_EQ(response->GetCookies()->Count(), 1);
    KoHttpFactory::Recycle(&response);
    KoHttpFactory::Recycle(&r);
    std::string sent = peer.Requests().at(0);
    // The 24 characters are the whole first line: path and query are sent, scheme and address are
    // not.
    EXPECT_EQ(sent.substr(0, 24), "GET /ping?a=1 HTTP/1.1\r\n");
    EXPECT_NE(sent.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
}

TEST(KoHttp, ResolvesNames) {
    struct {
        const char* name;
        KoUInt32 value;  // 0: not resolved
    } cases[] = {{"LocalHost", 0x0100007F},
                 {"127.0.0.1", 0x0100007F},
                 {"10.1.2.3", 0x0302010A},
                 {"name.invalid", 0},
                 {"", 0}};
    for (auto& c : cases) {
        KoString name(c.name);
        KoIPAddress* a = nullptr;
        KoInt64 code = CodeOf([&] { a = KoHttp::GetHostByName(&name); });
        // The .invalid domain is reserved and never resolves. A failed lookup throws, so there is
        // no address to compare or give back.
        if (c.value == 0) {
            EXPECT_EQ(code, KoHttpExceptionCode::NameNotResolved) << c.name;
            continue;
        }
        ASSERT_NE(a, nullptr) << c.name;
        EXPECT_EQ(a->GetValue(), c.value) << c.name;
        KoHttp::Recycle(&a);
    }
    // Far beyond the 253 characters a DNS name can have; it must fail with the same code as any
    // unknown name.
    KoString huge(std::string(5000, 'a').c_str());
    EXPECT_EQ(CodeOf([&] { KoHttp::GetHostByName(&huge); }), KoHttpExceptionCode::NameNotResolved);
}

}  // namespace
