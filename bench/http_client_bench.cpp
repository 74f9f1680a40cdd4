// Requests per second of the pooled HTTP client (KoHttpClientPool, keep-alive) against a
// local nginx serving one small reply, sequential and with 8 threads sharing the pool, set
// beside wrk's figure for the same server with 1 and 8 connections. nginx and wrk come
// from scripts/bench.sh; without them the program says so and runs nothing.
//
//   build/bench/bench/http_client_bench --benchmark_min_time=3

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_http_client_pool.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"

namespace {

// Runs a private nginx on a loopback port, times request loops against it through one shared
// client pool, then points wrk at the same URL. The globals below link the steps: StartNginx sets
// port, main derives url from it and creates pool, and the benchmark threads only read url and
// pool. So nginx has to be accepting before the benchmarks run, and it has to stay up until wrk
// has finished.
const char* const Nginx = "/usr/sbin/nginx";
const char* const Wrk = "/usr/bin/wrk";

std::uint16_t port = 0;
std::string url;
KoHttpClientPool* pool = nullptr;

// The zeroed address asks for port 0, which makes the kernel choose an unused port; getsockname
// then reads the choice back. The socket is closed before returning so that nginx can bind that
// number itself.
std::uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Probes by opening a TCP connection to port and closing it again without sending anything.
bool Accepting() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// nginx in the foreground with its own prefix in a temporary folder; its pid, or -1.
pid_t StartNginx(const std::string& dir) {
    port = FreePort();
    std::ofstream conf(dir + "/nginx.conf");
    // With "daemon off" the forked child stays the nginx master, so the pid returned here is the
    // one main can signal and wait for. The very high keepalive_requests keeps nginx from closing
    // reused connections during a run.
    conf << "worker_processes 2;\ndaemon off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
         << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
         << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n  keepalive_requests 100000000;\n"
         << "  server { listen 127.0.0.1:" << port
         << "; location / { default_type text/plain; return 200 \""
         << "hello from nginx\\n\"; } }\n}\n";
    // Closing flushes the configuration to disk before the child reads it.
    conf.close();
    pid_t pid = fork();
    if (pid == 0) {
        execl(Nginx, "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), "-e",
              (dir + "/error.log").c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit ends the child without running the parent's exit
        // handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    // Waits up to about 5 seconds (100 tries, 50 ms apart) and stops at the first successful
    // connection.
    for (int i = 0; i < 100 && !Accepting(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Accepting() ? pid : -1;
}

// Each benchmark thread makes its own request object and reuses it for all its iterations; only
// the pool is shared. The byte total is per thread too, so 1,000 iterations must add up to 17,000
// bytes.
void Exchange(benchmark::State& state) {
    KoHttpRequest* request = KoHttpFactory::CreateRequest();
    KoString text(url.c_str());
    request->SetUrl(&text);
    request->SetHeader(u"Host", u"127.0.0.1");
    std::int64_t bytes = 0;
    for (auto _ : state) {
        KoHttpResponse* response = pool->SendRequest(request);
        bytes += response->GetContent()->GetSize();
        KoHttpFactory::Recycle(&response);
    }
    KoHttpFactory::Recycle(&request);
    // Every reply is the 17 bytes "hello from nginx\n".
    if (bytes != static_cast<std::int64_t>(state.iterations()) * 17)
        state.SkipWithError("wrong reply");
    state.SetItemsProcessed(state.iterations());
}

// Rates use wall-clock time, because CPU time would leave out the waiting for replies.
BENCHMARK(Exchange)->Name("PooledClient/sequential")->UseRealTime();
BENCHMARK(Exchange)->Name("PooledClient/threads")->Threads(8)->UseRealTime();

// wrk's requests per second with the given connections (one thread each), or 0.
double WrkFigure(int connections) {
    std::string cmd = std::string(Wrk) + " -t" + std::to_string(connections) + " -c" +
                      std::to_string(connections) + " -d3s " + url + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[512];
    double rps = 0;
    // Only the line starting with "Requests/sec:" yields a conversion; if none does, rps stays 0.
    while (std::fgets(line, sizeof line, p))
        if (std::sscanf(line, "Requests/sec: %lf", &rps) == 1) break;
    pclose(p);
    return rps;
}

}  // namespace

int main(int argc, char** argv) {
    if (access(Nginx, X_OK) != 0 || access(Wrk, X_OK) != 0) {
        std::fprintf(stderr, "nginx or wrk missing: run scripts/bench.sh\n");
        return 0;
    }
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char dirTemplate[] = "/tmp/korva-nginx-XXXXXX";
    if (!mkdtemp(dirTemplate)) return 1;
    std::string dir = dirTemplate;
    pid_t nginx = StartNginx(dir);
    if (nginx < 0) {
        std::fprintf(stderr, "nginx did not start (see %s/error.log)\n", dir.c_str());
        return 1;
    }
    url = "http://127.0.0.1:" + std::to_string(port) + "/";
    int rc = 0;
    KorvaInit();
    try {
        pool = new KoHttpClientPool();
        // Initialize removes the flags it knows from argv, so whatever remains counts as
        // unrecognized and sets rc to 1.
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            rc = 1;
        else
            benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        delete pool;
    } catch (KoException* e) {
        std::fprintf(stderr, "korva exception %" PRId64 "\n", e->GetCode());
        KoExceptionFactory::Recycle(&e);
        rc = 1;
    }
    KorvaDispose();
    std::printf("wrk, same server: 1 connection %.0f requests/s, 8 connections %.0f requests/s\n",
                WrkFigure(1), WrkFigure(8));
    kill(nginx, SIGTERM);
    // Waiting reaps nginx and ensures it has exited before its folder is deleted.
    waitpid(nginx, nullptr, 0);
    std::string cleanup = "rm -rf " + dir;
    if (std::system(cleanup.c_str()) != 0) rc = rc ? rc : 0;
    return rc;
}
