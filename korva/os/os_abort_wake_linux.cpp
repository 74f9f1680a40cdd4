#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "korva/os/os_abort_wake.h"
#include "korva/os/os_fork.h"
#include "korva/os/os_system.h"

namespace korva::os {

namespace {

int Made() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

int wakeFd = -1;

// A child made by fork without exec would share the parent's descriptor, so that an abort
// in either woke the other's waits. The child gets a descriptor of its own under the same
// number, set when the parent's was.
void InChild() {
    if (wakeFd < 0) return;
    pollfd p{wakeFd, POLLIN, 0};
    bool set = poll(&p, 1, 0) == 1;
    int fresh = Made();
    if (fresh < 0 || dup3(fresh, wakeFd, O_CLOEXEC) < 0) {
        // No descriptor of its own: the child's waits end at their own time-outs, as
        // when the system gave none.
        close(wakeFd);
        wakeFd = -1;
    }
    if (fresh >= 0) close(fresh);
    std::uint64_t one = 1;
    if (set && wakeFd >= 0) (void)!write(wakeFd, &one, sizeof one);
}

// Made once and never closed: a thread left running may still watch it at the process end.
int WakeFd() {
    static constinit Once made;
    made.Call([] {
        KeepStandardDescriptors();
        wakeFd = Made();
        OnFork(nullptr, nullptr, &InChild);
    });
    return wakeFd;
}

thread_local bool abortable = false;
thread_local int stopWake = -1;

std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int AbortWakeFd() { return WakeFd(); }

void AbortWakeSet() {
    std::uint64_t one = 1;
    if (WakeFd() >= 0) (void)!write(WakeFd(), &one, sizeof one);
}

void AbortWakeClear() {
    std::uint64_t count = 0;
    if (WakeFd() >= 0) (void)!read(WakeFd(), &count, sizeof count);
}

void SetAbortableThread(bool on) { abortable = on; }
bool IsAbortableThread() { return abortable; }

int StopWakeOpen() { return Made(); }

void StopWakeSet(int fd) {
    std::uint64_t one = 1;
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

void StopWakeClose(int fd) {
    if (fd >= 0) close(fd);
}

int SetThreadStopWake(int fd) {
    int before = stopWake;
    stopWake = fd;
    return before;
}

int ThreadStopWake() { return stopWake; }
bool WaitsInPoll() { return abortable || stopWake >= 0; }

int PollOrAbort(pollfd* fds, int n, std::int32_t timeoutMs, bool always) {
    if (n < 0 || n > MaxPollFds) {
        errno = EINVAL;
        return -1;
    }
    // Two wakes after the caller's descriptors; a negative descriptor is skipped by poll.
    const int wakes[2] = {(always || abortable) ? WakeFd() : -1, stopWake};
    pollfd all[MaxPollFds + 2];
    for (int i = 0; i < n; i++) all[i] = fds[i];
    for (int w = 0; w < 2; w++) all[n + w] = {wakes[w], POLLIN, 0};
    const std::int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            std::int64_t left = deadline - NowMs();
            wait = left <= 0 ? 0 : static_cast<int>(left);
        }
        int rc = poll(all, static_cast<nfds_t>(n) + 2, wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        int ready = rc;
        bool woken = false;
        for (int w = 0; w < 2; w++)
            if (wakes[w] >= 0 && all[n + w].revents) {
                ready--;
                woken = true;
            }
        for (int i = 0; i < n; i++) fds[i].revents = all[i].revents;
        if (ready > 0) return ready;
        if (woken) return WaitAborted;
        if (rc == 0) return 0;
    }
}

}  // namespace korva::os
