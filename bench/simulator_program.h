#pragma once
// The simulator program's TD7 in a process of its own, so that a benchmark's process CPU is
// its own side's alone; and that CPU.
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace benchsupport {

class SimulatorProgram {
public:
    // PVSIM_PROGRAM, the program's path, comes from the benchmark's build.
    explicit SimulatorProgram(bool sync = true) {
        int out[2];
        if (pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            if (sync)
                execl(PVSIM_PROGRAM, PVSIM_PROGRAM, "--personality", "td7", nullptr);
            else
                execl(PVSIM_PROGRAM, PVSIM_PROGRAM, "--personality", "td7", "--no-sync", nullptr);
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[512] = {};
        if (fgets(line, sizeof line, f)) path = line;
        fclose(f);
        if (!path.empty() && path.back() == '\n') path.pop_back();
    }
    ~SimulatorProgram() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    SimulatorProgram(const SimulatorProgram&) = delete;
    SimulatorProgram& operator=(const SimulatorProgram&) = delete;

    pid_t pid = -1;
    std::string path;  // its pty; empty when it did not start
};

inline double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace benchsupport
