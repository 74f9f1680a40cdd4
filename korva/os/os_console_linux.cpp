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
// stop flags.
std::mutex readerLock;  // guards: reading
std::condition_variable readerLeft;
bool reading = false;
std::string pending;  // read from standard input, not yet handed out; the reader's

// A forked child has no reader: one that held the input at the fork is a parent thread the
// child does not run, which may have held the lock (while its stop flag was asked) or been
// changing what it read; that is the parent's to hand out. Nothing here is taken before the
// fork, as a reader's stop flag may wait on another lock.
void InChild() {
    new (&readerLock) std::mutex();
    new (&readerLeft) std::condition_variable();
    if (!reading) return;
    reading = false;
    new (&pending) std::string();
}
[[maybe_unused]] const int forkHooked = OnFork(nullptr, nullptr, &InChild);

// Holds the input for one read.
class Reader {
public:
    bool Take(const std::function<bool()>& stop) {
        std::unique_lock<std::mutex> guard(readerLock);
        while (reading) {
            if (stop && stop()) return false;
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

bool TakeLine(std::string& line) {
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
    for (;;) {
        if (stop && stop()) return ConsoleLine::Stopped;
        if (TakeLine(line)) return ConsoleLine::Read;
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
