/*
 * Checks a byte store addressed by 64-bit offsets. KoBuffer spreads a transfer over blocks of one
 * size and keeps them within a memory limit, while KoBlock holds the bytes of one block and the
 * range changed since it was last synced. The tests go from block sizes and transfers across
 * blocks to eviction and to offsets near the end of the 64-bit range. Refusals are compared by
 * exception code through CodeOf.
 */
#include "korva/services/ko_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "korva/core/ko_data.h"
#include "tests/korva/services/file_test_support.h"

namespace {

using filetest::CodeOf;

// A limit of 0 becomes two blocks, while 0x500000 already holds two and is kept. A request is
// raised to a supported size, which need not be the next power of two: 0x300000 gives 0x800000.
// Requests of 0, below 0 or above 0x2000000 get 0x80000.
TEST(KoBufferTest, BlockSizeIsFittedAndTheLimitHoldsTwoBlocks) {
    struct {
        KoInt64 limit, requested, block, expectedLimit;
    } cases[] = {
        {0, 0, 0x80000, 0x100000},
        {0, 1000000, 0x100000, 0x200000},
        {0, 0x300000, 0x800000, 0x1000000},
        {0, 0x2000000, 0x2000000, 0x4000000},
        {0, 0x2000001, 0x80000, 0x100000},
        {0, -1, 0x80000, 0x100000},
        {0x500000, 0x80000, 0x80000, 0x500000},
    };
    for (const auto& c : cases) {
        KoBuffer buffer(c.limit, c.requested);
        EXPECT_EQ(buffer.GetMemorySizeUseMax(), c.expectedLimit) << c.requested;
        EXPECT_EQ(buffer.GetBlockByOffset(0)->GetSize(), c.block) << c.requested;
        EXPECT_EQ(buffer.GetMemorySizeUsed(), c.block);
    }
}

TEST(KoBufferTest, TransfersCrossBlockBoundaries) {
    KoBuffer buffer(0, 0);
    const char text[] = "0123456789";
    // Five bytes go to the end of the first block and five to the start of the second. The read at
    // 0x80000 - 2 starts at the fourth character and takes two bytes from each block.
    EXPECT_EQ(buffer.Write(0x80000 - 5, text, 10), 10);
    char back[10] = {};
    EXPECT_EQ(buffer.Read(0x80000 - 5, back, 10), 10);
    EXPECT_EQ(std::string(back, 10), "0123456789");
    KoData* data = buffer.Read(0x80000 - 2, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data->GetPointer()), 4), "3456");
    KoBuffer::Recycle(&data);
    EXPECT_EQ(data, nullptr);
}

TEST(KoBufferTest, APlainBufferLosesTheBytesOfAnEvictedBlock) {
    KoBuffer buffer(0, 0);  // two 512 KiB blocks
    // The third block passes the limit of two, so the first is dropped. With nothing behind the
    // buffer to reload it from, its "x" reads back as 0.
    for (KoInt64 block = 0; block < 3; ++block) buffer.Write(block * 0x80000, "x", 1);
    EXPECT_EQ(buffer.GetMemorySizeUsed(), 0x100000);
    // Starts as neither 0 nor "x", so a read that leaves it untouched fails the test.
    char b = 'q';
    buffer.Read(0, &b, 1);
    EXPECT_EQ(b, 0);
    EXPECT_TRUE(buffer.Collect());
    EXPECT_EQ(buffer.GetMemorySizeUsed(), 0);
}

TEST(KoBufferTest, NegativeOffsetsAndLengthsAreRefused) {
    KoBuffer buffer(0, 0);
    char b[4];
    EXPECT_EQ(CodeOf([&] { buffer.Read(-1, b, 1); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { buffer.Read(0, b, -1); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { buffer.Write(-3, b, 1); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { buffer.Read(-1, 2); }), KoExceptionCode::ArgumentOutOfRange);
}

// The last whole 512 KiB block ends here; a block behind it would end past 2^63.
constexpr KoInt64 LastEnd = INT64_MAX / 0x80000 * 0x80000;

// A range that would run past the last whole block is refused, never wrapped to a negative
// offset; the byte just before that end is still a byte like any other.
TEST(KoBufferTest, RangesPastTheLastWholeBlockAreRefused) {
    KoBuffer buffer(0, 0);
    // LastEnd is 2^63 - 0x80000. An offset beyond it is refused even with length 0; LastEnd - 2 is
    // a good offset, but four bytes from there end two past the limit; INT64_MAX - 1 plus 4 would
    // overflow.
    struct {
        KoInt64 offset, length;
    } refused[] = {
        {INT64_MAX, 1}, {INT64_MAX, 0}, {LastEnd, 1}, {LastEnd - 2, 4}, {INT64_MAX - 1, 4}};
    char b[4] = {};
    for (const auto& r : refused) {
        EXPECT_EQ(CodeOf([&] { buffer.Write(r.offset, "abcd", r.length); }),
                  KoExceptionCode::ArgumentOutOfRange)
            << r.offset << "+" << r.length;
        EXPECT_EQ(CodeOf([&] { buffer.Read(r.offset, b, r.length); }),
                  KoExceptionCode::ArgumentOutOfRange)
            << r.offset << "+" << r.length;
    }
    EXPECT_EQ(buffer.Write(LastEnd - 1, "z", 1), 1);
    EXPECT_EQ(buffer.Read(LastEnd - 1, b, 1), 1);
    EXPECT_EQ(b[0], 'z');
}

// A length no buffer can hold is refused before any memory is asked for.
TEST(KoBufferTest, ReadingALengthNoBufferCanHoldIsRefused) {
    KoBuffer buffer(0, 0);
    // These lengths also run past the last whole block, so the code OutOfMemory shows that this
    // overload judges the size of its result before the range.
    for (KoInt64 n : {INT64_MAX, INT64_MAX - 1, INT64_MAX - 118})
        EXPECT_EQ(CodeOf([&] { buffer.Read(0, n); }), KoExceptionCode::OutOfMemory) << n;
}

TEST(KoBlockTest, ABlockEndingPastTheOffsetRangeIsRefused) {
    EXPECT_EQ(CodeOf([] { KoBlock block(0, INT64_MAX - 10, 100); }),
              KoExceptionCode::ArgumentOutOfRange);
    KoBlock block(1, 100, 10);
    block.Write(0, "k", 0, 1);
    // A refused Set must leave the space, the start and the changed range as they were, or the
    // pending "k" would be written back to a wrong place.
    EXPECT_EQ(CodeOf([&] { block.Set(2, INT64_MAX, 10); }), KoExceptionCode::ArgumentOutOfRange);
    KoInt64 start = -1, length = -1;
    KoByte* bytes = nullptr;
    block.GetModifyPosition(&start, &bytes, &length);  // untouched by the refused move
    EXPECT_EQ(block.GetSpaceID(), 1);
    EXPECT_EQ(start, 100);
    EXPECT_EQ(length, 1);
}

TEST(KoBlockTest, ModifiedRangeRunsFromTheLowestToTheHighestWrite) {
    KoBlock block(3, 3000, 1000);
    KoInt64 start = -1, length = -1;
    KoByte* bytes = nullptr;
    block.GetModifyPosition(&start, &bytes, &length);
    EXPECT_EQ(length, 0);  // clean: nothing to write back
    block.Write(500, "b", 0, 1);
    block.Write(10, "a", 0, 1);
    // The start is an offset in the whole space, 3000 + 10, and the length is 500 - 10 + 1 = 491.
    // The pointer is to the first changed byte, so index 490 is position 500; the unwritten bytes
    // between the two writes are part of the range.
    block.GetModifyPosition(&start, &bytes, &length);
    EXPECT_EQ(start, 3010);
    EXPECT_EQ(length, 491);
    EXPECT_EQ(bytes[0], 'a');
    EXPECT_EQ(bytes[490], 'b');
    EXPECT_TRUE(block.Sync());
    block.GetModifyPosition(&start, &bytes, &length);
    EXPECT_EQ(length, 0);
    char out[2] = {};
    // The arguments are the position in the block, the target, the index in the target and the
    // length, so the byte lands in out[1].
    EXPECT_EQ(block.Read(10, out, 1, 1), 1);
    EXPECT_EQ(out[1], 'a');
    block.Set(4, 4000, 1000);  // same size: the data stays
    block.Read(500, out, 0, 1);
    EXPECT_EQ(out[0], 'b');
    block.Clear();
    block.Read(500, out, 0, 1);
    EXPECT_EQ(out[0], 0);
    // Position 999 is the last of 1000, so two bytes from there run one past the block.
    EXPECT_EQ(CodeOf([&] { block.Write(999, "xy", 0, 2); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { block.Read(-1, out, 0, 1); }), KoExceptionCode::ArgumentOutOfRange);
}

}  // namespace
