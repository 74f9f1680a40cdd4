#include "korva/graphics/ko_lattice.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/korva.h"
#include "tests/korva/graphics/graphics_test_support.h"
#include "tests/korva/services/file_test_support.h"

using graphics_test::ThrownCode;
namespace fs = std::filesystem;

namespace {

// The pixels of a text drawn at (2, 2) on a small surface.
std::vector<KoUInt32> Drawn(const char* text) {
    KoGraphics g(32, 16);
    g.Draw(2, 2, text);
    std::vector<KoUInt32> pixels;
    for (KoInt32 y = 0; y < 16; y++)
        for (KoInt32 x = 0; x < 32; x++) pixels.push_back(g.GetPixel(x, y));
    return pixels;
}

// Writes the header of a record straight into the table, as a damaged font file would.
void SetRecordSize(KoUInt16 code, KoByte width, KoByte height) {
    KoByte* record = korva::LatticeBuffer() + code * 128;
    record[0] = width;
    record[1] = height;
}

class KoLatticeTest : public ::testing::Test {
protected:
    void SetUp() override { KoLatticeInit(nullptr); }
    // A fresh table for the next test: records written here do not leak into it.
    void TearDown() override { KoLatticeDispose(); }
};

TEST_F(KoLatticeTest, SizesAndTheMissingGlyph) {
    struct {
        KoUInt16 code;
        KoInt32 width, height;
        KoUInt32 used;
    } cases[] = {
        {0x41, 6, 8, 0x41},     {0x60, 8, 8, 0xA125}, {0, 8, 8, 0xA125},    {0x70, 5, 13, 0x70},
        {0x2502, 5, 8, 0x2502}, {0x7E, 8, 8, 0xA125}, {0x1F, 8, 8, 0xA125},
    };
    for (const auto& c : cases) {
        KoLattice glyph(3, 4, c.code);
        EXPECT_EQ(glyph.GetWidth(), c.width) << c.code;
        EXPECT_EQ(glyph.GetHeight(), c.height) << c.code;
        EXPECT_EQ(glyph.GetCode(), c.used) << c.code;
        EXPECT_EQ(glyph.GetLocation()->GetX(), 3);
    }
}

TEST_F(KoLatticeTest, LoadUnpacksTheRecord) {
    KoData* space = KoLattice::Load(0x20);
    ASSERT_EQ(space->GetSize(), 1026);
    EXPECT_EQ(space->GetValueByte(0), 5);
    EXPECT_EQ(space->GetValueByte(1), 8);
    for (KoInt64 i = 2; i < 1026; i++) ASSERT_EQ(space->GetValueByte(i), 0) << i;
    KoLattice::Recycle(&space);
    EXPECT_EQ(space, nullptr);

    std::vector<KoByte> bang(1026, 0xEE);
    EXPECT_EQ(KoLattice::Load(bang.data(), 0x21), 1026);
    // "!" rows 04 04 04 04 04 04 00 04 in five columns: the middle dot of rows 0-5 and 7.
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 5; c++)
            EXPECT_EQ(bang[2 + r * 5 + c], (c == 2 && r != 6) ? 1 : 0) << r << "," << c;
    EXPECT_EQ(KoLattice::Load(nullptr, 0x21), 1026);
}

TEST_F(KoLatticeTest, SaveLowersLargeSizesAndPacks) {
    KoData glyph(static_cast<KoInt64>(1026));
    KoByte* g = glyph.GetPointer();
    g[0] = 40;
    g[1] = 10;
    for (int i = 0; i < 400; i++) g[2 + i] = (i % 3 == 0) ? 1 : 0;
    KoLattice::Save(0x3000, &glyph, false);
    EXPECT_EQ(g[0], 31);
    EXPECT_EQ(g[1], 10);
    std::vector<KoByte> back(1026, 0);
    KoLattice::Load(back.data(), 0x3000);
    EXPECT_EQ(back[0], 31);
    for (int i = 0; i < 310; i++) ASSERT_EQ(back[2 + i], (i % 3 == 0) ? 1 : 0) << i;
    for (int i = 310; i < 1024; i++) ASSERT_EQ(back[2 + i], 0) << i;
}

TEST_F(KoLatticeTest, SaveChecksTheBufferLength) {
    KoData shortGlyph(static_cast<KoInt64>(12));  // 10 x 10 dots need 102 bytes
    shortGlyph.GetPointer()[0] = 10;
    shortGlyph.GetPointer()[1] = 10;
    EXPECT_EQ(ThrownCode([&] { KoLattice::Save(0x3001, &shortGlyph, false); }),
              KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(korva::LatticeBuffer()[0x3001 * 128], 0);  // nothing stored
    EXPECT_EQ(ThrownCode([&] { KoLattice::Save(0x3001, nullptr, false); }),
              KoExceptionCode::ArgumentOutOfRange);
}

TEST_F(KoLatticeTest, RecordsTooLargeToReadHaveNoGlyph) {
    struct {
        KoByte width, height;
        bool readable;
    } cases[] = {
        {32, 32, false}, {36, 28, false}, {255, 255, false}, {31, 32, true}, {62, 16, true}};
    for (KoUInt16 code : {KoUInt16{0x3002}, KoUInt16{0xFFFF}}) {
        for (const auto& c : cases) {
            SetRecordSize(code, c.width, c.height);
            std::vector<KoByte> out(1026, 0xEE);  // exactly the documented size
            KoLattice::Load(out.data(), code);
            EXPECT_EQ(out[0], c.readable ? c.width : 0xEE) << int(c.width) << "x" << int(c.height);
            KoLattice glyph(0, 0, code);
            EXPECT_EQ(glyph.GetCode(), c.readable ? code : 0xA125u);
        }
    }
}

TEST_F(KoLatticeTest, UnreadableMissingGlyphDrawsNothing) {
    SetRecordSize(0xA125, 40, 40);
    KoLattice glyph(0, 0, 0x60);
    EXPECT_EQ(glyph.GetWidth(), 0);
    EXPECT_EQ(glyph.GetHeight(), 0);
}

class KoLatticeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        KoLatticeDispose();
        const char* env = std::getenv("KORVA_TEST_TMP");
        fs::path base = env ? env : fs::temp_directory_path();
        fs::create_directories(base);
        std::string pattern = (base / "font-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::string file = (root / "font.bin").string();
        path = std::u16string(file.begin(), file.end());
    }
    void TearDown() override {
        KoLatticeDispose();
        KoLatticeInit(nullptr);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string FileBytes() {
        std::ifstream f(root / "font.bin", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // A short font file whose codes 0 to 0x41 all hold the glyph of width x height whose
    // first dots are those of firstDots; the rest of its table stays empty.
    std::u16string FontFile(const char* name, char width, char height, char firstDots) {
        std::string record(128, '\0');
        record[0] = width;
        record[1] = height;
        record[2] = firstDots;
        std::ofstream f(root / name, std::ios::binary);
        for (int code = 0; code <= 0x41; code++) f.write(record.data(), 128);
        std::string file = (root / name).string();
        return std::u16string(file.begin(), file.end());
    }
    // A font path whose folder does not exist: the font can be neither read nor made.
    std::u16string NoFolder() {
        std::string file = (root / "no-folder" / "font.bin").string();
        return std::u16string(file.begin(), file.end());
    }
    fs::path root;
    std::u16string path;
};

TEST_F(KoLatticeFileTest, AMissingFileIsMadeFromTheBuiltInGlyphs) {
    KoLatticeInit(path.c_str());
    std::string bytes = FileBytes();
    ASSERT_EQ(bytes.size(), 8388608u);
    EXPECT_EQ(bytes.substr(0x41 * 128, 2), std::string("\x06\x08", 2));
    EXPECT_EQ(bytes.substr(0, 128), std::string(128, '\0'));
}

TEST_F(KoLatticeFileTest, AnExistingFileIsReadAndSyncWritesItBack) {
    // A short file: its records are used and the rest of the table stays empty.
    KoLatticeInit(FontFile("font.bin", 2, 1, '\x80').c_str());
    KoLattice a(0, 0, 0x41);
    EXPECT_EQ(a.GetWidth(), 2);
    EXPECT_EQ(a.GetHeight(), 1);
    KoLattice b(0, 0, 0x42);  // beyond the file: no glyph, and the missing one is gone too
    EXPECT_EQ(b.GetWidth(), 0);
    KoLatticeInit(path.c_str());  // the same path: nothing is read again
    EXPECT_EQ(FileBytes().size(), 0x42u * 128);

    KoData glyph(static_cast<KoInt64>(1026));
    glyph.GetPointer()[0] = 3;
    glyph.GetPointer()[1] = 3;
    glyph.GetPointer()[2] = 1;
    KoLattice::Save(0x42, &glyph);  // with sync: the whole table goes to the file
    std::string bytes = FileBytes();
    ASSERT_EQ(bytes.size(), 8388608u);
    EXPECT_EQ(bytes.substr(0x42 * 128, 3), std::string("\x03\x03\x80", 3));
}

// A glyph reads the font it was set from until it is set again, whatever font came since.
TEST_F(KoLatticeFileTest, AGlyphKeepsItsFontUntilItIsSetAgain) {
    std::u16string wide = FontFile("wide.bin", 8, 1, '\xFF');
    std::u16string narrow = FontFile("narrow.bin", 1, 1, '\x80');
    KoLatticeInit(wide.c_str());
    KoLattice glyph(0, 0, 0x41);
    KoLatticeInit(narrow.c_str());
    EXPECT_EQ(glyph.GetWidth(), 8);
    for (KoInt32 i = 0; i < 8; i++) EXPECT_TRUE(glyph.GetDot(i)) << i;
    glyph.Set(0, 0, 0x41);
    EXPECT_EQ(glyph.GetWidth(), 1);
}

// A font that can be neither read nor made (no folder), or that is no regular file (a FIFO,
// which would block its read for want of a writer), is refused and leaves the font in use.
TEST_F(KoLatticeFileTest, AFailedInitKeepsTheFontInUse) {
    KoLatticeInit(FontFile("wide.bin", 8, 1, '\xFF').c_str());
    const std::vector<KoUInt32> before = Drawn("A");
    const std::string fifo = (root / "pipe.bin").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::u16string& bad : {NoFolder(), std::u16string(fifo.begin(), fifo.end())}) {
        KoInt64 code = 0;
        EXPECT_TRUE(filetest::ReturnsWithoutAWriter(
            fifo, [&] { code = ThrownCode([&] { KoLatticeInit(bad.c_str()); }); }));
        EXPECT_NE(code, 0);
        EXPECT_TRUE(korva::IsLatticePrepared());
        EXPECT_EQ(Drawn("A"), before);
    }
}

// Every text is drawn whole from one font, the one before a switch or the one after; a font
// that cannot be made leaves the one in use.
TEST_F(KoLatticeFileTest, TextsStayWholeWhileAnotherThreadSwitchesTheFont) {
    const std::u16string fonts[] = {FontFile("wide.bin", 8, 1, '\xFF'),
                                    FontFile("narrow.bin", 1, 1, '\x80'), NoFolder()};
    std::vector<KoUInt32> whole[2];
    for (int f = 0; f < 2; f++) {
        KoLatticeInit(fonts[f].c_str());
        whole[f] = Drawn("AA");
    }
    ASSERT_NE(whole[0], whole[1]);
    // The switches go on until many texts were drawn beside them.
    std::atomic<bool> done{false};
    std::atomic<int> draws{0};
    std::thread switcher([&] {
        for (int i = 0; i < 60 || draws < 200; i++)
            ThrownCode([&] { KoLatticeInit(fonts[i % 3].c_str()); });
        done = true;
    });
    int torn = 0;
    while (!done) {
        std::vector<KoUInt32> drawn = Drawn("AA");
        if (drawn != whole[0] && drawn != whole[1]) torn++;
        draws++;
    }
    switcher.join();
    EXPECT_EQ(torn, 0) << "of " << draws << " texts";
}

TEST(KoLatticeStartTest, PreparesOnceAndOnDemand) {
    KoLatticeDispose();
    EXPECT_FALSE(korva::IsLatticePrepared());
    KoLattice glyph(0, 0, 0x41);  // a lookup prepares the font without a path
    EXPECT_TRUE(korva::IsLatticePrepared());
    KoByte* table = korva::LatticeBuffer();
    KoLatticeInit(nullptr);
    EXPECT_EQ(korva::LatticeBuffer(), table);
    KoLatticeDispose();
    KoLatticeDispose();
    EXPECT_FALSE(korva::IsLatticePrepared());
}

}  // namespace
