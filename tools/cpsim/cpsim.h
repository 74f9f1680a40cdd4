#pragma once
// Control-panel simulator: the web service that online modules call, played over HTTP/1.1 on
// 127.0.0.1 for tests, demos and the run command. It is written from the service's
// description alone, on plain sockets with an HTTP parser of its own, so that it shares no
// code (and no bug) with the library's HTTP client.
//
// Every call is http://127.0.0.1:PORT/<prefix>/<Operation>?SN=...&...; the operation is the
// last path segment. Each operation answers from its queue of scripted replies, then from its
// handler, then from its default reply, and at last with the success envelope
// {"errorno":"0","message":"","data":""}. A request outside /<prefix>/ gets 404.
//
// Every complete request is recorded (method, target, operation, decoded query, headers,
// body, arrival time) before it is answered, so a test that waits for it can look at it while
// the client still waits for its reply.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace cpsim {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The JSON string of text (quoted; '"', '\' and control characters escaped).
std::string JsonString(std::string_view text);
// The reply envelope with "data" as a JSON string of data.
std::string Envelope(std::string_view errorno, std::string_view message,
                     std::string_view data = {});
// The reply envelope with "data" as the given JSON value text (an array, an object, null...).
std::string EnvelopeJson(std::string_view errorno, std::string_view message,
                         std::string_view dataJson);

// The final refusals of a measured parameter, as the sensor compares them.
namespace refusal {
inline constexpr std::string_view InvalidTimestamp = "Invalid timestamp";
inline constexpr std::string_view UnbindSerialNumber = "Unbind serial number";
inline constexpr std::string_view InvalidSerialNumber = "Invalid serial number";
inline constexpr std::string_view BadRequest = "Bad Request";
}  // namespace refusal

struct Reply {
    enum class Kind {
        Answer,  // status line, headers and body
        Close,   // accept the request, then close the connection without a word
        Hang,    // never answer: the client waits until its own time-out
    };
    Kind kind = Kind::Answer;
    int status = 200;
    std::string reason = "OK";
    std::string body{};
    std::string contentType = "application/json; charset=utf-8";

    // 200 with this JSON text as body.
    static Reply Json(std::string body);
    // An envelope with "data" as a string (success when errorno is "0").
    static Reply Ok(std::string_view data = {});
    static Reply Refused(std::string_view message, std::string_view errorno = "1");
    static Reply Status(int status, std::string reason, std::string body = {});
    static Reply CloseWithoutAnswer();
    static Reply NeverAnswer();
};

struct Request {
    std::string method;
    std::string target;      // as on the request line
    std::string path;        // the target before '?', percent-decoded
    std::string operation;   // the last segment of path
    Fields query;            // in order, names and values percent-decoded ('+' stays '+')
    Fields headers;          // in order, as sent
    std::string body;        // after chunked decoding
    Clock::time_point time;  // when the request was complete

    // The first query value of that exact name.
    std::optional<std::string> Query(std::string_view name) const;
    // The first header of that name, ignoring ASCII case.
    std::optional<std::string> Header(std::string_view name) const;
};

class ControlPanel {
public:
    // Listens on 127.0.0.1:port (0: any free port). Throws std::system_error when it cannot.
    explicit ControlPanel(uint16_t port = 0, std::string prefix = "api");
    ~ControlPanel();
    ControlPanel(const ControlPanel&) = delete;
    ControlPanel& operator=(const ControlPanel&) = delete;

    uint16_t Port() const { return port; }
    // "http://127.0.0.1:PORT/<prefix>/": the API URL a module is given.
    std::string BaseUrl() const;

    // Scripted replies, taken one per request of that operation in order.
    void Enqueue(const std::string& operation, Reply reply);
    // Asked when the queue is empty; runs on the connection's thread without the lock held.
    void SetHandler(const std::string& operation, std::function<Reply(const Request&)> handler);
    // Given when the queue is empty and there is no handler.
    void SetDefault(const std::string& operation, Reply reply);
    // Called for every recorded request (the program's log); on the connection's thread.
    void OnRequest(std::function<void(const Request&)> listener);

    std::vector<Request> Requests() const;
    std::vector<Request> Requests(std::string_view operation) const;
    void ClearRequests();
    // Wait until at least count requests (of that operation) have been recorded since the
    // last ClearRequests.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForRequests(std::string_view operation, std::size_t count,
                         std::chrono::milliseconds timeout) const;

    // Stops listening and closes every connection, hanging ones included; the destructor
    // does it too.
    void Stop();

private:
    struct Connection;
    void Accept();
    void Serve(Connection& connection);
    Reply Choose(const Request& request);
    void Reap(bool all);

    std::string prefix;
    int listener = -1;
    int wake[2] = {-1, -1};  // a byte on wake[1] tells every wait to give up: Stop
    uint16_t port = 0;
    std::thread acceptor;

    mutable std::mutex mutex;
    // guards: everything below
    mutable std::condition_variable recorded;
    bool stopping = false;
    std::vector<Request> requests;
    std::map<std::string, std::deque<Reply>, std::less<>> queues;
    std::map<std::string, std::function<Reply(const Request&)>, std::less<>> handlers;
    std::map<std::string, Reply, std::less<>> defaults;
    std::function<void(const Request&)> listenerHook;
    std::vector<std::unique_ptr<Connection>> connections;
};

}  // namespace cpsim
