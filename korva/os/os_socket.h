#pragma once
// IPv4 sockets. Handles are descriptors opened close-on-exec; a handle is never 0, so that
// 0 can mean "no socket" to the code above. Addresses are 32-bit values in network byte
// order (first octet in the lowest byte); ports are in host byte order. Failures give
// errno values; an interrupted call is retried here.

#include <cstdint>
#include <string>

namespace korva::os {

// A stream (udp false) or datagram socket; 0 and the handle, or errno.
int SocketOpen(bool udp, std::int64_t* handle);
void SocketClose(std::int64_t handle);

// 0 or errno.
int SocketSetBlocking(std::int64_t handle, bool blocking);
bool SocketIsBlocking(std::int64_t handle);
// Send and receive time-outs in milliseconds (0: none); 0 or errno.
int SocketSetSendTimeout(std::int64_t handle, std::int32_t ms);
int SocketSetRecvTimeout(std::int64_t handle, std::int32_t ms);
// Segments go out as soon as they are written, not held for the peer's acknowledgement of
// earlier ones; 0 or errno.
int SocketSetNoDelay(std::int64_t handle);

int SocketConnect(std::int64_t handle, std::uint32_t address, std::uint16_t port);
// Binds to every interface, with address reuse so a restarted server gets its port back.
// Datagram endpoints bind without reuse: a second one on a taken port fails.
int SocketBind(std::int64_t handle, std::uint16_t port, bool reuse = true);
int SocketListen(std::int64_t handle, std::int32_t backlog);
// The port the socket is bound to, 0 when unknown.
std::uint16_t SocketLocalPort(std::int64_t handle);
// The local address that datagrams to the peer leave from (the source address of the route
// to it), found on a datagram socket of its own that connects without sending. 0 or errno
// (ENETUNREACH when no route leads there).
int SocketLocalAddressToward(std::uint32_t peer, std::uint16_t port, std::uint32_t* local);
// 0 with the new handle and the peer, or errno.
int SocketAccept(std::int64_t handle, std::int64_t* accepted, std::uint32_t* address,
                 std::uint16_t* port);

// Bytes moved (0 for a stream the peer has closed), or -1 with *error set. Sending never
// raises SIGPIPE. With more, the system holds the bytes back for what follows at once.
std::int64_t SocketSend(std::int64_t handle, const void* data, std::int64_t n, int* error,
                        bool more = false);
std::int64_t SocketRecv(std::int64_t handle, void* buffer, std::int64_t n, int* error);
// Up to n bytes of an open file from *offset on (moved past what went), sent as SocketSend
// sends: on a library thread the wait for room is a poll that the abort ends (ECANCELED),
// within the socket's send time-out. Bytes moved, 0 at the file's end, or -1 with *error.
std::int64_t SocketSendFile(std::int64_t handle, std::int64_t file, std::int64_t* offset,
                            std::int64_t n, int* error);

// Datagrams. SendTo gives the bytes sent or -1 with *error set. RecvFrom receives one
// datagram of up to n bytes and gives its real length, which is larger than n when the
// datagram did not fit (its rest is lost), or -1 with *error set.
std::int64_t SocketSendTo(std::int64_t handle, const void* data, std::int64_t n,
                          std::uint32_t address, std::uint16_t port, int* error);
std::int64_t SocketRecvFrom(std::int64_t handle, void* buffer, std::int64_t n,
                            std::uint32_t* address, std::uint16_t* port, int* error);
// Asks for a receive buffer of the given size; the system may grant less. 0 or errno.
int SocketSetRecvBuffer(std::int64_t handle, std::int32_t bytes);

// What an errno value of a transfer means to the socket layer.
enum class SocketFailure {
    NoBuffers,      // the system has no buffer space for now: try again
    NoDescriptors,  // the process or the system has no descriptor free for now
    WouldBlock,     // nothing to move now; on a blocking socket its time-out ran out
    TimedOut,
    NetReset,
    Aborted,
    Reset,
    NotSocket,
    NotConnected,
    Shutdown,  // the socket was shut down for this direction, or the peer went away
    Refused,
    Other,
};
SocketFailure ClassifySocketError(int error);

// Resolves a host name to its first IPv4 address: 0, or a resolver error code whose text
// ResolveErrorText gives. A child made by fork resolves without the C library's lookup
// (os_name_lookup.h).
int ResolveIPv4(const char* name, std::uint32_t* address);
std::string ResolveErrorText(int code);

}  // namespace korva::os
