/*
 * Checks the pixel format converters byte by byte, then their single-value and in-place forms, and
 * last a rotation through KoImage. The buffer converters share one signature, so a table of inputs
 * and expected outputs drives them through a function pointer. Each entry is run once into a
 * guarded buffer and, with one exception, again without an output to ask for the size alone.
 */
#include "korva/graphics/ko_image.h"

#include <gtest/gtest.h>

#include <vector>

#include "korva/graphics/ko_pixel_block.h"

namespace {

using Bytes = std::vector<KoByte>;
using Converter = KoInt64 (*)(void*, const void*, KoInt64);

TEST(KoImageTest, BufferConverters) {
    // Two pixels whose bytes name their own place: the high digit is the position within the
    // pixel, the low digit the pixel. An output of 0x30, 0x20, 0x10 thus shows directly which
    // bytes moved where.
    const Bytes argb = {0x10, 0x20, 0x30, 0x40, 0x11, 0x21, 0x31, 0x41};
    // The 16-bit formats are stored low byte first, so pure red 0xF800 is 00 F8. Widening shifts
    // and fills with zeros: five set bits become 31 << 3 = 0xF8, six become 63 << 2 = 0xFC.
    struct {
        const char* name;
        Converter f;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"ABGR2RGBA", &KoImage::ABGR2RGBA, argb, {0x40, 0x30, 0x20, 0x10, 0x41, 0x31, 0x21, 0x11}},
        {"ARGB2ABGR", &KoImage::ARGB2ABGR, argb, {0x30, 0x20, 0x10, 0x40, 0x31, 0x21, 0x11, 0x41}},
        {"ABGR2ARGB", &KoImage::ABGR2ARGB, argb, {0x30, 0x20, 0x10, 0x40, 0x31, 0x21, 0x11, 0x41}},
        {"ABGR2BGRA", &KoImage::ABGR2BGRA, argb, {0x40, 0x10, 0x20, 0x30, 0x41, 0x11, 0x21, 0x31}},
        {"ABGR2RGB", &KoImage::ABGR2RGB, argb, {0x30, 0x20, 0x10, 0x31, 0x21, 0x11}},
        {"BMP32ToBMP24", &KoImage::BMP32ToBMP24, argb, {0x10, 0x20, 0x30, 0x11, 0x21, 0x31}},
        {"RGB2ABGR", &KoImage::RGB2ABGR, {1, 2, 3, 4}, {3, 2, 1, 0xFF}},
        {"BMP24ToBMP32", &KoImage::BMP24ToBMP32, {1, 2, 3}, {1, 2, 3, 0xFF}},
        {"ARGBToRGB565", &KoImage::ARGBToRGB565, {0x00, 0x00, 0xFF, 0xFF}, {0x00, 0xF8}},
        {"ARGBToRGB555", &KoImage::ARGBToRGB555, {0xFF, 0xFF, 0xFF, 0x00}, {0xFF, 0x7F}},
        {"RGB565ToARGB",
         &KoImage::RGB565ToARGB,
         {0x00, 0xF8, 0xE0, 0x07},
         {0, 0, 0xF8, 0xFF, 0, 0xFC, 0, 0xFF}},
        {"RGB555ToARGB", &KoImage::RGB555ToARGB, {0x1F, 0x00}, {0xF8, 0, 0, 0xFF}},
        {"YUYV2ARGB",
         &KoImage::YUYV2ARGB,
         {16, 128, 235, 128},
         {0, 0, 0, 0xFF, 0xFE, 0xFE, 0xFE, 0xFF}},
        {"YUYV2GRAY", &KoImage::YUYV2GRAY, {16, 128, 235, 128}, {16, 235}},
        {"GRAY2ARGB", &KoImage::GRAY2ARGB, {7}, {7, 7, 7, 0xFF}},
        {"ARGB2GRAY", &KoImage::ARGB2GRAY, {0x30, 0x20, 0x10, 0xFF}, {0x20}},
        {"GRAY2YUYV", &KoImage::GRAY2YUYV, {7, 9}, {7, 0x80, 9, 0x80}},
        // Only whole units: a short tail is left alone and not counted.
        {"ABGR2RGB tail", &KoImage::ABGR2RGB, {1, 2, 3}, {}},
        {"ABGR2RGBA tail", &KoImage::ABGR2RGBA, {1, 2, 3, 4, 5, 6}, {4, 3, 2, 1}},
        {"ARGBToRGB565 tail", &KoImage::ARGBToRGB565, {0, 0, 0xFF, 0xFF, 1, 2}, {0x00, 0xF8}},
        {"RGB565ToARGB tail", &KoImage::RGB565ToARGB, {0x1F, 0x00, 7}, {0xF8, 0, 0, 0xFF}},
        {"YUYV2ARGB tail",
         &KoImage::YUYV2ARGB,
         {16, 128, 235, 128, 16, 128},
         {0, 0, 0, 0xFF, 0xFE, 0xFE, 0xFE, 0xFF}},
        {"YUYV2GRAY tail", &KoImage::YUYV2GRAY, {16, 128, 235, 128, 16, 128}, {16, 235}},
    };
    for (const auto& c : cases) {
        // Four extra bytes of 0xEE stand behind the expected result and must survive the call.
        Bytes out(c.out.size() + 4, 0xEE);
        KoInt64 n = c.f(out.data(), c.in.data(), static_cast<KoInt64>(c.in.size()));
        EXPECT_EQ(n, static_cast<KoInt64>(c.out.size())) << c.name;
        Bytes expected = c.out;
        expected.insert(expected.end(), 4, 0xEE);  // nothing written past the result
        EXPECT_EQ(out, expected) << c.name;
        // With a null output the others return the size they would write; YUYV2GRAY returns 0
        // instead, as checked after the loop.
        if (c.f != &KoImage::YUYV2GRAY) {
            EXPECT_EQ(c.f(nullptr, c.in.data(), static_cast<KoInt64>(c.in.size())),
                      static_cast<KoInt64>(c.out.size()))
                << c.name;
        }
    }
    EXPECT_EQ(KoImage::YUYV2GRAY(nullptr, argb.data(), 8), 0);
    EXPECT_EQ(KoImage::YUYV2ARGB(nullptr, nullptr, 8), 0);
}

TEST(KoImageTest, SingleValuesAndInPlaceForms) {
    EXPECT_EQ(KoImage::ARGBToRGB565(0xFFFF0000u), 0xF800);
    EXPECT_EQ(KoImage::RGB565ToARGB(static_cast<KoUInt16>(0xF800)), 0xFFF80000u);
    // Green 0xFF keeps its top five bits, 31, which shifted left by 5 give 0x03E0.
    EXPECT_EQ(KoImage::ARGBToRGB555(0xFF00FF00u), 0x03E0);
    EXPECT_EQ(KoImage::RGB555ToARGB(static_cast<KoUInt16>(0x7C00)), 0xFFF80000u);
    EXPECT_EQ(KoImage::ARGB2ABGR(0x11223344u), 0x11443322u);

    Bytes buffer = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(KoImage::BMP32ToBMP24(buffer.data(), 8), 6);
    // Only the 6 bytes of the result are compared; the last two are no longer part of it.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 6), (Bytes{1, 2, 3, 5, 6, 7}));
    // The buffer has to be larger than its input, as 6 bytes grow to 8. The second pixel must move
    // before the first gets its 0xFF, which lands on byte 3, where the 5 was.
    Bytes wide = {1, 2, 3, 5, 6, 7, 0, 0};
    EXPECT_EQ(KoImage::BMP24ToBMP32(wide.data(), 6), 8);
    EXPECT_EQ(wide, (Bytes{1, 2, 3, 0xFF, 5, 6, 7, 0xFF}));
}

TEST(KoImageTest, RotateHandsOutANewBlock) {
    KoPixelBlock b(3, 2);
    b.SetPixel(2, 0, 0xFF000001);
    KoPixelBlock* t = KoImage::Rotate(&b, 90);
    EXPECT_EQ(t->GetWidth(), 2);
    // The top right pixel arrives at the top left, so a positive angle turns counter-clockwise.
    EXPECT_EQ(t->GetPixel(0, 0), 0xFF000001u);
    KoImage::Recycle(&t);
    EXPECT_EQ(t, nullptr);
}

}  // namespace
