#pragma once
// The host's end of a simulated device for the simulator's own tests: the pty opened raw, the
// protocol spoken byte by byte (never through the library's serial link), and the pvsim
// program run as a child process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "tools/pvsim/pvsim.h"

namespace pvsimtest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr int NoAnswer = -1;

// The host's end: the slave path opened raw at a given rate.
class Host {
public:
    explicit Host(const std::string& path, speed_t speed = B115200) {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        SetRate(speed);
    }
    ~Host() {
        if (fd >= 0) close(fd);
    }

    void SetRate(speed_t speed) {
        termios tio{};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        cfmakeraw(&tio);
        cfsetspeed(&tio, speed);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    }

    // One byte out, one answer in (NoAnswer when none comes in time). The default wait is
    // wide: a loaded machine may hold the simulator's thread back for seconds.
    int Exchange(uint8_t byte, std::chrono::milliseconds timeout = 30000ms) {
        EXPECT_EQ(write(fd, &byte, 1), 1);
        return Read(timeout);
    }

    int Read(std::chrono::milliseconds timeout) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return NoAnswer;
        uint8_t byte;
        return read(fd, &byte, 1) == 1 ? byte : NoAnswer;
    }

    // A parameter byte goes as two characters, low half first.
    void Param(const Bytes& bytes) {
        for (uint8_t b : bytes) {
            EXPECT_EQ(Exchange(0x30 | (b & 0x0F)), 0);
            EXPECT_EQ(Exchange(0x30 | (b >> 4)), 0);
        }
    }

    // Return-buffer bytes 0..n-1, checked against the device's CRC of all 16 (the rest must
    // be zero on the device too).
    Bytes ReadReturn(std::size_t n) {
        Bytes out(16, 0);
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(Exchange(0x40 + i));
        EXPECT_EQ(Exchange(0x5F), pvsim::Crc8(out.data(), 16));
        out.resize(n);
        return out;
    }

    // A device function call as the host link makes it; returns the V status (NoAnswer when
    // none comes within vTimeout).
    int Call(int16_t id, const Bytes& params, std::size_t resultCount, Bytes* result = nullptr,
             std::chrono::milliseconds vTimeout = 30000ms) {
        EXPECT_EQ(Exchange(0x51), 0);
        if (resultCount > 0) {
            EXPECT_EQ(Exchange(0x52), 0);
        }
        Bytes all{static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>((id >> 8) & 0xFF)};
        all.insert(all.end(), params.begin(), params.end());
        all.resize(std::min<std::size_t>(all.size(), 16));
        Param(all);
        Bytes local(16, 0);
        std::copy(all.begin(), all.end(), local.begin());
        EXPECT_EQ(Exchange(0x5E), pvsim::Crc8(local.data(), 16));
        int st = Exchange(0x56, vTimeout);
        if (st == 0 && resultCount > 0 && result != nullptr) *result = ReadReturn(resultCount);
        return st;
    }

    int fd = -1;
};

inline Bytes Le32(int32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

inline Bytes LeFloat(float v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline float FloatOf(const Bytes& b, std::size_t offset = 0) {
    float v;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}

inline int32_t Int32Of(const Bytes& b) {
    int32_t v;
    std::memcpy(&v, b.data(), 4);
    return v;
}

inline std::string TextOf(const Bytes& b) {
    return std::string(b.begin(), std::find(b.begin(), b.end(), 0));
}

// The pvsim program run with arguments; reads the first line of its output.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 2);  // the usage text of the refusal cases
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv{const_cast<char*>(PVSIM_PROGRAM)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(PVSIM_PROGRAM, argv.data());
            _exit(127);
        }
        close(out[1]);
        output = fdopen(out[0], "r");
    }
    ~Program() {
        if (pid > 0) Stop(SIGKILL);
        if (output) fclose(output);
    }
    std::string FirstLine() {
        char line[512] = {};
        if (fgets(line, sizeof line, output) == nullptr) return {};
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // Sends the signal; returns the exit status (-1 when killed by a signal).
    int Stop(int signal) {
        kill(pid, signal);
        return Wait();
    }
    int Wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid = -1;
    FILE* output = nullptr;
};

}  // namespace pvsimtest
