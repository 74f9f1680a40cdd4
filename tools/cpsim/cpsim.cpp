/*
 * Runs a small HTTP/1.1 server on the loopback address that answers with scripted replies and
 * records the requests it gets. An acceptor thread hands each connection to a thread of its own,
 * which reads bytes, parses them, stores the request, calls the hook and then sends what Choose
 * picks. One mutex guards the request log, the scripted replies and the connection list; hooks,
 * handlers, joins and socket I/O all run outside it. Blocking waits on sockets also poll a wake
 * pipe, so Stop can end them at once.
 */
#include "tools/cpsim/cpsim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "tools/cpsim/http_parser.h"

namespace cpsim {

namespace {

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Folds ASCII letters only and ignores the locale, which is what header names need; other bytes
// pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Status texts and header values never carry a line break into the reply.
std::string HeaderSafe(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
    }
    return out;
}

std::string ReasonOf(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

// Content-Length counts the bytes of the body, which is appended untouched, so a body may hold
// line breaks or NULs without upsetting the framing.
std::string ResponseText(const Reply& reply, bool keepAlive) {
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + HeaderSafe(reply.reason) +
                       "\r\nContent-Type: " + HeaderSafe(reply.contentType) +
                       "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                       "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n";
    return text + reply.body;
}

}  // namespace

// ---- Envelope and replies ---------------------------------------------------------------------

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out.push_back(c);
                }
        }
    }
    return out + "\"";
}

// dataJson is pasted in as it is, so the caller must pass one complete JSON value; an empty view
// would leave nothing after "data": and break the document.
std::string EnvelopeJson(std::string_view errorno, std::string_view message,
                         std::string_view dataJson) {
    return "{\"errorno\":" + JsonString(errorno) + ",\"message\":" + JsonString(message) +
           ",\"data\":" + std::string(dataJson) + "}";
}

// Sends data as a JSON string, even when it holds JSON itself: {"a":1} arrives as "{\"a\":1}",
// which the client has to parse a second time.
std::string Envelope(std::string_view errorno, std::string_view message, std::string_view data) {
    return EnvelopeJson(errorno, message, JsonString(data));
}

Reply Reply::Json(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
}

Reply Reply::Ok(std::string_view data) { return Json(Envelope("0", "", data)); }

Reply Reply::Refused(std::string_view message, std::string_view errorno) {
    return Json(Envelope(errorno, message, ""));
}

Reply Reply::Status(int status, std::string reason, std::string body) {
    Reply r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    return r;
}

// Only the kind matters here: Serve leaves its loop on Close before any response text is built.
Reply Reply::CloseWithoutAnswer() {
    Reply r;
    r.kind = Kind::Close;
    return r;
}

Reply Reply::NeverAnswer() {
    Reply r;
    r.kind = Kind::Hang;
    return r;
}

// The first match wins when a name is repeated, and the comparison is case-sensitive, unlike
// Header.
std::optional<std::string> Request::Query(std::string_view name) const {
    for (const auto& [n, v] : query) {
        if (n == name) return v;
    }
    return std::nullopt;
}

std::optional<std::string> Request::Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // The size check must come first, because this form of std::equal reads as many characters
        // from name as n holds.
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(),
                       [](char a, char b) { return Lower(a) == Lower(b); })) {
            return v;
        }
    }
    return std::nullopt;
}

// ---- The service ------------------------------------------------------------------------------

struct ControlPanel::Connection {
    int fd = -1;
    std::atomic<bool> done{false};
    std::thread thread;
};

// A throwing constructor never reaches the destructor, so each failure after the pipe exists calls
// Stop itself. errno is copied first because the calls in Stop may overwrite it.
ControlPanel::ControlPanel(uint16_t requestedPort, std::string prefix) : prefix(std::move(prefix)) {
    if (pipe2(wake, O_CLOEXEC) != 0) ThrowErrno("pipe2");
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        int err = errno;
        Stop();
        throw std::system_error(err, std::generic_category(), "socket");
    }
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(requestedPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // With requestedPort 0 the kernel picks a free port; getsockname writes the real one back into
    // address, from which port is set.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        int err = errno;
        Stop();
        throw std::system_error(err, std::generic_category(), "listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    // Started last, once the pipe, the listener and port are all set.
    acceptor = std::thread(&ControlPanel::Accept, this);
}

ControlPanel::~ControlPanel() { Stop(); }

std::string ControlPanel::BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + prefix + (prefix.empty() ? "" : "/");
}

// Queued replies are used once each, in the order added, and go ahead of any handler or default
// for the operation.
void ControlPanel::Enqueue(const std::string& operation, Reply reply) {
    std::lock_guard<std::mutex> guard(mutex);
    queues[operation].push_back(std::move(reply));
}

void ControlPanel::SetHandler(const std::string& operation,
                              std::function<Reply(const Request&)> handler) {
    std::lock_guard<std::mutex> guard(mutex);
    handlers[operation] = std::move(handler);
}

void ControlPanel::SetDefault(const std::string& operation, Reply reply) {
    std::lock_guard<std::mutex> guard(mutex);
    defaults[operation] = std::move(reply);
}

void ControlPanel::OnRequest(std::function<void(const Request&)> listener) {
    std::lock_guard<std::mutex> guard(mutex);
    listenerHook = std::move(listener);
}

// Returns a copy, so the caller can walk it while connection threads go on recording.
std::vector<Request> ControlPanel::Requests() const {
    std::lock_guard<std::mutex> guard(mutex);
    return requests;
}

std::vector<Request> ControlPanel::Requests(std::string_view operation) const {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<Request> out;
    std::copy_if(requests.begin(), requests.end(), std::back_inserter(out),
                 [&](const Request& r) { return r.operation == operation; });
    return out;
}

void ControlPanel::ClearRequests() {
    std::lock_guard<std::mutex> guard(mutex);
    requests.clear();
}

// Returns at once if enough requests are already logged, and false on timeout. The count covers
// what the log holds now, so ClearRequests starts it again from zero.
bool ControlPanel::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return recorded.wait_for(lock, timeout, [&] { return requests.size() >= count; });
}

bool ControlPanel::WaitForRequests(std::string_view operation, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return recorded.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(
                   requests.begin(), requests.end(),
                   [&](const Request& r) { return r.operation == operation; })) >= count;
    });
}

// Stop order: tell every wait to give up, end the acceptor so no connection is added, then
// end and close the connections, then the listener and the wake pipe.
void ControlPanel::Stop() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Makes a repeated call harmless. Both conditions are needed: when socket() fails,
        // listener is still negative on the first call, yet the pipe has to be closed.
        if (stopping && listener < 0) return;
        stopping = true;
    }
    // The byte is never read back, so the pipe stays readable and wakes every poll on it,
    // including those that start later.
    if (wake[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = write(wake[1], &byte, 1);
    }
    if (acceptor.joinable()) acceptor.join();
    // Waits for each connection thread, so a hook or handler that is still running delays Stop
    // until it returns.
    Reap(true);
    if (listener >= 0) close(listener);
    listener = -1;
    for (int& fd : wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// Joins connection threads that have ended (all of them when `all`) and closes their
// sockets; a socket is closed only after its thread is gone, so its number is never reused
// under a thread that still uses it.
void ControlPanel::Reap(bool all) {
    // The ended connections are moved out so that the joins happen without the mutex; a thread
    // still in Serve may need it to record a request, and joining under the lock would deadlock.
    std::vector<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto split = std::stable_partition(
            connections.begin(), connections.end(),
            [&](const std::unique_ptr<Connection>& c) { return !all && !c->done; });
        std::move(split, connections.end(), std::back_inserter(ended));
        connections.erase(split, connections.end());
    }
    for (auto& c : ended) {
        if (c->thread.joinable()) c->thread.join();
        close(c->fd);
    }
}

void ControlPanel::Accept() {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before accepting, so stopping wins over a connection that is waiting.
        if (fds[1].revents != 0) return;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors, say: give the open connections a moment to end.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                // The waiting connection keeps the listener readable, so without a pause poll
                // would return at once and the loop would spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        Reap(false);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        // The reference stays valid when the list grows, because the list holds pointers and the
        // object itself does not move.
        Connection& c = *connection;
        {
            std::lock_guard<std::mutex> guard(mutex);
            connections.push_back(std::move(connection));
        }
        // The entry is listed before its thread member is set. That works because Reap runs either
        // on this same thread or after Stop has joined it.
        c.thread = std::thread([this, &c] {
            Serve(c);
            c.done = true;
        });
    }
}

namespace {

// Waits for the socket (events) or the wake pipe; false when the panel stops.
bool WaitFor(int fd, int wakeFd, short events) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The wake pipe is tested first. Otherwise the result is true even for an error or hang-up
        // on fd, and the send or recv that follows reports it.
        if (fds[1].revents != 0) return false;
        return true;
    }
}

bool SendAll(int fd, int wakeFd, std::string_view data) {
    while (!data.empty()) {
        // MSG_DONTWAIT keeps the wait in WaitFor, where a stop is noticed; a blocking send would
        // not see it. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
        // SIGPIPE that could end the process.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(fd, wakeFd, POLLOUT)) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

void ControlPanel::Serve(Connection& connection) {
    const int fd = connection.fd;
    const int wakeFd = wake[0];
    std::string buffer;
    bool continueSent = false;
    for (;;) {
        Request request;
        // Parsing comes before reading, so a second request that arrived with the first is
        // answered without waiting for more bytes.
        ParseResult parsed = ParseRequest(buffer, request);
        if (parsed.state == ParseResult::State::Bad) {
            Reply reply =
                Reply::Status(parsed.status, ReasonOf(parsed.status),
                              Envelope(std::to_string(parsed.status), ReasonOf(parsed.status)));
            // The connection ends after this reply, as the start of a next request can't be told
            // from a malformed one.
            SendAll(fd, wakeFd, ResponseText(reply, false));
            break;
        }
        if (parsed.state == ParseResult::State::Incomplete) {
            // Tested before each read, so the buffer can pass the limit by at most one chunk of
            // 16384 bytes.
            if (buffer.size() > MaxRequestBytes) {
                SendAll(fd, wakeFd, ResponseText(Reply::Status(413, ReasonOf(413)), false));
                break;
            }
            // A client that sent Expect may hold its body back until it sees this line; the flag
            // limits it to one per request.
            if (parsed.headersDone && parsed.expectContinue && !continueSent) {
                continueSent = SendAll(fd, wakeFd, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            if (!WaitFor(fd, wakeFd, POLLIN)) break;
            char chunk[16384];
            ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            // Zero means the peer has closed, and a half-received request is dropped unrecorded.
            // EAGAIN and EINTR just lead to another round.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }

        // Keeps the bytes of later requests: with 300 buffered and 120 consumed, 180 remain for
        // the next round.
        buffer.erase(0, parsed.consumed);
        continueSent = false;
        request.time = Clock::now();
        std::function<void(const Request&)> hook;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Logged before the reply goes out, so a client that has its answer can already find
            // the request in the log.
            requests.push_back(request);
            hook = listenerHook;
        }
        recorded.notify_all();
        // Called without the mutex and before Choose, so the hook may call Enqueue to script the
        // reply to this very request.
        if (hook) hook(request);

        Reply reply = Choose(request);
        if (reply.kind == Reply::Kind::Close) break;
        if (reply.kind == Reply::Kind::Hang) {
            // Read and drop whatever comes until the client gives up or the panel stops.
            char chunk[4096];
            // This break leaves only the inner loop; the one after it ends the connection.
            while (WaitFor(fd, wakeFd, POLLIN)) {
                ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            }
            break;
        }
        if (!SendAll(fd, wakeFd, ResponseText(reply, parsed.keepAlive)) || !parsed.keepAlive) {
            break;
        }
    }
    // Tells the client that the connection is over right away, since the descriptor itself stays
    // open until Reap closes it.
    shutdown(fd, SHUT_RDWR);
}

// Looks in a fixed order: 404 for a wrong path, then the queue, the handler, the default and last
// a plain Ok.
Reply ControlPanel::Choose(const Request& request) {
    std::function<Reply(const Request&)> handler;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The closing slash makes the prefix match whole segments: "api" accepts /api/x but not
        // /apix/y.
        std::string base = "/" + prefix + (prefix.empty() ? "" : "/");
        if (request.path.compare(0, base.size(), base) != 0 || request.operation.empty()) {
            return Reply::Status(404, "Not Found", Envelope("404", "Not Found"));
        }
        auto queue = queues.find(request.operation);
        // An emptied queue stays in the map, so it has to be tested for content before falling
        // through to the handler.
        if (queue != queues.end() && !queue->second.empty()) {
            Reply reply = std::move(queue->second.front());
            queue->second.pop_front();
            return reply;
        }
        auto h = handlers.find(request.operation);
        if (h != handlers.end()) {
            handler = h->second;
        } else {
            auto d = defaults.find(request.operation);
            return d != defaults.end() ? d->second : Reply::Ok();
        }
    }
    // Runs on a copy with the mutex released, so a handler may call back into the panel. Several
    // connection threads can be in the same handler at once, so it must guard its own shared
    // state.
    return handler(request);
}

}  // namespace cpsim
