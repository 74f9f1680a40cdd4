#pragma once
// What a forked child holds of its parent's sockets: the engines' tests ask whether the child
// still has a copy of a socket on the engine's port after dropping what it inherited.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>

#include "korva/core/ko_types.h"

namespace kivra_test {

// Whether this process holds a socket (UDP or TCP, listening or connected) whose own port is
// this one; with listening, only a TCP socket that listens there (a server's connections
// may still be closing when a child is forked).
inline bool HoldsPort(KoUInt16 port, bool listening = false) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = atoi(e.path().filename().c_str());
        sockaddr_in a{};
        socklen_t n = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET ||
            ntohs(a.sin_port) != port)
            continue;
        int accepts = 0;
        socklen_t size = sizeof accepts;
        if (!listening ||
            (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepts, &size) == 0 && accepts))
            return true;
    }
    return false;
}

// A TCP socket listening on the port.
inline bool HoldsListener(KoUInt16 port) { return HoldsPort(port, true); }

}  // namespace kivra_test
