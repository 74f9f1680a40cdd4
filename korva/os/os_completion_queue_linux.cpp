#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "korva/os/os_abort_wake.h"
#include "korva/os/os_completion_queue.h"
#include "korva/os/os_system.h"

namespace korva::os {

namespace {

// The eventfd's registration key; socket keys are never all ones, as the server makes them.
constexpr std::uint64_t WakeKey = ~std::uint64_t{0};

int Fd(std::int64_t handle) { return static_cast<int>(handle); }

int Control(int epollFd, int op, std::int64_t socket, std::uint64_t key) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    e.data.u64 = key;
    return epoll_ctl(epollFd, op, Fd(socket), &e) == 0 ? 0 : errno;
}

int Watch(int epollFd, int fd) {
    // Level-triggered: a post, and the process-wide abort, wake every waiter until drained.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WakeKey;
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

}  // namespace

CompletionQueue::~CompletionQueue() { Close(); }

int CompletionQueue::Open() {
    if (epollFd >= 0) return 0;
    int e = OpenFds();
    if (e != 0) Close();
    return e;
}

int CompletionQueue::OpenFds() {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return errno;
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return errno;
    int e = Watch(epollFd, wakeFd);
    if (e == 0 && AbortWakeFd() >= 0) e = Watch(epollFd, AbortWakeFd());
    return e;
}

// Closes this process's copies only: a forked child's close leaves its parent's queue
// watching and its wake-ups unposted.
void CompletionQueue::Close() {
    if (wakeFd >= 0) close(wakeFd);
    if (epollFd >= 0) close(epollFd);
    wakeFd = epollFd = -1;
}

int CompletionQueue::Add(std::int64_t socket, std::uint64_t key) {
    return Control(epollFd, EPOLL_CTL_ADD, socket, key);
}

int CompletionQueue::Rearm(std::int64_t socket, std::uint64_t key) {
    return Control(epollFd, EPOLL_CTL_MOD, socket, key);
}

int CompletionQueue::Remove(std::int64_t socket) {
    return epoll_ctl(epollFd, EPOLL_CTL_DEL, Fd(socket), nullptr) == 0 ? 0 : errno;
}

int CompletionQueue::Post() {
    std::uint64_t one = 1;
    return write(wakeFd, &one, sizeof one) == sizeof one ? 0 : errno;
}

int CompletionQueue::Wait(std::int32_t timeoutMs, std::uint64_t* key, int* error) {
    epoll_event e{};
    int n;
    do n = epoll_wait(epollFd, &e, 1, timeoutMs);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        *error = errno;
        return -1;
    }
    if (n == 0) return 0;
    if (e.data.u64 == WakeKey) {
        *key = 0;  // never drained: a post wakes every waiter, now and later
        return 1;
    }
    *key = e.data.u64;
    return 1;
}

StopEvent::~StopEvent() { Close(); }

int StopEvent::Open() {
    if (fd >= 0) return 0;
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? errno : 0;
}

void StopEvent::Close() {
    if (fd >= 0) close(fd);
    fd = -1;
}

void StopEvent::Set() {
    std::uint64_t one = 1;
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

int StopEvent::WaitReadable(std::int64_t socket, std::int32_t timeoutMs) {
    pollfd p[2] = {{Fd(socket), POLLIN, 0}, {fd, POLLIN, 0}};
    int rc = PollOrAbort(p, 2, timeoutMs, true);
    if (rc == WaitAborted) return 0;
    if (rc <= 0) return -1;
    if (p[1].revents) return 0;  // the event is never drained: it stays set
    return 1;
}

bool StopEvent::WaitFor(std::int32_t timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return PollOrAbort(&p, 1, timeoutMs, true) != 0;
}

ReceiveOutcome SocketReceiveNow(std::int64_t socket, void* buffer, std::int64_t n,
                                std::int64_t* got, int* error) {
    ssize_t rc;
    do rc = recv(Fd(socket), buffer, static_cast<size_t>(n), MSG_DONTWAIT);
    while (rc < 0 && errno == EINTR);
    *got = rc > 0 ? rc : 0;
    if (rc > 0) return ReceiveOutcome::Data;
    if (rc == 0) return ReceiveOutcome::Closed;
    *error = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveOutcome::Again;
    return ReceiveOutcome::Failed;
}

int SocketShutdown(std::int64_t socket, bool all) {
    return shutdown(Fd(socket), all ? SHUT_RDWR : SHUT_WR) == 0 ? 0 : errno;
}

int SocketKeepAlive(std::int64_t socket, std::int32_t idleMs, std::int32_t intervalMs) {
    int on = 1;
    // The system counts in whole seconds; a shorter time becomes one second.
    int idle = idleMs < 1000 ? 1 : idleMs / 1000;
    int interval = intervalMs < 1000 ? 1 : intervalMs / 1000;
    if (setsockopt(Fd(socket), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return errno;
    if (setsockopt(Fd(socket), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return errno;
    if (setsockopt(Fd(socket), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
        return errno;
    return 0;
}

std::int32_t ProcessorCount() {
    // The affinity mask first: a process confined to some processors (taskset, a cgroup's
    // cpuset) runs on no more than those.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<std::int32_t>(n);
}

}  // namespace korva::os
