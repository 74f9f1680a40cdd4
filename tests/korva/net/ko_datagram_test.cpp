#include "korva/net/ko_datagram.h"

#include <gtest/gtest.h>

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
    struct {
        KoInt64 sent;
        KoInt64 buffer;
    } cases[] = {{10, 600}, {600, 600}, {601, 600}, {0, 16}};
    for (const auto& c : cases) {
        std::vector<KoByte> out(static_cast<size_t>(c.sent), 0x4B);
        ASSERT_EQ(KoDatagram::SendTo(a->GetHandle(), out.data(), c.sent, loopback, b->GetPort()),
                  c.sent);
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
        std::unique_ptr<KoSocketServer> b(Udp(a->GetPort()));
        ADD_FAILURE() << "second bind succeeded";
    } catch (KoSocketException* e) {
        EXPECT_EQ(e->GetCode(), KoSocketExceptionCode::SocketBindFailed);
        KoException* base = e;
        KoExceptionFactory::Recycle(&base);
    }
}

}  // namespace
