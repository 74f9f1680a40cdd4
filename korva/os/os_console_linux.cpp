#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

#include "korva/os/os_abort_wake.h"
#include "korva/os/os_console.h"
#include "korva/os/os_system.h"

namespace korva::os {

namespace {

constexpr int StdIn = 0;
constexpr int StopCheckMs = 50;  // how soon a waiting read sees its stop flag

// One reader at a time owns the input; the others wait for it in steps that watch their
// stop flags. The lock is a leaf (a stop flag is asked without it), so the fork's hook
// holds it across the fork.
std::mutex readerLock;  // guards: reading, input
std::condition_variable readerLeft;
bool reading = false;
// Read from standard input, not yet handed out; the reader's, who makes it at the first
// read (a program's static constructor may read before this file's start-up has run). Never
// freed: a forked child whose reader was a parent thread leaves that one as the thread left it.
std::string* input = nullptr;

// A forked child has no reader: one that held the input at the fork is a parent thread the
// child does not run, and what it read is the parent's to hand out.
void InChild() {
    // Its waiters were parent threads, which glibc's condition variable counts.
    new (&readerLeft) std::condition_variable();
    if (reading) {
        reading = false;
        input = new std::string();
    }
    readerLock.unlock();  // taken by this thread before the fork
}
[[maybe_unused]] const int forkHooked =
    OnFork([] { readerLock.lock(); }, [] { readerLock.unlock(); }, &InChild);

// Holds the input for one read.
class Reader {
public:
    bool Take(const std::function<bool()>& stop) {
        std::unique_lock<std::mutex> guard(readerLock);
        while (reading) {
            guard.unlock();
            if (stop && stop()) return false;
            guard.lock();
            if (!reading) break;
            readerLeft.wait_for(guard, std::chrono::milliseconds(StopCheckMs));
        }
        reading = owner = true;
        return true;
    }
    ~Reader() {
        if (!owner) return;
        {
            std::lock_guard<std::mutex> guard(readerLock);
            reading = false;
        }
        readerLeft.notify_one();
    }

private:
    bool owner = false;
};

bool TakeLine(std::string& pending, std::string& line) {
    std::size_t lf = pending.find('\n');
    if (lf == std::string::npos) return false;
    // A line ended by CR LF gives its text without the CR, as text-mode input does.
    line.assign(pending, 0, lf > 0 && pending[lf - 1] == '\r' ? lf - 1 : lf);
    pending.erase(0, lf + 1);
    return true;
}

}  // namespace

void ConsoleWrite(const char* bytes, std::size_t n) {
    if (n) std::fwrite(bytes, 1, n, stdout);
    std::fflush(stdout);
}

ConsoleLine ConsoleReadLine(std::string& line, const std::function<bool()>& stop) {
    line.clear();
    Reader reader;
    if (!reader.Take(stop)) return ConsoleLine::Stopped;
    if (!input) input = new std::string();
    std::string& pending = *input;  // the owner's while it reads
    for (;;) {
        if (stop && stop()) return ConsoleLine::Stopped;
        if (TakeLine(pending, line)) return ConsoleLine::Read;
        pollfd p{StdIn, POLLIN, 0};
        int ready = PollOrAbort(&p, 1, StopCheckMs);
        if (ready == WaitAborted) return ConsoleLine::Stopped;  // a library thread, at the abort
        if (ready < 0) return ConsoleLine::End;
        if (ready <= 0) continue;
        char chunk[4096];
        ssize_t n = ::read(StdIn, chunk, sizeof chunk);
        if (n > 0) {
            pending.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The end of input: a last line without its LF still counts.
        if (pending.empty()) return ConsoleLine::End;
        line.swap(pending);
        pending.clear();
        return ConsoleLine::Read;
    }
}

}  // namespace korva::os
