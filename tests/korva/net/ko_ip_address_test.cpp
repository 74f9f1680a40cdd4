#include "korva/net/ko_ip_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"

namespace {

std::u16string Text(KoIPAddress& a) {
    KoString* s = a.ToString();
    std::u16string out(s->GetPointer(), static_cast<std::size_t>(s->GetLength()));
    KoIPAddress::Recycle(&s);
    return out;
}

TEST(KoIPAddress, OctetsSitInNetworkOrder) {
    KoIPAddress a("192.168.1.20");
    EXPECT_EQ(a.GetValue(), 0x1401A8C0u);
    EXPECT_EQ(a.GetAddr1(), 192);
    EXPECT_EQ(a.GetAddr4(), 20);
    a.SetAddr3(7);
    EXPECT_EQ(a.GetAddr3(), 7);
    EXPECT_EQ(a.GetAddr2(), 168);
    KoIPAddress b(10, 0, 0, 1);
    EXPECT_EQ(b.GetValue(), 0x0100000Au);
}

TEST(KoIPAddress, ParsesTextAndKeepsPortWithoutColon) {
    KoIPAddress a;
    a.SetThePort(1234);
    a.Set("192.168.1.20");
    EXPECT_EQ(a.GetThePort(), 1234);
    a.Set(u"192.168.1.20:8080");
    EXPECT_EQ(a.GetThePort(), 8080);
    EXPECT_EQ(a.GetValue(), 0x1401A8C0u);
}

TEST(KoIPAddress, RefusesWhatIsNoDottedAddress) {
    // "1.2.3.300" once became 1.2.3.44: an octet above 255 is refused now. So is a piece that
    // is no decimal number ("1..2.3" was 1.0.2.3), and a port that is none or too large
    // (":70000" was port 4464).
    const char* bad[] = {"1.2.3",      "1.2.3.4.5",        "1.2.3.300",     "256.0.0.1",
                         "",           "1.2.3.4294967340", "1..2.3",        "1.2.3.x",
                         "1.2.3.4x",   " 1.2.3.4",         "1.2.3.-4",      "1.2.3.4:",
                         "1.2.3.4:8o", "1.2.3.4:65536",    "1.2.3.4:70000", "1.2.3.4:-1"};
    for (const char* text : bad) {
        KoIPAddress a(9, 9, 9, 9);
        a.SetThePort(99);
        try {
            a.Set(text);
            ADD_FAILURE() << text;
        } catch (KoException* e) {
            EXPECT_EQ(e->GetCode(), KoExceptionCode::InvalidArgument) << text;
            KoExceptionFactory::Recycle(&e);
        }
        EXPECT_EQ(a.GetValue(), 0u) << text;
        EXPECT_EQ(a.GetThePort(), 0) << text;
    }
}

TEST(KoIPAddress, ToStringShowsPortOtherThan0And80) {
    struct {
        KoUInt16 port;
        std::u16string text;
    } cases[] = {{80, u"10.0.0.1"}, {0, u"10.0.0.1"}, {8080, u"10.0.0.1:8080"}};
    for (auto& c : cases) {
        KoIPAddress a(10, 0, 0, 1);
        a.SetThePort(c.port);
        EXPECT_EQ(Text(a), c.text);
    }
}

TEST(KoIPAddress, DataRecordRoundTrips) {
    struct {
        KoUInt16 port;
        KoInt64 size;
    } cases[] = {{80, 20}, {8080, 24}, {0, 24}};
    for (auto& c : cases) {
        KoIPAddress a(1, 2, 3, 4);
        a.SetThePort(c.port);
        KoData* d = a.ToData();
        ASSERT_EQ(d->GetSize(), c.size);
        EXPECT_EQ(d->GetValueInt32(0), c.size == 20 ? 4 : 5);
        EXPECT_EQ(d->GetValueInt32(1), 1);
        EXPECT_EQ(d->GetValueInt32(4), 4);
        // The short record stands for port 80 and reads back as such (it once read port 0).
        KoIPAddress back(d);
        EXPECT_EQ(back.GetValue(), a.GetValue());
        EXPECT_EQ(back.GetThePort(), c.port);
        KoIPAddress::Recycle(&d);
        EXPECT_EQ(d, nullptr);
    }
    KoData odd(12);
    KoIPAddress none(&odd);
    EXPECT_EQ(none.GetValue(), 0u);
}

// A record's octet past 255 or port past 65535 names no address, as in text: its low bits
// named another host or port (300 gave 44, 65616 port 80).
TEST(KoIPAddress, DataRecordOutOfRangeIsNoAddress) {
    struct {
        const char* what;
        std::vector<KoInt32> record;
    } cases[] = {
        {"octet 300", {5, 300, 2, 3, 4, 8080}},  {"octet -1", {5, 1, 2, 3, -1, 8080}},
        {"short, octet 256", {4, 1, 2, 256, 4}}, {"port 65616", {5, 1, 2, 3, 4, 65616}},
        {"port -8080", {5, 1, 2, 3, 4, -8080}},
    };
    for (const auto& c : cases) {
        KoData record(static_cast<KoInt64>(c.record.size() * 4));
        for (std::size_t i = 0; i < c.record.size(); ++i)
            record.SetValueInt32(static_cast<KoInt64>(i), c.record[i]);
        KoIPAddress a(&record);
        EXPECT_EQ(a.GetValue(), 0u) << c.what;
        EXPECT_EQ(a.GetThePort(), 0) << c.what;
    }
}

// Set reads back the text ToString writes: the address always, and the port it shows;
// port 0 and 80 are not shown, and the port an address had stays.
TEST(KoIPAddress, TextReadsBackAsTheAddressItWasWrittenFrom) {
    const KoUInt32 values[] = {0u, 0xFFFFFFFFu, 0x0100007Fu, 0x01020304u, 0x80FF0A00u};
    const KoUInt16 ports[] = {0, 1, 79, 80, 81, 8080, 65535};
    for (KoUInt32 v : values) {
        for (KoUInt16 p : ports) {
            KoIPAddress a(v);
            a.SetThePort(p);
            KoString* text = a.ToString();
            KoIPAddress back;
            back.SetThePort(80);
            back.Set(text);
            EXPECT_EQ(back.GetValue(), v) << v;
            EXPECT_EQ(back.GetThePort(), p == 0 ? 80 : p) << v << ":" << p;
            KoIPAddress::Recycle(&text);
        }
    }
}

}  // namespace
