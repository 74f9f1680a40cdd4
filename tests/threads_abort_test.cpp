// The process-wide abort ends every thread kind of the libraries: each kind, started idle in
// its wait, has ended within 2 s of KoThread::ThreadsAbort. Each row runs in a child process
// that starts the libraries as a program does, so that a thread that never ends costs only
// that child, and the abort of one row never reaches the next.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "api/td7_window_vehicle.h"
#include "console/gui/ko_application.h"
#include "console/gui/ko_control.h"
#include "console/gui/ko_gui.h"
#include "console/gui/ko_joystick.h"
#include "console/gui/scripted/ko_scripted_joystick_backend.h"
#include "kivra/kivra.h"
#include "kivra/module/kivra_hub_client.h"
#include "kivra/module/kivra_module.h"
#include "kivra/recorder/sg4.h"
#include "kivra/recorder/sg4_recorder.h"
#include "kivra/transport/ko_dp_p2p_engine.h"
#include "kivra/transport/kotp_p2p_engine.h"
#include "korva/core/ko_environment.h"
#include "korva/net/ko_http_client_pool.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_http_server_engine.h"
#include "korva/net/ko_socket.h"
#include "korva/net/ko_socket_server.h"
#include "korva/services/ko_console.h"
#include "korva/services/ko_task.h"
#include "korva/services/ko_task_scheduler.h"
#include "korva/services/ko_thread.h"
#include "korva/services/ko_thread_internal.h"
#include "korva/services/ko_thread_pool.h"
#include "tests/korva/services/serial/serial_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr auto EndWithin = 2s;       // from the abort to the end of the last thread
constexpr auto ChildPatience = 60s;  // a child still running then has a thread that never ends
// A setup's wait for an observable state; well within the child's patience, so that a
// setup that fails is told from a thread that never ends.
constexpr auto Patience = 20s;
// A wait with no state to observe has surely begun by then; not a time-out.
constexpr auto Settle = 300ms;

// The child's exit codes.
constexpr int EndedInTime = 0, EndedLate = 1, SetupFailed = 2;

// Polls f until it holds, up to the patience.
bool Eventually(const std::function<bool()>& f) {
    auto end = std::chrono::steady_clock::now() + Patience;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A row's setup that did not go as planned: the child says what and ends with SetupFailed.
struct SetupError {
    std::string what;
};
void Require(bool ok, const char* what) {
    if (!ok) throw SetupError{what};
}
void Started(KoInt64 thread) {
    Require(thread != 0, "no thread could be started");
    KoThread::Close(thread);
}

// A thread body's library failure (the abort may end a call with one) stays in the thread.
template <class F>
void Quietly(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
    }
}

// A raw TCP peer on 127.0.0.1: the test plays the other side of the library's sockets.
sockaddr_in Loopback(KoUInt16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

int Listen(KoUInt16* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t n = sizeof a;
    Require(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(fd, 8) == 0 &&
                getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0,
            "no listening socket");
    *port = ntohs(a.sin_port);
    return fd;
}

void SetPatience(int fd) {
    timeval patience{std::chrono::seconds(Patience).count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
}

// What the peer sent up to the end of its head ("\r\n\r\n"), or all it sent before closing.
std::string ReadHead(int fd) {
    std::string got;
    char buffer[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// One plain GET on a new connection; the response's head.
std::string Get(KoUInt16 port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SetPatience(fd);
    sockaddr_in a = Loopback(port);
    std::string head;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        head = ReadHead(fd);
    }
    close(fd);
    return head;
}

// The rows. Every object is left to the child's end: its destruction is not under test,
// and a thread that ends late may still use it.

void HttpServerEngine() {
    auto* server = new KoHttpServerEngine(nullptr, 0);
    server->Start();
    // One answered request leaves an idle worker in the engine's thread pool.
    Require(Get(server->GetPort()).rfind("HTTP/1.1 200", 0) == 0, "the server did not answer");
    Require(Eventually([server] {
                return server->ThreadPoolCount() > 0 && server->ThreadPoolWorkingCount() == 0;
            }),
            "the server's pool stayed busy");
    std::this_thread::sleep_for(Settle);  // the accept thread and the workers
}

struct PoolCall {
    KoHttpClientPool pool;
    KoUInt16 port;
};

void SendThroughPool(void* argument) {
    auto* call = static_cast<PoolCall*>(argument);
    KoHttpRequest* request = KoHttpFactory::CreateRequest();
    KoString url(("http://127.0.0.1:" + std::to_string(call->port) + "/").c_str());
    request->SetUrl(&url);
    Quietly([&] {
        KoHttpResponse* response = call->pool.SendRequest(request);
        KoHttpFactory::Recycle(&response);
    });
    KoHttpFactory::Recycle(&request);
}

// A peer that takes the request and never answers: the client waits in its receive.
void HttpClientPool() {
    auto* call = new PoolCall();
    int listener = Listen(&call->port);
    Started(KoThread::Create(&SendThroughPool, call));
    pollfd p{listener, POLLIN, 0};
    Require(poll(&p, 1, static_cast<int>(std::chrono::milliseconds(Patience).count())) == 1,
            "the client did not connect");
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    SetPatience(peer);
    Require(ReadHead(peer).rfind("GET / HTTP/1.1\r\n", 0) == 0, "no request arrived");
    std::this_thread::sleep_for(Settle);  // from its send into its receive
}

void TaskScheduler(bool withTask) {
    auto* scheduler = new KoTaskScheduler();
    if (withTask) {
        auto* task = new KoTask();
        task->SetExecTime(KoEnvironment::GetCurrentTimestamp() + KoTaskInterval::Daily);
        scheduler->AddTask(task);
    }
    scheduler->Start();
    std::this_thread::sleep_for(Settle);
}

void ThreadPool() {
    auto* pool = new KoThreadPool();
    pool->ExecOnceASync(new KoTask());
    Require(Eventually([pool] { return pool->Count() == 1 && pool->WorkingCount() == 0; }),
            "the pool's worker stayed busy");
}

// One call through the queue: the worker has run it and waits for the next.
void SerialDeviceWorker() {
    auto* link = new serialtest::Link();
    link->device.queuedMode = true;
    KoSerialDeviceBuffer result;
    link->device.FunExec(KoSerialFunctionCode::GetSupport, 0, &result);
}

// KORVA_SERIAL_PORTS names no port (see InChild): the search finds nothing and pauses.
void SG4Discovery() {
    Require(SG4::GetDevice() == nullptr, "an SG4 was found");
    std::this_thread::sleep_for(Settle);
}

void TD7DeviceSearch() {
    auto* vehicle = new TD7();
    vehicle->Start();
    Require(vehicle->GetStateWord() == TD7::StateStarted, "the vehicle did not start");
    std::this_thread::sleep_for(Settle);
}

// Standard input is a pipe that never gets data (see InChild).
void ConsoleRead() {
    Started(KoThread::Create(+[] {
        KoConsole console;
        KoString* line = console.Read();
        console.Recycle(&line);
    }));
    std::this_thread::sleep_for(Settle);
}

void SocketAccept() {
    auto* server = new KoSocketServer(0);
    Started(KoThread::Create(
        +[](void* listener) {
            KoSocket peer;
            Quietly([&] { static_cast<KoSocketServer*>(listener)->Accept(&peer); });
        },
        server));
    std::this_thread::sleep_for(Settle);
}

template <class Engine>
void TransportEngine() {
    auto* engine = new Engine(0);
    engine->SetId("THREADS-ABORT-01", 16);
    engine->Start();
    std::this_thread::sleep_for(Settle);
}

// A module that is never started: only the hub client's own scheduler runs.
void HubClient() {
    auto* hub = new KivraHubClient(new KivraModule(u"PV-GM1", 0, -1, 1));
    hub->Start();
    std::this_thread::sleep_for(Settle);
}

// Online, no device: scheduler, web API, transport engine and hub client, and its console
// waiting for a command line.
void OnlineModule() {
    auto* module = new KivraModule(u"PV-GM1", 0, -1, 1);
    module->SetWebPort(0);
    module->SetEnginePort(0);
    module->Start();
    Started(KoThread::Create(
        +[](void* m) { static_cast<KivraModule*>(m)->Console(); }, module));
    std::this_thread::sleep_for(Settle);
}

void Joystick() {
    auto* script = new korva::gui::ScriptedJoystickBackend();
    korva::gui::InstallJoystickBackend(script);
    auto* pad = new KoJoystickObject(script->AddDevice("Pad"));
    pad->Start(new KoControl());  // returns once both threads have begun
    std::this_thread::sleep_for(Settle);
}

// Start blocks while no device answers: it runs on a thread of its own.
void WindowVehicle() {
    auto* vehicle = new TD7WindowVehicle();
    Started(KoThread::Create(
        +[](void* v) { static_cast<TD7WindowVehicle*>(v)->Start(); }, vehicle));
    Require(Eventually([vehicle] { return vehicle->HasWindow() && vehicle->GetFrameCount() > 0; }),
            "the vehicle's window drew nothing");
    std::this_thread::sleep_for(Settle);  // the device thread
}

// Run keeps its thread in the window's message loop and starts the render thread.
void Application() {
    auto* app = new KoApplication();
    app->CreateWindow(0, 30, 20);
    Started(KoThread::Create(
        +[](void* a) { static_cast<KoApplication*>(a)->Run(); }, app));
    Require(Eventually([app] { return app->IsRenderThreadRunning(); }), "no render thread");
    std::this_thread::sleep_for(Settle);
}

void SignalRecorder() {
    auto* recorder = new SG4_Recorder();
    recorder->Start();
    std::this_thread::sleep_for(Settle);
}

struct Row {
    const char* name;
    KoInt64 threads;  // counted threads the row starts, at least
    void (*start)();
};

const Row rows[] = {
    {"HTTP server engine: accept, workers, scheduler, pool", 5, &HttpServerEngine},
    {"HTTP client pool waiting for an answer", 1, &HttpClientPool},
    {"task scheduler without a task", 1, [] { TaskScheduler(false); }},
    {"task scheduler with a task a day away", 1, [] { TaskScheduler(true); }},
    {"thread pool's idle worker", 1, &ThreadPool},
    {"serial device's call queue worker", 1, &SerialDeviceWorker},
    {"SG4 discovery without ports", 1, &SG4Discovery},
    {"TD7 vehicle's device thread searching", 2, &TD7DeviceSearch},
    {"console read on an empty pipe", 1, &ConsoleRead},
    {"socket accept on a library thread", 1, &SocketAccept},
    {"KoDP engine: receive, process, send", 3, &TransportEngine<KoDPP2PEngine>},
    {"Kotp engine", 3, &TransportEngine<KotpP2PEngine>},
    {"hub client", 1, &HubClient},
    {"online module with its console", 9, &OnlineModule},
    {"scripted joystick: polling and dispatch", 2, &Joystick},
    {"API vehicle without device: start, window, render, device", 5, &WindowVehicle},
    {"toolkit application: message loop and render", 2, &Application},
    {"signal recorder: sampling and play", 2, &SignalRecorder},
};

std::string Text(KoException* e) {
    std::string text = serialtest::Text(e->GetMsg());
    KoExceptionFactory::Recycle(&e);
    return text;
}

// The child: its own folder as working and temporary directory, standard input a pipe
// that stays empty, output into the parent's file; the libraries started as the API library
// starts them.
[[noreturn]] void InChild(const Row& row, const fs::path& folder, int output) {
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    int input[2];
    if (pipe(input) == 0) dup2(input[0], STDIN_FILENO);  // the write end stays open
    setenv("TMPDIR", folder.c_str(), 1);
    setenv("KIVRA_HEADLESS", "1", 1);
    setenv("KORVA_SERIAL_PORTS", (folder / "no-such-port").c_str(), 1);
    int code = SetupFailed;
    try {
        fs::current_path(folder);
        KoGuiInit();
        KoGuiSetHeadlessFallback(true);
        KivraInit();
        KoInt64 before = korva::RunningThreadCount();
        row.start();
        Require(Eventually([&] { return korva::RunningThreadCount() >= before + row.threads; }),
                "fewer threads than the row starts");
        auto abortAt = std::chrono::steady_clock::now();
        KoThread::ThreadsAbort();
        KoThread::WaitForThreadsEnd();
        auto took = std::chrono::steady_clock::now() - abortAt;
        code = took <= EndWithin ? EndedInTime : EndedLate;
        std::fprintf(stderr, "threads ended %lld ms after the abort\n",
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    } catch (const SetupError& e) {
        std::fprintf(stderr, "setup failed: %s\n", e.what.c_str());
    } catch (KoException* e) {
        std::fprintf(stderr, "setup failed: %s\n", Text(e).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "setup failed: %s\n", e.what());
    }
    _exit(code);
}

// Waits for the child up to the patience, then kills it; false when it had to be killed.
bool AwaitChild(pid_t child, int* status) {
    int handle = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    bool ended = true;
    if (handle >= 0) {
        pollfd p{handle, POLLIN, 0};
        int ready;
        auto until = std::chrono::steady_clock::now() + ChildPatience;
        do {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        close(handle);
        ended = ready == 1;
        if (!ended) kill(child, SIGKILL);
    }
    // Without pidfd the wait is unbounded; the test runner's time-out ends a hang then.
    while (waitpid(child, status, 0) < 0 && errno == EINTR) {
    }
    return ended;
}

std::string ReadAll(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    return text;
}

// Empty when the row's threads ended in time, else what went wrong with the child's output.
std::string RunRow(const Row& row) {
    const char* tmp = std::getenv("KORVA_TEST_TMP");
    fs::path base = tmp ? fs::path(tmp) : fs::temp_directory_path();
    fs::create_directories(base);
    std::string pattern = (base / "threads_abort.XXXXXX").string();
    if (!mkdtemp(pattern.data())) return "no folder for the child";
    fs::path folder = pattern;
    std::FILE* output = std::tmpfile();
    if (!output) return "no file for the child's output";
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) InChild(row, folder, fileno(output));
    int status = 0;
    bool ended = child > 0 && AwaitChild(child, &status);
    std::string said = ReadAll(output);
    std::fclose(output);
    std::error_code ignored;
    fs::remove_all(folder, ignored);

    if (child < 0) return "fork failed";
    if (!ended)
        return "did not end within " + std::to_string(ChildPatience.count()) + " s of its start\n" +
               said;
    if (!WIFEXITED(status))
        return "the child ended by signal " + std::to_string(WTERMSIG(status)) + "\n" + said;
    // A race report does not change the child's exit code.
    if (said.find("WARNING: ThreadSanitizer") != std::string::npos)
        return "sanitizer report\n" + said;
    switch (WEXITSTATUS(status)) {
        case EndedInTime:
            return "";
        case EndedLate:
            return "ended late\n" + said;
        case SetupFailed:
            return said;
        default:
            return "the child ended with " + std::to_string(WEXITSTATUS(status)) + "\n" + said;
    }
}

TEST(ThreadsAbort, EveryThreadKindEndsWithinTwoSeconds) {
    for (const Row& row : rows) {
        std::string failure = RunRow(row);
        EXPECT_TRUE(failure.empty()) << row.name << ": " << failure;
    }
}

}  // namespace
