#pragma once
// Forked children in tests: each is waited for with a deadline, so that a child that hangs
// fails its test instead of holding up the run.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace childtest {

// ThreadSanitizer ends a forked child of a threaded process that starts a thread: under it,
// children skip the steps that start one.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool MayStartThreads = false;
#else
inline constexpr bool MayStartThreads = true;
#endif

// The child's exit code once it ends (100 + the signal when a signal ended it); -1, the
// child killed, when it has not ended by the deadline.
inline int EndOf(pid_t pid, std::chrono::steady_clock::time_point until) {
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (r < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The same within a minute: a sound child ends in moments, but a loaded machine (two cores
// beside other builds, sanitizers) was seen to keep one for over 10 s.
inline int EndOf(pid_t pid) {
    return EndOf(pid, std::chrono::steady_clock::now() + std::chrono::seconds(60));
}

// A figure of /proc/self/status ("VmRSS:", "VmHWM:") in bytes, or -1.
inline std::int64_t StatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size())) * 1024;
    return -1;
}

// How far the peak of the resident memory rises above what is resident before f runs. The
// peak of a process never falls, so run it in a fresh child, whose peak starts at what it
// holds.
template <class F>
std::int64_t PeakGrowth(F&& f) {
    std::int64_t before = StatusBytes("VmRSS:");
    f();
    return StatusBytes("VmHWM:") - before;
}

// All of a text written to a descriptor (a child's report to its parent).
inline bool WriteAll(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// What a child that runs f(fd) writes to fd, and how it ended (EndOf; f's result is its exit
// code), waited for up to the time given.
template <class F>
std::string OutputOf(F&& f, int* end,
                     std::chrono::steady_clock::duration within = std::chrono::minutes(1)) {
    int ends[2];
    *end = -1;
    if (pipe(ends) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        _exit(f(ends[1]));
    }
    close(ends[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; pid > 0 && (n = read(ends[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    close(ends[0]);
    if (pid > 0) *end = EndOf(pid, std::chrono::steady_clock::now() + within);
    return text;
}

}  // namespace childtest
