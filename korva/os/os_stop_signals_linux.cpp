#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "korva/os/os_fork.h"
#include "korva/os/os_process.h"
#include "korva/os/os_stop_signals.h"
#include "korva/os/os_system.h"

namespace korva::os {

struct StopSignals::State {
    std::function<void()> onStop;
    sigset_t previous;
    sigset_t watched;
    int signalFd = -1;
    int wakeFd = -1;  // ends the watcher
    std::thread watcher;
    // A forked child's copy is its parent's: the watcher runs in the parent only.
    const std::int64_t process = CurrentProcessId();

    void Watch() {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        bool asked = false;
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            signalfd_siginfo info;
            if (::read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            if (asked) EndNow(static_cast<int>(info.ssi_signo));
            asked = true;
            onStop();
        }
    }

    // A second signal cuts a stop that hangs: the signal's own default action, so the
    // parent sees the program ended by it.
    [[noreturn]] static void EndNow(int signal) {
        ::signal(signal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);  // not reached: the default action of both ends the process
    }
};

namespace {

bool Ignored(int signal) {
    struct sigaction now {};
    return ::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// The watchers alive (their states): the fork's hook gives a child the signals they block.
// The mutex is held only while a watcher is listed or taken off, and across the fork.
struct Watchers {
    std::mutex m;
    std::vector<void*> all;
};

constinit Lasting<Watchers> watchers;  // never destroyed: a fork may come at the end
Watchers& TheWatchers() { return *watchers; }

}  // namespace

// A child made by fork has no watcher thread: it takes the signals as they were before the
// watcher came.
void StopSignals::AfterForkInChild() {
    Watchers& w = TheWatchers();
    for (void* listed : w.all) {
        State& s = *static_cast<State*>(listed);
        sigset_t added;
        sigemptyset(&added);
        for (int signal : {SIGINT, SIGTERM})
            if (sigismember(&s.watched, signal) == 1 && sigismember(&s.previous, signal) != 1)
                sigaddset(&added, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &added, nullptr);
    }
    w.m.unlock();  // taken by this thread before the fork
}

StopSignals::StopSignals(std::function<void()> onStop) : state(std::make_unique<State>()) {
    static constinit Once hooked;
    hooked.Call([] {
        OnFork([] { TheWatchers().m.lock(); }, [] { TheWatchers().m.unlock(); }, &AfterForkInChild);
    });
    State& s = *state;
    s.onStop = std::move(onStop);
    sigset_t& watched = s.watched;
    sigemptyset(&watched);
    for (int signal : {SIGINT, SIGTERM})
        if (!Ignored(signal)) sigaddset(&watched, signal);
    Watchers& w = TheWatchers();
    std::lock_guard<std::mutex> listed(w.m);
    ::pthread_sigmask(SIG_BLOCK, &watched, &s.previous);
    s.signalFd = ::signalfd(-1, &watched, SFD_CLOEXEC);
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC);
    // Without its descriptors the watcher cannot run: the signals act as they did.
    if (s.signalFd < 0 || s.wakeFd < 0) {
        ::pthread_sigmask(SIG_SETMASK, &s.previous, nullptr);
        return;
    }
    s.watcher = std::thread([&s] { s.Watch(); });
    w.all.push_back(&s);
}

StopSignals::~StopSignals() {
    State& s = *state;
    {
        Watchers& w = TheWatchers();
        std::lock_guard<std::mutex> listed(w.m);
        auto at = std::find(w.all.begin(), w.all.end(), &s);
        if (at != w.all.end()) w.all.erase(at);
    }
    // A forked child's copy closes its copies of the descriptors only: a wake-up would end
    // the parent's watcher. The state is left, with the parent's thread in it.
    if (s.process != CurrentProcessId()) {
        for (int fd : {s.signalFd, s.wakeFd})
            if (fd >= 0) ::close(fd);
        state.release();
        return;
    }
    if (s.watcher.joinable()) {
        const std::uint64_t one = 1;
        while (::write(s.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        s.watcher.join();
        ::pthread_sigmask(SIG_SETMASK, &s.previous, nullptr);
    }
    for (int fd : {s.signalFd, s.wakeFd})
        if (fd >= 0) ::close(fd);
}

}  // namespace korva::os
