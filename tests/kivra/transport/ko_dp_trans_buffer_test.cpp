/*
 * Pins down how transfer buffers treat ids, offsets and reads out of range. The base class answers
 * -1 or null, and KoDPTransData stores real bytes and grows when written past its end. Its KoData
 * part must show the same content.
 */
#include "kivra/transport/ko_dp_trans_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"

namespace {

TEST(KoDPTransBuffer, BaseHoldsNoBytes) {
    KoDPTransBuffer b;
    KoByte x[4] = {};
    EXPECT_EQ(b.GetType(), 0x9100001);
    EXPECT_EQ(b.GetSize(), -1);
    EXPECT_EQ(b.Read(x, 4), -1);
    EXPECT_EQ(b.Read(0, x, 4), -1);
    EXPECT_EQ(b.Read(KoInt64{0}, KoInt64{4}), nullptr);
    EXPECT_EQ(b.Write(x, 4), -1);
    EXPECT_EQ(b.Write(0, x, 4), -1);
}

TEST(KoDPTransBuffer, SetIdClearsWhatALongerIdLeft) {
    KoDPTransData d;
    KoByte id[16];
    // An id holds 16 bytes, so XYZ is cut off.
    d.SetId("0123456789abcdefXYZ", 19);
    d.GetId(id, 16);
    EXPECT_EQ(std::memcmp(id, "0123456789abcdef", 16), 0);
    d.SetId("ab", 2);
    d.GetId(id, 16);
    // The 14 bytes after ab must be zero, with nothing left of the longer id.
    EXPECT_EQ(std::memcmp(id, "ab\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    KoString* text = KoStringFactory::CreateString(u"peer");
    d.SetId(text);
    KoStringFactory::Recycle(&text);
    KoByte some[3] = {9, 9, 9};
    d.GetId(some, 2);  // only what was asked for
    EXPECT_EQ(some[0], 'p');
    EXPECT_EQ(some[2], 9);
}

TEST(KoDPTransData, OffsetReadsAndWrites) {
    KoDPTransData d;
    EXPECT_EQ(d.GetType(), 0x9100003);
    EXPECT_EQ(d.GetSize(), 0);
    EXPECT_EQ(d.Write(10, "hello", 5), 5);  // grows to offset + n
    EXPECT_EQ(d.GetSize(), 15);
    // Bytes 0 to 9 were never written; the gap is filled with zeros.
    EXPECT_EQ(d.GetPointer()[0], 0);
    KoByte out[5];
    EXPECT_EQ(d.Read(10, out, 5), 5);
    EXPECT_EQ(std::memcmp(out, "hello", 5), 0);
    // 12 + 5 = 17 is more than 15: the read is refused whole, not shortened to 3 bytes.
    EXPECT_EQ(d.Read(12, out, 5), -1);  // past the end
    EXPECT_EQ(d.Read(-1, out, 1), -1);
    EXPECT_EQ(d.Write(-1, "x", 1), -1);
    KoData* copy = d.Read(11, 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->Equals("ell", 3));
    // The caller gives the copy back through the buffer, which also clears the pointer.
    d.Recycle(copy);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(d.Read(14, 2), nullptr);
    // The KoData part is the payload: a caller reads it as a KoData.
    KoData* asData = &d;
    EXPECT_EQ(asData->GetSize(), 15);
}

}  // namespace
