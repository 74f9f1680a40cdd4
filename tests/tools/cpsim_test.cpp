// The control-panel simulator, spoken to over a real socket on 127.0.0.1 the way an HTTP
// client would, and through curl.

#include "tools/cpsim/cpsim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/cpsim/http_parser.h"

namespace {

using namespace std::chrono_literals;
using cpsim::ControlPanel;
using cpsim::Reply;

constexpr auto Wide = 30000ms;  // a loaded machine may hold a thread back for seconds

// One parsed reply. The headers sit in a cpsim::Request because its Header lookup ignores case;
// the other members of that object stay unset here.
struct Response {
    int status = 0;
    std::string statusLine;  // after "HTTP/1.1 "
    cpsim::Request head;     // headers only, for the case-insensitive lookup
    std::string body;
};

// A plain HTTP client on one connection.
class Client {
public:
    // The checks are EXPECT because a fatal ASSERT cannot be used in a constructor. A failed
    // connect is therefore recorded and the test goes on with an unconnected socket.
    explicit Client(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~Client() { close(fd); }

    // send may take just part of the data, so the loop drops what went out and offers the rest.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the whole test process. A failed ASSERT leaves this method but not the calling test.
    void Send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // One response (status line, headers, Content-Length body); nullopt when the connection
    // ends first or nothing comes in time.
    std::optional<Response> Read(std::chrono::milliseconds timeout = Wide) {
        // The buffer is searched before the socket is read, since an earlier Read may already have
        // pulled in this reply along with its own. The header block may also arrive in several
        // pieces.
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill(timeout)) return std::nullopt;
        }
        Response r;
        std::string head = buffer.substr(0, end);
        std::size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        EXPECT_EQ(first.rfind("HTTP/1.1 ", 0), 0u) << first;
        // "HTTP/1.1 " is nine characters, so "HTTP/1.1 200 OK" leaves "200 OK", and stoi stops at
        // the blank to give 200.
        r.statusLine = first.substr(9);
        r.status = std::stoi(r.statusLine);
        // With no header lines there is no line end in head; pos then starts at the end and the
        // loop is skipped. The last header line has no CRLF either, as head was cut before it.
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            std::size_t next = head.find("\r\n", pos);
            if (next == std::string::npos) next = head.size();
            std::string line = head.substr(pos, next - pos);
            std::size_t colon = line.find(':');
            // Assumes a colon and one blank after it: "Connection: close" becomes "Connection" and
            // "close".
            r.head.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            pos = next + 2;
        }
        buffer.erase(0, end + 4);
        // A reply without Content-Length counts as having an empty body, so an interim 100 reply
        // can be read by the same code without waiting for more bytes.
        std::size_t length = std::stoul(r.head.Header("Content-Length").value_or("0"));
        while (buffer.size() < length) {
            if (!Fill(timeout)) return std::nullopt;
        }
        r.body = buffer.substr(0, length);
        // Takes off just this body. Bytes of a following reply stay in the buffer for the next
        // Read, which the pipelining test depends on.
        buffer.erase(0, length);
        return r;
    }

    // True when the server closed the connection (and sent nothing more).
    bool Closed(std::chrono::milliseconds timeout = Wide) {
        // Fill returns false both on a timeout and at the end of the connection, so eof tells the
        // two apart. Unexpected bytes stay in the buffer and make the result false. The timeout
        // starts anew with each piece received.
        while (Fill(timeout)) {
        }
        return eof && buffer.empty();
    }

    std::optional<Response> Exchange(std::string_view request) {
        Send(request);
        return Read();
    }

    int fd = -1;

private:
    // Waits for input and appends one piece of up to 4096 bytes. A timeout returns false and
    // leaves eof unset, so the connection can still be read later; a receive error is treated like
    // an orderly close.
    bool Fill(std::chrono::milliseconds timeout) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof = true;
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // Bytes received but not yet handed out; kept between calls because replies and recv pieces do
    // not line up.
    std::string buffer;
    bool eof = false;
};

// extra must consist of whole header lines, each ending in CRLF, since the empty line that ends
// the headers is added straight after it.
std::string Get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Content-Length is written here from the body size, so extra must not bring its own length or a
// Transfer-Encoding; the server answers such a mix with 400.
std::string Post(const std::string& target, const std::string& body,
                 const std::string& extra = "") {
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

// Compared byte for byte, so member order and spacing count too.
const std::string Success = R"({"errorno":"0","message":"","data":""})";

// GoogleTest builds a new fixture for each test, so every TEST_F starts with its own panel, no
// scripted replies and no recorded requests.
class CpsimTest : public ::testing::Test {
protected:
    ControlPanel panel;
};

// ---- Envelope --------------------------------------------------------------------------------

TEST(CpsimEnvelope, WritesTheThreeMembersInOrder) {
    // Envelope quotes and escapes its data as a string, while EnvelopeJson inserts ready JSON as
    // it stands, here an array without quotes around it.
    EXPECT_EQ(cpsim::Envelope("0", ""), Success);
    EXPECT_EQ(cpsim::Envelope("1", "Invalid timestamp", "x"),
              R"({"errorno":"1","message":"Invalid timestamp","data":"x"})");
    EXPECT_EQ(cpsim::EnvelopeJson("0", "", R"([{"Id":1}])"),
              R"({"errorno":"0","message":"","data":[{"Id":1}]})");
    EXPECT_EQ(cpsim::JsonString("a\"b\\c\n\x01\xC3\xA9"), R"("a\"b\\c\n\u0001)"
                                                          "\xC3\xA9\"");
}

// ---- Requests --------------------------------------------------------------------------------

TEST_F(CpsimTest, BaseUrlAndDefaultReply) {
    EXPECT_EQ(panel.BaseUrl(), "http://127.0.0.1:" + std::to_string(panel.Port()) + "/api/");
    EXPECT_NE(panel.Port(), 0);
    Client client(panel.Port());
    // Taken before sending, so that the recorded time can be bounded from both sides without
    // assuming how long the exchange takes.
    auto before = cpsim::Clock::now();
    auto r = client.Exchange(
        Get("/api/CommitEnvironmentParam?SN=PV01&Type=3&Value=-1.500000&Timestamp=63800000000000",
            "User-Agent: KIVRA-CONTROLPANEL\r\nConnection: close\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "200 OK");
    EXPECT_EQ(r->body, Success);
    EXPECT_EQ(r->head.Header("connection"), "close");
    EXPECT_TRUE(client.Closed());

    auto requests = panel.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const cpsim::Request& q = requests[0];
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(
        q.target,
        "/api/CommitEnvironmentParam?SN=PV01&Type=3&Value=-1.500000&Timestamp=63800000000000");
    EXPECT_EQ(q.path, "/api/CommitEnvironmentParam");
    EXPECT_EQ(q.operation, "CommitEnvironmentParam");
    cpsim::Fields query{
        {"SN", "PV01"}, {"Type", "3"}, {"Value", "-1.500000"}, {"Timestamp", "63800000000000"}};
    EXPECT_EQ(q.query, query);
    EXPECT_EQ(q.Query("Value"), "-1.500000");
    EXPECT_EQ(q.Query("value"), std::nullopt);  // names are exact
    EXPECT_EQ(q.Header("user-agent"), "KIVRA-CONTROLPANEL");
    EXPECT_EQ(q.Header("USER-AGENT"), "KIVRA-CONTROLPANEL");
    EXPECT_EQ(q.Header("Accept"), std::nullopt);
    EXPECT_TRUE(q.body.empty());
    EXPECT_GE(q.time, before);
    EXPECT_LE(q.time, cpsim::Clock::now());
}

TEST_F(CpsimTest, QueryValuesArePercentDecoded) {
    // Splitting at '&' and '=' has to come before decoding: "x%3Dy=%26" must give the name "x=y"
    // and the value "&". An empty piece between two '&' is dropped, and a name without '=' gets an
    // empty value.
    struct {
        const char* query;
        cpsim::Fields fields;
    } cases[] = {
        {"SN=PV%2001", {{"SN", "PV 01"}}},
        {"a=%41%62%2f", {{"a", "Ab/"}}},
        {"a=1+2", {{"a", "1+2"}}},                                    // '+' is not a blank here
        {"a=%zz&b=%4&c=%", {{"a", "%zz"}, {"b", "%4"}, {"c", "%"}}},  // not escapes: kept
        {"x%3Dy=%26", {{"x=y", "&"}}},
        {"flag&&b=", {{"flag", ""}, {"b", ""}}},
        {"a=%C3%A9", {{"a", "\xC3\xA9"}}},
    };
    Client client(panel.Port());
    for (const auto& c : cases) {
        // The connection is shared by the cases, so the record is emptied to make index 0 the
        // current one.
        panel.ClearRequests();
        ASSERT_TRUE(client.Exchange(Get(std::string("/api/Op?") + c.query)));
        auto requests = panel.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].query, c.fields) << c.query;
    }
}

TEST_F(CpsimTest, BodiesByLengthAndChunked) {
    Client client(panel.Port());
    std::string json = R"({"Command":{"Id":7},"Response":{"Ok":true}})";
    ASSERT_TRUE(client.Exchange(Post("/api/CommandResponse?SN=PV01&SUCCESS=True", json)));
    // Chunk sizes are hexadecimal: 5 for "hello", 7 for ", world" with an extension to be ignored,
    // and A, meaning ten, for CRLF plus eight control bytes. The CRLF inside that last chunk is
    // data and must not end it.
    ASSERT_TRUE(
        client.Exchange("POST /api/DeviceReport?SN=PV01&IsException=False HTTP/1.1\r\nHost: x\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n"
                        "7;note=1\r\n, world\r\n"
                        "A\r\n\r\n\x01\x02\x03\x04\x05\x06\x07\x08\r\n"
                        "0\r\nX-Trailer: dropped\r\n\r\n"));
    // Also shows that the chunked request was used up to the end of its trailer; anything left
    // over would be read as the start of this one.
    ASSERT_TRUE(client.Exchange(Post("/api/CommitDeviceStatus?SN=PV01", "")));
    auto requests = panel.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, json);
    EXPECT_EQ(requests[0].Query("SUCCESS"), "True");
    EXPECT_EQ(requests[1].body, std::string("hello, world\r\n\x01\x02\x03\x04\x05\x06\x07\x08"));
    EXPECT_EQ(requests[2].body, "");
    EXPECT_EQ(requests[2].operation, "CommitDeviceStatus");
}

TEST_F(CpsimTest, ExpectContinueIsAnsweredBeforeTheBody) {
    Client client(panel.Port());
    // The body is held back on purpose. A server that waited for it before answering would leave
    // the Read below to time out.
    client.Send(
        "POST /api/CommitDeviceStatus?SN=PV01 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
        "Expect: 100-continue\r\n\r\n");
    auto interim = client.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    // Four bytes, as announced: the CRLF belongs to the body.
    client.Send("{}\r\n");
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(panel.Requests().at(0).body, "{}\r\n");
}

TEST_F(CpsimTest, KeepAliveAndClose) {
    // Covers the opposite defaults of HTTP/1.1 and 1.0, and that Connection is searched as a
    // comma-separated list without regard to case, as in "TE, Close".
    struct {
        const char* what;
        std::string request;
        bool staysOpen;
    } cases[] = {
        {"1.1 default", Get("/api/A"), true},
        {"1.1 close", Get("/api/A", "Connection: close\r\n"), false},
        {"1.1 close among tokens", Get("/api/A", "Connection: TE, Close\r\n"), false},
        {"1.0 default", "GET /api/A HTTP/1.0\r\n\r\n", false},
        {"1.0 keep-alive", "GET /api/A HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        Client client(panel.Port());
        auto r = client.Exchange(c.request);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->head.Header("Connection"), c.staysOpen ? "keep-alive" : "close") << c.what;
        if (c.staysOpen) {
            // The header alone proves little, so a second request has to succeed on the same
            // connection.
            EXPECT_TRUE(client.Exchange(Get("/api/B"))) << c.what;
        } else {
            EXPECT_TRUE(client.Closed()) << c.what;
        }
    }
}

TEST_F(CpsimTest, PipelinedRequestsAreAnsweredInOrder) {
    panel.Enqueue("A", Reply::Ok("first"));
    panel.Enqueue("B", Reply::Ok("second"));
    Client client(panel.Port());
    // Everything goes out in one send, so "xyz" is directly followed by the next GET.
    // Content-Length 3 is what separates them, and the server must keep the rest for its next
    // parse.
    client.Send(Get("/api/A") + Post("/api/B", "xyz") + Get("/api/C", "Connection: close\r\n"));
    // Nothing was queued for C, so its reply is the plain success envelope with empty data.
    for (const char* data : {"first", "second", ""}) {
        auto r = client.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, cpsim::Envelope("0", "", data));
    }
    EXPECT_TRUE(client.Closed());
    ASSERT_EQ(panel.Requests().size(), 3u);
    EXPECT_EQ(panel.Requests()[1].body, "xyz");
}

// ---- Scripted replies ------------------------------------------------------------------------

TEST_F(CpsimTest, QueueThenHandlerThenDefault) {
    const std::string op = "/api/CommitEnvironmentParam?SN=PV01";
    // Queued replies are used once each, in the order they were added. The scripts are keyed by
    // the bare operation name, without prefix or query.
    panel.Enqueue("CommitEnvironmentParam", Reply::Status(503, "Service Unavailable", "busy"));
    panel.Enqueue("CommitEnvironmentParam", Reply::Refused(cpsim::refusal::InvalidTimestamp));
    // The second argument sets errorno to "2"; without it, as in the line above, the reply carries
    // "1".
    panel.SetDefault("CommitEnvironmentParam", Reply::Refused(cpsim::refusal::BadRequest, "2"));
    Client client(panel.Port());

    auto r = client.Exchange(Get(op));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "503 Service Unavailable");
    EXPECT_EQ(r->body, "busy");
    r = client.Exchange(Get(op));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"errorno":"1","message":"Invalid timestamp","data":""})");
    // Asked twice to show that a default is not used up as a queued reply is.
    for (int i = 0; i < 2; ++i) {
        r = client.Exchange(Get(op));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"errorno":"2","message":"Bad Request","data":""})");
    }

    // A handler comes before the default and sees the request.
    panel.SetHandler("CommitEnvironmentParam", [](const cpsim::Request& q) {
        return q.Query("SN") == "PV01" ? Reply::Ok() : Reply::Refused("Unbind serial number");
    });
    r = client.Exchange(Get(op));
    EXPECT_EQ(r->body, Success);
    r = client.Exchange(Get("/api/CommitEnvironmentParam?SN=PV02"));
    EXPECT_EQ(r->body, R"({"errorno":"1","message":"Unbind serial number","data":""})");
    // Other operations are not touched.
    r = client.Exchange(Get("/api/DownloadDeviceCommand?SN=PV01"));
    EXPECT_EQ(r->body, Success);
    // A queued reply still comes first.
    panel.Enqueue("CommitEnvironmentParam", Reply::Ok("queued"));
    r = client.Exchange(Get(op));
    EXPECT_EQ(r->body, cpsim::Envelope("0", "", "queued"));
}

TEST_F(CpsimTest, TaskListAsJsonData) {
    panel.SetDefault("DownloadDeviceCommand",
                     Reply::Json(cpsim::EnvelopeJson("0", "", R"({"TaskList":[{"Id":1}]})")));
    Client client(panel.Port());
    auto r = client.Exchange(Get("/api/DownloadDeviceCommand?SN=PV01"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"errorno":"0","message":"","data":{"TaskList":[{"Id":1}]}})");
    EXPECT_EQ(r->head.Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(CpsimTest, CloseWithoutAnswer) {
    panel.Enqueue("CommitDeviceStatus", Reply::CloseWithoutAnswer());
    Client client(panel.Port());
    client.Send(Post("/api/CommitDeviceStatus?SN=PV01", "{}"));
    // Passes just when the connection ends without a single byte having been sent.
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(panel.Requests().size(), 1u);  // heard, then dropped
    // A new connection is needed as the old one is gone. The queued reply was used up by the
    // dropped request, so this one gets the normal answer.
    Client next(panel.Port());
    EXPECT_EQ(next.Exchange(Post("/api/CommitDeviceStatus?SN=PV01", "{}"))->body, Success);
}

TEST_F(CpsimTest, NeverAnswerHoldsUntilTheClientGivesUp) {
    panel.Enqueue("DownloadDeviceCommand", Reply::NeverAnswer());
    {
        Client client(panel.Port());
        client.Send(Get("/api/DownloadDeviceCommand?SN=PV01"));
        // Makes sure the request has reached the panel before the short wait starts; otherwise
        // silence might just mean that it had not been read yet.
        ASSERT_TRUE(panel.WaitForRequests(1, Wide));
        // Here the timeout is the expected outcome, so it is short; Wide would cost thirty seconds
        // on every run.
        EXPECT_FALSE(client.Read(300ms));  // nothing comes while it hangs
    }                                      // the client gives up and closes
    Client next(panel.Port());
    EXPECT_EQ(next.Exchange(Get("/api/DownloadDeviceCommand?SN=PV01"))->body, Success);
}

TEST(CpsimStop, StopEndsHangingConnections) {
    ControlPanel panel;
    panel.SetDefault("X", Reply::NeverAnswer());
    Client client(panel.Port());
    client.Send(Get("/api/X"));
    // Without this wait Stop could come before the request was taken up, and no hanging connection
    // would be tested.
    ASSERT_TRUE(panel.WaitForRequests(1, Wide));
    panel.Stop();
    EXPECT_TRUE(client.Closed());
    // Nobody listens any more.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port still returns the old number after Stop, which the refused connect below needs.
    address.sin_port = htons(panel.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
    panel.Stop();  // twice is harmless
}

// ---- Waiting ---------------------------------------------------------------------------------

TEST_F(CpsimTest, WaitForRequestsWakesOnArrival) {
    EXPECT_FALSE(panel.WaitForRequests(1, 10ms));
    // Each Exchange waits for its reply before the next request goes out, so the panel receives
    // the three in this order.
    std::thread sender([&] {
        Client client(panel.Port());
        client.Exchange(Get("/api/DeviceReport?SN=1"));
        client.Exchange(Get("/api/CommitDeviceStatus?SN=1"));
        client.Exchange(Get("/api/DeviceReport?SN=1"));
    });
    // EXPECT matters here: an ASSERT would return on failure before the join, and destroying a
    // joinable thread ends the process. The second DeviceReport is the third request overall, so
    // this wait has to pass over the CommitDeviceStatus in between.
    EXPECT_TRUE(panel.WaitForRequests("DeviceReport", 2, Wide));
    EXPECT_TRUE(panel.WaitForRequests(3, Wide));
    sender.join();
    EXPECT_EQ(panel.Requests("DeviceReport").size(), 2u);
    EXPECT_EQ(panel.Requests("CommitDeviceStatus").size(), 1u);
    panel.ClearRequests();
    EXPECT_TRUE(panel.Requests().empty());
    // Cleared requests no longer count towards a wait.
    EXPECT_FALSE(panel.WaitForRequests("DeviceReport", 1, 10ms));
}

// ---- Refused requests ------------------------------------------------------------------------

TEST_F(CpsimTest, MalformedRequestsAreRefusedAndClosed) {
    // Broken syntax gives 400, an unsupported version 505, an unknown coding 501, and too large a
    // body or header 413 or 431. "huge length" sends no body, so it has to be refused from the
    // header alone. In "chunk longer than said", two bytes are taken from "abc" and a 'c' stands
    // where CRLF must be.
    struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"no version", "GET /api/A\r\n\r\n", 400},
        {"extra blank", "GET /api/A  HTTP/1.1\r\n\r\n", 400},
        {"other version", "GET /api/A HTTP/2.0\r\n\r\n", 505},
        {"not http", "GET /api/A FTP/1.0\r\n\r\n", 400},
        {"header without colon", "GET /api/A HTTP/1.1\r\nHost\r\n\r\n", 400},
        {"blank in name", "GET /api/A HTTP/1.1\r\nHo st: x\r\n\r\n", 400},
        {"folded header", "GET /api/A HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
        {"bare CR in value", "GET /api/A HTTP/1.1\r\nA: b\rc\r\n\r\n", 400},
        {"length not a number", "POST /api/A HTTP/1.1\r\nContent-Length: 1x\r\n\r\n1", 400},
        {"negative length", "POST /api/A HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"two lengths", "POST /api/A HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         400},
        {"length and chunked",
         "POST /api/A HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"unknown coding", "POST /api/A HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"bad chunk size", "POST /api/A HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"chunk longer than said",
         "POST /api/A HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 400},
        {"huge length", "POST /api/A HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n", 413},
        {"huge header", "GET /api/A HTTP/1.1\r\nA: " + std::string(70000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        // A new connection per case, because every refusal closes the one it came on.
        Client client(panel.Port());
        auto r = client.Exchange(c.request);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(r->head.Header("Connection"), "close") << c.what;
        EXPECT_TRUE(client.Closed()) << c.what;
    }
    // Unlike a request for an unknown path, a request that fails to parse leaves no record.
    EXPECT_TRUE(panel.Requests().empty());
}

TEST_F(CpsimTest, PathsOutsideThePrefixAreNotFound) {
    Client client(panel.Port());
    // The prefix must match as a whole segment at the start of the path, and something must follow
    // it: "/apix/" is too long, "/api/" names no operation, and "/other/api/X" has it in the wrong
    // place. A 404 keeps the connection open, so one client serves for all.
    for (const char* target : {"/DeviceReport", "/apix/DeviceReport", "/api/", "/other/api/X"}) {
        auto r = client.Exchange(Get(target));
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 404) << target;
    }
    EXPECT_EQ(panel.Requests().size(), 4u);  // still recorded, for tests of URL building
    // Further slashes after the prefix are accepted.
    EXPECT_EQ(client.Exchange(Get("/api/sub/DeviceReport"))->status, 200);
}

TEST(CpsimPrefix, EmptyPrefix) {
    ControlPanel panel(0, "");
    // An empty prefix must leave one slash after the port, not two.
    EXPECT_EQ(panel.BaseUrl(), "http://127.0.0.1:" + std::to_string(panel.Port()) + "/");
    Client client(panel.Port());
    EXPECT_EQ(client.Exchange(Get("/DeviceReport?SN=1"))->status, 200);
    EXPECT_EQ(panel.Requests().at(0).operation, "DeviceReport");
}

TEST(CpsimPort, ChosenPortAndPortInUse) {
    ControlPanel first;
    // The port is taken while first is alive, so the constructor itself must throw.
    EXPECT_THROW(ControlPanel second(first.Port()), std::system_error);
    uint16_t port = first.Port();
    first.Stop();
    ControlPanel again(port);  // freed by Stop
    EXPECT_EQ(again.Port(), port);
}

// ---- The parser on its own -------------------------------------------------------------------

TEST(CpsimParser, EveryPrefixOfARequestIsIncomplete) {
    const std::string requests[] = {
        Post("/api/A?x=1", "{\"a\":1}", "Connection: close\r\n"),
        "POST /api/A HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "\r\nGET /api/A HTTP/1.1\n\n",  // bare LF, a leading empty line
    };
    for (const std::string& text : requests) {
        cpsim::Request request;
        // n runs from empty input to one byte short of the whole. The parser gets the text from
        // its beginning each time, as a server does while a request trickles in, and must neither
        // finish early nor report an error.
        for (std::size_t n = 0; n < text.size(); ++n) {
            auto r = cpsim::ParseRequest(std::string_view(text).substr(0, n), request);
            ASSERT_EQ(r.state, cpsim::ParseResult::State::Incomplete) << n << " of " << text;
        }
        // "GET" stands for the start of a pipelined request. consumed must stop before it, and
        // must include the leading empty line of the third text.
        auto r = cpsim::ParseRequest(text + "GET", request);
        ASSERT_EQ(r.state, cpsim::ParseResult::State::Complete) << text;
        EXPECT_EQ(r.consumed, text.size());
        EXPECT_EQ(request.operation, "A");
    }
}

// ---- curl ------------------------------------------------------------------------------------

std::string RunCommand(const std::string& command) {
    // Returns standard output only. A command that cannot start or that fails shows up as missing
    // text, since its exit status is dropped. The command goes through the shell, so URLs and data
    // with '?' or '&' need quotes.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
    return out;
}

TEST_F(CpsimTest, CurlOnOneConnection) {
    panel.Enqueue("DeviceReport", Reply::Ok("one"));
    // --next resets curl's options, which is why -s and --max-time are given again for the second
    // URL.
    std::string base = panel.BaseUrl();
    // Two URLs in one run share the connection; the second is a chunked POST.
    std::string out =
        RunCommand("curl -s --max-time 60 '" + base + "DeviceReport?SN=A%20B' --next -s " +
                   "--max-time 60 -H 'Transfer-Encoding: chunked' --data-binary 'x=1&y' '" + base +
                   "CommitDeviceStatus?SN=A'");
    // curl writes both bodies one after the other with nothing in between.
    EXPECT_EQ(out, cpsim::Envelope("0", "", "one") + Success);
    auto requests = panel.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].Query("SN"), "A B");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "x=1&y");
    EXPECT_EQ(requests[1].Header("transfer-encoding"), "chunked");
}

// ---- The program -----------------------------------------------------------------------------

class Program {
public:
    // Starts the simulator as a child process with its standard output on a pipe that Line reads.
    // args is taken by value, so its strings can serve as the writable argv until execv.
    explicit Program(std::vector<std::string> args) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 2);
            // Descriptor 1 already holds the write end, so both originals can go. A leftover copy
            // would be inherited by the program.
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv{const_cast<char*>(CPSIM_PROGRAM)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(CPSIM_PROGRAM, argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process, and 127 cannot be mistaken for the status 2 of refused
            // arguments.
            _exit(127);
        }
        // The parent must drop its write end, or reading would never see the end of the output
        // after the child exits.
        close(out[1]);
        output = fdopen(out[0], "r");
    }
    ~Program() {
        // Ends a child that a failed test left running, and reaps it. The pid check is vital:
        // after Wait it is -1, and kill with -1 would signal every process this user may signal.
        if (pid > 0) Stop(SIGKILL);
        if (output) fclose(output);
    }
    // Blocks without a timeout until a line or the end of output comes; the end gives an empty
    // string. A line beyond 4095 characters comes back in pieces.
    std::string Line() {
        char line[4096] = {};
        if (fgets(line, sizeof line, output) == nullptr) return {};
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // Call at most once, and not after Wait, since the pid is gone by then.
    int Stop(int signal) {
        kill(pid, signal);
        return Wait();
    }
    int Wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        // Gives -1 when a signal ended the child, so an expected 0 also proves that the program
        // handled the signal and exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid = -1;
    FILE* output = nullptr;
};

TEST(CpsimProgram, ServesScriptedRepliesAndLogsRequests) {
    const std::string tasks = R"({"errorno":"0","message":"","data":[{"Id":1}]})";
    Program program({"--prefix", "cp", "--reply", "DownloadDeviceCommand=" + tasks});
    // The program prints its base URL first. Reading it also serves as the wait for startup before
    // the client connects.
    std::string base = program.Line();
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
    ASSERT_EQ(base.substr(base.size() - 4), "/cp/");
    uint16_t port = static_cast<uint16_t>(std::stoi(base.substr(17)));

    Client client(port);
    EXPECT_EQ(client.Exchange(Get("/cp/DownloadDeviceCommand?SN=PV01"))->body, tasks);
    EXPECT_EQ(client.Exchange(Post("/cp/DeviceReport?SN=PV01", "line one\nline two"))->body,
              Success);
    std::string first = program.Line();
    std::string second = program.Line();
    // The number after the target is the body length. The blanks around the pattern keep a longer
    // target or number from matching.
    EXPECT_NE(first.find(" GET /cp/DownloadDeviceCommand?SN=PV01 0 "), std::string::npos) << first;
    // Eight characters, a newline and eight more make 17 bytes. The newline is logged as \x0a,
    // which keeps a request on one line; otherwise Line would return half of it.
    EXPECT_NE(second.find(" POST /cp/DeviceReport?SN=PV01 17 line one\\x0aline two"),
              std::string::npos)
        << second;
    EXPECT_EQ(program.Stop(SIGINT), 0);
}

TEST(CpsimProgram, TakesAChosenPort) {
    uint16_t port;
    {
        // The inner scope matters: the probe must be destroyed, and the port released, before the
        // program tries to bind it.
        ControlPanel probe;  // a port that was free a moment ago
        port = probe.Port();
    }
    Program program({"--port", std::to_string(port)});
    EXPECT_EQ(program.Line(), "http://127.0.0.1:" + std::to_string(port) + "/api/");
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

TEST(CpsimProgram, RefusesBadArguments) {
    // Covers a port that is no number or exceeds 65535, replies lacking '=' or an operation name,
    // a prefix with a slash, an option without its value and an unknown option.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"--port", "x"},
                                               {"--port", "70000"},
                                               {"--reply", "NoEquals"},
                                               {"--reply", "=x"},
                                               {"--prefix", "a/b"},
                                               {"--port"},
                                               {"--what", "1"}}) {
        Program program(args);
        // No signal is sent: the program must end by itself. One that accepted the arguments would
        // keep serving and hold the test here, as Wait has no timeout.
        EXPECT_EQ(program.Wait(), 2) << args[0];
    }
}

}  // namespace
