/*
 * Checks single packets, their pool and the wire helpers without a socket. A packet is dirtied,
 * recycled and taken again to show that the pool cleans what it hands out. The other tests pin
 * down the size limits and the exact bytes of addresses and numbers.
 */
#include "kivra/transport/ko_dp_packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "korva/core/ko_exception.h"
#include "korva/net/ko_ip_address.h"

namespace {

// Looks at the whole capacity, not just the first GetSize bytes, so remains of an earlier use show
// up even when the size is 0.
bool AllZeroAfterFamily(KoDPPacket* p) {
    const KoByte* a = p->GetAddress();
    if (a[0] != 2) return false;
    for (int i = 1; i < KoDPPacket::AddressSize; ++i)
        if (a[i] != 0) return false;
    for (int i = 0; i < KoDPPacket::Capacity; ++i)
        if (p->GetHeader()[i] != 0) return false;
    return p->GetSize() == 0;
}

TEST(KoDPPacket, NewAndRecycledPacketsAreClean) {
    KoDPPacketsCache cache(-1, 5000);
    KoDPPacket* p = cache.NewPacket();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZeroAfterFamily(p));
    p->SetSize(896);
    std::memset(p->GetHeader(), 0xAB, 896);
    // Byte 0 keeps the family, 2; the other 127 of the 128 bytes are dirtied.
    std::memset(p->GetAddress() + 1, 0xCD, 127);
    KoDPPacket* first = p;
    cache.Recycle(p);
    EXPECT_EQ(p, nullptr);
    KoDPPacket* again = cache.NewPacket();
    EXPECT_EQ(again, first);  // the pool hands the same object back
    EXPECT_TRUE(AllZeroAfterFamily(again));
    cache.Recycle(again);
}

TEST(KoDPPacket, SetSizeBounds) {
    KoDPPacket p;
    p.SetSize(896);
    EXPECT_EQ(p.GetSize(), 896);
    for (KoInt64 bad : {KoInt64{897}, KoInt64{100000}, KoInt64{-1}}) {
        try {
            p.SetSize(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (KoException* e) {
            EXPECT_EQ(e->GetCode(), KoExceptionCode::ArgumentOutOfRange);
            KoExceptionFactory::Recycle(&e);
        }
        // A refused size must leave the earlier one in place.
        EXPECT_EQ(p.GetSize(), 896);
    }
}

TEST(KoDPPacket, AddressLayout) {
    KoByte a[128];
    std::memset(a, 0xff, sizeof a);
    KoIPAddress ip(127, 0, 0, 1);
    KoDPPacket::MakeAddress(a, &ip, 0x1234);
    // The port is in network order, high byte first, unlike the little-endian packet fields tested
    // below.
    const KoByte expected[8] = {2, 0, 0x12, 0x34, 127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(a, expected, 8), 0);
    for (int i = 8; i < 128; ++i) EXPECT_EQ(a[i], 0) << i;
    EXPECT_EQ(KoDPPacket::AddressPort(a), 0x1234);
    EXPECT_EQ(KoDPPacket::AddressValue(a), ip.GetValue());
}

TEST(KoDPWire, LittleEndianFields) {
    KoByte b[16] = {};
    KoDPWire::Put(b, 3, 0x0102030405060708ull, 8);
    EXPECT_EQ(b[3], 0x08);
    // The lowest byte goes to offset 3 and the highest to 3 + 7 = 10.
    EXPECT_EQ(b[10], 0x01);
    EXPECT_EQ(KoDPWire::Get(b, 3, 8), 0x0102030405060708ull);
    EXPECT_EQ(KoDPWire::Get(b, 3, 2), 0x0708u);
}

}  // namespace
