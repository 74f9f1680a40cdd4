#pragma once
// The server's completion queue on epoll: a socket is armed for one receive at a time
// (one-shot, armed again after each completion), a posted wake-up comes through an
// eventfd, and every registration carries a 64-bit key chosen by the caller (the server
// puts a generation beside the descriptor, so an event for a reused descriptor is seen
// as stale). Also the waits of the accept thread: a listening socket or a stop event.
// A child made by fork shares its parent's epoll instance and eventfds through its copies
// of the descriptors: there it may only close them (Close), which leaves the parent's be.

#include <cstdint>

namespace korva::os {

class CompletionQueue {
public:
    CompletionQueue() = default;
    ~CompletionQueue();
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;

    // 0 or errno.
    int Open();
    void Close();
    bool IsOpen() const { return epollFd >= 0; }
    // The queue's own descriptor (the epoll instance); -1 when closed.
    std::int64_t Handle() const { return epollFd; }

    // Registers a socket armed for its first receive; 0 or errno.
    int Add(std::int64_t socket, std::uint64_t key);
    // Arms the socket for its next receive.
    int Rearm(std::int64_t socket, std::uint64_t key);
    // Forgets the socket; call before closing it.
    int Remove(std::int64_t socket);
    // Wakes every waiter, now and later, with key 0 (the stop of the server).
    int Post();

    // Waits up to timeoutMs for one completion: 1 with its key (0 for a posted wake-up or
    // the process-wide abort), 0 when the time ran out, -1 with *error on failure.
    int Wait(std::int32_t timeoutMs, std::uint64_t* key, int* error);

private:
    int OpenFds();

    int epollFd = -1;
    int wakeFd = -1;
};

// An event that stays set once set (an eventfd), for waits that must end at stop.
class StopEvent {
public:
    StopEvent() = default;
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;
    int Open();  // 0 or errno
    void Close();
    void Set();
    // 1 when the socket is readable, 0 when the event or the process-wide abort is set, -1
    // when the time ran out (a negative time-out waits without end).
    int WaitReadable(std::int64_t socket, std::int32_t timeoutMs);
    // True when the event or the process-wide abort is set within the time.
    bool WaitFor(std::int32_t timeoutMs);

private:
    int fd = -1;
};

// What one receive on a socket gave.
enum class ReceiveOutcome { Data, Closed, Again, Failed };
// Receives what is there without waiting (the socket itself may stay blocking).
ReceiveOutcome SocketReceiveNow(std::int64_t socket, void* buffer, std::int64_t n,
                                std::int64_t* got, int* error);
// Shuts down the sending side (both sides when all is set); 0 or errno.
int SocketShutdown(std::int64_t socket, bool all);
// TCP keep-alive: first probe after idleMs, then every intervalMs; 0 or errno.
int SocketKeepAlive(std::int64_t socket, std::int32_t idleMs, std::int32_t intervalMs);
// Number of processors the process may run on (at least 1).
std::int32_t ProcessorCount();

}  // namespace korva::os
