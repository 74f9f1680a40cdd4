/*
 * Exercises the socket, client and server classes over real loopback sockets, checking return
 * values and error codes. Failures arrive as thrown KoException pointers, which CodeOf turns into
 * plain codes and hands back to the factory. Where a test needs exact bytes, a reset or silence, a
 * ScriptedPeer plays the other end on its own thread. The server tests instead run both ends on
 * one thread, relying on the kernel to queue connections and data between calls. Servers ask for
 * port 0 and the tests read back the port they got, so no fixed port has to be free.
 */
#include "korva/net/ko_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_socket_client.h"
#include "korva/net/ko_socket_server.h"
#include "tests/korva/net/scripted_peer.h"

namespace {

KoIPAddress Loopback() { return KoIPAddress(127, 0, 0, 1); }

// Runs f and gives back the code of the socket exception it throws (0: none).
template <class F>
KoInt64 CodeOf(F&& f, KoInt64* systemText = nullptr) {
    try {
        f();
    } catch (KoException* e) {
        // The code and the message length are read before Recycle, which sets the pointer to null.
        // Anything thrown that is not a KoException pointer passes through to the test framework.
        KoInt64 code = e->GetCode();
        if (systemText) *systemText = e->GetMsg()->GetLength();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

// Gives the port in host byte order, to compare with GetThePort or to pass to htons. If
// getsockname fails, the zeroed address makes the result 0.
std::uint16_t LocalPort(KoInt64 handle) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

TEST(KoSocketException, MessagesAndFactory) {
    EXPECT_EQ(std::u16string(KoSocketException::ErrorCodeToMessage(4352)), u"unknown socket error");
    EXPECT_EQ(std::u16string(KoSocketException::ErrorCodeToMessage(1)), u"unknown socket error");
    KoSocketException* e = KoExceptionFactory::CreateSocketException(512);
    EXPECT_TRUE(e->GetMsg()->Equals(u" socket time out"));
    EXPECT_EQ(e->GetType(), KoSocketException::Type);
    KoExceptionFactory::Recycle(&e);
    EXPECT_EQ(e, nullptr);
}

TEST(KoSocket, ArgumentChecksAndMissingHandle) {
    KoSocket s;
    char b[4];
    // The socket has no handle here, yet a negative size throws while a valid size returns -1, so
    // the size has to be checked before the handle.
    EXPECT_EQ(CodeOf([&] { s.Send(b, -1); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(s.Send(b, 4), -1);
    EXPECT_EQ(s.Recv(b, 4), -1);
    EXPECT_EQ(KoSocket::Send(s.GetHandle(), b, 0), 0);
    EXPECT_EQ(s.GetIPAddress()->GetValue(), 0u);
}

TEST(KoSocket, StaticRecvRefusesANegativeSize) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string sent(64, 'p');
    ASSERT_EQ(write(pair[1], sent.data(), sent.size()), 64);
    // The buffer is smaller than the 64 queued bytes on purpose: -1 converted to an unsigned size
    // is huge, so a Recv that passed it on would write past these 8 bytes.
    std::vector<char> small(8, 0);
    EXPECT_EQ(CodeOf([&] { KoSocket::Recv(pair[0], small.data(), -1); }),
              KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(std::string(small.begin(), small.end()), std::string(8, '\0'));
    // Nothing was taken off the socket.
    std::vector<char> all(128);
    EXPECT_EQ(KoSocket::Recv(pair[0], all.data(), 128), 64);
    close(pair[0]);
    close(pair[1]);
}

TEST(KoSocket, FailuresCarryTheirFrame) {
    // A handle that is no socket at all.
    char b[4];
    // Caught by hand because CodeOf gives back neither the type nor the stack trace. Without
    // ADD_FAILURE, a Recv that returned normally would skip every check and pass.
    try {
        KoSocket::Recv(999999, b, 4);
        ADD_FAILURE();
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoSocketExceptionCode::SocketErrorNotConnect);
        EXPECT_EQ(e->GetType(), KoSocketException::Type);
        EXPECT_TRUE(e->GetStackTrace()->Equals(u"KoSocket::Recv(KoIntPtr, KoPBuf, KoInt64)"));
        KoExceptionFactory::Recycle(&e);
    }
}

TEST(KoSocketClient, ConnectFailures) {
    KoSocketClient c;
    KoIPAddress lo = Loopback();
    // The last argument is the protocol. With 3 the expected code is the one for an invalid
    // socket, not for a failed connection, and the handle must still be 0 afterwards.
    EXPECT_EQ(CodeOf([&] { c.Connect(&lo, 1, 1000, 1000, true, 3); }),
              KoSocketExceptionCode::SocketErrorInvalidSocket);
    EXPECT_EQ(c.GetHandle(), 0);
    // A port nobody listens on: take one from a server that is then closed.
    KoUInt16 port;
    {
        KoSocketServer s(0);
        port = s.GetPort();
    }
    EXPECT_EQ(CodeOf([&] { c.Connect(&lo, port); }), KoSocketExceptionCode::SocketConnectFailed);
    EXPECT_EQ(c.GetHandle(), 0);
}

TEST(KoSocket, SendsInPiecesAndReceives) {
    peertest::ScriptedPeer peer;
    std::string reply(10000, 'x');
    peer.Accept().ReadRequest().Write(reply).Close();
    peer.Start();
    KoSocketClient c;
    KoIPAddress lo = Loopback();
    c.Connect(&lo, peer.Port());
    std::string body(10000, 'b');
    // Content-Length must match the body: the peer reads until it has the 42 bytes of head plus
    // 10000, so Send must report 10042. A larger number would leave the peer waiting for bytes
    // that never come.
    std::string request = "POST / HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + body;
    EXPECT_EQ(KoSocket::Send(c.GetHandle(), request.data(), static_cast<KoInt64>(request.size())),
              static_cast<KoInt64>(request.size()));
    std::string got;
    std::vector<char> buf(4096);
    // The 10000-byte reply exceeds the 4096-byte buffer, so at least three receives are needed.
    // The assertion inside stops the loop on a count of 0 or less, which would otherwise repeat
    // forever or become a huge append size.
    while (got.size() < reply.size()) {
        KoInt64 n = c.Recv(buf.data(), static_cast<KoInt64>(buf.size()));
        ASSERT_GT(n, 0);
        got.append(buf.data(), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, reply);
    // WaitDone is also true when the script broke off at a failed step, so the comparisons of
    // reply and request are what show that the exchange was complete.
    ASSERT_TRUE(peer.WaitDone());
    EXPECT_EQ(peer.Requests().at(0), request);
    // The peer has closed: the next receive says so.
    EXPECT_EQ(CodeOf([&] { c.Recv(buf.data(), 10); }),
              KoSocketExceptionCode::SocketErrorConnectionClose);
}

TEST(KoSocket, ResetTimeoutAndWouldBlock) {
    peertest::ScriptedPeer peer;
    // The order of connections matters: the first accepted gets the reset, the second is held in
    // silence. The UDP client further down takes no step of the script.
    peer.Accept().Reset().Accept().Hold();
    peer.Start();
    KoIPAddress lo = Loopback();
    char buf[16];

    KoSocketClient reset;
    reset.Connect(&lo, peer.Port());
    EXPECT_EQ(CodeOf([&] { reset.Recv(buf, sizeof buf); }),
              KoSocketExceptionCode::SocketConnectReset);

    // A silent peer: a blocking socket's time-out runs out, a non-blocking one has nothing.
    KoSocketClient slow;
    slow.Connect(&lo, peer.Port(), 200, 200, true);
    EXPECT_EQ(CodeOf([&] { slow.Recv(buf, sizeof buf); }),
              KoSocketExceptionCode::SocketErrorTimeout);
    KoSocketClient eager;
    // For UDP, Connect prepares the socket without contacting a peer, so port 0 will do. Nothing
    // is ever sent to it, so the non-blocking Recv fails at once.
    eager.Connect(&lo, 0, 1000, 1000, false, KoSocketProtocol::UDP);
    KoInt64 textLength = 0;
    EXPECT_EQ(CodeOf([&] { KoSocket::Recv(eager.GetHandle(), buf, sizeof buf); }, &textLength),
              KoSocketExceptionCode::SystemError);
    // The fixed text is 21 characters with its leading space, so a length above 22 means that more
    // than one separator was added.
    EXPECT_GT(textLength, 22);  // " unknown socket error" and the system's text
}

TEST(KoSocketServer, AcceptFillsPeerAddress) {
    KoSocketServer server(0);
    ASSERT_NE(server.GetPort(), 0);
    KoSocketClient c;
    KoIPAddress lo = Loopback();
    // Connect can return before Accept is called because the kernel completes the handshake and
    // queues the connection on the listening socket.
    c.Connect(&lo, server.GetPort());
    KoSocket accepted;
    server.Accept(&accepted);
    ASSERT_NE(accepted.GetHandle(), 0);
    EXPECT_EQ(accepted.GetIPAddress()->GetValue(), lo.GetValue());
    EXPECT_EQ(accepted.GetIPAddress()->GetThePort(), LocalPort(c.GetHandle()));
    EXPECT_EQ(accepted.Send(const_cast<char*>("hi"), 2), 2);
    char buf[4];
    EXPECT_EQ(c.Recv(buf, 4), 2);
    accepted.Close();
    server.CloseServer();
    // The second call checks that closing an already closed server does no harm and leaves the
    // handle at 0.
    server.CloseServer();
    EXPECT_EQ(server.GetHandle(), 0);
}

TEST(KoSocketServer, PortInUseAndBadProtocol) {
    KoSocketServer first(0);
    // The first server must still be alive here, since its hold on the port is what makes the
    // second bind fail.
    EXPECT_EQ(CodeOf([&] { KoSocketServer second(first.GetPort()); }),
              KoSocketExceptionCode::SocketBindFailed);
    EXPECT_EQ(CodeOf([&] { KoSocketServer odd(0, 100, 100, true, 5, 7); }),
              KoSocketExceptionCode::SocketErrorInvalidSocket);
}

TEST(KoSocketServer, UdpRoundTrip) {
    KoSocketServer server(0, 2000, 2000, true, 511, KoSocketProtocol::UDP);
    KoSocketClient client;
    KoIPAddress lo = Loopback();
    client.Connect(&lo, server.GetPort(), 2000, 2000, true, KoSocketProtocol::UDP);
    // The client socket is ready but unconnected; the test names its destination.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server.GetPort());
    // Connecting a UDP socket sends nothing. It sets the destination that Send relies on, gives
    // the socket a local port for LocalPort to read, and limits what it receives to datagrams from
    // the server's address and port.
    ASSERT_EQ(
        connect(static_cast<int>(client.GetHandle()), reinterpret_cast<sockaddr*>(&to), sizeof to),
        0);
    EXPECT_EQ(client.Send(const_cast<char*>("ping"), 4), 4);
    char buf[16] = {};
    EXPECT_EQ(KoSocket::Recv(server.GetHandle(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    sockaddr_in back{};
    back.sin_family = AF_INET;
    back.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    back.sin_port = htons(LocalPort(client.GetHandle()));
    // The server's socket has no destination of its own, so the reply names one through sendto. It
    // must leave from this handle, or the connected client would not receive it.
    ASSERT_EQ(sendto(static_cast<int>(server.GetHandle()), "pong", 4, 0,
                     reinterpret_cast<sockaddr*>(&back), sizeof back),
              4);
    EXPECT_EQ(client.Recv(buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
}

}  // namespace
