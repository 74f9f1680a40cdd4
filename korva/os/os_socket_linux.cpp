#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korva/os/os_abort_wake.h"
#include "korva/os/os_fork.h"
#include "korva/os/os_name_lookup.h"
#include "korva/os/os_socket.h"

namespace korva::os {

namespace {

int Fd(std::int64_t handle) { return static_cast<int>(handle); }

sockaddr_in Inet(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    return a;
}

int SetTimeout(std::int64_t handle, int option, std::int32_t ms) {
    if (ms < 0) ms = 0;
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(Fd(handle), SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : errno;
}

// A time-out option of the socket in ms; -1 for none.
int TimeoutOption(int fd, int option) {
    timeval tv{};
    socklen_t n = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, option, &tv, &n) != 0) return -1;
    std::int64_t ms = static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    if (ms <= 0) return tv.tv_usec > 0 ? 1 : -1;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The waits of one blocking call on an abortable thread (or one with a stop descriptor), in
// poll, so that the abort (or the stop) ends them. Together they last no longer than the socket's
// time-out option for the call, as the system's own wait would.
class SocketWait {
public:
    SocketWait(int fd, short events, int option) : fd(fd), events(events), option(option) {}
    // 0 ready, or the errno the call gives: EAGAIN when the time-out ran out (as the
    // blocking call does), ECANCELED at the abort or the stop.
    int Next() {
        if (end == Unset) {
            int t = TimeoutOption(fd, option);
            end = t < 0 ? None : NowMs() + t;
        }
        int left = -1;
        if (end != None) {
            std::int64_t ms = end - NowMs();
            if (ms <= 0) return EAGAIN;
            left = ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
        }
        pollfd p{fd, events, 0};
        int rc = PollOrAbort(&p, 1, left);
        if (rc == WaitAborted) return ECANCELED;
        if (rc == 0) return EAGAIN;
        return rc < 0 ? errno : 0;
    }

private:
    static constexpr std::int64_t Unset = -2, None = -1;
    const int fd;
    const short events;
    const int option;
    std::int64_t end = Unset;
};

// One transfer of a blocking socket. The library's threads try without waiting and wait in
// poll; other threads block in the system as asked.
template <class Op>
ssize_t Transfer(int fd, short events, int option, int* error, Op op) {
    const bool abortable = WaitsInPoll();
    SocketWait wait(fd, events, option);
    for (;;) {
        ssize_t rc = op(abortable ? MSG_DONTWAIT : 0);
        if (rc >= 0) return rc;
        if (errno == EINTR) continue;
        int e = errno;
        if (abortable && (e == EAGAIN || e == EWOULDBLOCK) && SocketIsBlocking(fd)) {
            e = wait.Next();
            if (e == 0) continue;
        }
        *error = e;
        return -1;
    }
}

// sendfile has no MSG_NOSIGNAL: a peer gone away would raise SIGPIPE and end the program.
// The signal is blocked on the calling thread meanwhile, and one that the call raised is
// taken off again; one that was pending before stays.
class NoBrokenPipeSignal {
public:
    NoBrokenPipeSignal() {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        pendingBefore = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &before);
    }
    ~NoBrokenPipeSignal() {
        if (!pendingBefore) {
            sigset_t pending;
            sigpending(&pending);
            timespec none{0, 0};
            if (sigismember(&pending, SIGPIPE) == 1) sigtimedwait(&pipe, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    NoBrokenPipeSignal(const NoBrokenPipeSignal&) = delete;
    NoBrokenPipeSignal& operator=(const NoBrokenPipeSignal&) = delete;

private:
    sigset_t pipe, before;
    bool pendingBefore = false;
};

// Descriptor 0 would read as "no socket" above: move it out of the way.
int AvoidZero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

}  // namespace

int SocketOpen(bool udp, std::int64_t* handle) {
    int fd = udp ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)
                 : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0) fd = AvoidZero(fd);
    if (fd < 0) return errno;
    *handle = fd;
    return 0;
}

void SocketClose(std::int64_t handle) {
    if (handle > 0) close(Fd(handle));
}

int SocketSetBlocking(std::int64_t handle, bool blocking) {
    int flags = fcntl(Fd(handle), F_GETFL);
    if (flags < 0) return errno;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(Fd(handle), F_SETFL, flags) == 0 ? 0 : errno;
}

bool SocketIsBlocking(std::int64_t handle) {
    int flags = fcntl(Fd(handle), F_GETFL);
    return flags >= 0 && !(flags & O_NONBLOCK);
}

int SocketSetSendTimeout(std::int64_t handle, std::int32_t ms) {
    return SetTimeout(handle, SO_SNDTIMEO, ms);
}
int SocketSetRecvTimeout(std::int64_t handle, std::int32_t ms) {
    return SetTimeout(handle, SO_RCVTIMEO, ms);
}

int SocketConnect(std::int64_t handle, std::uint32_t address, std::uint16_t port) {
    sockaddr_in a = Inet(address, port);
    int fd = Fd(handle);
    // A library thread (or one with a stop) connects without blocking and waits in poll,
    // for the abort; the send time-out bounds the wait as it bounds a blocking connect.
    const bool wait = WaitsInPoll() && SocketIsBlocking(handle);
    if (wait && SocketSetBlocking(handle, false) != 0) return errno;
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int e = rc == 0 ? 0 : errno;
    if (!wait) {
        while (e == EINTR) {
            rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            e = rc == 0 ? 0 : errno;
        }
        return e;
    }
    if (e == EINPROGRESS || e == EINTR) {
        e = SocketWait(fd, POLLOUT, SO_SNDTIMEO).Next();
        if (e == EAGAIN) e = ETIMEDOUT;
        socklen_t n = sizeof e;
        if (e == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &n) != 0) e = errno;
    }
    SocketSetBlocking(handle, true);
    return e;
}

int SocketBind(std::int64_t handle, std::uint16_t port, bool reuse) {
    int on = 1;
    if (reuse) setsockopt(Fd(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Inet(htonl(INADDR_ANY), port);
    return bind(Fd(handle), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

std::int64_t SocketSendTo(std::int64_t handle, const void* data, std::int64_t n,
                          std::uint32_t address, std::uint16_t port, int* error) {
    sockaddr_in a = Inet(address, port);
    return Transfer(Fd(handle), POLLOUT, SO_SNDTIMEO, error, [&](int flags) {
        return sendto(Fd(handle), data, static_cast<size_t>(n), MSG_NOSIGNAL | flags,
                      reinterpret_cast<sockaddr*>(&a), sizeof a);
    });
}

std::int64_t SocketRecvFrom(std::int64_t handle, void* buffer, std::int64_t n,
                            std::uint32_t* address, std::uint16_t* port, int* error) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    ssize_t rc = Transfer(Fd(handle), POLLIN, SO_RCVTIMEO, error, [&](int flags) {
        socklen_t len = sizeof a;
        return recvfrom(Fd(handle), buffer, static_cast<size_t>(n), MSG_TRUNC | flags,
                        reinterpret_cast<sockaddr*>(&a), &len);
    });
    if (rc < 0) return rc;
    *address = a.sin_addr.s_addr;
    *port = ntohs(a.sin_port);
    return rc;
}

int SocketSetNoDelay(std::int64_t handle) {
    int on = 1;
    return setsockopt(Fd(handle), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : errno;
}

int SocketSetRecvBuffer(std::int64_t handle, std::int32_t bytes) {
    return setsockopt(Fd(handle), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 ? 0 : errno;
}

int SocketListen(std::int64_t handle, std::int32_t backlog) {
    return listen(Fd(handle), backlog) == 0 ? 0 : errno;
}

std::uint16_t SocketLocalPort(std::int64_t handle) {
    sockaddr_in a;
    socklen_t n = sizeof a;
    if (getsockname(Fd(handle), reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
    return ntohs(a.sin_port);
}

int SocketLocalAddressToward(std::uint32_t peer, std::uint16_t port, std::uint32_t* local) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in to = Inet(peer, port);
    sockaddr_in from;
    socklen_t n = sizeof from;
    int e = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        e = errno;
    else if (getsockname(fd, reinterpret_cast<sockaddr*>(&from), &n) != 0)
        e = errno;
    else if (from.sin_addr.s_addr == 0)
        e = ENETUNREACH;
    close(fd);
    if (e == 0) *local = from.sin_addr.s_addr;
    return e;
}

int SocketAccept(std::int64_t handle, std::int64_t* accepted, std::uint32_t* address,
                 std::uint16_t* port) {
    sockaddr_in a;
    socklen_t n = sizeof a;
    int fd;
    // A library thread waits for a blocking listener in poll, for the abort.
    if (WaitsInPoll() && SocketIsBlocking(handle)) {
        int e = SocketWait(Fd(handle), POLLIN, SO_RCVTIMEO).Next();
        if (e != 0) return e;
    }
    do fd = accept4(Fd(handle), reinterpret_cast<sockaddr*>(&a), &n, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) fd = AvoidZero(fd);
    if (fd < 0) return errno;
    *accepted = fd;
    *address = a.sin_addr.s_addr;
    *port = ntohs(a.sin_port);
    return 0;
}

std::int64_t SocketSend(std::int64_t handle, const void* data, std::int64_t n, int* error,
                        bool more) {
    // A library thread's send of a blocking socket is still one blocking send: everything,
    // or what went before the time-out, or before the abort.
    const bool abortable = WaitsInPoll();
    const auto* bytes = static_cast<const char*>(data);
    std::int64_t sent = 0;
    SocketWait wait(Fd(handle), POLLOUT, SO_SNDTIMEO);
    for (;;) {
        ssize_t rc = send(Fd(handle), bytes + sent, static_cast<size_t>(n - sent),
                          MSG_NOSIGNAL | (abortable ? MSG_DONTWAIT : 0) | (more ? MSG_MORE : 0));
        if (rc >= 0) {
            sent += rc;
            if (!abortable || sent >= n || !SocketIsBlocking(handle)) return sent;
            continue;
        }
        if (errno == EINTR) continue;
        int e = errno;
        if (abortable && (e == EAGAIN || e == EWOULDBLOCK) && SocketIsBlocking(handle)) {
            e = wait.Next();
            if (e == 0) continue;
        }
        if (sent > 0) return sent;
        *error = e;
        return -1;
    }
}

std::int64_t SocketSendFile(std::int64_t handle, std::int64_t file, std::int64_t* offset,
                            std::int64_t n, int* error) {
    // sendfile has no flag for "do not wait": a library thread makes the socket
    // non-blocking for the call, so that its wait is the poll the abort ends. One caller
    // sends on a socket at a time; receives there do not wait anyway.
    const bool abortable = WaitsInPoll() && SocketIsBlocking(handle);
    if (abortable) SocketSetBlocking(handle, false);
    SocketWait wait(Fd(handle), POLLOUT, SO_SNDTIMEO);
    NoBrokenPipeSignal quiet;
    ssize_t rc;
    for (;;) {
        off_t at = static_cast<off_t>(*offset);
        rc = sendfile(Fd(handle), static_cast<int>(file), &at,
                      static_cast<size_t>(n > 0x7FFFF000 ? 0x7FFFF000 : n));
        if (rc >= 0) {
            *offset = at;
            break;
        }
        int e = errno;
        if (e == EINTR) continue;
        if (abortable && (e == EAGAIN || e == EWOULDBLOCK)) {
            e = wait.Next();
            if (e == 0) continue;
        }
        *error = e;
        break;
    }
    if (abortable) SocketSetBlocking(handle, true);
    return rc;
}

std::int64_t SocketRecv(std::int64_t handle, void* buffer, std::int64_t n, int* error) {
    return Transfer(Fd(handle), POLLIN, SO_RCVTIMEO, error, [&](int flags) {
        return recv(Fd(handle), buffer, static_cast<size_t>(n), flags);
    });
}

SocketFailure ClassifySocketError(int error) {
    switch (error) {
        case ENOBUFS:
            return SocketFailure::NoBuffers;
        case EMFILE:
        case ENFILE:
            return SocketFailure::NoDescriptors;
        case EAGAIN:
            return SocketFailure::WouldBlock;
        case ETIMEDOUT:
            return SocketFailure::TimedOut;
        case ENETRESET:
            return SocketFailure::NetReset;
        case ECONNABORTED:
            return SocketFailure::Aborted;
        case ECONNRESET:
            return SocketFailure::Reset;
        case ENOTSOCK:
        case EBADF:
            return SocketFailure::NotSocket;
        case ENOTCONN:
        case EDESTADDRREQ:
            return SocketFailure::NotConnected;
        case ESHUTDOWN:
        case EPIPE:
            return SocketFailure::Shutdown;
        case ECONNREFUSED:
            return SocketFailure::Refused;
        default:
            return SocketFailure::Other;
    }
}

int ResolveIPv4(const char* name, std::uint32_t* address) {
    if (ForkedChild()) return lookup::Resolve(name, address);
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0) return rc;
    rc = EAI_NONAME;
    for (addrinfo* p = result; p; p = p->ai_next)
        if (p->ai_family == AF_INET && p->ai_addr) {
            *address = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            rc = 0;
            break;
        }
    freeaddrinfo(result);
    return rc;
}

std::string ResolveErrorText(int code) { return gai_strerror(code); }

}  // namespace korva::os
