// A forked child's name lookup beside the C library's, on the same files and servers. Each
// case runs in a child of its own, in private mount and network namespaces: /etc holds the
// case's files, and scripted DNS servers listen on 127.0.0.1, .2 and .3, port 53. For each
// name the child asks the C library (getaddrinfo, as a parent does) and then the library's
// own lookup, which a forked child uses; both must give the same code and address after the
// same queries. Where the machine allows no namespaces (no root), the cases are skipped.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "korva/os/os_name_lookup.h"
#include "korva/os/os_socket.h"
#include "tests/child_support.h"
#include "tests/korva/os/dns_test_support.h"

using namespace dnstest;
using namespace std::string_literals;

namespace {

constexpr int NoNamespaces = 77, Unsettled = 3;

// What a server (1 to 3; 0: any) does with a query for a name ("*": any): an address; "nx"
// no such name; "nodata"; "servfail", "notimp", "refused", "formerr"; "silent"; "late": the
// first try unanswered, then answered when the next try comes; "cut" cut short without an
// address; "alias" an alias with its address; "other" another name's address only;
// "padded" its address, "padalias" an alias and its address, after 4096 bytes of other
// names' addresses; "aside" an alias of another name, and that alias's address;
// "aside-first" the same before the name's own address; "aside-between" the name's alias,
// another name's alias, then the first alias's address; records without its address (see
// Addressless); a hostile answer (see Hostile); a broken answer (see Broken). A name without
// a rule has no such name.
struct Rule {
    int server;
    std::string name, action;
};

struct Case {
    const char* situation;
    std::string resolv;  // "folder": a folder stands there; "missing": none
    std::vector<Rule> rules;
    std::vector<std::string> names;
    std::string hosts = "127.0.0.1 localhost\n";
    const char* localDomain = nullptr;
    const char* resOptions = nullptr;
};

// A reply with an answer that breaks the message's rules: in its owner ("owner-"), in the
// name an alias gives ("target-"), or in its data: a pointer to itself ("loop") or past the
// end ("past"), a label longer than what is left ("cut"), a label of 64 bytes ("64"), a name
// of more than 255 ("long"), data longer than what is left ("data-cut"); or an answer that
// lists an address and then breaks: a count of 65535 with one record ("count"), a record cut
// after the address ("a-cut"). Empty for another action.
std::string Broken(const std::string& q, const std::string& n, const std::string& action) {
    std::size_t first = q.size();  // where the first answer starts: the question is the query's
    std::string label64 = '\x40' + std::string(64, 'x') + '\0', longName;
    for (int i = 0; i < 5; i++) longName += '\x3F' + std::string(63, 'x');
    longName += '\0';
    std::string head = Answer(q, 0, {}, false, 1), cutLabel =
                                                       "\x3F"
                                                       "ab";
    std::string aliasHead = Encoded(n) + Be16(5) + Be16(1) + std::string(4, '\0');
    std::size_t target = first + aliasHead.size() + 2;
    auto owner = [&](std::string o) {
        Record r = A(n, "10.1.2.3");
        r.owner = std::move(o);
        return Answer(q, 0, {r});
    };
    auto alias = [&](std::string data) {
        Record r = Alias(n, "x.test");
        r.data = std::move(data);
        return Answer(q, 0, {r, A("x.test", "10.1.2.3")});
    };
    if (action == "owner-loop") return owner(Pointer(first));
    if (action == "owner-past") return owner(Pointer(0x3FFF));
    if (action == "owner-cut") return head + cutLabel;
    if (action == "owner-64") return owner(label64);
    if (action == "owner-long") return owner(longName);
    if (action == "target-loop") return alias(Pointer(target));
    if (action == "target-past") return alias(Pointer(0x3FFF));
    if (action == "target-cut") return head + aliasHead + Be16(3) + cutLabel;
    if (action == "target-64") return alias(label64);
    if (action == "target-long") return alias(longName);
    if (action == "data-cut")
        return head + Encoded(n) + Be16(1) + Be16(1) + std::string(4, '\0') + Be16(4) + "\x0a\x01";
    if (action == "count") return Answer(q, 0, {A(n, "10.1.2.3")}, false, 65535);
    if (action == "a-cut") return Answer(q, 0, {A(n, "10.1.2.3")}, false, 2) + Encoded(n) + Be16(1);
    return "";
}

// The replies of one server to one query under the rules; late answers held per name.
class Rules {
public:
    explicit Rules(std::vector<Rule> rules) : rules(std::move(rules)) {}
    std::vector<std::string> Reply(int server, const std::string& q, const std::string& n) {
        std::lock_guard<std::mutex> l(m);
        log += " " + std::to_string(server) + ":" + n;
        std::string action = "nx";
        for (const Rule& r : rules)
            if ((r.server == 0 || r.server == server) && (r.name == "*" || r.name == n)) {
                action = r.action;
                break;
            }
        const std::map<std::string, int> codes = {{"nx", 3},     {"nodata", 0},  {"servfail", 2},
                                                  {"notimp", 4}, {"refused", 5}, {"formerr", 1}};
        if (codes.count(action)) return {Answer(q, codes.at(action), {})};
        if (action == "silent") return {};
        if (action == "cut") return {Answer(q, 0, {}, true)};
        if (action == "alias")
            return {Answer(q, 0, {Alias(n, "real.test"), A("real.test", "10.6.6.6")})};
        if (action == "other") return {Answer(q, 0, {A("other.test", "10.0.0.1")})};
        if (action == "padded" || action == "padalias") {
            std::vector<Record> records(300, A("other.test", "10.0.0.1"));
            if (action == "padalias") records.push_back(Alias(n, "x.test"));
            records.push_back(A(action == "padalias" ? "x.test" : n, "10.8.8.8"));
            return {Answer(q, 0, records)};
        }
        if (action == "aside")
            return {Answer(q, 0, {Alias("other.test", "x.test"), A("x.test", "10.1.2.3")})};
        if (action == "aside-first")
            return {Answer(q, 0, {Alias("x_y.test", "z.test"), A(n, "10.1.2.3")})};
        if (action == "aside-between")
            return {Answer(
                q, 0,
                {Alias(n, "t.test"), Alias("other.test", "u.test"), A("t.test", "10.1.2.3")})};
        if (std::string broken = Broken(q, n, action); !broken.empty()) return {broken};
        if (std::string none = Addressless(q, n, action); !none.empty()) return {none};
        if (auto hostile = Hostile(q, n, action); !hostile.empty()) return hostile;
        if (action == "late") {
            if (!held.count(n)) {
                held[n] = q;
                return {};
            }
            return {Answer(held[n], 0, {A(n, "10.5.5.5")})};
        }
        return {Answer(q, 0, {A(n, action.c_str())})};
    }
    // The queries since the last call, and a fresh start for late answers.
    std::string Take() {
        std::lock_guard<std::mutex> l(m);
        std::string taken = log;
        log.clear();
        held.clear();
        return taken;
    }

private:
    std::vector<Rule> rules;
    std::mutex m;  // guards: log, held
    std::string log;
    std::map<std::string, std::string> held;
};

bool LoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &r) == 0;
    if (s >= 0) close(s);
    return up;
}

std::string Outcome(int rc, std::uint32_t address, const std::string& asked) {
    char text[INET_ADDRSTRLEN] = "-";
    if (rc == 0) inet_ntop(AF_INET, &address, text, sizeof text);
    return std::to_string(rc) + " " + text + " |" + asked;
}

// In the child: both lookups of each name, a line each ("C" the C library's, "K" the
// library's) and one with their times in ms.
int RunCase(const Case& c, const std::string& etc, int out) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0 || !LoopbackUp())
        return NoNamespaces;
    if (c.localDomain) setenv("LOCALDOMAIN", c.localDomain, 1);
    if (c.resOptions) setenv("RES_OPTIONS", c.resOptions, 1);
    Rules rules(c.rules);
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (int i = 1; i <= 3; i++) {
        std::string at = "127.0.0." + std::to_string(i);
        servers.push_back(std::make_unique<ScriptedServer>(
            [&rules, i](const std::string& q, const std::string& n) {
                return rules.Reply(i, q, n);
            },
            at.c_str(), 53));
        if (!servers.back()->Listening()) return NoNamespaces;
    }
    // A lookup that ends in silence may end before a server's thread has read its last query:
    // the queries are taken once every server has read what it was sent.
    auto settled = [&] {
        for (const auto& server : servers)
            if (!server->Settle()) return false;
        return true;
    };
    std::ostringstream report;
    for (const std::string& name : c.names) {
        auto start = std::chrono::steady_clock::now();
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
        std::uint32_t address = 0;
        if (rc == 0) address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
        if (found) freeaddrinfo(found);
        auto middle = std::chrono::steady_clock::now();
        if (!settled()) return Unsettled;
        std::string theirs = Outcome(rc, address, rules.Take());
        address = 0;
        rc = korva::os::ResolveIPv4(name.c_str(), &address);
        auto end = std::chrono::steady_clock::now();
        if (!settled()) return Unsettled;
        std::string ours = Outcome(rc, address, rules.Take());
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        report << "C " << theirs << "\nK " << ours << "\nT "
               << duration_cast<milliseconds>(middle - start).count() << " "
               << duration_cast<milliseconds>(end - middle).count() << "\n";
    }
    return childtest::WriteAll(out, report.str()) ? 0 : 1;
}

std::filesystem::path TestRoot() {
    const char* base = std::getenv("KORVA_TEST_TMP");
    return base ? base : std::filesystem::temp_directory_path();
}

// The case's /etc, a child that runs it, and its lines compared name by name. A lookup of
// the library takes about as long as the C library's (waits of a second and more).
void SideBySide(const Case& c) {
    std::filesystem::path etc = TestRoot() / ("lookup_etc_" + std::to_string(getpid()));
    std::filesystem::remove_all(etc);
    std::filesystem::create_directories(etc);
    std::ofstream(etc / "nsswitch.conf") << "hosts: files dns\n";
    std::ofstream(etc / "host.conf") << "multi on\n";
    std::ofstream(etc / "hosts") << c.hosts;
    if (c.resolv == "folder")
        std::filesystem::create_directory(etc / "resolv.conf");
    else if (c.resolv != "missing")
        std::ofstream(etc / "resolv.conf") << c.resolv;
    int end;
    std::string text = childtest::OutputOf([&](int out) { return RunCase(c, etc.string(), out); },
                                           &end, std::chrono::minutes(3));
    std::filesystem::remove_all(etc);
    if (end == NoNamespaces) GTEST_SKIP() << "no private mount and network namespaces here";
    ASSERT_EQ(end, 0) << c.situation;
    std::istringstream lines(text);
    for (const std::string& name : c.names) {
        std::string theirs, ours, times;
        std::getline(lines, theirs);
        std::getline(lines, ours);
        std::getline(lines, times);
        EXPECT_EQ(ours.substr(std::min<std::size_t>(2, ours.size())),
                  theirs.substr(std::min<std::size_t>(2, theirs.size())))
            << c.situation << ": \"" << name << "\"";
        long cMs = 0, kMs = 0;
        std::istringstream(times.substr(std::min<std::size_t>(2, times.size()))) >> cMs >> kMs;
        EXPECT_LE(std::abs(kMs - cMs), 2000 + cMs / 4)
            << c.situation << ": \"" << name << "\" " << times;
    }
}

const char* const OneServer = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
const char* const TwoServers =
    "nameserver 127.0.0.1\nnameserver 127.0.0.2\noptions timeout:1 attempts:1\n";
const char* const SearchOne = "nameserver 127.0.0.1\nsearch a.test\noptions timeout:1 attempts:1\n";
const char* const SearchAB =
    "nameserver 127.0.0.1\nsearch a.test b.test\noptions timeout:1 attempts:1\n";

// A search domain and these options: "a.b" is asked as it is first (10.0.0.1) under one
// dot of ndots, with the domain first (10.0.0.2) under two.
std::string SearchNdots(const std::string& options) {
    return "nameserver 127.0.0.1\nsearch a.test\noptions timeout:1 attempts:1 " + options + "\n";
}
std::vector<Rule> NdotsRules() { return {{1, "a.b", "10.0.0.1"}, {1, "a.b.a.test", "10.0.0.2"}}; }

}  // namespace

TEST(NameLookupFork, TheChildGivesTheCLibrarysAnswers) {
    const Case cases[] = {
        {"IPv6 lines of the hosts file",
         OneServer,
         {},
         {"v6only", "ip6-localhost", "mapped", "hexmapped", "linklocal", "scoped", "longloop",
          "compat"},
         "127.0.0.1 localhost\n::1 localhost ip6-localhost v6only\n::ffff:10.2.3.4 mapped\n"
         "::ffff:a02:305 hexmapped\nfe80::1 linklocal\n::1%lo scoped\n0:0:0:0:0:0:0:1 longloop\n"
         "::10.2.3.4 compat\n"},
        {"numbers, with text after them or not",
         OneServer,
         {},
         {"1.2.3.4 junk", "10.0.0.1\tx", "1.2.3.4\n", "127.1", "0x7f.1", "4294967295", "4294967296",
          "1.2.3.4.5", "1.2.3.08", "1.2.3.4.", "0x", "::1", "::ffff:1.2.3.4", "fe80::1%lo",
          "::ffff:1.2.3.4%1", "::ffff:1.2.3.4%lo"},
         "127.0.0.1 localhost\n10.0.0.3 1.2.3.4.5\n"},
        {"names asked of DNS or not",
         OneServer,
         {},
         {"a!b", "-a", "-b", "a..b", "", ".", "a\\097", "a_b", "a.-b", "a b", "\\-a", "a\\",
          "a\\256", std::string(63, 'x'), std::string(64, 'x'), "\xc3\xbc", "localhost."},
         "127.0.0.1 localhost\n10.0.0.1 -a\n10.0.0.2 a!b\n"},
        {"a search domain with a final dot",
         "nameserver 127.0.0.1\nsearch lab.test.\n",
         {{1, "host.lab.test", "10.4.4.4"}},
         {"host", "other"}},
        {"a domain line with a final dot",
         "nameserver 127.0.0.1\ndomain lab.test.\n",
         {{1, "host.lab.test", "10.4.4.4"}},
         {"host", "other"}},
        {"LOCALDOMAIN with a final dot",
         "nameserver 127.0.0.1\nsearch wrong.test\n",
         {{1, "host.lab.test", "10.4.4.4"}},
         {"host", "other"},
         "127.0.0.1 localhost\n",
         "lab.test."},
        {"search domains with a first dot, the root, and one that no query carries",
         "nameserver 127.0.0.1\nsearch .lab.test a.test . b.test lab..test c.test\n",
         {{1, "host.c.test", "10.4.4.4"}},
         {"host", "web.host", "host."}},
        {"resolv.conf lines as the C library reads them",
         " nameserver 127.0.0.2\nnameserver 127.0.0.2#c\nnameserver 0x7f.0.0.3 extra\n"
         "search a.test #x ;y\r\n options ndots:3\n#options ndots:4\noptions ndots:-2\n",
         {{3, "web.host", "10.3.3.3"}},
         {"host", "web.host"}},
        {"no attempts", "nameserver 127.0.0.1\noptions attempts:0\n", {}, {"host", "host.test."}},
        {"no top-level query",
         "nameserver 127.0.0.1\nsearch a.test\noptions no-tld-query\n",
         {},
         {"host", "web.host"}},
        {"a timeout ends the search",
         "nameserver 127.0.0.1\nsearch d1.test d2.test d3.test d4.test d5.test d6.test\n"
         "options timeout:1 attempts:1\n",
         {{0, "*", "silent"}},
         {"host"}},
        {"three silent servers, as a cluster's set-up has them",
         "nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\n"
         "search ns.svc.test svc.test test lab.test\noptions ndots:5 timeout:1 attempts:2\n",
         {{0, "*", "silent"}},
         {"api.ns"}},
        {"a late answer to the first try",
         "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n",
         {{1, "late.test", "late"}},
         {"late.test"}},
        {"answers through the search list",
         SearchAB,
         {{1, "h1.a.test", "servfail"},
          {1, "h2", "servfail"},
          {1, "h3.a.test", "nodata"},
          {1, "h4.a.test", "refused"},
          {1, "h5.a.test", "formerr"},
          {1, "h6.b.test", "silent"},
          {1, "h7", "silent"},
          {1, "h8.a.test", "nodata"},
          {1, "h8.b.test", "silent"},
          {1, "w1.x", "nodata"},
          {1, "w2.x", "servfail"},
          {1, "w3.x.a.test", "nodata"},
          {1, "w4.x", "silent"},
          {1, "w4.x.a.test", "nodata"},
          {1, "alias.test", "alias"},
          {1, "other.test", "other"},
          {1, "cut.test", "cut"}},
         {"h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "w1.x", "w2.x", "w3.x", "w4.x",
          "alias.test", "other.test", "cut.test"}},
        {"a failing first server",
         "nameserver 127.0.0.1\nnameserver 127.0.0.2\noptions timeout:1 attempts:1\n",
         {{1, "r1.test", "formerr"},
          {1, "r2.test", "servfail"},
          {1, "r4.test", "notimp"},
          {1, "r5.test", "refused"},
          {1, "r6.test", "nx"},
          {2, "*", "10.9.9.9"}},
         {"r1.test", "r2.test", "r4.test", "r5.test", "r6.test"}},
        {"resolv.conf a folder", "folder", {}, {"localhost", "1.2.3.4", "1.2.3.4.5", "host"}},
        {"no resolv.conf", "missing", {{1, "host", "10.1.1.1"}}, {"host", "localhost"}},
        {"nameserver lines that end in a carriage return or another blank",
         "nameserver 127.0.0.2\r\nnameserver 127.0.0.3\v\nnameserver 127.0.0.2\f\n"
         "options timeout:1 attempts:1\n",
         {{1, "*", "10.0.0.1"}, {2, "*", "10.0.0.2"}, {3, "*", "10.0.0.3"}},
         {"crlf.test"}},
        {"an option's name as the start of a word",
         "nameserver 127.0.0.1\nsearch a.test\noptions timeout:1 attempts:1 no_tld_query\n",
         {{1, "host", "10.0.0.3"}},
         {"host"}},
        {"an option's name as the start of a longer word",
         "nameserver 127.0.0.1\nsearch a.test\noptions timeout:1 attempts:1 no-tld-queryX\n",
         {{1, "host", "10.0.0.3"}},
         {"host"}},
        {"RES_OPTIONS with an option's other name",
         SearchOne,
         {{1, "host", "10.0.0.3"}},
         {"host"},
         "127.0.0.1 localhost\n",
         nullptr,
         "no_tld_query"},
        {"RES_OPTIONS with an option's name as the start of a word",
         SearchOne,
         {{1, "host", "10.0.0.3"}},
         {"host"},
         "127.0.0.1 localhost\n",
         nullptr,
         "no-tld-queryX"},
        {"ndots past the int range, wrapped to 0",
         "nameserver 127.0.0.1\nsearch a.test\noptions timeout:1 attempts:1 ndots:4294967296\n",
         {{1, "host", "10.0.0.3"}},
         {"host"}},
        {"ndots past the int range, wrapped to 2",
         "nameserver 127.0.0.1\nsearch a.test\noptions timeout:1 attempts:1 ndots:8589934594\n",
         {},
         {"a.b", "a.b.c"}},
        {"attempts past the int range, wrapped to 0",
         "nameserver 127.0.0.1\noptions timeout:1 attempts:4294967296\n",
         {{1, "*", "10.0.0.3"}},
         {"host.test"}},
        {"attempts past the int range, wrapped below 0",
         "nameserver 127.0.0.1\noptions timeout:1 attempts:2147483648\n",
         {{1, "*", "10.0.0.3"}},
         {"host.test"}},
        {"a timeout past the int range, wrapped to 1",
         "nameserver 127.0.0.1\noptions attempts:1 timeout:4294967297\n",
         {{1, "*", "silent"}},
         {"host.test"}},
        {"search domains that no host name has",
         "nameserver 127.0.0.1\nnameserver 127.0.0.2\nsearch a.test #c z.test\n"
         "options timeout:1 attempts:1\n",
         {{1, "h1.#c", "10.0.0.7"},
          {1, "h2.#c", "alias"},
          {1, "h3.#c", "other"},
          {1, "h4.#c", "nodata"},
          {1, "h4.z.test", "10.0.0.8"},
          {1, "web.h5", "nodata"},
          {1, "web.h5.#c", "10.0.0.7"},
          {1, "h6.#c", "packed-question"},
          {2, "*", "10.9.9.9"}},
         {"h1", "h2", "h3", "h4", "web.h5", "h6"}},
        {"a search domain that ends in a carriage return",
         "nameserver 127.0.0.1\nsearch b.test\r\noptions timeout:1 attempts:1\n",
         {{1, "host.b.test\r", "10.0.0.7"}},
         {"host"}},
        {"a NUL in a hosts line",
         OneServer,
         {},
         {"nulname", "nulfirst"},
         "127.0.0.1 localhost\n10.0.0.18\0junk nulname\n10.0.0.19 nulfirst\0junk\n"s},
        {"a NUL in a resolv.conf line",
         "nameserver 127.0.0.1\nsearch a.test\0 b.test\noptions timeout:1 attempts:1\n"s,
         {{1, "host.b.test", "10.0.0.8"}},
         {"host"}},
        {"answers of more than 4096 bytes",
         OneServer,
         {{1, "padded.test", "padded"}, {1, "padalias.test", "padalias"}},
         {"padded.test", "padalias.test"}},
        {"answers that cannot be read, with a second server",
         TwoServers,
         {{1, "count.test", "count"},
          {1, "a-cut.test", "a-cut"},
          {1, "owner-loop.test", "owner-loop"},
          {1, "owner-past.test", "owner-past"},
          {1, "owner-cut.test", "owner-cut"},
          {1, "owner-64.test", "owner-64"},
          {1, "owner-long.test", "owner-long"},
          {1, "target-loop.test", "target-loop"},
          {1, "target-past.test", "target-past"},
          {1, "target-cut.test", "target-cut"},
          {1, "target-64.test", "target-64"},
          {1, "target-long.test", "target-long"},
          {1, "data-cut.test", "data-cut"},
          {2, "*", "10.9.9.9"}},
         {"count.test", "a-cut.test", "owner-loop.test", "owner-past.test", "owner-cut.test",
          "owner-64.test", "owner-long.test", "target-loop.test", "target-past.test",
          "target-cut.test", "target-64.test", "target-long.test", "data-cut.test"}},
        {"answers that cannot be read, in the search list",
         SearchAB,
         {{1, "bx.a.test", "owner-loop"},
          {1, "bx.b.test", "10.0.0.9"},
          {1, "by.x", "owner-loop"},
          {1, "by.x.a.test", "10.0.0.9"},
          {1, "bz.a.test", "count"},
          {1, "bz.b.test", "10.0.0.9"},
          {1, "bw.b.test", "data-cut"},
          {1, "bw", "10.0.0.9"}},
         {"bx", "by.x", "bz", "bw"}},
        {"records without the name's address in the search list",
         SearchAB,
         {{1, "n1.a.test", "alias-only"},
          {1, "n2.a.test", "aaaa"},
          {1, "n3.a.test", "other"},
          {1, "n4.a.test", "chaos"},
          {1, "n5.a.test", "txt"},
          {1, "d1.x", "aaaa"},
          {1, "d2.x", "alias-only"},
          {1, "*", "10.0.0.9"}},
         {"n1", "n2", "n3", "n4", "n5", "d1.x", "d2.x"}},
        {"a count after a blank", SearchNdots("ndots: 2"), NdotsRules(), {"a.b"}},
        {"a count after a tab", SearchNdots("ndots:\t2"), NdotsRules(), {"a.b"}},
        {"attempts after a blank",
         "nameserver 127.0.0.1\noptions timeout:1 attempts: 1\n",
         {{1, "*", "10.0.0.3"}},
         {"host.test"}},
        {"RES_OPTIONS with a count after a blank",
         SearchNdots(""),
         NdotsRules(),
         {"a.b"},
         "127.0.0.1 localhost\n",
         nullptr,
         "ndots: 2"},
        {"RES_OPTIONS with attempts after a blank",
         "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n",
         {{1, "*", "10.0.0.3"}},
         {"host.test"},
         "127.0.0.1 localhost\n",
         nullptr,
         "attempts: 1"},
        {"RES_OPTIONS over two lines",
         SearchNdots(""),
         NdotsRules(),
         {"a.b"},
         "127.0.0.1 localhost\n",
         nullptr,
         "timeout:1\n ndots:2"},
        {"answers a sound server never sends",
         TwoServers,
         {{1, "chain.test", "chain"},
          {1, "chaos-alias.test", "chaos-alias"},
          {1, "packed-question.test", "packed-question"},
          {1, "short.test", "short"},
          {2, "*", "10.9.9.9"}},
         {"chain.test", "chaos-alias.test", "packed-question.test", "short.test"}},
        {"a datagram of 3 bytes before the answer, at each try",
         "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n",
         {{1, "short.test", "short"}},
         {"short.test"}},
        {"aliases of other names",
         TwoServers,
         {{1, "aside.test", "aside"},
          {1, "aside-first.test", "aside-first"},
          {1, "aside-between.test", "aside-between"},
          {2, "*", "10.9.9.9"}},
         {"aside.test", "aside-first.test", "aside-between.test"}},
    };
    for (const Case& c : cases) {
        SideBySide(c);
        if (IsSkipped()) return;
    }
}

// A hosts file of several megabytes (blocking lists make them), with a line of more than one:
// every name in it is found as the C library finds it, none goes to DNS.
TEST(NameLookupFork, AHostsFileOfAnySizeIsReadWhole) {
    Case c{"a hosts file of 3 MiB",
           OneServer,
           {},
           {"localhost", "pinned.test", "ad4242.test", "longline.test", "absent.test"}};
    c.hosts.clear();
    for (int i = 0; c.hosts.size() < (2u << 20); i++)
        c.hosts += "0.0.0.0 ad" + std::to_string(i) + ".test\n";
    c.hosts += "10.7.7.7";
    while (c.hosts.size() < (3u << 20)) c.hosts += " alias.test";
    c.hosts += " longline.test\n127.0.0.1 localhost\n10.9.8.7 pinned.test\n";
    SideBySide(c);
}

// The lookup holds one line of the file at a time, not the file.
TEST(NameLookupFork, AHostsFileIsReadInLittleMemory) {
    std::filesystem::path file = TestRoot() / ("lookup_hosts_" + std::to_string(getpid()));
    {
        std::ofstream out(file);
        for (int i = 0; i < 1500000; i++) out << "0.0.0.0 blocked" << i << ".test\n";
        out << "10.9.8.7 pinned.test\n";
    }
    ASSERT_GT(std::filesystem::file_size(file), 32u << 20);
    int end;
    std::istringstream report(childtest::OutputOf(
        [&](int out) {
            std::uint32_t a = 0;
            bool found = false;
            std::int64_t growth = childtest::PeakGrowth([&] {
                korva::os::lookup::FromHostsFile(file.string(), "pinned.test", &a, &found);
            });
            return childtest::WriteAll(out, std::to_string(found) + " " + std::to_string(growth))
                       ? 0
                       : 1;
        },
        &end));
    std::filesystem::remove(file);
    EXPECT_EQ(end, 0);
    int found = 0;
    std::int64_t growth = -1;
    report >> found >> growth;
    EXPECT_EQ(found, 1);
    EXPECT_LT(growth, 4 << 20);
}
