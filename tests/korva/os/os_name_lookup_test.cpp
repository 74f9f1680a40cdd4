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
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/korva/os/dns_test_support.h"

namespace lookup = korva::os::lookup;
using namespace dnstest;
using namespace std::string_literals;

namespace {

// The port comes from the running scripted server, since a setup read from a file gives each
// server port 53.
lookup::Server Where(const ScriptedServer& server) { return {"127.0.0.1", server.Port()}; }

// One try of one second per server, so a server that keeps silent costs a test about a second, not
// the 5 seconds and 2 tries that an empty resolv.conf stands for. The search list stays empty, so
// a name is asked just as it is unless a test fills the list in.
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
        // A std::string and not a char pointer, because the last row holds zero bytes: its literal
        // has the s suffix, which keeps the text behind the first zero. There a zero hides the
        // rest of its own line, and the next line is read as usual.
        std::string text;
        std::vector<std::string> servers, search;
        // The odd numbers follow from 32-bit integers with an upper cap. 4294967298 is 2^32 + 2
        // and wraps to 2; 99 is capped to 15, 30 and 5. A negative ndots keeps its low four bits,
        // so -2 gives 14 and 2147483648, which wraps to -2^31, gives 0. A timeout of 0 or less
        // becomes 1, while attempts may end as 0.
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
         {"a.test", "b.test\r"},
         1,
         5,
         2},
        {"options ndots:3 timeout:2 attempts:4 rotate", {"127.0.0.1"}, {}, 3, 2, 4},
        {"options ndots:99 timeout:99 attempts:99", {"127.0.0.1"}, {}, 15, 30, 5},
        {"options ndots:4294967298 timeout:4294967297 attempts:4294967298",
         {"127.0.0.1"},
         {},
         2,
         1,
         2},
        {"options ndots:2147483648 timeout:4294967295 attempts:2147483648",
         {"127.0.0.1"},
         {},
         0,
         1,
         0},
        {"options timeout:0 attempts:0 ndots:-2", {"127.0.0.1"}, {}, 14, 1, 0},
        {"options ndots: 3 timeout:\t2 attempts: \t4", {"127.0.0.1"}, {}, 3, 2, 4},
        {"nameserver 127.2 extra\nnameserver 0x7f.0.0.3\nnameserver ::1%1\n",
         {"127.0.0.2", "127.0.0.3", "::1"},
         {},
         1,
         5,
         2},
        {" nameserver 10.0.0.5\nnameserver 10.0.0.6#c\n options ndots:3\nsearch a.test #x ;y\n"
         "search\ndomain\n",
         {"127.0.0.1"},
         {"a.test", "#x", ";y"},
         1,
         5,
         2},
        {"nameserver 10.0.0.1\r\nnameserver 10.0.0.2\v\nnameserver 10.0.0.3 \r\n",
         {"10.0.0.3"},
         {},
         1,
         5,
         2},
        {"search a.test\0 b.test\nnameserver 10.0.0.1\0junk\noptions\0 ndots:3"s,
         {"10.0.0.1"},
         {"a.test"},
         1,
         5,
         2},
    };
    for (const auto& c : cases) {
        // The host name "vm" has no dot and so no domain of its own; whatever is in the search
        // list came from the text.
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
    // A search line in the file takes the place of the host's domain and is not added to it.
    EXPECT_EQ(lookup::ReadSetup("search a.test", "vm.lab.test").search,
              std::vector<std::string>{"a.test"});
    // Nothing follows the dot, so the list must stay empty and not gain an empty domain.
    EXPECT_TRUE(lookup::ReadSetup("", "vm.").search.empty());
}

TEST(NameLookupTest, TheHostsFileGivesTheFirstIPv4AddressOfANameOrAlias) {
    // The s suffix at the end covers the whole joined literal and keeps its zero bytes. A zero
    // ends its line for the reader: nul.test, behind one, is not listed, while beforenul.test, in
    // front of one, is. The last line has no newline and must be found all the same.
    const std::string hosts =
        "# comment 10.0.0.99 commented\n"
        "127.0.0.1\tlocalhost\n"
        "::1 localhost ip6-localhost v6only\n"
        "::ffff:10.2.3.4 mapped\n"
        "fe80::1 linklocal\n"
        "::1%lo scoped\n"
        "10.0.0.1 first.test  First Alias # trailing\n"
        "10.0.0.2 first.test second.test\n"
        "10.0.0.300 broken.test\n"
        "10.0.0.3\n"
        "10.0.0.5\0 nul.test\n"
        "10.0.0.6 beforenul.test\0\n"
        "10.0.0.4 last.test"s;
    const struct {
        const char* name;
        const char* address;  // null: not listed
    } cases[] = {
        {"first.test", "10.0.0.1"},  {"FIRST.TEST", "10.0.0.1"},     {"alias", "10.0.0.1"},
        {"second.test", "10.0.0.2"}, {"last.test", "10.0.0.4"},      {"localhost", "127.0.0.1"},
        {"v6only", "127.0.0.1"},     {"mapped", "10.2.3.4"},         {"linklocal", nullptr},
        {"scoped", nullptr},         {"broken.test", nullptr},       {"commented", nullptr},
        {"trailing", nullptr},       {"first.tes", nullptr},         {"", nullptr},
        {"nul.test", nullptr},       {"beforenul.test", "10.0.0.6"},
    };
    for (const auto& c : cases) {
        std::uint32_t a = 0;
        bool found = lookup::FromHosts(hosts, c.name, &a);
        EXPECT_EQ(found, c.address != nullptr) << c.name;
        // On a miss the test makes no demand on the address, just on the return value.
        if (c.address) {
            EXPECT_EQ(a, Address(c.address)) << c.name;
        }
    }
}

// Both files are read whole, line by line, whatever their size (blocking lists make hosts
// files of many megabytes); a file that is missing says nothing, one that cannot be read
// is an error.
TEST(NameLookupTest, TheFilesAreReadWholeWhateverTheirSize) {
    const char* base = std::getenv("KORVA_TEST_TMP");
    // The process id in the folder's name keeps test processes that run at the same time out of
    // each other's files.
    std::filesystem::path dir =
        std::filesystem::path(base ? base : "/tmp") / ("lookup_files_" + std::to_string(getpid()));
    // A directory stands in for a file that is there but cannot be read: reading it fails with
    // EISDIR. The call creates the parent folder too.
    std::filesystem::create_directories(dir / "folder");
    std::string hosts, resolv;
    // Lines of about 21 bytes up to 2 MiB make some 100,000 entries, so ad77777.test lies deep in
    // the file.
    for (int i = 0; hosts.size() < (2u << 20); i++)
        hosts += "0.0.0.0 ad" + std::to_string(i) + ".test\n";
    // One single line now grows until the text reaches 7 * 2^19 bytes, 3.5 MiB. It is thus about
    // 1.5 MiB long, and longline.test at its end is found only if the line is not split or cut.
    hosts += "10.7.7.7";
    while (hosts.size() < (7u << 19)) hosts += " alias.test";
    // The zero hides nulled.test but must not hide the line after it, where pinned.test ends the
    // file without a newline.
    hosts += " longline.test\n10.9.8.6\0 nulled.test\n10.9.8.7 pinned.test"s;
    while (resolv.size() < (2u << 20)) resolv += "# a comment that takes room\n";
    // The settings come after 2 MiB of comments, so a reader that stops early would report the
    // default server. The zero cuts near.test off the search list.
    resolv += "nameserver 10.0.0.9\nsearch far.test\0 near.test"s;
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before anything reads it.
    std::ofstream(dir / "hosts") << hosts;
    std::ofstream(dir / "resolv.conf") << resolv;

    const struct {
        const char* file;
        const char* name;
        // The error is separate from "not listed": a missing file gives 0 and no address, the
        // directory gives EISDIR.
        int error;
        const char* address;  // null: not listed
    } cases[] = {
        {"hosts", "pinned.test", 0, "10.9.8.7"},    {"hosts", "longline.test", 0, "10.7.7.7"},
        {"hosts", "ad77777.test", 0, "0.0.0.0"},    {"hosts", "absent.test", 0, nullptr},
        {"hosts", "nulled.test", 0, nullptr},       {"missing", "pinned.test", 0, nullptr},
        {"folder", "pinned.test", EISDIR, nullptr},
    };
    for (const auto& c : cases) {
        std::uint32_t a = 0;
        // Starts as true so that the call has to clear it itself, also when it returns an error.
        bool found = true;
        EXPECT_EQ(lookup::FromHostsFile((dir / c.file).string(), c.name, &a, &found), c.error)
            << c.file << " " << c.name;
        EXPECT_EQ(found, c.address != nullptr) << c.file << " " << c.name;
        if (c.address) {
            EXPECT_EQ(a, Address(c.address)) << c.name;
        }
    }

    lookup::Setup s;
    ASSERT_EQ(lookup::ReadSetupFile((dir / "resolv.conf").string(), "vm", s), 0);
    // An ASSERT, because the next line indexes the first server.
    ASSERT_EQ(s.servers.size(), 1u);
    EXPECT_EQ(s.servers[0].address, "10.0.0.9");
    EXPECT_EQ(s.search, std::vector<std::string>{"far.test"});
    EXPECT_EQ(lookup::ReadSetupFile((dir / "missing").string(), "vm", s), 0);
    EXPECT_EQ(s.servers[0].address, "127.0.0.1");
    EXPECT_EQ(lookup::ReadSetupFile((dir / "folder").string(), "vm", s), EISDIR);
    std::filesystem::remove_all(dir);
}

// What a server answers, sound or not, and what the lookup makes of it: an address, no such
// name, no address of the name (an answer that cannot be read too), or no answer (another
// server, then EAI_AGAIN). Each try of a round is a query the server sees.
TEST(NameLookupTest, AnswersOfAServer) {
    using Replies = std::vector<std::string>;
    // Turns the name of a damaged reply into a script. The pointer is captured as it is, which
    // holds because the callers pass string literals.
    auto hostile = [](const char* action) -> ScriptedServer::Script {
        return
            [action](const std::string& q, const std::string& n) { return Hostile(q, n, action); };
    };
    const struct {
        const char* situation;
        // A script gets the query's bytes and the name asked, and returns the datagrams to send
        // back, in order; an empty list is silence. The number passed to Answer is the DNS
        // response code: 0 is success, 1 a format error, 2 a server failure, 3 no such name, 5 a
        // refusal.
        ScriptedServer::Script script;
        int result;
        const char* address;
        // Both the attempts the lookup is allowed and the number of queries the server must see.
        int tries = 1;
    } cases[] = {
        {"an address",
         [](const std::string& q, const std::string& n) {
             return Replies{Answer(q, 0, {A(n, "10.1.2.3")})};
         },
         0, "10.1.2.3"},
        {"an alias, then its address, the first owner a pointer to the question",
         [](const std::string& q, const std::string&) {
             // The owner is replaced by raw bytes: C0 0C is a compression pointer to offset 12,
             // where the question's name starts, right behind the 12-byte header. The address of
             // other.test in between must be skipped, as the alias leads to real.test.
             Record alias = Alias("", "real.test");
             alias.owner = std::string("\xC0\x0C", 2);
             return Replies{
                 Answer(q, 0, {alias, A("other.test", "10.0.0.1"), A("real.test", "10.9.9.9")})};
         },
         0, "10.9.9.9"},
        {"an alias of another name, and that alias's address",
         [](const std::string& q, const std::string&) {
             // The alias belongs to a name nobody asked for, and the lookup is still expected to
             // follow it.
             return Replies{
                 Answer(q, 0, {Alias("other.test", "real.test"), A("real.test", "10.9.9.8")})};
         },
         0, "10.9.9.8"},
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
             // The id is the first two bytes of a message; a XOR with a nonzero value is certain
             // to change it.
             otherId[0] = static_cast<char>(otherId[0] ^ 0x55);
             std::string otherQuestion = q;
             // Byte 12 is the length of the first label and byte 13 its first letter, so the
             // question becomes xost.example.test. Both wrong replies must be passed over without
             // a new query: the server is to see just one.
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
         EAI_NODATA, nullptr},
        {"an address, then more answers stated than sent",
         [](const std::string& q, const std::string& n) {
             // The one record sent is sound, but the message states two, and the address already
             // read must not be returned.
             return Replies{Answer(q, 0, {A(n, "10.1.1.1")}, false, 2)};
         },
         EAI_NODATA, nullptr},
        {"an answer longer than its message",
         [](const std::string& q, const std::string& n) {
             std::string a = Answer(q, 0, {A(n, "10.1.1.1")});
             // Without its last byte, the address record states four bytes of data and has three.
             return Replies{a.substr(0, a.size() - 1)};
         },
         EAI_NODATA, nullptr},
        {"an owner that points at itself",
         [](const std::string& q, const std::string&) {
             Record loop = A("", "10.1.1.1");
             std::size_t at = q.size();  // where the owner lies in the answer
             // A pointer has its two top bits set and the offset in the other 14. For this name
             // the query has 12 + 19 + 4 = 35 bytes, so the owner is C0 23 and lies at offset 0x23
             // itself. Following it without a limit would never end.
             loop.owner = {static_cast<char>(0xC0 | at >> 8), static_cast<char>(at)};
             return Replies{Answer(q, 0, {loop})};
         },
         EAI_NODATA, nullptr},
        {"an address after more than 4096 bytes",
         [](const std::string& q, const std::string& n) {
             // Even with owners packed into 2 bytes, a record takes 16, so 300 of them fill at
             // least 4800 bytes ahead of the one that counts.
             std::vector<Record> records(300, A("other.test", "10.0.0.1"));
             records.push_back(A(n, "10.1.1.2"));
             return Replies{Answer(q, 0, records)};
         },
         0, "10.1.1.2"},
        {"cut short without an address",
         [](const std::string& q, const std::string&) { return Replies{Answer(q, 0, {}, true)}; },
         EAI_AGAIN, nullptr},
        {"silence", [](const std::string&, const std::string&) { return Replies{}; }, EAI_AGAIN,
         nullptr},
        {"the owner through 40 chained pointers", hostile("chain"), 0, "10.1.2.3"},
        {"an alias of another class that points past the end, then the address",
         hostile("chaos-alias"), 0, "10.1.2.3"},
        {"the question through a pointer", hostile("packed-question"), EAI_NODATA, nullptr},
        {"a datagram of 3 bytes before the answer", hostile("short"), EAI_AGAIN, nullptr},
        {"a format error, which ends the asking",
         [](const std::string& q, const std::string&) { return Replies{Answer(q, 1, {})}; },
         EAI_NONAME, nullptr},
        {"a refusal",
         [](const std::string& q, const std::string&) { return Replies{Answer(q, 5, {})}; },
         EAI_AGAIN, nullptr},
        {"the first try answered only when the second comes",
         [first = std::make_shared<std::string>()](const std::string& q, const std::string& n) {
             // The first query is kept behind a shared_ptr, so the lambda can change it without
             // being mutable, and copies of the script share it.
             if (first->empty()) {
                 *first = q;
                 return Replies{};
             }
             // Built from the first query, not from q: when the second try is out, an answer to
             // the first must still be accepted.
             return Replies{Answer(*first, 0, {A(n, "10.7.7.7")})};
         },
         0, "10.7.7.7", 2},
    };
    for (const auto& c : cases) {
        // A new server for each row, so its list of names asked starts empty.
        ScriptedServer server(c.script);
        lookup::Setup s = SetupOf({Where(server)});
        s.attempts = c.tries;
        std::uint32_t a = 0;
        EXPECT_EQ(lookup::Ask(s, "host.example.test", &a), c.result) << c.situation;
        if (c.address) {
            EXPECT_EQ(a, Address(c.address)) << c.situation;
        }
        EXPECT_TRUE(server.WaitAsked(static_cast<std::size_t>(c.tries))) << c.situation;
        // The whole list is compared, so an extra query or a changed name fails the row as much as
        // a lost one.
        EXPECT_EQ(server.Asked(),
                  std::vector<std::string>(static_cast<std::size_t>(c.tries), "host.example.test"))
            << c.situation;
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
    // The failing server is passed at once, the silent one after its second has run out, and the
    // third gives the address.
    lookup::Setup s = SetupOf({Where(failing), Where(silent), Where(knowing)});
    EXPECT_EQ(lookup::Ask(s, "host.test", &a), 0);
    EXPECT_EQ(a, Address("10.2.2.2"));
    EXPECT_EQ(lookup::Ask(SetupOf({Where(knowing), Where(failing)}), "none.test", &a), EAI_NONAME);
    // It saw the name of the first lookup alone, which proves that none.test never went past the
    // server that knew the answer.
    EXPECT_EQ(failing.Asked(), std::vector<std::string>{"host.test"});
}

// The search domains, as the C library uses them: before the name as it is when it has fewer
// dots than ndots, after it otherwise, and never for a name with a final dot. A domain's
// first or final dot is the root's; the root alone asks the name as it is there. No answer
// ends the list, a server failure does not; records without an address of the name end the
// lookup. A name that is no host name is asked of nobody; one made with a search domain is
// asked, and an answer with records ends the lookup.
TEST(NameLookupTest, SearchDomainsComeBeforeOrAfterTheNameAsItIs) {
    // Spelled out in the last two rows, which have to give the search list to reach the field
    // behind it.
    const std::vector<std::string> ab = {"a.test", "b.test"};
    const struct {
        const char* name;
        // web.host has one dot. With ndots 1 that is not fewer, so the name as it is goes first;
        // with ndots 2 it goes last.
        int ndots;
        // The exact queries in order. In the row "a\\097" the backslash starts a decimal escape,
        // 97 is the letter a, and so "aa" is asked. A malformed domain such as "lab..test" ends
        // the list: b.test is skipped and the bare name comes next.
        std::vector<std::string> asked;
        // The last reply does not always decide. For "empty" the first domain has the name without
        // records, and EAI_NODATA stands although the later names do not exist. For "sick" the
        // failure is forgotten once the bare name turns out not to exist.
        int result;
        std::vector<std::string> search = {"a.test", "b.test"};
        // When set, a name without a dot is not asked bare: "none" stops after its two domains,
        // while web.none is still asked as it is.
        bool noTldQuery = false;
    } cases[] = {
        {"host", 1, {"host.a.test", "host.b.test"}, 0},
        {"web.host", 1, {"web.host", "web.host.a.test", "web.host.b.test"}, EAI_NONAME},
        {"web.host", 2, {"web.host.a.test", "web.host.b.test", "web.host"}, EAI_NONAME},
        {"host.", 1, {"host"}, EAI_NONAME},
        {"known.test", 1, {"known.test"}, 0},
        {"", 1, {}, EAI_NONAME},
        {"a..b.", 1, {}, EAI_NONAME},
        {"this-label-is-longer-than-sixty-three-bytes-which-no-query-can-hold.", 1, {}, EAI_NONAME},
        {"-host", 1, {}, EAI_NONAME},
        {"1.2.3.4 junk", 1, {}, EAI_NONAME},
        {"a\\097", 1, {"aa.a.test", "aa.b.test", "aa"}, EAI_NONAME},
        {"host", 1, {"host.lab.test"}, 0, {"lab.test."}},
        {"host", 1, {"host.lab.test"}, 0, {".lab.test"}},
        {"host", 1, {"host.a.test", "host", "host.b.test"}, 0, {"a.test", ".", "b.test"}},
        {"host", 1, {"host.a.test", "host"}, EAI_NONAME, {"a.test", "lab..test", "b.test"}},
        {"host", 1, {"host.a.test", "host.#c"}, EAI_NONAME, {"a.test", "#c", "b.test"}},
        {"quiet", 1, {"quiet.a.test", "quiet"}, EAI_NONAME},
        {"hush", 1, {"hush.a.test", "hush"}, EAI_AGAIN},
        {"web.quiet", 1, {"web.quiet", "web.quiet.a.test", "web.quiet.b.test"}, EAI_NONAME},
        {"sick", 1, {"sick.a.test", "sick.b.test", "sick"}, EAI_NONAME},
        {"empty", 1, {"empty.a.test", "empty.b.test", "empty"}, EAI_NODATA},
        {"bare", 1, {"bare.a.test"}, EAI_NODATA},
        {"none", 1, {"none.a.test", "none.b.test"}, EAI_NONAME, ab, true},
        {"web.none", 1, {"web.none", "web.none.a.test", "web.none.b.test"}, EAI_NONAME, ab, true},
    };
    for (const auto& c : cases) {
        ScriptedServer server([](const std::string& q, const std::string& n) {
            using Replies = std::vector<std::string>;
            // host.a.test is left out, so "host" has to go on to b.test. host.#c does get an
            // address, yet its row expects EAI_NONAME and no query for b.test: the reply ends the
            // lookup without being used.
            bool known =
                n == "host.b.test" || n == "known.test" || n == "host.lab.test" || n == "host.#c";
            if (known) return Replies{Answer(q, 0, {A(n, "10.3.3.3")})};
            // Records, but no address among them: this ends the lookup at once, unlike the empty
            // success that empty.a.test gets below.
            if (n == "bare.a.test") return Replies{Addressless(q, n, "aaaa")};
            if (n == "quiet.a.test" || n == "hush.a.test" || n == "hush" || n == "web.quiet")
                return Replies{};
            // The code is 2 for sick.a.test, 0 without records for empty.a.test, and 3, no such
            // name, for whatever is left.
            return Replies{Answer(q, n == "sick.a.test" ? 2 : n == "empty.a.test" ? 0 : 3, {})};
        });
        lookup::Setup s = SetupOf({Where(server)});
        s.search = c.search;
        s.noTldQuery = c.noTldQuery;
        s.ndots = c.ndots;
        std::uint32_t a = 0;
        EXPECT_EQ(lookup::Ask(s, c.name, &a), c.result) << c.name;
        // For names that must be asked of nobody the count is 0, and the comparison below then
        // demands an empty list.
        EXPECT_TRUE(server.WaitAsked(c.asked.size())) << c.name;
        EXPECT_EQ(server.Asked(), c.asked) << c.name;
    }
}
