/*
 * Checks KoPixelBlock pixel by pixel: bounds, refused sizes, failed construction, blending,
 * clipping, turns, scaling and effects. Expected pictures are either literal values or come from
 * small models in the tests, such as Formula for blending and index lambdas for turns. Pixels
 * flattens a block row by row, so a whole picture compares as one vector in which index i is
 * column i % width of row i / width. The memory measurement runs in a child process, and the
 * failing-heap test steers its hook through the global heapLeft, which must be set before the hook
 * goes in.
 */
#include "korva/graphics/ko_pixel_block.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "korva/graphics/ko_point.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/os/os_system.h"
#include "tests/child_support.h"
#include "tests/korva/graphics/graphics_test_support.h"

using childtest::PeakGrowth;
using graphics_test::FinishesInChild;
using graphics_test::ThrownCode;

namespace {

std::vector<KoUInt32> Pixels(KoPixelBlock& b) {
    std::vector<KoUInt32> v;
    for (KoInt32 y = 0; y < b.GetHeight(); y++)
        for (KoInt32 x = 0; x < b.GetWidth(); x++) v.push_back(b.GetPixel(x, y));
    return v;
}

// A block whose every pixel differs: 0xFF000000 + index.
std::unique_ptr<KoPixelBlock> Numbered(KoInt32 w, KoInt32 h) {
    // Index y * w + x fits the low bytes for the small blocks used here, so a pixel's value tells
    // which source position it came from, while alpha stays 0xFF.
    auto b = std::make_unique<KoPixelBlock>(w, h);
    for (KoInt32 y = 0; y < h; y++)
        for (KoInt32 x = 0; x < w; x++) b->SetPixel(x, y, 0xFF000000u + y * w + x);
    return b;
}

// Reference model of one blended pixel, source s over destination d. Each colour channel weighs
// the source by a / 256 and the destination by (256 - a) / 256, rounded down. The divisor is 256
// and not 255, so a source with alpha 255 still leaves 1/256 of the destination in the sum.
KoUInt32 Formula(KoUInt32 s, KoUInt32 d) {
    KoInt32 a = s >> 24;
    KoUInt32 out = 0;
    for (int k = 0; k < 3; k++) {
        // The factor sb - db may be negative, but the whole sum equals a * sb + (256 - a) * db,
        // which is never below zero, so the shift simply rounds down.
        KoInt32 sb = (s >> (8 * k)) & 0xFF, db = (d >> (8 * k)) & 0xFF;
        out |= static_cast<KoUInt32>((a * (sb - db) + 256 * db) >> 8) << (8 * k);
    }
    KoUInt32 da = d >> 24;
    // Alpha follows a different rule from the colours: the source alpha counts in full and the
    // destination adds (255 - a) / 256 of its own. The sum is at most 255, so it cannot spill out
    // of the top byte.
    return out | ((a + (((255 - a) * da) >> 8)) << 24);
}

TEST(KoPixelBlockTest, PixelsInsideAndOutside) {
    KoPixelBlock b(4, 4);
    EXPECT_EQ(b.GetType(), 0x81ffff3);
    EXPECT_EQ(b.GetDataSize(), 64);
    EXPECT_EQ(b.GetColor(), 0xFFFFFFFFu);
    b.SetPixel(0, 0, 0xFF112233);
    EXPECT_EQ(static_cast<KoUInt32*>(b.GetPointer())[0], 0xFF112233u);
    b.SetPixel(4, 0, 0xFFFFFFFF);
    b.SetPixel(0, -1, 0xFFFFFFFF);
    EXPECT_EQ(b.GetPixel(-1, 0), 0u);
    EXPECT_EQ(Pixels(b)[1], 0u);
    // Rows lie next to each other without padding: row 1 of a block 4 wide starts 4 pixels after
    // the base pointer. The blending tests rely on this when they index the buffer directly.
    EXPECT_EQ(b.GetRow(1), static_cast<KoUInt32*>(b.GetPointer()) + 4);
    b.SetColor(1, 2, 3);
    EXPECT_EQ(b.GetColor(), 0xFF010203u);
}

TEST(KoPixelBlockTest, SizesAreChecked) {
    // Besides negative sides, the limit is on the product: 1 << 20 by 1 << 10 has two harmless
    // sides but needs 2^30 pixels, or 2^32 bytes at four bytes each.
    struct {
        KoInt32 w, h;
    } refused[] = {
        {-1, 5},
        {5, -1},
        {70000, 70000},
        {0x7FFFFFFF, 2},
        {1 << 20, 1 << 10},
        // Sizes whose product with 4 overflows 64 bits.
        {0x7FFFFFFF, 0x7FFFFFFF},
        {0x40000000, 0x7FFFFFFF},
        {0x7FFFFFFF, 0x40000001},
    };
    for (const auto& c : refused)
        EXPECT_EQ(ThrownCode([&] { KoPixelBlock b(c.w, c.h); }),
                  KoExceptionCode::ArgumentOutOfRange)
            << c.w << "x" << c.h;
    KoPixelBlock empty;
    EXPECT_EQ(empty.GetWidth(), 0);
    EXPECT_EQ(ThrownCode([&] { empty.NewSize(-3, 3); }), KoExceptionCode::ArgumentOutOfRange);
    // Copy must refuse the size of the requested area even though the source is empty. The delete
    // frees the result should the call return instead of throwing.
    EXPECT_EQ(ThrownCode([&] { delete empty.Copy(0, 0, 100000, 100000); }),
              KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(empty.GetWidth(), 0);
}

// A block with an empty side makes no table of rows: 50 million rows of no pixels cost no
// memory (a table would take 400 MB), and every operation on such a block, or making one
// from it, holds. Measured in a child, whose peak starts at what it holds.
TEST(KoPixelBlockTest, AnEmptySideCostsNoRows) {
    constexpr KoInt32 Many = 50000000;
    bool held = FinishesInChild([&] {
        KoInt64 growth = PeakGrowth([&] {
            KoPixelBlock tall(0, Many);
            EXPECT_EQ(tall.GetDataSize(), 0);
            // With no row table, even the last row number has to yield the base pointer.
            EXPECT_EQ(tall.GetRow(Many - 1), tall.GetPointer());
            tall.SetPixel(0, 7, 1);
            EXPECT_EQ(tall.GetPixel(0, 7), 0u);
            tall.Fill(0, 0, 5, Many, 1);
            tall.Bright();
            tall.Smooth(0, 1);
            tall.Mosaic(1);
            const struct {
                const char* name;
                std::function<KoPixelBlock*()> make;
                KoInt32 w, h;
            } made[] = {
                {"copy", [&] { return new KoPixelBlock(&tall); }, 0, Many},
                {"part", [&] { return tall.Copy(0, 0, 0, Many); }, 0, Many},
                {"flip", [&] { return tall.FlipVertical(); }, 0, Many},
                {"turn", [&] { return tall.Rotate(90); }, Many, 0},
                {"half turn", [&] { return tall.Rotate(180); }, 0, Many},
                {"thumbnail", [&] { return tall.Thumbnail(0, Many); }, 0, Many},
                {"frosted", [&] { return tall.FrostedEffect(1, 2, 1); }, 0, Many},
            };
            for (const auto& m : made) {
                std::unique_ptr<KoPixelBlock> b(m.make());
                EXPECT_EQ(b->GetWidth(), m.w) << m.name;
                EXPECT_EQ(b->GetHeight(), m.h) << m.name;
            }
            KoPixelBlock target(4, 4);
            EXPECT_FALSE(target.Paste(0, 0, &tall, true));
            EXPECT_FALSE(tall.Paste(0, 0, &target, false));
            // The same block passes through three replacements: turned to Many x 0, resized back
            // to 0 x Many, then set to the 4 x 4 target, whose 16 pixels take 64 bytes.
            tall.RotateThis(270);
            EXPECT_EQ(tall.GetWidth(), Many);
            tall.NewSize(0, Many);
            tall.Set(&target);
            EXPECT_EQ(tall.GetDataSize(), 64);
        });
        // The bound of 64 MB lies well below the cost of a row table, yet leaves room for ordinary
        // growth of the process.
        EXPECT_LT(growth, KoInt64{64} << 20);
    });
    EXPECT_TRUE(held);
}

// The library heap refuses every request after the first few, as when memory runs out.
int heapLeft = 0;
// Returns true to refuse a request. With heapLeft at 2, the first two calls see 2 and 1 and pass;
// the third sees 0 and is refused, as are those after it.
bool HeapExhausted() { return heapLeft-- <= 0; }

TEST(KoPixelBlockTest, ABlockThatCannotBeMadeLeavesNothingBehind) {
    KoPixelBlock source(8, 8);
    // Each constructor with the heap failing at each of its requests in turn; the leak
    // checker finds a size object that a refused block left behind.
    for (int form = 0; form < 3; form++) {
        // Allowing one more request each round moves the failure through the constructor step by
        // step. The loop ends at the first round that succeeds, and the bound of 100 stops it if
        // none does.
        for (int allowed = 0;; allowed++) {
            heapLeft = allowed;
            korva::os::SetHeapFailHook(&HeapExhausted);
            bool made = false;
            try {
                std::unique_ptr<KoPixelBlock> b(form == 0   ? new KoPixelBlock(64, 64)
                                                : form == 1 ? new KoPixelBlock()
                                                            : new KoPixelBlock(&source));
                made = true;
            } catch (KoException* e) {
                // The exception is thrown as a pointer, so the catcher owns it; without this call
                // the exception itself would show up as a leak.
                KoExceptionFactory::Recycle(&e);
            }
            // The hook comes out before the break and the ASSERT, because either may leave the
            // loop and later code would otherwise run with a failing heap.
            korva::os::SetHeapFailHook(nullptr);
            if (made) break;
            ASSERT_LT(allowed, 100) << form;
        }
    }
}

TEST(KoPixelBlockTest, BlendingMatchesTheFormulaExhaustively) {
    // Every source alpha and byte over every destination byte, with the three colour
    // channels arranged differently so that a mixed-up channel shows.
    KoPixelBlock source(256, 256), target(256, 256);
    for (KoUInt32 a = 0; a < 256; a++) {
        for (KoInt32 d = 0; d < 256; d++) {
            for (KoInt32 s = 0; s < 256; s++) {
                // Column s and row d run through 0 to 255, and each channel maps them one to one,
                // by inversion or XOR. So each channel meets all 65536 pairs of source and
                // destination byte in a single paste per alpha.
                source.SetPixel(s, d, (a << 24) | (s << 16) | ((255 - s) << 8) | (s ^ 0x5A));
                target.SetPixel(
                    s, d,
                    (static_cast<KoUInt32>(d) << 24) | (d << 16) | ((d ^ 0xA5) << 8) | (255 - d));
            }
        }
        // Paste overwrites the target, so the destination values that Formula needs are saved
        // first.
        std::vector<KoUInt32> before = Pixels(target);
        ASSERT_TRUE(target.Paste(0, 0, &source, false));
        for (KoInt32 i = 0; i < 256 * 256; i++) {
            KoUInt32 s = static_cast<KoUInt32*>(source.GetPointer())[i];
            ASSERT_EQ(static_cast<KoUInt32*>(target.GetPointer())[i], Formula(s, before[i]))
                << "alpha " << a << " pixel " << i;
        }
    }
    KoPixelBlock one(1, 1);
    one.SetPixel(0, 0, 0xFF0000FF);
    KoPixelBlock red(1, 1);
    red.SetPixel(0, 0, 0x80FF0000);
    one.Paste(0, 0, &red, false);
    // A literal check independent of Formula. Alpha is 0x80 = 128: red is (128 * 255) >> 8 = 127,
    // blue is (128 * -255 + 256 * 255) >> 8 = 127, and alpha is 128 + ((127 * 255) >> 8) = 254.
    EXPECT_EQ(one.GetPixel(0, 0), 0xFE7F007Fu);
}

TEST(KoPixelBlockTest, BlendingHoldsAtEveryWidthAndPlace) {
    // Rows are blended several pixels at a time: every width and start around that step
    // must give the formula, and pixels beside the area must stay as they were.
    KoUInt32 seed = 7;
    // A xorshift generator with a fixed seed, so a failure repeats with the same pixels. The seed
    // must not be zero, since zero would yield only zeros.
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    for (KoInt32 w = 1; w <= 13; w++) {
        // The starts cut the source at both edges of the 12-wide target. At x = -2 source column 2
        // lands in target column 0, and widths 1 and 2 miss the target altogether; at x = 5 width
        // 13 runs out on the right.
        for (KoInt32 x = -2; x <= 5; x++) {
            KoPixelBlock source(w, 2), target(12, 3);
            for (KoInt32 i = 0; i < w * 2; i++)
                static_cast<KoUInt32*>(source.GetPointer())[i] = next();
            for (KoInt32 i = 0; i < 36; i++)
                static_cast<KoUInt32*>(target.GetPointer())[i] = next();
            std::vector<KoUInt32> expected = Pixels(target);
            // The paste goes to y = 1, so source rows 0 and 1 change target rows 1 and 2, while
            // row 0 must keep its old values.
            for (KoInt32 r = 0; r < 2; r++)
                for (KoInt32 c = 0; c < w; c++)
                    if (x + c >= 0 && x + c < 12)
                        expected[(r + 1) * 12 + x + c] =
                            Formula(source.GetPixel(c, r), expected[(r + 1) * 12 + x + c]);
            target.Paste(x, 1, &source, false);
            ASSERT_EQ(Pixels(target), expected) << "width " << w << " at " << x;
        }
    }
}

TEST(KoPixelBlockTest, BlendingOverlappingBuffersGoesPixelByPixel) {
    // A source laid out one pixel narrower than the block reads row r from r pixels
    // behind the target: pixels blended earlier in the row feed later ones.
    const KoInt32 W = 16, H = 4;
    for (KoInt32 narrower : {1, 3, 4, 5}) {
        KoPixelBlock b(W, H);
        auto* p = static_cast<KoUInt32*>(b.GetPointer());
        for (KoInt32 i = 0; i < W * H; i++) p[i] = 0x10000000u * (i % 16) + 0x00254F13u * i;
        std::vector<KoUInt32> expected(p, p + W * H);
        const KoInt32 sw = W - narrower;
        // The model blends in place, left to right and top to bottom, since the order decides the
        // result. With narrower = 3, row 1 reads from index 13 + c and writes 16 + c, so column 3
        // reads the pixel that column 0 has just written. Reading from an untouched copy would
        // give other values.
        for (KoInt32 r = 0; r < H; r++)
            for (KoInt32 c = 0; c < sw; c++)
                expected[r * W + c] = Formula(expected[r * sw + c], expected[r * W + c]);
        KoRectangle area(0, 0, W, H);
        KoSize size(sw, H);
        ASSERT_TRUE(b.Paste(&area, &size, p, false));
        EXPECT_EQ(Pixels(b), expected) << "narrower by " << narrower;
    }
}

TEST(KoPixelBlockTest, OpaquePasteCopiesAlpha) {
    KoPixelBlock target(2, 1), source(1, 1);
    target.Fill(0xFFFFFFFF);
    source.SetPixel(0, 0, 0x00123456);
    EXPECT_TRUE(target.Paste(1, 0, &source, true));
    EXPECT_EQ(Pixels(target), (std::vector<KoUInt32>{0xFFFFFFFF, 0x00123456}));
    source.SetPixel(0, 0, 0x00000000);
    target.Paste(0, 0, &source, false);  // alpha 0 keeps the colour, 255 becomes 254
    // Even a fully transparent source lowers the destination alpha: 0 + ((255 * 255) >> 8) = 254.
    // The colours survive because (256 * 255) >> 8 is 255 again.
    EXPECT_EQ(target.GetPixel(0, 0), 0xFEFFFFFFu);
}

TEST(KoPixelBlockTest, AreasAreCutToTheBlock) {
    // Fill: the part inside, wherever the area starts.
    struct {
        KoInt32 x, y, w, h;
        std::vector<KoInt32> filled;  // indexes of the 4 x 4 block
    } fills[] = {
        {2, 2, 10, 10, {10, 11, 14, 15}},
        {-2, -2, 4, 4, {0, 1, 4, 5}},
        {-1, 3, 2, 5, {12}},
        {0, 10, 4, 4, {}},
        {0, -5, 4, 4, {}},
        {5, 0, 2, 2, {}},
        {1, 1, 0, 3, {}},
    };
    // Indexes are y * 4 + x. The area {-1, 3, 2, 5} spans columns -1 and 0 of rows 3 to 7, of
    // which just (0, 3), index 12, lies inside.
    for (const auto& c : fills) {
        KoPixelBlock b(4, 4);
        b.Fill(c.x, c.y, c.w, c.h, 0xFF00FF00);
        std::vector<KoUInt32> expected(16, 0);
        for (KoInt32 i : c.filled) expected[i] = 0xFF00FF00;
        EXPECT_EQ(Pixels(b), expected) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }

    // Paste: the source offset moves with the cut.
    auto source = Numbered(3, 3);
    KoPixelBlock target(3, 3);
    EXPECT_TRUE(target.Paste(-1, -2, source.get(), true));
    std::vector<KoUInt32> expected(9, 0);
    expected[0] = 0xFF000000 + 7;  // target (0, 0) holds source (1, 2)
    expected[1] = 0xFF000000 + 8;
    EXPECT_EQ(Pixels(target), expected);
    EXPECT_FALSE(target.Paste(3, 0, source.get(), true));
    EXPECT_FALSE(target.Paste(0, -3, source.get(), true));

    // A rectangle reaching outside both buffers copies the part inside both.
    KoPixelBlock frame(3, 3);
    // Here the rectangle names the same place in both buffers, unlike the paste at an x and y
    // above, which shifts the source. Columns -1 to 3 of rows 1 to 5 are cut to rows 1 and 2, and
    // pixel 3 of the source lands on pixel 3 of the frame.
    KoRectangle r(-1, 1, 5, 5);
    KoSize s(3, 3);
    EXPECT_TRUE(frame.Paste(&r, &s, source->GetPointer(), true));
    std::vector<KoUInt32> rows12(9, 0);
    for (KoInt32 i = 3; i < 9; i++) rows12[i] = 0xFF000000u + i;
    EXPECT_EQ(Pixels(frame), rows12);

    // A copy of an area reaching outside keeps zeros there.
    KoPixelBlock* copy = source->Copy(2, -1, 2, 2);
    EXPECT_EQ(Pixels(*copy), (std::vector<KoUInt32>{0, 0, 0xFF000002, 0}));
    KoPixelBlock::Recycle(&copy);
    EXPECT_EQ(copy, nullptr);
}

TEST(KoPixelBlockTest, QuarterTurnsAndFlipsFollowTheIndexFormulas) {
    const KoInt32 W = 5, H = 3;
    auto b = Numbered(W, H);
    auto at = [&](KoInt32 x, KoInt32 y) { return b->GetPixel(x, y); };
    // A positive angle turns counterclockwise: at 90, target (0, 0) takes source (4, 0), the top
    // right corner. The fraction of 90.7 is dropped. Unequal sides make a swapped width and height
    // show.
    struct {
        float angle;
        KoInt32 w, h;
        std::function<KoUInt32(KoInt32, KoInt32)> source;  // of target (c, r)
    } cases[] = {
        {90, H, W, [&](KoInt32 c, KoInt32 r) { return at(W - 1 - r, c); }},
        {-270, H, W, [&](KoInt32 c, KoInt32 r) { return at(W - 1 - r, c); }},
        {270, H, W, [&](KoInt32 c, KoInt32 r) { return at(r, H - 1 - c); }},
        {-90, H, W, [&](KoInt32 c, KoInt32 r) { return at(r, H - 1 - c); }},
        {180, W, H, [&](KoInt32 c, KoInt32 r) { return at(W - 1 - c, H - 1 - r); }},
        {360, W, H, [&](KoInt32 c, KoInt32 r) { return at(c, r); }},
        {90.7f, H, W, [&](KoInt32 c, KoInt32 r) { return at(W - 1 - r, c); }},
    };
    for (const auto& c : cases) {
        KoPixelBlock* t = b->Rotate(c.angle);
        ASSERT_EQ(t->GetWidth(), c.w) << c.angle;
        ASSERT_EQ(t->GetHeight(), c.h) << c.angle;
        for (KoInt32 r = 0; r < c.h; r++)
            for (KoInt32 col = 0; col < c.w; col++)
                ASSERT_EQ(t->GetPixel(col, r), c.source(col, r))
                    << c.angle << ": " << col << "," << r;
        KoPixelBlock::Recycle(&t);
    }

    KoPixelBlock* flipped = b->FlipVertical();
    for (KoInt32 r = 0; r < H; r++)
        for (KoInt32 c = 0; c < W; c++) EXPECT_EQ(flipped->GetPixel(c, r), at(c, H - 1 - r));
    KoPixelBlock::Recycle(&flipped);

    // The turn in place works on a copy, because the lambda at keeps reading the expected pixels
    // from b.
    KoPixelBlock turned(b.get());
    turned.RotateThis(90);
    EXPECT_EQ(turned.GetWidth(), H);
    EXPECT_EQ(turned.GetSize()->GetWidth(), H);
    EXPECT_EQ(turned.GetPixel(0, 0), at(W - 1, 0));  // the top row holds the right column
}

TEST(KoPixelBlockTest, ScalingIsNearestNeighbour) {
    auto b = Numbered(4, 4);
    KoPixelBlock* thumb = b->Thumbnail(2, 2);
    EXPECT_EQ(Pixels(*thumb),
              (std::vector<KoUInt32>{0xFF000000, 0xFF000002, 0xFF000008, 0xFF00000A}));
    KoPixelBlock::Recycle(&thumb);
    b->NewSize(8, 2);
    EXPECT_EQ(b->GetWidth(), 8);
    EXPECT_EQ(b->GetPixel(1, 0), 0xFF000000u);
    // Target (7, 1) reads column 7 * 4 / 8 = 3 and row 1 * 4 / 2 = 2 of the old 4 x 4 picture,
    // index 11 or 0x0B.
    EXPECT_EQ(b->GetPixel(7, 1), 0xFF00000Bu);
    KoPixelBlock grow;
    grow.NewSize(3, 3);  // nothing to scale from: zeros
    EXPECT_EQ(Pixels(grow), std::vector<KoUInt32>(9, 0));
}

TEST(KoPixelBlockTest, Effects) {
    KoPixelBlock m(3, 3);
    for (KoInt32 i = 0; i < 9; i++) static_cast<KoUInt32*>(m.GetPointer())[i] = 0x04040404u * i;
    // Each cell takes the mean of its own pixels, so cut-off cells at the edge average fewer.
    // Indexes 0, 1, 3 and 4 average 2, giving 0x08; indexes 2 and 5 average 3.5, giving 0x0E.
    m.Mosaic(2);
    // Cells (0..1, 0..1), (2, 0..1), (0..1, 2) and (2, 2).
    EXPECT_EQ(Pixels(m),
              (std::vector<KoUInt32>{0x08080808, 0x08080808, 0x0E0E0E0E, 0x08080808, 0x08080808,
                                     0x0E0E0E0E, 0x1A1A1A1A, 0x1A1A1A1A, 0x20202020}));
    // A rectangle reaching past the block and a cell larger than the block both leave the picture
    // as it was.
    KoRectangle outside(2, 2, 2, 2);
    std::vector<KoUInt32> kept = Pixels(m);
    m.Mosaic(&outside, 2);
    m.Mosaic(4);
    EXPECT_EQ(Pixels(m), kept);

    KoPixelBlock b(1, 1);
    b.SetPixel(0, 0, 0x12A0C8FF);
    b.Bright();
    // Each colour byte gains 100 modulo 256 and alpha stays: 0xA0 + 0x64 = 0x104 gives 0x04.
    EXPECT_EQ(b.GetPixel(0, 0), 0x12042C63u);
    b.SetColorToAlpha(0x0000FF00);
    // The channel picked by the mask becomes the alpha, inverted: green is 0x2C, and 255 - 44 =
    // 211 = 0xD3.
    EXPECT_EQ(b.GetPixel(0, 0), 0xD3042C63u);
    b.SetColorToAlpha(0x00FFFF00);  // no single channel: nothing
    EXPECT_EQ(b.GetPixel(0, 0), 0xD3042C63u);
    b.SetAlpha(7);
    EXPECT_EQ(b.GetPixel(0, 0), 0x07042C63u);

    // Smoothing moves neighbours that differ by more than the threshold one step closer.
    KoPixelBlock s(3, 3);
    s.Fill(0xFF101010);
    s.SetPixel(1, 1, 0xFF808080);
    // The threshold is 16 and the step 4. The centre differs from its side neighbours by 0x70, so
    // they go from 0x10 to 0x14, while the corner and the centre itself stay.
    s.Smooth(16, 4);
    EXPECT_EQ(s.GetPixel(0, 1), 0xFF141414u);
    EXPECT_EQ(s.GetPixel(1, 0), 0xFF141414u);
    EXPECT_EQ(s.GetPixel(0, 0), 0xFF101010u);
    EXPECT_EQ(s.GetPixel(1, 1), 0xFF808080u);
}

}  // namespace
