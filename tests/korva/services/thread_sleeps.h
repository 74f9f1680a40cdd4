#pragma once
// How often the library's own threads go to sleep. While a SleepCounter lives, every thread
// started through KoThread has its system id noted, and /proc tells how often each one
// blocked (its voluntary context switches). A thread that waits without a time-out and is
// not woken adds none; one that polls adds one per slice.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "korva/services/ko_thread.h"
#include "korva/services/ko_thread_internal.h"

namespace threadtest {

class SleepCounter {
public:
    SleepCounter() {
        {
            std::lock_guard<std::mutex> l(Noted().m);
            Noted().tids.clear();
        }
        previous = korva::SetThreadStarter(&Start);
    }
    ~SleepCounter() { korva::SetThreadStarter(previous); }
    SleepCounter(const SleepCounter&) = delete;
    SleepCounter& operator=(const SleepCounter&) = delete;

    // Threads noted so far (a thread notes itself as it starts).
    std::size_t Threads() const {
        std::lock_guard<std::mutex> l(Noted().m);
        return Noted().tids.size();
    }

    // Times the noted threads went to sleep during the window.
    std::int64_t SleepsDuring(std::chrono::milliseconds window) const {
        std::int64_t before = Sleeps();
        std::this_thread::sleep_for(window);
        return Sleeps() - before;
    }

private:
    struct List {
        std::mutex m;
        std::vector<pid_t> tids;
    };
    static List& Noted() {
        static List list;
        return list;
    }

    static int Start(void (*entry)(void*), void* argument) {
        try {
            std::thread([entry, argument] {
                {
                    std::lock_guard<std::mutex> l(Noted().m);
                    Noted().tids.push_back(gettid());
                }
                entry(argument);
            }).detach();
            return 0;
        } catch (const std::system_error& e) {
            return e.code().value();
        }
    }

    static std::int64_t Sleeps() {
        std::vector<pid_t> tids;
        {
            std::lock_guard<std::mutex> l(Noted().m);
            tids = Noted().tids;
        }
        std::int64_t sum = 0;
        for (pid_t tid : tids) {
            std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    sum += std::stoll(line.substr(line.find(':') + 1));
        }
        return sum;
    }

    korva::ThreadStarter previous;
};

}  // namespace threadtest
