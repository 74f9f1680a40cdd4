// The name lookup a forked child makes in place of getaddrinfo: a name found in a hosts file
// (resolv.conf read first, as the child reads it), a set-up read from text (as RES_OPTIONS
// is), and a name answered through a search domain by a DNS server on 127.0.0.1.
//
//   build/bench/bench/name_lookup_bench --benchmark_filter=ChildLookup

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korva/os/os_name_lookup.h"
#include "tests/korva/os/dns_test_support.h"

namespace lookup = korva::os::lookup;

namespace {

// A folder with a hosts file and a resolv.conf of the sizes a machine has, gone at exit.
struct Files {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("name_lookup_bench_" + std::to_string(getpid()));
    Files() {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "hosts") << "127.0.0.1\tlocalhost\n127.0.1.1\tvm.lab.test vm\n\n"
                                        "# The following lines are desirable for IPv6 hosts\n"
                                        "::1     localhost ip6-localhost ip6-loopback\n"
                                        "ff02::1 ip6-allnodes\nff02::2 ip6-allrouters\n"
                                        "10.1.0.1 gateway.lab.test gateway\n"
                                        "10.1.0.2 store.lab.test store\n"
                                        "10.1.0.3 device.lab.test device\n";
        std::ofstream(dir / "resolv.conf")
            << "# written by the network set-up\n"
               "nameserver 10.1.0.1\nnameserver 10.1.0.2\n"
               "search lab.test\noptions ndots:1 timeout:2 attempts:2\n";
    }
    ~Files() { std::filesystem::remove_all(dir); }
};

void ChildLookupHostsHit(benchmark::State& state) {
    Files files;
    std::string resolv = (files.dir / "resolv.conf").string(),
                hosts = (files.dir / "hosts").string();
    for (auto _ : state) {
        lookup::Setup setup;
        std::uint32_t address = 0;
        bool found = false;
        lookup::ReadSetupFile(resolv, "vm", setup);
        lookup::FromHostsFile(hosts, "device", &address, &found);
        benchmark::DoNotOptimize(address);
        if (!found) state.SkipWithError("not found");
    }
}

void ChildLookupSetupText(benchmark::State& state) {
    const std::string text =
        "nameserver 10.1.0.1\nnameserver 10.1.0.2\nsearch lab.test ops.lab.test\n"
        "options ndots:2 timeout:2 attempts:3 rotate no-tld-query edns0\n";
    for (auto _ : state) benchmark::DoNotOptimize(lookup::ReadSetup(text, "vm"));
}

void ChildLookupDnsAnswer(benchmark::State& state) {
    dnstest::ScriptedServer server([](const std::string& q, const std::string& n) {
        return std::vector<std::string>{dnstest::Answer(q, 0, {dnstest::A(n, "10.1.0.9")})};
    });
    lookup::Setup setup;
    setup.servers = {{"127.0.0.1", server.Port()}};
    setup.search = {"lab.test"};
    setup.timeoutSeconds = 1;
    for (auto _ : state) {
        std::uint32_t address = 0;
        if (lookup::Ask(setup, "printer", &address) != 0) state.SkipWithError("no answer");
        benchmark::DoNotOptimize(address);
    }
}

}  // namespace

BENCHMARK(ChildLookupHostsHit);
BENCHMARK(ChildLookupSetupText);
BENCHMARK(ChildLookupDnsAnswer);

BENCHMARK_MAIN();
