#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "korva/os/os_file.h"
#include "korva/os/os_name_lookup.h"
#include "korva/os/os_system.h"

namespace korva::os::lookup {

namespace {

constexpr std::int64_t LargestFile = 1 << 20;
constexpr std::size_t MostServers = 3;
constexpr int MostDots = 15, LongestTimeout = 30, MostAttempts = 5;  // the C library's bounds
constexpr std::size_t LongestName = 253;                             // dotted, without a root
constexpr std::size_t LargestReply = 4096;  // a UDP answer without extensions has 512 bytes

std::atomic<bool> forked{false};
[[maybe_unused]] const int forkHooked =
    OnFork(nullptr, nullptr, [] { forked.store(true, std::memory_order_relaxed); });

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r\v\f", at)) != std::string::npos) {
        std::size_t end = std::min(line.find_first_of(" \t\r\v\f", at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Each line of a text, without what follows a comment mark.
template <class F>
void EachLine(const std::string& text, const char* marks, F&& take) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        take(Words(line.substr(0, line.find_first_of(marks))));
        at = end + 1;
    }
}

void ReadOptions(const std::vector<std::string>& words, std::size_t from, Setup& setup) {
    for (std::size_t i = from; i < words.size(); i++) {
        const struct {
            const char* key;
            int* field;
            int least, most;
        } options[] = {{"ndots:", &setup.ndots, 0, MostDots},
                       {"timeout:", &setup.timeoutSeconds, 1, LongestTimeout},
                       {"attempts:", &setup.attempts, 1, MostAttempts}};
        for (const auto& o : options)
            if (words[i].rfind(o.key, 0) == 0)
                *o.field =
                    std::clamp(std::atoi(words[i].c_str() + std::strlen(o.key)), o.least, o.most);
    }
}

bool Numeric(const std::string& address) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, address.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

std::uint16_t Be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A name of a message at *at, compressed or not, in lower case; *at moves past its place.
// False for a name that runs past the message, loops or is too long.
bool ReadName(const unsigned char* m, std::size_t n, std::size_t* at, std::string& name) {
    name.clear();
    std::size_t pos = *at;
    bool jumped = false;
    for (int jumps = 0;;) {
        if (pos >= n) return false;
        unsigned length = m[pos];
        if ((length & 0xC0) == 0xC0) {
            if (pos + 1 >= n || ++jumps > 32) return false;
            if (!jumped) *at = pos + 2;
            jumped = true;
            pos = (length & 0x3F) << 8 | m[pos + 1];
            continue;
        }
        if (length & 0xC0) return false;
        pos++;
        if (length == 0) break;
        if (length > n - pos || name.size() + length + 1 > LongestName + 1) return false;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(m + pos), length);
        pos += length;
    }
    if (!jumped) *at = pos;
    name = Lower(name);
    return true;
}

enum class Reply { Ignored, Found, NoName, NoData, Failed };

// An answer to the query with this id for this name. What is not one (another id, another
// question, no answer) is ignored; a damaged one fails the server.
Reply ReadReply(const unsigned char* m, std::size_t n, std::uint16_t id, const std::string& name,
                std::uint32_t* address) {
    if (n < 12 || Be16(m) != id || !(m[2] & 0x80) || Be16(m + 4) != 1) return Reply::Ignored;
    std::size_t at = 12;
    std::string owner;
    if (!ReadName(m, n, &at, owner) || n - at < 4 || owner != Lower(name) || Be16(m + at) != 1 ||
        Be16(m + at + 2) != 1)
        return Reply::Ignored;
    at += 4;
    int code = m[3] & 0x0F;
    if (code == 3) return Reply::NoName;
    if (code != 0) return Reply::Failed;
    // The address of the name, or of the name it is an alias of, in the answers' order.
    std::string current = Lower(name);
    for (int left = Be16(m + 6); left > 0; left--) {
        if (!ReadName(m, n, &at, owner) || n - at < 10) return Reply::Failed;
        std::uint16_t type = Be16(m + at), kind = Be16(m + at + 2), length = Be16(m + at + 8);
        at += 10;
        if (length > n - at) return Reply::Failed;
        if (kind == 1 && owner == current && type == 1 && length == 4) {
            std::memcpy(address, m + at, 4);
            return Reply::Found;
        }
        if (kind == 1 && owner == current && type == 5) {
            std::size_t target = at;
            if (!ReadName(m, n, &target, current) || target > at + length) return Reply::Failed;
        }
        at += length;
    }
    return m[2] & 0x02 ? Reply::Failed : Reply::NoData;  // cut short: another server
}

// A query for the name's IPv4 address, recursion desired; false for a name no query carries.
bool Query(std::uint16_t id, const std::string& name, std::string& query) {
    if (name.empty() || name.size() > LongestName) return false;
    query.assign({static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t dot = std::min(name.find('.', at), name.size());
        if (dot == at || dot - at > 63) return false;
        query += static_cast<char>(dot - at);
        query.append(name, at, dot - at);
        at = dot + 1;
    }
    query.append({0, 0, 1, 0, 1});
    return true;
}

std::uint16_t NewId() {
    std::uint16_t id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id)
        id = static_cast<std::uint16_t>(MonotonicMs() * 2654435761u >> 7);
    return id;
}

// One query to one server, waiting up to the time-out for its answer.
Reply AskServer(const Server& server, const std::string& name, int timeoutMs,
                std::uint32_t* address) {
    sockaddr_storage to{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    if (inet_pton(AF_INET, server.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(server.port);
        size = sizeof *v4;
    } else if (inet_pton(AF_INET6, server.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(server.port);
        size = sizeof *v6;
    } else {
        return Reply::Failed;
    }
    std::uint16_t id = NewId();
    std::string query;
    if (!Query(id, name, query)) return Reply::NoName;
    int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Reply::Failed;
    Reply reply = Reply::Failed;
    // Connected, so that only the server's datagrams come in.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), size) == 0 &&
        send(fd, query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size())) {
        unsigned char buffer[LargestReply];
        std::int64_t deadline = MonotonicMs() + timeoutMs;
        for (std::int64_t left; (left = deadline - MonotonicMs()) > 0;) {
            pollfd p{fd, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0) break;  // refused: no server there
            reply = ReadReply(buffer, static_cast<std::size_t>(got), id, name, address);
            if (reply != Reply::Ignored) break;
            reply = Reply::Failed;
        }
    }
    close(fd);
    return reply;
}

// A name asked of the servers in turn, round after round: the first server that knows the
// name, or knows that it has no such name, answers for all.
int AskName(const Setup& setup, const std::string& name, std::uint32_t* address) {
    for (int round = 0; round < setup.attempts; round++)
        for (const Server& server : setup.servers) {
            switch (AskServer(server, name, setup.timeoutSeconds * 1000, address)) {
                case Reply::Found:
                    return 0;
                case Reply::NoName:
                    return EAI_NONAME;
                case Reply::NoData:
                    return EAI_NODATA;
                default:
                    break;
            }
        }
    return EAI_AGAIN;
}

}  // namespace

Setup ReadSetup(const std::string& text, const std::string& hostName) {
    Setup setup;
    bool searchListed = false;
    EachLine(text, "#;", [&](const std::vector<std::string>& words) {
        if (words.size() < 2) return;
        if (words[0] == "nameserver" && setup.servers.size() < MostServers && Numeric(words[1]))
            setup.servers.push_back({words[1]});
        else if (words[0] == "domain" || words[0] == "search")
            setup.search.assign(words.begin() + 1,
                                words[0] == "domain" ? words.begin() + 2 : words.end());
        else if (words[0] == "options")
            ReadOptions(words, 1, setup);
        searchListed = searchListed || words[0] == "domain" || words[0] == "search";
    });
    if (setup.servers.empty()) setup.servers.push_back({"127.0.0.1"});
    std::size_t dot = hostName.find('.');
    if (!searchListed && dot != std::string::npos && dot + 1 < hostName.size())
        setup.search = {hostName.substr(dot + 1)};
    return setup;
}

bool FromHosts(const std::string& text, const std::string& name, std::uint32_t* address) {
    bool found = false;
    EachLine(text, "#", [&](const std::vector<std::string>& words) {
        in_addr a{};
        if (found || words.size() < 2 || inet_pton(AF_INET, words[0].c_str(), &a) != 1) return;
        for (std::size_t i = 1; i < words.size() && !found; i++)
            if (strcasecmp(words[i].c_str(), name.c_str()) == 0) {
                *address = a.s_addr;
                found = true;
            }
    });
    return found;
}

int Ask(const Setup& setup, const std::string& name, std::uint32_t* address) {
    // A name with a final dot is asked as it is; one with fewer dots than ndots goes through
    // the search domains first, and one with more goes as it is first.
    std::string bare = name;
    bool rooted = !bare.empty() && bare.back() == '.';
    if (rooted) bare.pop_back();
    std::vector<std::string> names;
    if (!rooted)
        for (const std::string& domain : setup.search) names.push_back(bare + "." + domain);
    bool asIsFirst = rooted || std::count(bare.begin(), bare.end(), '.') >= setup.ndots;
    names.insert(asIsFirst ? names.begin() : names.end(), bare);
    int result = EAI_NONAME;
    for (const std::string& each : names) {
        int r = AskName(setup, each, address);
        if (r == 0) return 0;
        if (r == EAI_AGAIN || (r == EAI_NODATA && result == EAI_NONAME)) result = r;
    }
    return result;
}

bool InForkedChild() { return forked.load(std::memory_order_relaxed); }

int Resolve(const char* name, std::uint32_t* address) {
    in_addr numeric{};
    if (inet_aton(name, &numeric) != 0) {
        *address = numeric.s_addr;
        return 0;
    }
    std::string text;
    if (FileReadSmall("/etc/hosts", LargestFile, text) == 0 && FromHosts(text, name, address))
        return 0;
    if (FileReadSmall("/etc/resolv.conf", LargestFile, text) != 0) text.clear();
    std::string host;
    Setup setup = ReadSetup(text, HostName(host) ? host : "");
    // The environment goes over the file, but not for a program run with raised rights.
    if (getauxval(AT_SECURE) == 0) {
        if (const char* domains = std::getenv("LOCALDOMAIN")) setup.search = Words(domains);
        if (const char* options = std::getenv("RES_OPTIONS")) ReadOptions(Words(options), 0, setup);
    }
    return Ask(setup, name, address);
}

}  // namespace korva::os::lookup
