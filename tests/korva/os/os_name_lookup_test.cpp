// The name lookup of a forked child, which reads the system's files and asks DNS servers
// itself: the files as the C library reads them, and the answers of a scripted server on
// 127.0.0.1, sound, refused or damaged.

#include "korva/os/os_name_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lookup = korva::os::lookup;

namespace {

std::uint32_t Address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A DNS server on 127.0.0.1 at a free port: for each query, the datagrams its script gives
// for the name asked (none: silence). The names asked are kept in order.
class ScriptedServer {
public:
    using Script =
        std::function<std::vector<std::string>(const std::string& query, const std::string& name)>;
    explicit ScriptedServer(Script script) : script(std::move(script)) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        serving = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        stop = true;
        serving.join();
        close(fd);
    }
    lookup::Server Where() const { return {"127.0.0.1", port}; }
    std::vector<std::string> Asked() {
        std::lock_guard<std::mutex> l(m);
        return asked;
    }

private:
    void Serve() {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buffer[1024];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            ssize_t got =
                recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got < 12) continue;
            std::string query(buffer, static_cast<std::size_t>(got));
            std::string name;
            for (std::size_t at = 12; at < query.size() && query[at] != 0; at += query[at] + 1)
                name += (name.empty() ? "" : ".") + query.substr(at + 1, query[at]);
            {
                std::lock_guard<std::mutex> l(m);
                asked.push_back(name);
            }
            for (const std::string& reply : script(query, name))
                sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
    }

    Script script;
    int fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::mutex m;  // guards: asked
    std::vector<std::string> asked;
    std::thread serving;
};

std::string Encoded(const std::string& name) {
    std::string out;
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t dot = std::min(name.find('.', at), name.size());
        out += static_cast<char>(dot - at) + name.substr(at, dot - at);
        at = dot + 1;
    }
    return out + '\0';
}

struct Record {
    std::string owner;  // wire form
    int type;           // 1 A, 5 CNAME
    std::string data;
};
Record A(const std::string& owner, const char* address) {
    std::uint32_t a = Address(address);
    return {Encoded(owner), 1, std::string(reinterpret_cast<const char*>(&a), 4)};
}
Record Alias(const std::string& owner, const std::string& target) {
    return {Encoded(owner), 5, Encoded(target)};
}

std::string Be16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// An answer to the query: its id and question, this code, these records; counted as
// stated (the records' own count unless given).
std::string Answer(const std::string& query, int code, const std::vector<Record>& records,
                   bool truncated = false, int stated = -1) {
    std::size_t questionEnd = query.find('\0', 12) + 5;
    std::string out = query.substr(0, 2);
    out += static_cast<char>(0x81 | (truncated ? 0x02 : 0));
    out += static_cast<char>(0x80 | code);
    out += Be16(1) + Be16(stated < 0 ? static_cast<int>(records.size()) : stated) + Be16(0) +
           Be16(0) + query.substr(12, questionEnd - 12);
    for (const Record& r : records)
        out += r.owner + Be16(r.type) + Be16(1) + std::string(4, '\0') +
               Be16(static_cast<int>(r.data.size())) + r.data;
    return out;
}

lookup::Setup SetupOf(std::vector<lookup::Server> servers) {
    lookup::Setup s;
    s.servers = std::move(servers);
    s.timeoutSeconds = 1;
    s.attempts = 1;
    return s;
}

}  // namespace

TEST(NameLookupTest, ResolvConfIsReadAsTheCLibraryReadsIt) {
    const struct {
        const char* text;
        std::vector<std::string> servers, search;
        int ndots, timeout, attempts;
    } cases[] = {
        {"", {"127.0.0.1"}, {}, 1, 5, 2},
        {"nameserver 10.0.0.1\nnameserver ::1\n", {"10.0.0.1", "::1"}, {}, 1, 5, 2},
        {"nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\nnameserver 10.0.0.4",
         {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
         {},
         1,
         5,
         2},
        {"nameserver name.example\nnameserver\n# nameserver 10.0.0.9\n; nameserver 10.0.0.8\n"
         "nameserver 10.0.0.7 # a comment\n",
         {"10.0.0.7"},
         {},
         1,
         5,
         2},
        {"search a.test b.test\ndomain c.test\n", {"127.0.0.1"}, {"c.test"}, 1, 5, 2},
        {"domain c.test d.test\nsearch a.test b.test\r\n",
         {"127.0.0.1"},
         {"a.test", "b.test"},
         1,
         5,
         2},
        {"options ndots:3 timeout:2 attempts:4 rotate", {"127.0.0.1"}, {}, 3, 2, 4},
        {"options ndots:99 timeout:99 attempts:99", {"127.0.0.1"}, {}, 15, 30, 5},
        {"options timeout:0 attempts:0 ndots:-2", {"127.0.0.1"}, {}, 0, 1, 1},
    };
    for (const auto& c : cases) {
        lookup::Setup s = lookup::ReadSetup(c.text, "vm");
        std::vector<std::string> servers;
        for (const auto& server : s.servers) {
            servers.push_back(server.address);
            EXPECT_EQ(server.port, 53) << c.text;
        }
        EXPECT_EQ(servers, c.servers) << c.text;
        EXPECT_EQ(s.search, c.search) << c.text;
        EXPECT_EQ(s.ndots, c.ndots) << c.text;
        EXPECT_EQ(s.timeoutSeconds, c.timeout) << c.text;
        EXPECT_EQ(s.attempts, c.attempts) << c.text;
    }
    // Without a search line, the domain of the host's own name.
    EXPECT_EQ(lookup::ReadSetup("", "vm.lab.test").search, std::vector<std::string>{"lab.test"});
    EXPECT_EQ(lookup::ReadSetup("search a.test", "vm.lab.test").search,
              std::vector<std::string>{"a.test"});
    EXPECT_TRUE(lookup::ReadSetup("", "vm.").search.empty());
}

TEST(NameLookupTest, TheHostsFileGivesTheFirstIPv4AddressOfANameOrAlias) {
    const std::string hosts =
        "# comment 10.0.0.99 commented\n"
        "127.0.0.1\tlocalhost\n"
        "::1 localhost ip6-localhost v6only\n"
        "10.0.0.1 first.test  First Alias # trailing\n"
        "10.0.0.2 first.test second.test\n"
        "10.0.0.300 broken.test\n"
        "10.0.0.3\n"
        "10.0.0.4 last.test";
    const struct {
        const char* name;
        const char* address;  // null: not listed
    } cases[] = {
        {"first.test", "10.0.0.1"},  {"FIRST.TEST", "10.0.0.1"}, {"alias", "10.0.0.1"},
        {"second.test", "10.0.0.2"}, {"last.test", "10.0.0.4"},  {"localhost", "127.0.0.1"},
        {"v6only", nullptr},         {"broken.test", nullptr},   {"commented", nullptr},
        {"trailing", nullptr},       {"first.tes", nullptr},     {"", nullptr},
    };
    for (const auto& c : cases) {
        std::uint32_t a = 0;
        bool found = lookup::FromHosts(hosts, c.name, &a);
        EXPECT_EQ(found, c.address != nullptr) << c.name;
        if (c.address) {
            EXPECT_EQ(a, Address(c.address)) << c.name;
        }
    }
}

// What a server answers, sound or not, and what the lookup makes of it: an address, no such
// name, no address of the name, or no answer (another server, then EAI_AGAIN).
TEST(NameLookupTest, AnswersOfAServer) {
    using Replies = std::vector<std::string>;
    const struct {
        const char* situation;
        ScriptedServer::Script script;
        int result;
        const char* address;
    } cases[] = {
        {"an address",
         [](const std::string& q, const std::string& n) {
             return Replies{Answer(q, 0, {A(n, "10.1.2.3")})};
         },
         0, "10.1.2.3"},
        {"an alias, then its address, the first owner a pointer to the question",
         [](const std::string& q, const std::string&) {
             Record alias = Alias("", "real.test");
             alias.owner = std::string("\xC0\x0C", 2);
             return Replies{
                 Answer(q, 0, {alias, A("other.test", "10.0.0.1"), A("real.test", "10.9.9.9")})};
         },
         0, "10.9.9.9"},
        {"the name in other letters",
         [](const std::string& q, const std::string&) {
             return Replies{Answer(q, 0, {A("HOST.Example.TEST", "10.1.2.4")})};
         },
         0, "10.1.2.4"},
        {"only another name's address",
         [](const std::string& q, const std::string&) {
             return Replies{Answer(q, 0, {A("other.test", "10.0.0.1")})};
         },
         EAI_NODATA, nullptr},
        {"no such name",
         [](const std::string& q, const std::string&) { return Replies{Answer(q, 3, {})}; },
         EAI_NONAME, nullptr},
        {"another id and another question first, then the answer",
         [](const std::string& q, const std::string& n) {
             std::string otherId = Answer(q, 0, {A(n, "10.6.6.6")});
             otherId[0] = static_cast<char>(otherId[0] ^ 0x55);
             std::string otherQuestion = q;
             otherQuestion[13] = 'x';
             return Replies{otherId, Answer(otherQuestion, 0, {A(n, "10.6.6.7")}),
                            Answer(q, 0, {A(n, "10.6.6.8")})};
         },
         0, "10.6.6.8"},
        {"a server failure",
         [](const std::string& q, const std::string&) { return Replies{Answer(q, 2, {})}; },
         EAI_AGAIN, nullptr},
        {"more answers stated than sent",
         [](const std::string& q, const std::string& n) {
             return Replies{Answer(q, 0, {A(n, "10.1.1.1")}, false, 5).substr(0, q.size() + 20)};
         },
         EAI_AGAIN, nullptr},
        {"an answer longer than its message",
         [](const std::string& q, const std::string& n) {
             std::string a = Answer(q, 0, {A(n, "10.1.1.1")});
             return Replies{a.substr(0, a.size() - 1)};
         },
         EAI_AGAIN, nullptr},
        {"an owner that points at itself",
         [](const std::string& q, const std::string&) {
             Record loop = A("", "10.1.1.1");
             std::size_t at = q.size();  // where the owner lies in the answer
             loop.owner = {static_cast<char>(0xC0 | at >> 8), static_cast<char>(at)};
             return Replies{Answer(q, 0, {loop})};
         },
         EAI_AGAIN, nullptr},
        {"cut short without an address",
         [](const std::string& q, const std::string&) { return Replies{Answer(q, 0, {}, true)}; },
         EAI_AGAIN, nullptr},
        {"silence", [](const std::string&, const std::string&) { return Replies{}; }, EAI_AGAIN,
         nullptr},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.script);
        std::uint32_t a = 0;
        EXPECT_EQ(lookup::Ask(SetupOf({server.Where()}), "host.example.test", &a), c.result)
            << c.situation;
        if (c.address) {
            EXPECT_EQ(a, Address(c.address)) << c.situation;
        }
        EXPECT_EQ(server.Asked(), std::vector<std::string>{"host.example.test"}) << c.situation;
    }
}

// The servers in turn: one that fails or keeps silent hands the name to the next; one that
// knows there is no such name answers for all.
TEST(NameLookupTest, TheNextServerIsAskedWhenOneGivesNoAnswer) {
    ScriptedServer failing([](const std::string& q, const std::string&) {
        return std::vector<std::string>{Answer(q, 2, {})};
    });
    ScriptedServer silent(
        [](const std::string&, const std::string&) { return std::vector<std::string>{}; });
    ScriptedServer knowing([](const std::string& q, const std::string& n) {
        return std::vector<std::string>{n == "none.test" ? Answer(q, 3, {})
                                                         : Answer(q, 0, {A(n, "10.2.2.2")})};
    });
    std::uint32_t a = 0;
    lookup::Setup s = SetupOf({failing.Where(), silent.Where(), knowing.Where()});
    EXPECT_EQ(lookup::Ask(s, "host.test", &a), 0);
    EXPECT_EQ(a, Address("10.2.2.2"));
    EXPECT_EQ(lookup::Ask(SetupOf({knowing.Where(), failing.Where()}), "none.test", &a),
              EAI_NONAME);
    EXPECT_EQ(failing.Asked(), std::vector<std::string>{"host.test"});
}

// The search domains, as the C library uses them: before the name as it is when it has fewer
// dots than ndots, after it otherwise, and never for a name with a final dot. A name no query
// can carry is no name, asked of nobody.
TEST(NameLookupTest, SearchDomainsComeBeforeOrAfterTheNameAsItIs) {
    const struct {
        const char* name;
        int ndots;
        std::vector<std::string> asked;
        int result;
    } cases[] = {
        {"host", 1, {"host.a.test", "host.b.test"}, 0},
        {"web.host", 1, {"web.host", "web.host.a.test", "web.host.b.test"}, EAI_NONAME},
        {"web.host", 2, {"web.host.a.test", "web.host.b.test", "web.host"}, EAI_NONAME},
        {"host.", 1, {"host"}, EAI_NONAME},
        {"known.test", 1, {"known.test"}, 0},
        {"", 1, {}, EAI_NONAME},
        {"a..b.", 1, {}, EAI_NONAME},
        {"this-label-is-longer-than-sixty-three-bytes-which-no-query-can-hold.", 1, {}, EAI_NONAME},
    };
    for (const auto& c : cases) {
        ScriptedServer server([](const std::string& q, const std::string& n) {
            bool known = n == "host.b.test" || n == "known.test";
            return std::vector<std::string>{known ? Answer(q, 0, {A(n, "10.3.3.3")})
                                                  : Answer(q, 3, {})};
        });
        lookup::Setup s = SetupOf({server.Where()});
        s.search = {"a.test", "b.test"};
        s.ndots = c.ndots;
        std::uint32_t a = 0;
        EXPECT_EQ(lookup::Ask(s, c.name, &a), c.result) << c.name;
        EXPECT_EQ(server.Asked(), c.asked) << c.name;
    }
}
