#pragma once
// A download that never ends by itself, for the stop tests of the server and of the program:
// a 64 MiB file, asked for by a client with a 4 KiB receive buffer that reads nothing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace stalled {

// A sparse file of 64 MiB, read as zeros; false when it cannot be made.
inline bool MakeBigFile(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool made = ftruncate(fd, 64 << 20) == 0;
    close(fd);
    return made;
}

// A client on 127.0.0.1 that has asked for the target and holds its first bytes unread: the
// server's send then waits for room that never comes. -1 when a step fails, or when no byte
// arrives within a patience wide enough for a loaded machine.
inline int StartDownload(std::uint16_t port, const std::string& target) {
    using namespace std::chrono_literals;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    auto end = std::chrono::steady_clock::now() + 20s;
    for (int queued = 0; ioctl(fd, FIONREAD, &queued) != 0 || queued == 0;) {
        if (std::chrono::steady_clock::now() > end) {
            close(fd);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(300ms);  // from the first bytes into the wait for room
    return fd;
}

}  // namespace stalled
