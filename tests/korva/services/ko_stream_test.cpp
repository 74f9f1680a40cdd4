#include "korva/services/ko_stream.h"

#include <gtest/gtest.h>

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

}  // namespace
