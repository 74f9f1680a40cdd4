#pragma once
// Shared pieces of the file-layer tests: a fresh folder per test, whole-file helpers, the
// code of a thrown library exception, a full disk played by a file-size limit, a body run in
// a child process, and a reader of a FIFO freed if it blocks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "korva/core/ko_exception.h"

namespace filetest {

namespace fs = std::filesystem;

// A new directory under KORVA_TEST_TMP (or /tmp), removed with everything in it.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const char* env = std::getenv("KORVA_TEST_TMP");
        fs::path base = env ? env : fs::temp_directory_path();
        fs::create_directories(base);
        std::string pattern = (base / "korva-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string At(const std::string& name) const { return (root / name).string(); }

    fs::path root;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The code of the library exception that body throws (given back), or -1 for none.
template <class F>
KoInt64 CodeOf(F&& body) {
    try {
        body();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return -1;
}

// A full disk: writes past `bytes` stop short with EFBIG (the signal ignored) until Lift
// or the end of the limit's life.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uintmax_t bytes) {
        previous = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &before);
        rlimit small = before;
        small.rlim_cur = static_cast<rlim_t>(bytes);
        ok = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        Lift();
        signal(SIGXFSZ, previous);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool Lift() { return setrlimit(RLIMIT_FSIZE, &before) == 0; }

    bool ok = false;

private:
    rlimit before{};
    sighandler_t previous;
};

// The exit code of a child whose body threw.
inline constexpr int ChildThrew = 98;

// Runs body in a forked child: its exit code, or 100 + the signal that ended it. An
// exception that leaves body ends the child with ChildThrew: back in the test runner, the
// child would run the rest of the suite too.
template <class F>
int InChild(F&& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        try {
            _exit(body());
        } catch (KoException* e) {
            std::fprintf(stderr, "the child's body threw KoException %lld\n",
                         static_cast<long long>(e->GetCode()));
        } catch (...) {
            std::fprintf(stderr, "the child's body threw\n");
        }
        std::fflush(nullptr);
        _exit(ChildThrew);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Runs body, which reads the FIFO at fifo; true when it returned by itself. Past the deadline
// a writer opens the FIFO, which frees a reader blocked in its open: a reader that waits for
// a writer then fails the test instead of holding up the run.
template <class F>
bool ReturnsWithoutAWriter(const std::string& fifo, F&& body,
                           std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::mutex lock;
    std::condition_variable changed;
    bool returned = false, freed = false;
    std::thread writer([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (changed.wait_for(hold, deadline, [&] { return returned; })) return;
        freed = true;
        // A writer's open without a reader fails at once (ENXIO): tried until the body returns.
        while (!returned) {
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
            changed.wait_for(hold, std::chrono::milliseconds(10));
        }
    });
    body();
    {
        std::lock_guard<std::mutex> hold(lock);
        returned = true;
    }
    changed.notify_all();
    writer.join();
    return !freed;
}

}  // namespace filetest
