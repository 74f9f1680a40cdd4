#pragma once
// The process-wide abort as a descriptor, so that a wait on descriptors ends at the abort
// as a polling loop would have seen the flag. It is readable from Set until Clear; waiters
// only watch it, never read it.

#include <cstdint>

struct pollfd;

namespace korva::os {

// -1 when the system gave no descriptor (waits then end at their own time-outs).
int AbortWakeFd();
void AbortWakeSet();
void AbortWakeClear();

// Whether this layer's blocking calls on the calling thread end at the abort: true on the
// library's own threads, whose loops end there; another thread's calls wait as asked.
void SetAbortableThread(bool on);
bool IsAbortableThread();

// poll over fds, with the abort's descriptor added when the calling thread is abortable or
// always is set. The number of fds ready, 0 when the time ran out, WaitAborted when the
// abort is set and none is ready, or -1 with errno. A signal resumes the wait with the time
// left; a negative time-out waits without end.
constexpr int WaitAborted = -2;
constexpr int MaxPollFds = 3;  // more fail with EINVAL
int PollOrAbort(pollfd* fds, int n, std::int32_t timeoutMs, bool always = false);

}  // namespace korva::os
