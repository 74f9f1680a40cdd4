#include <arpa/inet.h>
#include <net/if.h>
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
#include <memory>
#include <optional>
#include <string_view>

#include "korva/os/os_file.h"
#include "korva/os/os_name_lookup.h"
#include "korva/os/os_system.h"

namespace korva::os::lookup {

namespace {

constexpr std::size_t MostServers = 3;
constexpr int MostDots = 15, LongestTimeout = 30, MostAttempts = 5;  // the C library's bounds
constexpr std::size_t LongestWireName = 255;                         // with its final zero
constexpr std::size_t LargestReply = 1 << 16;  // what the C library reads of a UDP answer
constexpr std::int64_t ReadChunk = 1 << 16;
constexpr const char* Blanks = " \t\r\v\f\n";  // inet_aton's and the hosts file's
constexpr const char* SetupBlanks = " \t";     // resolv.conf's: a CR is part of a word

std::vector<std::string> Words(const std::string& line, const char* blanks) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = line.find_first_not_of(blanks, at)) != std::string::npos) {
        std::size_t end = std::min(line.find_first_of(blanks, at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// A line as the C library reads it: a NUL ends it.
const std::string& ToNul(std::string& line) {
    line.resize(std::min(line.find('\0'), line.size()));
    return line;
}

template <class F>
void EachLine(const std::string& text, F&& take) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        if (!take(ToNul(line))) return;
        at = end + 1;
    }
}

// Each line of a file, read in chunks so that only one line is held, however large the file.
// Stops where take gives false. 0, or errno (ENOENT for no file).
template <class F>
int EachFileLine(const std::string& path, F&& take) {
    std::int32_t fd;
    if (int e = FileOpen(path, true, false, &fd)) return e;
    std::string chunk(static_cast<std::size_t>(ReadChunk), '\0'), line;
    std::int64_t offset = 0, got = 0;
    int e = 0;
    bool more = true;
    while (more && (e = FileRead(fd, offset, chunk.data(), ReadChunk, &got)) == 0 && got > 0) {
        offset += got;
        for (std::size_t at = 0, end; more && at < static_cast<std::size_t>(got); at = end + 1) {
            end = std::min(chunk.find('\n', at), static_cast<std::size_t>(got));
            line.append(chunk, at, end - at);
            if (end == static_cast<std::size_t>(got)) break;
            more = take(ToNul(line));
            line.clear();
        }
    }
    FileClose(fd);
    if (e == 0 && more && !line.empty()) take(ToNul(line));
    return e;
}

bool StartsWord(const std::string& line, const char* key) {
    std::size_t n = std::strlen(key);
    return line.compare(0, n, key) == 0 && line.size() > n && (line[n] == ' ' || line[n] == '\t');
}

// A count of an option, as atoi reads it: past the int range it wraps.
int Count(const std::string& text, std::size_t from) {
    return static_cast<int>(
        static_cast<unsigned long>(std::strtol(text.c_str() + from, nullptr, 10)));
}

// The options of a text from a place on, as the C library reads them: words between blanks,
// an option's name matched as the start of a word, and its count read from the rest of the
// text, past blanks and line ends into the next word, as atoi reads it.
void ReadOptions(const std::string& text, std::size_t from, Setup& setup) {
    for (std::size_t at = from; (at = text.find_first_not_of(SetupBlanks, at)) != std::string::npos;
         at = text.find_first_of(SetupBlanks, at)) {
        std::string_view rest = std::string_view(text).substr(at);
        // ndots is kept in four bits, as the C library keeps it: a negative count wraps.
        if (rest.starts_with("ndots:"))
            setup.ndots = std::min(Count(text, at + 6), MostDots) & 15;
        else if (rest.starts_with("timeout:"))
            setup.timeoutSeconds = std::clamp(Count(text, at + 8), 1, LongestTimeout);
        else if (rest.starts_with("attempts:"))
            setup.attempts = std::clamp(Count(text, at + 9), 0, MostAttempts);
        else if (rest.starts_with("no-tld-query") || rest.starts_with("no_tld_query"))
            setup.noTldQuery = true;
    }
}

bool HasBlank(const std::string& text) { return text.find_first_of(Blanks) != std::string::npos; }

// A name server as the C library takes it: IPv4 in any inet_aton form, but with nothing
// after it (a CR or another blank that inet_aton passes over drops the line), IPv6 with an
// optional zone (a number or an interface; one it does not know counts as none).
bool ServerOf(const std::string& word, Server& server) {
    char text[INET6_ADDRSTRLEN];
    in_addr v4{};
    in6_addr v6{};
    std::size_t percent = word.find('%');
    if (!HasBlank(word) && inet_aton(word.c_str(), &v4) != 0) {
        server.address = inet_ntop(AF_INET, &v4, text, sizeof text);
    } else if (inet_pton(AF_INET6, word.substr(0, percent).c_str(), &v6) == 1) {
        server.address = inet_ntop(AF_INET6, &v6, text, sizeof text);
        if (percent != std::string::npos) {
            std::string zone = word.substr(percent + 1);
            bool number =
                !zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos;
            server.zone = number
                              ? static_cast<std::uint32_t>(std::strtoul(zone.c_str(), nullptr, 10))
                              : if_nametoindex(zone.c_str());
        }
    } else {
        return false;
    }
    return true;
}

// The lines of resolv.conf as the C library reads them: a keyword at the start of the line
// and a blank after it, a comment only where "#" or ";" starts the line.
struct SetupReader {
    Setup setup;
    bool searchListed = false;

    bool Line(const std::string& line) {
        if (StartsWord(line, "options")) {  // read from the line itself: a count may follow a blank
            ReadOptions(line, std::strlen("options"), setup);
            return true;
        }
        std::vector<std::string> words = Words(line, SetupBlanks);
        Server server;
        if (StartsWord(line, "nameserver") && words.size() > 1) {
            if (setup.servers.size() < MostServers && ServerOf(words[1], server))
                setup.servers.push_back(server);
        } else if ((StartsWord(line, "search") || StartsWord(line, "domain")) && words.size() > 1) {
            setup.search.assign(words.begin() + 1,
                                words[0] == "domain" ? words.begin() + 2 : words.end());
            searchListed = true;
        }
        return true;
    }
    Setup Done(const std::string& hostName) {
        if (setup.servers.empty()) setup.servers.push_back({"127.0.0.1"});
        std::size_t dot = hostName.find('.');
        if (!searchListed && dot != std::string::npos && dot + 1 < hostName.size())
            setup.search = {hostName.substr(dot + 1)};
        return setup;
    }
};

// The IPv4 address of a hosts line that lists the name: the line's own, or the one an IPv4
// lookup of the C library gives for an IPv6 loopback or mapped address.
bool FromHostsLine(const std::string& line, const std::string& name, std::uint32_t* address) {
    std::vector<std::string> words = Words(line.substr(0, line.find('#')), Blanks);
    if (words.size() < 2) return false;
    in_addr v4{};
    in6_addr v6{};
    std::uint32_t found;
    if (inet_pton(AF_INET, words[0].c_str(), &v4) == 1)
        found = v4.s_addr;
    else if (inet_pton(AF_INET6, words[0].c_str(), &v6) != 1)
        return false;
    else if (IN6_IS_ADDR_LOOPBACK(&v6))
        found = htonl(INADDR_LOOPBACK);
    else if (IN6_IS_ADDR_V4MAPPED(&v6))
        std::memcpy(&found, v6.s6_addr + 12, 4);
    else
        return false;
    for (std::size_t i = 1; i < words.size(); i++)
        if (strcasecmp(words[i].c_str(), name.c_str()) == 0) {
            *address = found;
            return true;
        }
    return false;
}

// A numeric address as the C library reads one for an IPv4 lookup: the whole text in an
// inet_aton form, or a mapped IPv6 address (with a numeric zone, if any). 0, EAI_ADDRFAMILY
// for another IPv6 address, NotNumeric for no numeric address.
constexpr int NotNumeric = 1;  // EAI_ codes are negative
int Numeric(const std::string& text, std::uint32_t* address) {
    in_addr v4{};
    if (!HasBlank(text) && inet_aton(text.c_str(), &v4) != 0) {
        *address = v4.s_addr;
        return 0;
    }
    std::size_t percent = text.find('%');
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.substr(0, percent).c_str(), &v6) != 1) return NotNumeric;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return EAI_ADDRFAMILY;
    if (percent != std::string::npos &&
        (percent + 1 == text.size() ||
         text.find_first_not_of("0123456789", percent + 1) != std::string::npos))
        return NotNumeric;
    std::memcpy(address, v6.s6_addr + 12, 4);
    return 0;
}

// Digits and dots only, not ending in a dot: a broken address, which the C library never
// looks up as a name.
bool BrokenAddress(const std::string& text) {
    return !text.empty() && text.back() != '.' &&
           text.find_first_not_of("0123456789.") == std::string::npos;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The wire form of a dotted name, without its final zero, "\c" and "\DDD" escapes read;
// false for a name no query can carry (an empty label, one over 63 bytes, 255 bytes in all).
bool Wire(const std::string& text, std::string& wire) {
    wire.clear();
    if (text == ".") return true;
    std::string label;
    auto close = [&] {
        if (label.empty() || label.size() > 63) return false;
        wire += static_cast<char>(label.size());
        wire += label;
        label.clear();
        return true;
    };
    bool closed = false;
    for (std::size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '.') {
            if (!close()) return false;
            closed = true;
            continue;
        }
        closed = false;
        if (c == '\\') {
            if (++i == text.size()) return false;
            c = text[i];
            if (Digit(c)) {
                if (i + 2 >= text.size() || !Digit(text[i + 1]) || !Digit(text[i + 2]))
                    return false;
                int value = (c - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
                if (value > 255) return false;
                c = static_cast<char>(value);
                i += 2;
            }
        }
        label += c;
    }
    return (closed || close()) && wire.size() + 1 <= LongestWireName;
}

// A name the C library asks DNS for: labels of letters, digits, "-" and "_", not starting
// with "-"; the root alone too.
bool DnsName(const std::string& text) {
    std::string wire;
    if (text.empty() || !Wire(text, wire) || (wire.size() > 1 && wire[1] == '-')) return false;
    for (std::size_t at = 0; at < wire.size(); at += static_cast<unsigned char>(wire[at]) + 1)
        for (std::size_t i = at + 1; i <= at + static_cast<unsigned char>(wire[at]); i++) {
            char c = wire[i];
            if (!Digit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-' &&
                c != '_')
                return false;
        }
    return true;
}

std::uint16_t Be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A name of a message at *at, compressed or not, in wire form without its final zero and in
// lower case; *at moves past its place. False for a name that runs past the message, loops
// or is too long. As the C library tells a loop: a name that has visited as many bytes as
// the message holds, however many pointers it went through.
bool ReadName(const unsigned char* m, std::size_t n, std::size_t* at, std::string& name) {
    name.clear();
    std::size_t pos = *at, visited = 0;
    bool jumped = false;
    for (;;) {
        if (pos >= n) return false;
        unsigned length = m[pos];
        if ((length & 0xC0) == 0xC0) {
            if (pos + 1 >= n || (visited += 2) >= n) return false;
            if (!jumped) *at = pos + 2;
            jumped = true;
            pos = (length & 0x3F) << 8 | m[pos + 1];
            continue;
        }
        if (length & 0xC0) return false;
        pos++;
        if (length == 0) break;
        if (length > n - pos || name.size() + length + 2 > LongestWireName) return false;
        visited += length + 1;
        name += static_cast<char>(length);
        name.append(reinterpret_cast<const char*>(m + pos), length);
        pos += length;
    }
    if (!jumped) *at = pos;
    name = Lower(name);  // a length byte is at most 63, below the capitals
    return true;
}

// What the servers made of a name, or one datagram of a query: an address, no such name, no
// records, a failure that ends the asking, a server failure, or no answer. The last two
// hand the name to the next server; after a server failure (when the last answer read was
// one) the search goes on to the next domain, after no answer it stops. The C library ends
// the whole lookup at records that give no address of the name, or that it cannot read
// (Unusable: no address), and at records for a name no host may have, asked through a
// search domain (no such name).
enum class Outcome { Found, NoName, NoData, Failed, ServerFailed, NoAnswer, Unusable, Refused };

// What one datagram says; nothing for one that is not an answer to the query (another id,
// another question). hostName: the name asked may be a host's.
std::optional<Outcome> ReadReply(const unsigned char* m, std::size_t n, const std::string& query,
                                 bool hostName, std::uint32_t* address) {
    auto q = reinterpret_cast<const unsigned char*>(query.data());
    if (n < 12 || Be16(m) != Be16(q) || !(m[2] & 0x80) || Be16(m + 4) != 1) return std::nullopt;
    std::size_t at = 12;
    std::string owner, current = Lower(query.substr(12, query.size() - 12 - 5));
    if (!ReadName(m, n, &at, owner) || n - at < 4 || owner != current || Be16(m + at) != 1 ||
        Be16(m + at + 2) != 1)
        return std::nullopt;
    // Written out whole, the question ends where the query's does; through a pointer it is
    // still the answer to the query, but one whose records the C library cannot read.
    bool packed = at != query.size() - 4;
    at += 4;
    switch (m[3] & 0x0F) {
        case 0:
            break;
        case 3:
            return Outcome::NoName;
        case 2:
            return Outcome::ServerFailed;
        case 4:  // not implemented, refused: the C library asks the next server
        case 5:
            return Outcome::NoAnswer;
        default:
            return Outcome::Failed;
    }
    const int records = Be16(m + 6);
    bool cut = m[2] & 0x02, found = false;
    Outcome unread = cut ? Outcome::NoAnswer : Outcome::Unusable;  // cut short: another server
    if (records > 0 && packed) return unread;
    if (records > 0 && !hostName) return Outcome::Refused;
    // The first address of the name, or of the name the aliases before it lead to: as the C
    // library reads them, each alias moves the search to its target, whatever its owner. The
    // answers are read to the last, as the C library reads them whole; in one cut short,
    // only up to the cut. A record of another class is passed over unread.
    std::uint32_t first = 0;
    std::string target;
    for (int left = records; left > 0; left--) {
        if (!ReadName(m, n, &at, owner) || n - at < 10) return unread;
        std::uint16_t type = Be16(m + at), kind = Be16(m + at + 2), length = Be16(m + at + 8);
        at += 10;
        if (length > n - at) return unread;
        if (type == 5 && kind == 1) {
            std::size_t end = at;
            if (!ReadName(m, n, &end, target) || end > at + length) return unread;
            if (!found) current = target;
        }
        if (!found && kind == 1 && owner == current && type == 1 && length == 4) {
            std::memcpy(&first, m + at, 4);
            found = true;
            if (cut) break;
        }
        at += length;
    }
    if (!found) return records == 0 && !cut ? Outcome::NoData : unread;
    *address = first;
    return Outcome::Found;
}

// A query for the name's IPv4 address, recursion desired.
std::string Query(std::uint16_t id, const std::string& wire) {
    std::string query{
        static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    query += wire;
    query.append({0, 0, 1, 0, 1});
    return query;
}

std::uint16_t NewId() {
    std::uint16_t id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id)
        id = static_cast<std::uint16_t>(MonotonicMs() * 2654435761u >> 7);
    return id;
}

// A server's UDP socket, connected so that only its datagrams come in; -1 when there is none.
int Connect(const Server& server) {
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
        v6->sin6_scope_id = server.zone;
        size = sizeof *v6;
    } else {
        return -1;
    }
    int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), size) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// One try of a query on a server's socket: sent, then its answer waited for (nothing for
// none). An answer to an earlier try of the same query, come late, is as good. A datagram
// too short for a message ends the try, and sets *dropped: the C library closes every
// server's socket there, with the late answers they hold.
std::optional<Outcome> Try(int fd, const std::string& query, bool hostName, int waitMs,
                           unsigned char* buffer, std::uint32_t* address, bool* dropped) {
    if (send(fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size()))
        return std::nullopt;
    std::int64_t deadline = MonotonicMs() + waitMs;
    for (std::int64_t left; (left = deadline - MonotonicMs()) > 0;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t got = recv(fd, buffer, LargestReply, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) break;  // refused: no server there
        if (got < 12) {
            *dropped = true;
            break;
        }
        std::optional<Outcome> reply =
            ReadReply(buffer, static_cast<std::size_t>(got), query, hostName, address);
        if (reply) return reply;
    }
    return std::nullopt;
}

// The name asked of the servers in turn, round after round, with one id and one socket per
// server for all tries, as the C library does: the first server that knows the name, or
// knows that it has no such name, answers for all. The first server waits the time-out, a
// later one its share of the time-out doubled once per place down the list.
Outcome AskName(const Setup& setup, const std::string& wire, bool hostName,
                std::uint32_t* address) {
    std::string query = Query(NewId(), wire);
    // On the heap: a child's thread may have a small stack.
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(LargestReply);
    std::size_t count = setup.servers.size();
    std::vector<int> sockets(count, -2);  // -2: not yet opened
    Outcome asked = Outcome::NoAnswer;
    bool done = false;
    for (int round = 0; round < setup.attempts && !done; round++)
        for (std::size_t i = 0; i < count && !done; i++) {
            if (sockets[i] == -2) sockets[i] = Connect(setup.servers[i]);
            if (sockets[i] < 0) continue;
            int seconds = i == 0 ? setup.timeoutSeconds
                                 : (setup.timeoutSeconds << i) / static_cast<int>(count);
            bool dropped = false;
            std::optional<Outcome> reply =
                Try(sockets[i], query, hostName, std::max(seconds, 1) * 1000, buffer.get(), address,
                    &dropped);
            if (dropped)
                for (int& fd : sockets) {
                    if (fd >= 0) close(fd);
                    fd = -2;
                }
            if (!reply) continue;  // silence keeps what the last answer said
            asked = *reply;
            done = asked != Outcome::ServerFailed && asked != Outcome::NoAnswer;
        }
    for (int fd : sockets)
        if (fd >= 0) close(fd);
    return asked;
}

}  // namespace

Setup ReadSetup(const std::string& text, const std::string& hostName) {
    SetupReader reader;
    EachLine(text, [&](const std::string& line) { return reader.Line(line); });
    return reader.Done(hostName);
}

int ReadSetupFile(const std::string& path, const std::string& hostName, Setup& setup) {
    SetupReader reader;
    int e = EachFileLine(path, [&](const std::string& line) { return reader.Line(line); });
    if (e != 0 && e != ENOENT) return e;
    setup = reader.Done(hostName);
    return 0;
}

bool FromHosts(const std::string& text, const std::string& name, std::uint32_t* address) {
    bool found = false;
    EachLine(text, [&](const std::string& line) {
        return !(found = FromHostsLine(line, name, address));
    });
    return found;
}

int FromHostsFile(const std::string& path, const std::string& name, std::uint32_t* address,
                  bool* found) {
    *found = false;
    int e = EachFileLine(path, [&](const std::string& line) {
        return !(*found = FromHostsLine(line, name, address));
    });
    return e == ENOENT ? 0 : e;
}

int Ask(const Setup& setup, const std::string& name, std::uint32_t* address) {
    if (!DnsName(name)) return EAI_NONAME;
    // As the C library searches: a name with a final dot is asked as it is, one with at
    // least ndots dots as it is first, then the search domains in turn. Another domain is
    // tried after no such name, no records or a server failure; no answer at all, or a
    // final failure, ends the list. The name as it is comes last when not asked yet. A name
    // made with a search domain is asked even when no host may have it.
    std::size_t dots = static_cast<std::size_t>(std::count(name.begin(), name.end(), '.'));
    bool rooted = name.back() == '.';
    std::string wire;
    Outcome first = Outcome::NoAnswer, last = Outcome::NoAnswer;
    bool asIsAsked = false, searched = false, rootListed = false, noData = false,
         serverFailed = false;
    auto ask = [&](const std::string& text, bool hostName) {
        return last = Wire(text, wire) ? AskName(setup, wire, hostName, address) : Outcome::Failed;
    };
    auto over = [&] {
        return last == Outcome::Found || last == Outcome::Unusable || last == Outcome::Refused;
    };
    if (rooted || dots >= static_cast<std::size_t>(setup.ndots)) {
        first = ask(name, true);
        asIsAsked = true;
    }
    if (!over() && !rooted)
        for (const std::string& listed : setup.search) {
            std::string domain = listed.rfind('.', 0) == 0 ? listed.substr(1) : listed;
            searched = true;
            rootListed = rootListed || domain.empty();
            std::string built = name + "." + domain;
            Outcome a = ask(built, DnsName(built));
            noData = noData || a == Outcome::NoData;
            serverFailed = serverFailed || a == Outcome::ServerFailed;
            if (over() || a == Outcome::Failed || a == Outcome::NoAnswer) break;
        }
    if (!over() && !rooted && !asIsAsked && !rootListed &&
        (dots > 0 || !searched || !setup.noTldQuery))
        ask(name, true);
    if (last == Outcome::Found) return 0;
    if (last == Outcome::Unusable) return EAI_NODATA;
    if (last == Outcome::Refused) return EAI_NONAME;
    // The C library's code: the first try's when the name was asked as it is first, else no
    // address when a domain had none, else the last try's; a failure is temporary only when
    // the last name got no answer.
    Outcome told = asIsAsked      ? first
                   : noData       ? Outcome::NoData
                   : serverFailed ? Outcome::ServerFailed
                                  : last;
    if (told == Outcome::NoData) return EAI_NODATA;
    bool unanswered = last == Outcome::NoAnswer || last == Outcome::ServerFailed;
    bool temporary = told == Outcome::NoAnswer || told == Outcome::ServerFailed;
    return temporary && unanswered ? EAI_AGAIN : EAI_NONAME;
}

int Resolve(const char* name, std::uint32_t* address) {
    // In the C library's order: a numeric address, the set-up (a file unread fails every
    // name), a broken address refused, /etc/hosts, then DNS.
    std::string text = name;
    if (int r = Numeric(text, address); r != NotNumeric) return r;
    std::string host;
    Setup setup;
    bool found = false;
    int e = ReadSetupFile("/etc/resolv.conf", os::HostName(host) ? host : "", setup);
    if (e == 0 && BrokenAddress(text)) return EAI_NONAME;
    if (e == 0) e = FromHostsFile("/etc/hosts", text, address, &found);
    if (e != 0) {
        errno = e;
        return EAI_SYSTEM;
    }
    if (found) return 0;
    // The environment goes over the file, but not for a program run with raised rights.
    // LOCALDOMAIN ends at its first line's end, as a line of the file does; RES_OPTIONS is
    // read whole.
    if (getauxval(AT_SECURE) == 0) {
        if (const char* domains = std::getenv("LOCALDOMAIN")) {
            std::string text = domains;
            setup.search = Words(text.substr(0, text.find('\n')), SetupBlanks);
        }
        if (const char* options = std::getenv("RES_OPTIONS")) ReadOptions(options, 0, setup);
    }
    return Ask(setup, text, address);
}

}  // namespace korva::os::lookup
