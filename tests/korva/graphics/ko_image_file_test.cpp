// The BMP and raw pixel files of a pixel block: layouts, round trips, an independent
// reader, refused headers, and golden images of the drawing operations.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_circle.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_graphics_collection.h"
#include "korva/graphics/ko_pixel_block.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_shape.h"
#include "tests/child_support.h"
#include "tests/korva/graphics/graphics_test_support.h"

using childtest::PeakGrowth;
using graphics_test::FinishesInChild;
using graphics_test::ThrownCode;
namespace fs = std::filesystem;

namespace {

// The golden images and the script read_image.py are looked up beside this source file, by the
// path the compiler recorded. A test program run where that source tree is absent finds neither.
const fs::path Here = fs::path(__FILE__).parent_path();

// A file that cannot be opened gives an empty string, not an error, so callers notice a missing
// file only by comparing size or content.
std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Truncating matters because the malformed cases reuse one file name: a shorter case must not keep
// the tail of the longer one before it.
void WriteAll(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Copies the content into a string, so the KoData can be recycled at once while the bytes are
// still being checked.
std::string Bytes(KoData* d) {
    return std::string(reinterpret_cast<const char*>(d->GetPointer()),
                       static_cast<size_t>(d->GetSize()));
}

// Lists the pixels row by row from the top, pixel (x, y) landing at index y * width + x. The width
// and height are not part of the result, so tests that care about the shape check it separately.
std::vector<KoUInt32> Pixels(KoPixelBlock& b) {
    std::vector<KoUInt32> v;
    for (KoInt32 y = 0; y < b.GetHeight(); y++)
        for (KoInt32 x = 0; x < b.GetWidth(); x++) v.push_back(b.GetPixel(x, y));
    return v;
}

// Fills a block so that swapped channels, rows or columns show up in a comparison. Pixel (2, 1)
// gets 40 * 1 + 2 = 0x2A in the top byte and 3 * 0x102030 = 0x306090 below it, together
// 0x2A306090. In tall or wide blocks the top byte runs past 255; the unsigned arithmetic just
// wraps there. With a width or height of 0 nothing is set.
std::unique_ptr<KoPixelBlock> Sample(KoInt32 w, KoInt32 h) {
    auto b = std::make_unique<KoPixelBlock>(w, h);
    for (KoInt32 y = 0; y < h; y++)
        for (KoInt32 x = 0; x < w; x++)
            b->SetPixel(x, y,
                        0x01000000u * static_cast<KoUInt32>(40 * y + x) +
                            0x00102030u * static_cast<KoUInt32>(x + 1));
    return b;
}

// Gives each test a directory of its own, so tests may use fixed file names without meeting each
// other's files, even when several test processes run at once.
class KoImageFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* env = std::getenv("KORVA_TEST_TMP");
        fs::path base = env ? env : fs::temp_directory_path();
        fs::create_directories(base);
        std::string pattern = (base / "image-XXXXXX").string();
        // mkdtemp replaces the six X characters inside the string itself, which is why root is
        // taken from pattern only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        // With an error code passed in, a failed removal is ignored instead of being thrown out of
        // TearDown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Only builds the name and creates nothing, so a test can also ask for the path of a file that
    // must not exist.
    std::unique_ptr<KoString> PathOf(const std::string& name) {
        std::string p = (root / name).string();
        return std::make_unique<KoString>(p.c_str());
    }
    fs::path root;
};

TEST_F(KoImageFileTest, BitmapLayout) {
    KoPixelBlock b(2, 1);
    b.SetPixel(0, 0, 0x11223344);
    b.SetPixel(1, 0, 0x55667788);
    KoData* file = b.ToFileBitmap();
    std::string bytes = Bytes(file);
    KoPixelBlock::Recycle(&file);
    // 54 header bytes and 2 * 1 pixels of 4 bytes make 62, which is the 0x3E expected in the size
    // field below.
    ASSERT_EQ(bytes.size(), 62u);
    // The length is given because the literal holds zero bytes, at which a plain C string would
    // end.
    EXPECT_EQ(bytes.substr(0, 6), std::string("BM\x3E\0\0\0", 6));
    // Each pixel is stored with its low byte first: 0x11223344 becomes 44 33 22 11.
    EXPECT_EQ(bytes.substr(54), std::string("\x44\x33\x22\x11\x88\x77\x66\x55", 8));

    KoPixelBlock tall(1, 2);
    tall.SetPixel(0, 0, 0xFF0000AA);  // P on top
    tall.SetPixel(0, 1, 0xFF0000BB);  // Q below, written first
    auto path = PathOf("tall.bmp");
    EXPECT_EQ(tall.ToFileBitmap(path.get()), 62);
    std::string written = ReadAll(root / "tall.bmp");
    EXPECT_EQ(static_cast<KoByte>(written[54]), 0xBB);
    KoPixelBlock* back = KoPixelBlock::FromFileBitmap32(path.get());
    // The file holds the bottom row first, so equal pixels here mean that the reader turned the
    // rows back.
    EXPECT_EQ(Pixels(*back), Pixels(tall));
    KoPixelBlock::Recycle(&back);
    // The path was written a few lines above. The writer refuses to replace an existing file, so
    // each file a test writes this way needs a fresh name.
    EXPECT_EQ(ThrownCode([&] { tall.ToFileBitmap(path.get()); }),
              KoIOExceptionCode::FileExistsCreateFailed);
}

TEST_F(KoImageFileTest, RawLayout) {
    auto b = Sample(3, 2);
    auto path = PathOf("block.bin");
    EXPECT_TRUE(b->ToFileBin(path.get()));
    std::string bytes = ReadAll(root / "block.bin");
    // 56 header bytes and 3 * 2 pixels of 4 bytes.
    ASSERT_EQ(bytes.size(), 80u);
    // The same eight bytes that Raw() below produces from its first field, 0x08000100 with the low
    // byte first.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x00\x01\x00\x08\0\0\0\0", 8));
    KoPixelBlock* back = KoPixelBlock::FromFileBin(path.get());
    EXPECT_EQ(Pixels(*back), Pixels(*b));
    KoPixelBlock::Recycle(&back);
    auto missing = PathOf("missing.bin");
    EXPECT_EQ(ThrownCode([&] { KoPixelBlock::FromFileBin(missing.get()); }),
              KoIOExceptionCode::FileNotFound);
    EXPECT_EQ(ThrownCode([&] { KoPixelBlock::FromFileBitmap32(missing.get()); }),
              KoIOExceptionCode::FileNotFound);
}

// Each reader takes back what its writer wrote, for blocks of every shape the library
// makes, the empty ones included.
TEST_F(KoImageFileTest, ReadersTakeBackWhatTheWritersWrote) {
    // The 40 x 7 block is large enough for the top byte of Sample() to wrap. The last three are
    // empty in both directions, in width only and in height only.
    const struct {
        KoInt32 w, h;
    } sizes[] = {{1, 1}, {1, 9}, {9, 1}, {3, 5}, {40, 7}, {0, 0}, {0, 4}, {4, 0}};
    for (const auto& size : sizes) {
        auto b = Sample(size.w, size.h);
        // The index doubles as the kind below: 0 is the bitmap, 1 the raw form. Both are recycled
        // in the inner loop, whether or not their reader succeeded.
        KoData* files[] = {b->ToFileBitmap(), b->ToBin()};
        for (int kind = 0; kind < 2; kind++) {
            // Stays null when the reader throws, so the checks on the block are skipped while the
            // loop still goes on to the next file.
            KoPixelBlock* back = nullptr;
            KoInt64 code = ThrownCode([&] {
                back = kind == 0 ? KoPixelBlock::FromBitmap32(files[kind]->GetPointer(),
                                                              files[kind]->GetSize())
                                 : KoPixelBlock::FromBin(files[kind]->GetPointer(),
                                                         files[kind]->GetSize());
            });
            // ThrownCode gives 0 when nothing was thrown.
            EXPECT_EQ(code, 0) << size.w << "x" << size.h << " " << kind;
            if (back) {
                EXPECT_EQ(Pixels(*back), Pixels(*b)) << size.w << "x" << size.h << " " << kind;
                // Compares the area, since Pixels() is an empty list for every empty block and
                // says nothing about its sides.
                EXPECT_EQ(back->GetWidth() * back->GetHeight(), size.w * size.h);
                KoPixelBlock::Recycle(&back);
            }
            KoPixelBlock::Recycle(&files[kind]);
        }
    }
}

// A round trip alone would pass if writer and reader shared the same mistake, so here a Python
// script decodes the files. It needs python3 on the search path.
TEST_F(KoImageFileTest, AnIndependentReaderAgrees) {
    auto b = Sample(5, 3);
    for (const char* kind : {"bmp", "raw"}) {
        auto path = PathOf(std::string("sample.") + kind);
        if (std::string(kind) == "bmp")
            b->ToFileBitmap(path.get());
        else
            b->ToFileBin(path.get());
        std::string command = "python3 " + (Here / "read_image.py").string() + " " + kind + " " +
                              (root / (std::string("sample.") + kind)).string();
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        int w = 0, h = 0;
        // The script prints width and height in decimal, then the pixels in hexadecimal. Without
        // the two sizes there is nothing to compare, so the test stops here.
        ASSERT_EQ(std::fscanf(pipe, "%d %d", &w, &h), 2) << kind;
        std::vector<KoUInt32> read;
        unsigned v;
        while (std::fscanf(pipe, "%x", &v) == 1) read.push_back(v);
        // The loop above has read up to the end of the numbers, and the exit status then tells
        // whether the script itself failed.
        EXPECT_EQ(pclose(pipe), 0) << kind;
        EXPECT_EQ(w, 5);
        EXPECT_EQ(h, 3);
        // Comparing whole lists catches missing and surplus pixels as well as wrong ones, and
        // fixes the order as top row first.
        EXPECT_EQ(read, Pixels(*b)) << kind;
    }
}

// A BMP header with the given fields, followed by `pixels` bytes.
std::string Bmp(KoInt32 w, KoInt32 h, KoUInt16 bpp, KoUInt32 offset, size_t pixels) {
    // Everything not set below stays 0, the pixels included.
    std::string s(54 + pixels, '\0');
    // Stores the low n bytes of v, lowest first: put(10, 54, 4) writes 36 00 00 00.
    auto put = [&](size_t at, KoUInt32 v, int n) {
        for (int i = 0; i < n; i++) s[at + i] = static_cast<char>(v >> (8 * i));
    };
    s[0] = 'B';
    s[1] = 'M';
    put(2, static_cast<KoUInt32>(s.size()), 4);
    put(10, offset, 4);
    // The info header takes 40 bytes from position 14 on, so it ends at 54, the smallest offset at
    // which pixels can start.
    put(14, 40, 4);
    // The cast keeps the bit pattern, so a width of -1 is stored as FF FF FF FF and a negative
    // height keeps its sign for the reader.
    put(18, static_cast<KoUInt32>(w), 4);
    put(22, static_cast<KoUInt32>(h), 4);
    put(26, 1, 2);
    put(28, bpp, 2);
    return s;
}

// Builds a raw file: seven fields of 8 bytes, lowest byte first, then zeroed pixels from position
// 56 on. Width, height and count sit at 32, 40 and 48. The count is in bytes, 4 for a single
// pixel, and is independent of the bytes really appended, so a header can state more than the file
// holds.
std::string Raw(KoInt64 w, KoInt64 h, KoInt64 count, size_t pixels) {
    std::string s(56 + pixels, '\0');
    KoInt64 fields[7] = {0x08000100, 0, 0, 0, w, h, count};
    for (int f = 0; f < 7; f++)
        for (int i = 0; i < 8; i++)
            s[8 * f + i] = static_cast<char>(static_cast<KoUInt64>(fields[f]) >> (8 * i));
    return s;
}

TEST_F(KoImageFileTest, MalformedHeadersAreRefused) {
    // Bmp(1, 1, 32, 54, 4) would be valid, and most cases change one thing about it. The 2 x 2
    // case needs 2 * 2 * 4 = 16 bytes but holds 12. The huge case needs more bytes than a signed
    // 64-bit number can count. INT32_MIN has no positive counterpart in 32 bits, so its sign
    // cannot simply be dropped to get the number of rows.
    struct {
        const char* name;
        std::string bytes;
    } bmps[] = {
        {"short", std::string("BM", 2)},
        {"signature", "XX" + Bmp(1, 1, 32, 54, 4).substr(2)},
        {"negative width", Bmp(-1, 1, 32, 54, 4)},
        {"24 bits", Bmp(1, 1, 24, 54, 4)},
        {"pixels past the end", Bmp(2, 2, 32, 54, 12)},
        {"offset past the end", Bmp(1, 1, 32, 4000, 4)},
        {"offset inside the header", Bmp(1, 1, 32, 10, 4)},
        {"huge", Bmp(0x7FFFFFFF, 0x7FFFFFFF, 32, 54, 4)},
        {"most negative height", Bmp(1, INT32_MIN, 32, 54, 4)},
        // Wider than any block can be, as the constructor refuses it.
        {"empty with columns past the limit", Bmp(0x7FFFFFFF, 0, 32, 54, 0)},
    };
    for (const auto& c : bmps) {
        const auto* p = reinterpret_cast<const KoByte*>(c.bytes.data());
        EXPECT_EQ(ThrownCode([&] {
                      // The delete matters only if a reader wrongly accepts the header; the block
                      // is then freed and the test fails on the code.
                      delete KoPixelBlock::FromBitmap32(p, static_cast<KoInt64>(c.bytes.size()));
                  }),
                  KoExceptionCode::WrongFormat)
            << c.name;
        // The same bytes go through the file reader, which must refuse them with the same code as
        // the memory reader.
        WriteAll(root / "bad.bmp", c.bytes);
        auto path = PathOf("bad.bmp");
        EXPECT_EQ(ThrownCode([&] { delete KoPixelBlock::FromFileBitmap32(path.get()); }),
                  KoExceptionCode::WrongFormat)
            << c.name;
    }
    // A negative height is a top-down file: accepted, the first stored row on top.
    std::string topDown = Bmp(1, -2, 32, 54, 8);
    // Sets the lowest byte of the first stored pixel. The second pixel stays 0, so treating the
    // file as bottom-up would put 0 on top.
    topDown[54] = 1;
    KoPixelBlock* b =
        KoPixelBlock::FromBitmap32(reinterpret_cast<const KoByte*>(topDown.data()), 62);
    EXPECT_EQ(b->GetPixel(0, 0), 1u);
    KoPixelBlock::Recycle(&b);

    // The sizes are 64-bit fields here, so their products can wrap: 2^33 * 2^32 is 2^65, which
    // becomes 0 in 64 bits and would match the count of 0. 2^31 rows are one more than a 32-bit
    // height can express. 4096 * 16384 pixels of 4 bytes are the 256 MB of the last two cases,
    // refused whether the count claims them all or only 4 bytes.
    struct {
        const char* name;
        std::string bytes;
    } raws[] = {
        {"short", Raw(1, 1, 4, 4).substr(0, 40)},
        {"negative width", Raw(-1, 1, 4, 4)},
        {"negative height", Raw(1, -1, 4, 4)},
        {"negative count", Raw(1, 1, -4, 4)},
        {"huge", Raw(1LL << 31, 1LL << 31, 4, 4)},
        {"wrapping product", Raw(1LL << 33, 1LL << 32, 0, 0)},
        {"empty with rows past a block's", Raw(0, 1LL << 31, 0, 0)},
        {"empty with columns past the limit", Raw(0x7FFFFFFF, 0, 0, 0)},
        // A block costs no more than the file could hold: its pixels are in the file.
        {"pixels past the end", Raw(2, 1, 8, 4)},
        {"256 MB stated, none held", Raw(4096, 16384, 1LL << 28, 0)},
        {"256 MB stated, 4 bytes counted and held", Raw(4096, 16384, 4, 4)},
    };
    for (const auto& c : raws) {
        const auto* p = reinterpret_cast<const KoByte*>(c.bytes.data());
        EXPECT_EQ(ThrownCode([&] {
                      delete KoPixelBlock::FromBin(p, static_cast<KoInt64>(c.bytes.size()));
                  }),
                  KoExceptionCode::WrongFormat)
            << c.name;
        WriteAll(root / "bad.bin", c.bytes);
        auto path = PathOf("bad.bin");
        EXPECT_EQ(ThrownCode([&] { delete KoPixelBlock::FromFileBin(path.get()); }),
                  KoExceptionCode::WrongFormat)
            << c.name;
    }
    // A width or height of 0 is an empty block, as the writers write one; its rows cost
    // nothing, however many.
    for (const std::string& empty :
         {Bmp(0, 1, 32, 54, 4), Bmp(1, 0, 32, 54, 4), Bmp(0, 0x7FFFFFFF, 32, 54, 4)}) {
        // 58 is the full length, 54 header bytes and 4 spare pixel bytes that an empty block
        // leaves unused.
        b = KoPixelBlock::FromBitmap32(reinterpret_cast<const KoByte*>(empty.data()), 58);
        EXPECT_EQ(b->GetWidth() * b->GetHeight(), 0);
        KoPixelBlock::Recycle(&b);
    }
    for (const std::string& emptyRaw : {Raw(0, 1, 4, 4), Raw(0, 0x7FFFFFFF, 4, 4)}) {
        b = KoPixelBlock::FromBin(reinterpret_cast<const KoByte*>(emptyRaw.data()), 60);
        EXPECT_EQ(b->GetWidth(), 0);
        KoPixelBlock::Recycle(&b);
    }

    // A pixel count below the block's gives that many bytes; the rest stays 0.
    std::string shortCount = Raw(2, 1, 4, 8);
    // Byte 56 belongs to the first pixel and byte 60 to the second. The count of 4 covers only the
    // first, so the 7 must not appear although the file holds it. Unlike the refused 4096 x 16384
    // case, the file has all 2 * 1 * 4 = 8 bytes of the block.
    shortCount[56] = 9;
    shortCount[60] = 7;
    b = KoPixelBlock::FromBin(reinterpret_cast<const KoByte*>(shortCount.data()), 64);
    EXPECT_EQ(Pixels(*b), (std::vector<KoUInt32>{9, 0}));
    KoPixelBlock::Recycle(&b);
    WriteAll(root / "count.bin", shortCount);
    auto countPath = PathOf("count.bin");
    // Stops on a throw, because b would not have been set to a new block and the lines below use
    // it.
    ASSERT_EQ(ThrownCode([&] { b = KoPixelBlock::FromFileBin(countPath.get()); }), 0);
    EXPECT_EQ(Pixels(*b), (std::vector<KoUInt32>{9, 0}));
    KoPixelBlock::Recycle(&b);
}

// A file of a few bytes stating an empty block of 50 million rows reads as that empty block,
// which its writer writes back and its reader takes again, and the rows cost no memory (a
// table of rows would take 400 MB). Measured in a child, whose peak starts at what it holds.
TEST_F(KoImageFileTest, StatedRowsOfAnEmptyBlockCostNoMemory) {
    constexpr KoInt32 Rows = 50000000;
    // 64 MB lies far below the 400 MB of a row table, yet leaves room for ordinary allocations
    // during the measurement.
    constexpr KoInt64 Limit = 64 << 20;
    const struct {
        const char* name;
        std::string bytes;
        bool bmp;
    } files[] = {
        {"bmp", Bmp(0, Rows, 32, 54, 0), true},
        {"top-down bmp", Bmp(0, -Rows, 32, 54, 0), true},
        {"raw", Raw(0, Rows, 0, 0), false},
    };
    for (const auto& f : files) {
        WriteAll(root / "empty", f.bytes);
        auto path = PathOf("empty");
        // Reads back what the writer produced, while the first read takes the handmade bytes or
        // the file.
        auto fromBytes = [&](KoData* d) {
            return f.bmp ? KoPixelBlock::FromBitmap32(d->GetPointer(), d->GetSize())
                         : KoPixelBlock::FromBin(d->GetPointer(), d->GetSize());
        };
        for (bool fromFile : {false, true}) {
            // Each combination gets a child of its own, since the peak of a process never falls
            // and an earlier case would hide the growth of a later one. Checks that fail inside
            // are recorded in the child, so this process learns of them through held.
            bool held = FinishesInChild([&] {
                KoInt64 growth = PeakGrowth([&] {
                    KoPixelBlock* b = nullptr;
                    KoInt64 code = ThrownCode([&] {
                        const auto* p = reinterpret_cast<const KoByte*>(f.bytes.data());
                        auto n = static_cast<KoInt64>(f.bytes.size());
                        b = fromFile ? (f.bmp ? KoPixelBlock::FromFileBitmap32(path.get())
                                              : KoPixelBlock::FromFileBin(path.get()))
                                     : (f.bmp ? KoPixelBlock::FromBitmap32(p, n)
                                              : KoPixelBlock::FromBin(p, n));
                    });
                    // Leaves only the measured function, before the null b is used; the growth is
                    // still checked afterwards.
                    ASSERT_EQ(code, 0);
                    EXPECT_EQ(b->GetWidth(), 0);
                    // The top-down file states -Rows, but the block reports a positive height.
                    EXPECT_EQ(b->GetHeight(), Rows);
                    KoData* again = f.bmp ? b->ToFileBitmap() : b->ToBin();
                    // Just the bare header of each format: no pixels and no trace of the rows
                    // beyond the stated number.
                    EXPECT_EQ(again->GetSize(), f.bmp ? 54 : 56);
                    KoPixelBlock* back = fromBytes(again);
                    EXPECT_EQ(back->GetWidth(), 0);
                    EXPECT_EQ(back->GetHeight(), Rows);
                    KoPixelBlock::Recycle(&back);
                    KoPixelBlock::Recycle(&again);
                    KoPixelBlock::Recycle(&b);
                });
                EXPECT_LT(growth, Limit);
            });
            EXPECT_TRUE(held) << f.name << (fromFile ? " from a file" : " from memory");
        }
    }
}

// The readers refuse at once what is no regular file, as a file that cannot be read: a FIFO
// without a writer would block them for good. In a child, so that a reader that blocks
// fails at the deadline instead of holding up the run.
TEST_F(KoImageFileTest, AFifoIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
    auto path = PathOf("pipe");
    const struct {
        const char* name;
        KoPixelBlock* (*read)(KoString*);
    } readers[] = {{"bmp", &KoPixelBlock::FromFileBitmap32}, {"raw", &KoPixelBlock::FromFileBin}};
    for (const auto& r : readers) {
        EXPECT_TRUE(FinishesInChild([&] {
            // The pipe does exist, so the code differs from the FileNotFound of a missing path.
            EXPECT_EQ(ThrownCode([&] { r.read(path.get()); }), KoIOExceptionCode::OperationFailed);
        })) << r.name;
    }
}

// Golden images: each scene is compared byte for byte with its BMP under golden/. With
// KORVA_WRITE_GOLDEN set the files are written instead (after checking them by eye).
void CheckGolden(KoPixelBlock& b, const char* name) {
    // The name passed in is the file name under golden/, so every scene needs a different one.
    fs::path file = Here / "golden" / (std::string(name) + ".bmp");
    KoData* bmp = b.ToFileBitmap();
    std::string bytes = Bytes(bmp);
    KoPixelBlock::Recycle(&bmp);
    // Only the presence of the variable counts; even a value of 0 writes the files. Nothing is
    // compared in such a run.
    if (std::getenv("KORVA_WRITE_GOLDEN")) {
        WriteAll(file, bytes);
        return;
    }
    // A missing golden file reads as empty and so counts as different. Comparing inside
    // EXPECT_TRUE keeps the binary content out of the failure message.
    EXPECT_TRUE(ReadAll(file) == bytes) << name << " differs from " << file;
}

TEST(KoGoldenImageTest, Lines) {
    KoGraphics g(40, 30);
    g.Fill(0xFF000000u);
    // Covers both diagonals, a steep line, one drawn from right to left, a vertical one, and one
    // that starts and ends outside the surface. Later lines cover earlier ones where they cross,
    // so the order is part of the picture.
    const struct {
        KoInt32 x1, y1, x2, y2;
        KoUInt32 colour;
    } lines[] = {{0, 0, 39, 29, 0xFFFF0000},  {0, 29, 39, 0, 0xFF00FF00},
                 {5, 2, 9, 27, 0xFF0000FF},   {30, 25, 2, 20, 0xFFFFFF00},
                 {20, 0, 20, 29, 0xFF00FFFF}, {-5, 14, 45, 14, 0xFFFF00FF}};
    for (const auto& l : lines) {
        g.SetColor(l.colour);
        g.DrawLine(l.x1, l.y1, l.x2, l.y2);
    }
    CheckGolden(g, "lines");
}

TEST(KoGoldenImageTest, Circles) {
    KoGraphics g(48, 32);
    g.Fill(0xFF000000u);
    KoCircle outline(12, 15, 10), disc(35, 15, 9), small(12, 15, 2);
    // Must be set before the disc is drawn; the other two circles keep the default.
    disc.filled = true;
    g.SetColor(0xFFFFFFFF);
    g.Draw(&outline);
    g.SetColor(0xFF40C0FF);
    g.Draw(&disc);
    g.SetColor(0xFFFF4040);
    g.Draw(&small);
    CheckGolden(g, "circles");
}

TEST(KoGoldenImageTest, FillsAndBlends) {
    KoGraphics g(32, 32);
    g.Fill(0xFF202020u);
    // The second rectangle begins at -4, left of the surface, so the fill has to be clipped.
    KoRectangle a(2, 2, 16, 16), b(-4, 20, 12, 20), frame(12, 12, 18, 18);
    g.Fill(&a, 0xFFFF8000u);
    g.Fill(&b, 0xFF0080FFu);
    g.SetColor(0xFFFFFFFF);
    g.Draw(&frame);
    KoPixelBlock glass(14, 14);
    glass.Fill(0x8000FF00u);
    // Pasted last, so that its colour with a top byte of 0x80 meets the fills and the frame
    // already drawn.
    g.Paste(10, 10, &glass, false);
    CheckGolden(g, "fills");
}

TEST(KoGoldenImageTest, Rotations) {
    KoPixelBlock source(16, 10);
    // Red grows with x and green with y, so every pixel tells where it came from: (3, 2) is
    // 0xFF303240. The largest values, 15 * 16 = 240 and 9 * 25 = 225, still fit into one byte. The
    // white corner set afterwards makes the direction of a turn easy to see.
    for (KoInt32 y = 0; y < 10; y++)
        for (KoInt32 x = 0; x < 16; x++)
            source.SetPixel(x, y,
                            0xFF000000u | static_cast<KoUInt32>(x * 16) << 16 |
                                static_cast<KoUInt32>(y * 25) << 8 | 0x40);
    source.SetPixel(0, 0, 0xFFFFFFFF);
    KoPixelBlock canvas(40, 76);
    KoInt32 y = 0;
    for (float angle : {30.0f, 90.0f, 145.0f, -60.0f}) {
        KoPixelBlock* r = source.Rotate(angle);
        canvas.Paste(0, y, r, true);
        // Stacks the results with one free row between them. Turned by 90 degrees the source is 16
        // rows high, so the next one starts 17 rows lower. More angles would need a taller canvas.
        y += r->GetHeight() + 1;
        KoPixelBlock::Recycle(&r);
    }
    CheckGolden(canvas, "rotations");
}

TEST(KoGoldenImageTest, CompositorScene) {
    KoGraphicsCollection frame(64, 40);
    frame.SetBackColor(0xFF102040);
    frame.Refersh();
    KoGraphics* back = frame.Add("back");
    KoGraphics* text = frame.Add("text");
    KoRectangle panel(4, 4, 40, 24);
    back->Fill(&panel, 0xFF305080u);
    KoRectangle shade(20, 16, 40, 20);
    // Overlaps the panel and reaches beyond it, so the half-opaque white falls on two different
    // grounds within one layer.
    back->Fill(&shade, 0x80FFFFFFu);
    text->SetColor(0xFFFFFF00);
    KoString words(u"Ag 42\r\nOK");
    text->Draw(6, 6, &words);
    auto* cross = new KoShape();
    KoRectangle box(0, 0, 5, 5);
    cross->Add(&box, 0xFFFF0000, false);
    cross->MoveTo(54, 4);
    text->MarkAdd(u"cursor", cross);
    // Comes after all drawing on the layers, because the picture compared is the background of the
    // collection and not a layer.
    frame.Update();
    CheckGolden(*frame.GetBackground(), "compositor");
    // The layers are taken out before they are recycled, as the collection lives on until the end
    // of the test.
    frame.RemoveElement(back);
    frame.RemoveElement(text);
    KoGraphicsCollection::Recycle(&back);
    KoGraphicsCollection::Recycle(&text);
}

}  // namespace
