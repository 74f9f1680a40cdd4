#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    int rc;
    do rc = connect(Fd(handle), reinterpret_cast<sockaddr*>(&a), sizeof a);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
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
    ssize_t rc;
    do rc = sendto(Fd(handle), data, static_cast<size_t>(n), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&a), sizeof a);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) *error = errno;
    return rc;
}

std::int64_t SocketRecvFrom(std::int64_t handle, void* buffer, std::int64_t n,
                            std::uint32_t* address, std::uint16_t* port, int* error) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    socklen_t len = sizeof a;
    ssize_t rc;
    do rc = recvfrom(Fd(handle), buffer, static_cast<size_t>(n), MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(&a), &len);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        *error = errno;
        return rc;
    }
    *address = a.sin_addr.s_addr;
    *port = ntohs(a.sin_port);
    return rc;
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
    do fd = accept4(Fd(handle), reinterpret_cast<sockaddr*>(&a), &n, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) fd = AvoidZero(fd);
    if (fd < 0) return errno;
    *accepted = fd;
    *address = a.sin_addr.s_addr;
    *port = ntohs(a.sin_port);
    return 0;
}

std::int64_t SocketSend(std::int64_t handle, const void* data, std::int64_t n, int* error) {
    ssize_t rc;
    do rc = send(Fd(handle), data, static_cast<size_t>(n), MSG_NOSIGNAL);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) *error = errno;
    return rc;
}

std::int64_t SocketRecv(std::int64_t handle, void* buffer, std::int64_t n, int* error) {
    ssize_t rc;
    do rc = recv(Fd(handle), buffer, static_cast<size_t>(n), 0);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) *error = errno;
    return rc;
}

SocketFailure ClassifySocketError(int error) {
    switch (error) {
        case ENOBUFS:
            return SocketFailure::NoBuffers;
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
