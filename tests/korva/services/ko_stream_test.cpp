#include "korva/services/ko_stream.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/korva/services/file_test_support.h"

namespace {

TEST(KoStreamTest, UnreadBytesLieBetweenTheTwoPositions) {
    KoStream stream;
    EXPECT_EQ(stream.GetMemorySizeUseMax(), KoStream::MemorySizeDefault);
    EXPECT_EQ(stream.Write("abc", 3), 3);
    unsigned char b = 0;
    for (char expected : {'a', 'b', 'c'}) {
        EXPECT_EQ(stream.ReadByte(&b), 1);
        EXPECT_EQ(b, expected);
    }
    EXPECT_EQ(stream.ReadByte(&b), 0);
    EXPECT_EQ(stream.WriteByte('d'), 1);
    char buffer[10] = {};
    EXPECT_EQ(stream.Read(buffer, 10), 1);
    EXPECT_EQ(buffer[0], 'd');
    EXPECT_EQ(stream.Read(buffer, 10), 0);
}

TEST(KoStreamTest, SeekMovesBothPositions) {
    KoStream stream(0x100000, 0x80000);
    stream.Write("xyz", 3);
    stream.Seek(5);
    char buffer[4] = {};
    EXPECT_EQ(stream.Read(buffer, 4), 0);  // nothing unread until more is written
    stream.Write("Q", 1);
    char at = 0;
    stream.KoBuffer::Read(5, &at, 1);
    EXPECT_EQ(at, 'Q');
    EXPECT_EQ(stream.Read(buffer, 4), 1);
    EXPECT_EQ(filetest::CodeOf([&] { stream.Seek(-1); }), KoExceptionCode::ArgumentOutOfRange);
}

// The write position cannot pass the last whole block: such a write is refused and the
// positions stay, so no byte is ever written where it cannot be read back.
TEST(KoStreamTest, AWritePastTheOffsetRangeIsRefused) {
    const KoInt64 lastEnd = INT64_MAX / 0x80000 * 0x80000;
    KoStream stream;
    stream.Seek(INT64_MAX);
    EXPECT_EQ(filetest::CodeOf([&] { stream.WriteByte('x'); }),
              KoExceptionCode::ArgumentOutOfRange);
    unsigned char b = 0;
    EXPECT_EQ(stream.ReadByte(&b), 0);
    stream.Seek(lastEnd - 1);
    EXPECT_EQ(stream.WriteByte('z'), 1);
    EXPECT_EQ(filetest::CodeOf([&] { stream.Write("yy", 2); }),
              KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(stream.ReadByte(&b), 1);
    EXPECT_EQ(b, 'z');
    EXPECT_EQ(stream.ReadByte(&b), 0);
}

}  // namespace
