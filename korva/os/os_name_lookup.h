#pragma once
// Name lookups of a child made by fork. The C library's lookup (getaddrinfo) takes a
// process-wide lock of its resolver set-up, which a child finds held for ever when a thread
// of its parent, the library's or the application's, was looking a name up at the fork. So a
// forked child looks names up itself, from the files the C library reads and with its answers
// on them: a numeric address, then /etc/hosts, then the DNS servers of /etc/resolv.conf (with
// its search domains and options, and LOCALDOMAIN and RES_OPTIONS over them), asked over UDP.
// Both files are read line by line, whatever their size; one that exists but cannot be read
// whole fails the lookup. Other sources that the system's name service may list (mDNS, NIS,
// systemd's) are not asked there.

#include <cstdint>
#include <string>
#include <vector>

namespace korva::os::lookup {

// A DNS server: a numeric IPv4 or IPv6 address (the IPv6 one with its zone), and its port.
struct Server {
    std::string address;
    std::uint16_t port = 53;
    std::uint32_t zone = 0;
};

// What the lookup takes of /etc/resolv.conf, with the C library's defaults and bounds.
struct Setup {
    std::vector<Server> servers;      // the first three listed; none: this host
    std::vector<std::string> search;  // the last "search" or "domain" line
    int ndots = 1;                    // fewer dots: the search domains are tried first
    int timeoutSeconds = 5;           // for the first server; later ones share a longer wait
    int attempts = 2;                 // rounds over the servers; none: no server is asked
    bool noTldQuery = false;          // a name without dots is never asked as it is
};
// Without a search or domain line, the search domain is what follows the host name's first dot.
Setup ReadSetup(const std::string& text, const std::string& hostName);
// The same from a file; a missing one says nothing. 0, or the errno of a file unread.
int ReadSetupFile(const std::string& path, const std::string& hostName, Setup& setup);
// The first IPv4 address a hosts file lists for the name (its name or an alias, in any case):
// an IPv4 line's, 127.0.0.1 for an IPv6 loopback line, a.b.c.d for ::ffff:a.b.c.d.
bool FromHosts(const std::string& text, const std::string& name, std::uint32_t* address);
// The same from a file; a missing one lists nothing. 0, or the errno of a file unread.
int FromHostsFile(const std::string& path, const std::string& name, std::uint32_t* address,
                  bool* found);
// Asks the servers for the name's IPv4 address, through its search domains. 0 or an EAI_
// code: EAI_NONAME for no such name, EAI_NODATA for a name without one, EAI_AGAIN when no
// server answered the last name asked. A name that is no host name is asked of nobody. As
// with the C library, an answer with records but no address of the name, or one that cannot
// be read, ends the lookup with EAI_NODATA, and one with records for a name made with a
// search domain that no host name may have (".#c") ends it with EAI_NONAME.
int Ask(const Setup& setup, const std::string& name, std::uint32_t* address);

// The whole lookup of a forked child, from the system's files. 0 or an EAI_ code (EAI_SYSTEM
// with errno for a file unread).
int Resolve(const char* name, std::uint32_t* address);

}  // namespace korva::os::lookup
