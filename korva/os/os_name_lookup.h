#pragma once
// Name lookups of a child made by fork. The C library's lookup (getaddrinfo) takes a
// process-wide lock of its resolver set-up, which a child finds held for ever when a thread
// of its parent, the library's or the application's, was looking a name up at the fork. So a
// forked child looks names up itself, from the files the C library reads: a numeric address,
// then /etc/hosts, then the DNS servers of /etc/resolv.conf (with its search domains and
// options, and LOCALDOMAIN and RES_OPTIONS over them), asked over UDP. Other sources that the
// system's name service may list (mDNS, NIS, systemd's) are not asked there.

#include <cstdint>
#include <string>
#include <vector>

namespace korva::os::lookup {

// A DNS server: a numeric IPv4 or IPv6 address, and its port.
struct Server {
    std::string address;
    std::uint16_t port = 53;
};

// What the lookup takes of /etc/resolv.conf, with the C library's defaults and bounds.
struct Setup {
    std::vector<Server> servers;      // the first three listed; none: this host
    std::vector<std::string> search;  // the last "search" or "domain" line
    int ndots = 1;                    // fewer dots: the search domains are tried first
    int timeoutSeconds = 5;           // per server and try
    int attempts = 2;                 // rounds over the servers
};
// Without a search or domain line, the search domain is what follows the host name's first dot.
Setup ReadSetup(const std::string& text, const std::string& hostName);
// The first IPv4 address a hosts file lists for the name (its name or an alias, in any case).
bool FromHosts(const std::string& text, const std::string& name, std::uint32_t* address);
// Asks the servers for the name's IPv4 address, through its search domains. 0 or an EAI_
// code: EAI_NONAME for no such name, EAI_NODATA for a name without one, EAI_AGAIN when no
// server answered.
int Ask(const Setup& setup, const std::string& name, std::uint32_t* address);

// A child made by fork: its lookups are the library's own.
bool InForkedChild();
// The whole lookup of a forked child, from the system's files. 0 or an EAI_ code.
int Resolve(const char* name, std::uint32_t* address);

}  // namespace korva::os::lookup
