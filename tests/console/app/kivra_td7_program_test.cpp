// The KIVRA-TD7 program itself, run as a user runs it: a copy in a directory of its own
// (where it keeps "PV-TD7.config"), the simulator's TD7 as its only serial port, driven
// over its HTTP API; without a display it ends with "create window failed".

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/console/vehicle/vehicle_fixture.h"
#include "tests/korva/net/stalled_download.h"
#include "tests/korva/services/file_test_support.h"
#include "tests/korva/services/other_user.h"

using namespace vehicletest;
namespace fs = std::filesystem;

extern char** environ;

namespace {

KoUInt16 FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// The body of one GET, or "" when the server does not answer.
std::string Get(KoUInt16 port, const std::string& target) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string all;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) break;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    std::size_t body = all.find("\r\n\r\n");
    return body == std::string::npos ? "" : all.substr(body + 4);
}

// The program in a directory of its own, with the environment given (DISPLAY and
// KIVRA_HEADLESS of the test's own environment left out), its error output in a file;
// run as the user given, else as this process's.
class Program {
public:
    Program(const fs::path& dir, std::vector<std::string> env,
            const otheruser::User* user = nullptr) {
        fs::path copy = dir / "KIVRA-TD7";
        fs::copy_file(KIVRA_TD7_PROGRAM, copy, fs::copy_options::overwrite_existing);
        errors = dir / "stderr.txt";
        for (char** e = environ; *e; e++) {
            std::string v = *e;
            if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("KIVRA_HEADLESS=", 0) != 0) env.push_back(v);
        }
        // Made before the fork: the test's threads run on, and the child allocates nothing.
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string path = copy.string();
        char* argv[] = {path.data(), nullptr};
        pid = fork();
        if (pid == 0) {
            int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int out = open("/dev/null", O_WRONLY);
            dup2(err, 2);
            dup2(out, 1);
            // The signals the test's threads block or ignore are not the program's.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            if (user && !otheruser::Become(*user)) _exit(125);
            // Started from another directory: the program makes its own the working one.
            if (chdir("/") != 0) _exit(126);
            execve(path.c_str(), argv, envp.data());
            _exit(127);
        }
    }
    ~Program() {
        if (pid > 0) Stop();
    }
    int Stop(int signal = SIGTERM) {
        kill(pid, signal);
        return Wait();
    }
    // The exit status, -1 for a signal; a program still running after the patience is
    // killed and gives -2.
    int Wait() {
        int status = 0;
        auto end = std::chrono::steady_clock::now() + Patience;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                pid = -1;
                return -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Errors() { return filetest::ReadBytes(errors.string()); }

    pid_t pid = -1;
    fs::path errors;
};

class KivraTd7Program : public filetest::TempFolder {};

TEST_F(KivraTd7Program, HeadlessRunDrivesTheSimulatedVehicle) {
    Td7Device device(Sync(true));
    KoUInt16 port = FreePort();
    filetest::WriteBytes(At("PV-TD7.config"),
                         "HOST ATTIVATO：si;\r\nPORTA HOST：" + std::to_string(port) + ";\r\n");
    Program program(root, {"KIVRA_HEADLESS=1", "KORVA_SERIAL_PORTS=" + device.sim.Path()});
    ASSERT_TRUE(Eventually([&] { return !Get(port, "/GetGear").empty(); })) << program.Errors();
    // Connected once the first reply has brought the device's values.
    ASSERT_TRUE(Eventually([&] {
        return Get(port, "/GetTemperature").find("{\"E\":36,\"C\":28,\"B\":31}") !=
               std::string::npos;
    })) << program.Errors();
    EXPECT_NE(Get(port, "/SetGear?Value=1").find("\"errorno\":\"0\""), std::string::npos);
    EXPECT_NE(Get(port, "/SetSwitch?Value=60").find("\"errorno\":\"0\""), std::string::npos);
    EXPECT_NE(Get(port, "/SetDirection?Value=-20").find("\"errorno\":\"0\""), std::string::npos);
    EXPECT_TRUE(
        device.WaitState([](const auto& s) { return s.speed == 30 && s.direction == -20; }));
    EXPECT_EQ(Get(port, "/GetDirection"),
              "{\"errorno\":\"0\",\"message\":\"OK\",\"data\":\"-20\"}");
    EXPECT_TRUE(Eventually([&] {
        return Get(port, "/GetTemperature").find("{\"E\":36,\"C\":28,\"B\":31}") !=
               std::string::npos;
    }));
    program.Stop();
    std::string config = filetest::ReadBytes(At("PV-TD7.config"));
    EXPECT_EQ(config.rfind("HOST ATTIVATO：si;\r\nPORTA HOST：", 0), 0u);
    EXPECT_NE(config.find("SPEGNERE IL COMPUTER：;\r\n"), std::string::npos);
    EXPECT_NE(program.Errors().find("HTTP API on port"), std::string::npos) << program.Errors();
}

// Ctrl-C in a terminal and kill end the program as closing its window does: the vehicle
// stops, the link and the HTTP API close, and the program exits normally.
TEST_F(KivraTd7Program, StopSignalsEndItInOrder) {
    struct {
        const char* name;
        int signal;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = fs::path(root) / c.name;
        fs::create_directories(dir);
        Td7Device device(Sync(true));
        KoUInt16 port = FreePort();
        filetest::WriteBytes((dir / "PV-TD7.config").string(),
                             "HOST ATTIVATO：si;\r\nPORTA HOST：" + std::to_string(port) + ";\r\n");
        Program program(dir, {"KIVRA_HEADLESS=1", "KORVA_SERIAL_PORTS=" + device.sim.Path()});
        ASSERT_TRUE(Eventually([&] {
            return Get(port, "/GetTemperature").find("{\"E\":36") != std::string::npos;
        })) << program.Errors();
        EXPECT_EQ(program.Stop(c.signal), 0) << program.Errors();
        EXPECT_EQ(Get(port, "/GetGear"), "");
        std::string config = filetest::ReadBytes((dir / "PV-TD7.config").string());
        EXPECT_NE(config.find("SPEGNERE IL COMPUTER：;\r\n"), std::string::npos);
    }
}

// A download from wwwroot to a client that reads nothing (a 64 MiB file, a 4 KiB receive
// buffer) does not hold the stop: one SIGTERM ends the program normally, at once.
TEST_F(KivraTd7Program, ADownloadToAPeerThatDoesNotReadHoldsNoStop) {
    fs::create_directories(At("wwwroot"));
    ASSERT_TRUE(stalled::MakeBigFile(At("wwwroot/big.bin")));
    KoUInt16 port = FreePort();
    filetest::WriteBytes(At("PV-TD7.config"),
                         "HOST ATTIVATO：si;\r\nPORTA HOST：" + std::to_string(port) + ";\r\n");
    Program program(root, {"KIVRA_HEADLESS=1", "KORVA_SERIAL_PORTS=" + At("no-port")});
    ASSERT_TRUE(Eventually([&] { return !Get(port, "/GetGear").empty(); })) << program.Errors();

    int fd = stalled::StartDownload(port, "/big.bin");
    ASSERT_GE(fd, 0);
    auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(program.Stop(), 0) << program.Errors();
    // Meant to be at once; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10));
    close(fd);
}

// A configuration that cannot be written is reported; the program runs on.
TEST_F(KivraTd7Program, UnwritableConfigurationDoesNotStopIt) {
    fs::create_directories(At("PV-TD7.config") + "/inside");
    Program program(root, {"KIVRA_HEADLESS=1", "KORVA_SERIAL_PORTS=" + At("no-port")});
    EXPECT_TRUE(
        Eventually([&] { return program.Errors().find("PV-TD7.config") != std::string::npos; }));
    EXPECT_EQ(kill(program.pid, 0), 0);  // still running
}

// A PV-TD7.config that the program's user may not write, in a folder it may write: left
// unreadable by a run as another user, made read-only, or another user's file. The program
// goes on, reading the file where it can (its HTTP API starts), and the file keeps its text
// byte for byte.
TEST_F(KivraTd7Program, AConfigurationItMayNotWriteKeepsItsText) {
    auto nobody = otheruser::Nobody();
    if (!nobody) GTEST_SKIP() << "needs root to act as another user";
    // The program runs from a folder in the test's own, which only its owner may enter.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    if (!otheruser::CanReach(root)) GTEST_SKIP() << "the test folder is out of other users' reach";
    const std::string unreadable =
        "PV-TD7.config cannot be opened; the defaults are used and not saved";
    const std::string unwritable =
        "PV-TD7.config cannot be written; the program goes on with these values";
    struct {
        const char* name;
        mode_t mode;
        const std::string& report;
        bool read;
    } cases[] = {
        {"unreadable", 0600, unreadable, false},
        {"read-only", 0444, unwritable, true},
        {"another-users", 0644, unwritable, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = fs::path(root) / c.name;
        fs::create_directories(dir);
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        KoUInt16 port = FreePort();
        std::string config = "HOST ATTIVATO：si;\r\nPORTA HOST：" + std::to_string(port) +
                             ";\r\nMIA CHIAVE：mia;\r\n";
        std::string path = (dir / "PV-TD7.config").string();
        filetest::WriteBytes(path, config);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        Program program(dir,
                        {"KIVRA_HEADLESS=1", "KORVA_SERIAL_PORTS=" + (dir / "no-port").string()},
                        &*nobody);
        // The report comes while the configuration is read; a stop waits for the reading.
        ASSERT_TRUE(Eventually([&] {
            return program.Errors().find(c.report) != std::string::npos;
        })) << program.Errors();
        if (c.read) {
            EXPECT_TRUE(Eventually([&] { return !Get(port, "/GetGear").empty(); }))
                << program.Errors();
        }
        EXPECT_EQ(program.Stop(), 0) << program.Errors();
        EXPECT_EQ(filetest::ReadBytes(path), config);
    }
}

// The HTTP API asked for on a port the program cannot take from the file: it runs without
// the API and says why on its standard error.
TEST_F(KivraTd7Program, APortItRefusesLeavesTheApiOffWithAWord) {
    const std::string refused = "HTTP API off: \"PORTA HOST：\" in PV-TD7.config is not a port";
    struct {
        const char* port;
        std::string says;
    } cases[] = {
        {"12a", refused},
        {"70000", refused},
        {"-1", refused},
        {"", refused},
        {"0", "HTTP API off: \"PORTA HOST：\" in PV-TD7.config is 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        fs::path dir = fs::path(root) / ("port" + std::string(c.port));
        fs::create_directories(dir);
        filetest::WriteBytes((dir / "PV-TD7.config").string(),
                             std::string("HOST ATTIVATO：si;\r\nPORTA HOST：") + c.port + ";\r\n");
        Program program(dir, {"KIVRA_HEADLESS=1", "KORVA_SERIAL_PORTS=" + At("no-port")});
        EXPECT_TRUE(Eventually([&] { return program.Errors().find(c.says) != std::string::npos; }))
            << program.Errors();
        EXPECT_EQ(kill(program.pid, 0), 0);  // still running
        EXPECT_EQ(program.Stop(), 0) << program.Errors();
        EXPECT_EQ(program.Errors().find("HTTP API on port"), std::string::npos);
    }
}

TEST_F(KivraTd7Program, NoDisplayEndsWithCreateWindowFailed) {
    Program program(root, {"KORVA_SERIAL_PORTS=" + At("no-port")});
    EXPECT_EQ(program.Wait(), 1);
    EXPECT_NE(program.Errors().find("create window failed"), std::string::npos) << program.Errors();
}

}  // namespace
