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

// A stop of a caller's own beside the abort (the end of one owner's requests): a descriptor
// from StopWakeOpen (-1 when the system gives none), readable for good from StopWakeSet on,
// closed by StopWakeClose once no thread has it. While it is a thread's (SetThreadStopWake),
// this layer's blocking socket calls on that thread wait in poll as a library thread's do,
// and they and PollOrAbort end when it is readable, as at the abort.
int StopWakeOpen();
void StopWakeSet(int fd);
void StopWakeClose(int fd);
// The calling thread's stop descriptor (-1: none); returns the one it had.
int SetThreadStopWake(int fd);
int ThreadStopWake();
// Whether this layer's blocking calls on the calling thread wait in poll: on an abortable
// thread, and on one that has a stop descriptor.
bool WaitsInPoll();

// poll over fds, with the abort's descriptor added when the calling thread is abortable or
// always is set, and the thread's stop descriptor when it has one. The number of fds ready,
// 0 when the time ran out, WaitAborted when the abort or the stop is set and none is ready,
// or -1 with errno. A signal resumes the wait with the time left; a negative time-out waits
// without end.
constexpr int WaitAborted = -2;
constexpr int MaxPollFds = 3;  // more fail with EINVAL
int PollOrAbort(pollfd* fds, int n, std::int32_t timeoutMs, bool always = false);

}  // namespace korva::os
