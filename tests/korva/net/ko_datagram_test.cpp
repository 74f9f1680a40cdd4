/*
 * Sends UDP datagrams between sockets on loopback and checks what sender and receiver are told,
 * then that a bound port cannot be taken twice and which local address faces a given peer. The
 * first socket of a test binds to port 0 and is asked for the port it got, so no fixed number can
 * collide with another program. IPv4 addresses are passed as 32-bit values in network byte order,
 * as in sin_addr.
 */
#include "korva/net/ko_datagram.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_socket_exception.h"
#include "korva/net/ko_socket_server.h"

namespace {

KoSocketServer* Udp(KoUInt16 port) {
    return new KoSocketServer(port, 5000, 5000, true, 1, KoSocketProtocol::UDP);
}

TEST(KoDatagram, SendsAndReportsTheRealLengthOfWhatDidNotFit) {
    std::unique_ptr<KoSocketServer> a(Udp(0)), b(Udp(0));
    KoUInt32 loopback = KoIPAddress(127, 0, 0, 1).GetValue();
    // ReceiveFrom returns the datagram's full length, not the bytes stored: 601 sent into a buffer
    // of 600 gives 601. An empty datagram gives 0, which is not a failure.
    struct {
        KoInt64 sent;
        KoInt64 buffer;
    } cases[] = {{10, 600}, {600, 600}, {601, 600}, {0, 16}};
    for (const auto& c : cases) {
        std::vector<KoByte> out(static_cast<size_t>(c.sent), 0x4B);
        ASSERT_EQ(KoDatagram::SendTo(a->GetHandle(), out.data(), c.sent, loopback, b->GetPort()),
                  c.sent);
        // The spare last byte starts at 0 while the payload is 0x4B, so in the 601 case a write
        // past the 600 would show.
        std::vector<KoByte> in(static_cast<size_t>(c.buffer) + 1, 0);
        KoUInt32 from = 0;
        KoUInt16 port = 0;
        EXPECT_EQ(KoDatagram::ReceiveFrom(b->GetHandle(), in.data(), c.buffer, &from, &port),
                  c.sent);
        EXPECT_EQ(from, loopback);
        EXPECT_EQ(port, a->GetPort());
        EXPECT_EQ(in[static_cast<size_t>(c.buffer)], 0);  // nothing written past the buffer
    }
    EXPECT_TRUE(KoDatagram::SetReceiveBuffer(b->GetHandle(), 1 << 20));
    EXPECT_EQ(KoDatagram::SendTo(0, "x", 1, loopback, 1), -1);
}

TEST(KoDatagram, UdpPortsAreNotShared) {
    std::unique_ptr<KoSocketServer> a(Udp(0));
    try {
        // The constructor itself binds, so it throws here and b never owns anything.
        std::unique_ptr<KoSocketServer> b(Udp(a->GetPort()));
        ADD_FAILURE() << "second bind succeeded";
    } catch (KoSocketException* e) {
        EXPECT_EQ(e->GetCode(), KoSocketExceptionCode::SocketBindFailed);
        KoException* base = e;
        KoExceptionFactory::Recycle(&base);
    }
}

// The address a reply to a peer would come from: the interface on the route to it, not the
// first address of the host name (127.0.1.1 on Debian, which no peer can answer).
TEST(KoDatagram, LocalAddressIsTheOneOnTheRouteToThePeer) {
    KoUInt32 loopback = KoIPAddress(127, 0, 0, 1).GetValue();
    KoUInt32 local = 0;
    ASSERT_TRUE(KoDatagram::LocalAddressToward(loopback, 20000, &local));
    EXPECT_EQ(local, loopback);
    EXPECT_FALSE(KoDatagram::LocalAddressToward(loopback, 20000, nullptr));

    // Each non-loopback interface of the host reaches itself from its own address.
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
            !(i->ifa_flags & IFF_UP))
            continue;
        KoUInt32 own = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        KoUInt32 found = 0;
        // EXPECT rather than ASSERT, because a return from here would skip freeing the list.
        EXPECT_TRUE(KoDatagram::LocalAddressToward(own, 20000, &found)) << i->ifa_name;
        EXPECT_EQ(found, own) << i->ifa_name;
    }
    freeifaddrs(list);
}

}  // namespace
