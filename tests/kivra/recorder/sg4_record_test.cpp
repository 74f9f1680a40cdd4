/*
 * Checks one recorded signal, held as frames of six 16-bit samples, and the byte package several
 * records are packed into. The record tests write frames, then read them back through the offsets,
 * the channel mapping and the drawn image. The package tests pack records, compare the bytes at
 * fixed places, unpack them again and damage a good package one place at a time to see it refused.
 * The last test turns a package into the record file's form and back. The small helpers at the top
 * build records and read frames, mappings and little-endian numbers for the tests below.
 */
#include "kivra/recorder/sg4_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kivra/recorder/sg4_record_package_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics.h"
#include "tests/kivra/recorder/recorder_test_support.h"

using namespace kivra::recorder;
using sg4test::ThrownCode;
using Bytes = std::vector<KoByte>;

namespace {

// The samples start as 0xAAAA and the result of ReadData is dropped, so a refused read shows up as
// six values of 0xAAAA instead of a separate failure.
std::vector<KoUInt16> Frame(SG4_Record& r, KoInt32 offset) {
    std::vector<KoUInt16> s(6, 0xAAAA);
    r.ReadData(offset, &s[0], &s[1], &s[2], &s[3], &s[4], &s[5]);
    return s;
}

Bytes Mapping(SG4_Record& r) {
    Bytes m(6);
    r.ReadChMapping(m.data(), 6);
    return m;
}

// Puts the number together from single bytes, so neither alignment nor the machine's byte order
// matters. The top byte is widened to unsigned before the shift, since a value of 0x80 or more
// would otherwise reach the sign bit of an int.
KoUInt32 U32(const KoData& d, KoInt64 at) {
    auto* p = static_cast<const KoByte*>(d.GetPointer()) + at;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<KoUInt32>(p[3]) << 24;
}

KoUInt16 U16(const KoData& d, KoInt64 at) {
    auto* p = static_cast<const KoByte*>(d.GetPointer()) + at;
    return static_cast<KoUInt16>(p[0] | p[1] << 8);
}

// Frame i holds base + i and the five numbers after it, so every frame differs from its
// neighbours: base 100 with two frames gives 100 to 105, then 101 to 106. Zero frames give a
// named, empty record.
std::unique_ptr<SG4_Record> Record(const char* name, int frames, KoUInt16 base) {
    auto r = std::make_unique<SG4_Record>();
    r->GetName()->Set(name);
    for (int i = 0; i < frames; i++) {
        auto v = static_cast<KoUInt16>(base + i);
        r->WriteData(v, v + 1, v + 2, v + 3, v + 4, v + 5);
    }
    return r;
}

TEST(SG4RecordTest, FramesAndOffsets) {
    SG4_Record r;
    EXPECT_TRUE(r.WriteData(1, 2, 3, 4, 5, 6));
    EXPECT_TRUE(r.WriteData(7, 8, 9, 10, 11, 65535));
    EXPECT_EQ(r.GetSize(), 24);
    EXPECT_EQ(r.GetOffsetEnd(), 24);
    EXPECT_EQ(Frame(r, 12), (std::vector<KoUInt16>{7, 8, 9, 10, 11, 65535}));
    // Offset 24 is the size itself, so no frame begins there. The next call uses -12, a multiple
    // of the frame size, so that it is refused for its sign and not for its alignment.
    EXPECT_FALSE(r.ReadData(24, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(r.ReadData(-12, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(Frame(r, 13), std::vector<KoUInt16>(6, 0xAAAA));  // not a whole frame
    for (int i = 0; i < 3; i++) r.WriteData(0, 0, 0, 0, 0, 0);  // size 60

    // The cases share one record and run in order, each starting from the offsets the last one
    // left. A start is rounded down to a whole frame (13 gives 12) and an end up (13 gives 24),
    // and both stay within 0 and the size of 60. Neither may pass the other: with the start at 36,
    // an end of 13 becomes 36, and then a start of INT32_MAX stops at 36 too. The extreme values
    // show that rounding does not overflow.
    struct {
        bool start;
        KoInt32 value, expected;
    } cases[] = {{true, 13, 12},         {true, -5, 0},         {true, 100, 60},
                 {true, 0, 0},           {false, 13, 24},       {false, 61, 60},
                 {false, INT32_MAX, 60}, {false, INT32_MIN, 0}, {false, 48, 48},
                 {true, 36, 36},         {false, 13, 36},       {true, INT32_MAX, 36},
                 {true, INT32_MIN, 0}};
    for (auto& c : cases) {
        if (c.start) {
            r.SetOffsetStart(c.value);
            EXPECT_EQ(r.GetOffsetStart(), c.expected) << c.value;
        } else {
            r.SetOffsetEnd(c.value);
            EXPECT_EQ(r.GetOffsetEnd(), c.expected) << c.value;
        }
    }
}

TEST(SG4RecordTest, TriggerSignalBits) {
    SG4_Record r;
    // The channel takes the low three bits and the seven flags bits 3 to 9 in argument order. Here
    // 0x33 leaves 3, the second flag adds 0x10 and the seventh 0x200, which makes 0x213. Reading
    // gives the channel back as the character 0x33.
    r.SetTriggerSignal(0x33, false, true, false, false, false, false, true);
    EXPECT_EQ(r.GetTriggerSignalWord(), 0x213);
    char ch = 0;
    bool f[7];
    r.GetTriggerSignal(&ch, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]);
    EXPECT_EQ(ch, 0x33);
    EXPECT_EQ(std::vector<bool>(f, f + 7),
              (std::vector<bool>{false, true, false, false, false, false, true}));
    // A plain 5 fills the same three bits as a character would; the first six flags add 0x1F8,
    // giving 0x1FD. The earlier seventh flag must be gone, as the word is replaced and not merged.
    r.SetTriggerSignal(5, true, true, true, true, true, true, false);
    EXPECT_EQ(r.GetTriggerSignalWord(), 0x1FD);
}

TEST(SG4RecordTest, ChannelMapping) {
    SG4_Record r;
    r.WriteData(1, 2, 3, 4, 5, 6);
    r.WriteData(11, 12, 13, 14, 15, 16);
    // Swaps two entries of the mapping, counted from 0, while the entries themselves count
    // channels from 1. Frames written before the swap are read in the new order as well.
    r.ChMappingChange(0, 5);
    EXPECT_EQ(Mapping(r), (Bytes{6, 2, 3, 4, 5, 1}));
    EXPECT_EQ(Frame(r, 0), (std::vector<KoUInt16>{6, 2, 3, 4, 5, 1}));
    EXPECT_EQ(Frame(r, 12), (std::vector<KoUInt16>{16, 12, 13, 14, 15, 11}));
    // Index 6 is one past the last entry, so the call must leave the mapping as it was.
    r.ChMappingChange(0, 6);
    EXPECT_EQ(Mapping(r), (Bytes{6, 2, 3, 4, 5, 1}));

    // The mapping has six entries, so a larger count fills six bytes and leaves the rest of the
    // buffer alone.
    Bytes big(10, 0xEE);
    r.ReadChMapping(big.data(), 10);
    EXPECT_EQ(big, (Bytes{6, 2, 3, 4, 5, 1, 0xEE, 0xEE, 0xEE, 0xEE}));
    Bytes untouched(6, 0xEE);
    r.ReadChMapping(untouched.data(), -1);  // a negative count is no huge length
    EXPECT_EQ(untouched, Bytes(6, 0xEE));
    r.WriteChMapping(untouched.data(), -3);
    EXPECT_EQ(Mapping(r), (Bytes{6, 2, 3, 4, 5, 1}));
    const KoByte two[] = {9, 8};
    // A short write replaces the leading entries and keeps the others.
    r.WriteChMapping(two, 2);
    EXPECT_EQ(Mapping(r), (Bytes{9, 8, 3, 4, 5, 1}));
}

TEST(SG4RecordTest, FullRecordRefusesFramesInsteadOfLosingOld) {
    SG4_Record r;
    // The size checked below equals the capacity exactly, so the capacity must be a whole number
    // of frames. The first frame and the last carry their own values to show that the refused
    // frame overwrote neither.
    const KoInt32 frames = SG4_Record::Capacity() / 12;
    r.WriteData(1, 2, 3, 4, 5, 6);
    for (KoInt32 i = 1; i < frames; i++) ASSERT_TRUE(r.WriteData(0, 0, 0, 0, 0, 7));
    EXPECT_FALSE(r.WriteData(9, 9, 9, 9, 9, 9));
    EXPECT_EQ(r.GetSize(), SG4_Record::Capacity());
    EXPECT_EQ(Frame(r, 0), (std::vector<KoUInt16>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Frame(r, r.GetSize() - 12)[5], 7);
}

TEST(SG4RecordTest, ShowImage) {
    SG4_Record r;
    // The plot's 544 columns cannot take 1000 frames one by one, so two share a column and the
    // curves end at x = 48 + 500 = 548.
    for (int i = 0; i < 1000; i++) r.WriteData(65535, 0, 0, 0, 0, 0);
    KoGraphics* g = r.ShowImage(640, 240);
    ASSERT_NE(g, nullptr);
    // Origin (48, 192), 544 columns, 2 frames a column: 500 columns of curves.
    EXPECT_EQ(g->GetPixel(60, 48), 0xFFFFE400u);  // channel A at 65535
    EXPECT_EQ(g->GetPixel(300, 48), 0xFFFFE400u);
    EXPECT_EQ(g->GetPixel(560, 48), 0xFF000000u);   // past the last column
    EXPECT_EQ(g->GetPixel(48, 120), 0xFFFFFFFFu);   // start column
    EXPECT_EQ(g->GetPixel(548, 120), 0xFFFFFFFFu);  // end column
    // Channels B to F are all 0 and lie on the same row, so the colour seen there is that of the
    // last one drawn.
    EXPECT_EQ(g->GetPixel(300, 192), 0xFF4E2D80u);  // channel F at 0, drawn last
    SG4_Record::Recycle(&g);
    EXPECT_EQ(g, nullptr);
    // A second call finds the pointer already null and must do nothing.
    SG4_Record::Recycle(&g);

    // With the 48-pixel margins on both sides, a width of 90 leaves 90 - 96 = -6 columns; an image
    // of the asked size must still come back.
    KoGraphics* narrow = r.ShowImage(90, 240);  // no plot width
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(narrow->GetWidth(), 90);
    SG4_Record::Recycle(&narrow);
}

// The package -----------------------------------------------------------------------------

TEST(SG4RecordPackageTest, FileTablesAreInversePermutations) {
    // Counting 256 different values proves that no byte is lost. The loop would accept any
    // matching pair of tables, which is why single entries are checked after it.
    std::set<int> seen;
    for (int b = 0; b < 256; b++) {
        seen.insert(RecordFileSaveMap[b]);
        EXPECT_EQ(RecordFileLoadMap[RecordFileSaveMap[b]], b);
        EXPECT_EQ(RecordFileSaveMap[RecordFileLoadMap[b]], b);
    }
    EXPECT_EQ(seen.size(), 256u);
    // Pinned: files on disk depend on them.
    EXPECT_EQ(RecordFileSaveMap[0], 20);
    EXPECT_EQ(RecordFileSaveMap[1], 213);
    EXPECT_EQ(RecordFileSaveMap[255], 246);
    EXPECT_EQ(RecordFileLoadMap[0], 240);
}

TEST(SG4RecordPackageTest, LayoutAndRoundTrip) {
    auto a = Record("one", 2, 100), b = Record("tw\xC3\xB6", 0, 0), c = Record("three", 5, 7);
    a->SetTriggerSignal(2, false, false, true, false, false, true, false);
    const KoByte map[] = {6, 5, 4, 3, 2, 1};
    c->WriteChMapping(map, 6);
    // Selects bytes 12 to 48, so three of the five frames are packed.
    c->SetOffsetStart(12);
    c->SetOffsetEnd(48);
    KoData package;
    KoInt32 cut = 0;
    // Three records make a head of 8 + 3 * 4 = 20 bytes. Each record then takes 12 bytes of its
    // own head, its selected frames and its name in UTF-8, where the second name counts 4 bytes
    // for three characters. The records begin at 20, 59 and 75, and the package ends at 128.
    KoInt64 size = PackRecords({a.get(), b.get(), c.get()}, &package, &cut);
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(size, package.GetSize());
    EXPECT_EQ(U32(package, 0), 1u);
    EXPECT_EQ(U32(package, 4), 3u);
    EXPECT_EQ(U32(package, 8), 20u);
    EXPECT_EQ(U32(package, 12), 20u + 12 + 24 + 3);
    EXPECT_EQ(U32(package, 16), 20u + 12 + 24 + 3 + 12 + 0 + 4);
    EXPECT_EQ(U16(package, 20), a->GetTriggerSignalWord());
    EXPECT_EQ(U16(package, 28), 3);    // L
    EXPECT_EQ(U16(package, 30), 24);   // D
    EXPECT_EQ(U16(package, 32), 100);  // the first sample
    EXPECT_EQ(size, 20 + (12 + 24 + 3) + (12 + 4) + (12 + 36 + 5));

    std::vector<SG4_Record*> back = UnpackRecords(static_cast<KoByte*>(package.GetPointer()), size);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_TRUE(back[1]->GetName()->Equals(u"tw\u00F6"));
    EXPECT_EQ(back[0]->GetTriggerSignalWord(), a->GetTriggerSignalWord());
    EXPECT_EQ(Mapping(*back[2]), (Bytes{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(back[2]->GetSize(), 36);
    // The frames outside the selection were not packed, so the offsets of the unpacked record span
    // all it has. Its first frame is the source's frame at 12, read through the same mapping.
    EXPECT_EQ(back[2]->GetOffsetStart(), 0);
    EXPECT_EQ(back[2]->GetOffsetEnd(), 36);
    EXPECT_EQ(Frame(*back[2], 0), Frame(*c, 12));
    EXPECT_EQ(back[1]->GetSize(), 0);
    // The unpacked records belong to the caller.
    for (SG4_Record* r : back) delete r;
}

TEST(SG4RecordPackageTest, LongPartsAndNamesAreCut) {
    // 5462 frames are 65544 bytes, more than the 16-bit length field can hold. The longest run of
    // whole frames that fits is 5461 * 12 = 65532.
    auto r = Record("", 65544 / 12, 0);
    std::string name;
    for (int i = 0; i < 67; i++) name += "\xE2\x82\xAC";  // 201 bytes of three-byte characters
    r->GetName()->Set(name.c_str());
    KoData package;
    KoInt32 cut = 0;
    PackRecords({r.get()}, &package, &cut);
    EXPECT_EQ(cut, 1);
    // Packing also moves the source record's own end offset back to where it was cut.
    EXPECT_EQ(r->GetOffsetEnd(), 65532);
    EXPECT_EQ(U16(package, 12 + 10), 65532);
    // The limit is 128 bytes, but the cut falls between characters: 42 * 3 = 126.
    EXPECT_EQ(U16(package, 12 + 8), 126);  // 42 whole characters
    EXPECT_EQ(package.GetSize(), 12 + 12 + 65532 + 126);
}

TEST(SG4RecordPackageTest, MoreThanTheFormatHoldsIsNotPacked) {
    std::vector<std::unique_ptr<SG4_Record>> many;
    std::vector<SG4_Record*> list;
    for (int i = 0; i < 1024; i++) {
        many.push_back(std::make_unique<SG4_Record>());
        list.push_back(many.back().get());
    }
    KoData package;
    EXPECT_EQ(ThrownCode([&] { PackRecords(list, &package, nullptr); }),
              KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(package.GetSize(), 0);
    // One record fewer is accepted. Each empty, unnamed record costs a 4-byte table entry and its
    // 12-byte head.
    list.pop_back();
    EXPECT_EQ(PackRecords(list, &package, nullptr), 8 + 1023 * (4 + 12));
}

TEST(SG4RecordPackageTest, MalformedPackagesAreRefusedWhole) {
    auto a = Record("ab", 2, 1), b = Record("cd", 1, 2);
    a->WriteData(0, 0, 0, 0, 0, 0);  // reads as an empty record of its own
    KoData good;
    PackRecords({a.get(), b.get()}, &good, nullptr);
    const Bytes base(static_cast<KoByte*>(good.GetPointer()),
                     static_cast<KoByte*>(good.GetPointer()) + good.GetSize());
    // Changes a copy, so each case has just its own damage.
    auto with = [&](KoInt64 at, std::vector<KoByte> bytes) {
        Bytes v = base;
        for (std::size_t i = 0; i < bytes.size(); i++) v[at + i] = bytes[i];
        return v;
    };
    // The head is 16 bytes and the first record 12 + 36 + 2, so the second begins at 66 and the
    // package ends at 92.
    const KoInt64 second = U32(good, 12);
    // Each damage is chosen to meet one rule. The length 0xFFF0 is 65520, a multiple of 12, so it
    // fails for passing the end and not for broken frames; a name of 3 bytes runs one past the
    // end. The last offset, 52, points at the zero frame, which would pass as a record with no
    // frames and no name, so the overlap alone condemns it.
    struct {
        const char* what;
        Bytes package;
    } cases[] = {
        {"shorter than the head", Bytes(base.begin(), base.begin() + 7)},
        {"cut in the offset table", Bytes(base.begin(), base.begin() + 14)},
        {"cut in a record", Bytes(base.begin(), base.end() - 1)},
        {"1024 records", with(4, {0x00, 0x04, 0, 0})},
        {"erased count", with(4, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"offset past the end", with(12, {0xFF, 0xFF, 0, 0})},
        {"offset inside the head", with(12, {4, 0, 0, 0})},
        {"frames not whole", with(second + 10, {13, 0})},
        {"frames past the end", with(second + 10, {0xF0, 0xFF})},
        {"name over 128", with(second + 8, {129, 0})},
        {"name past the end", with(second + 8, {3, 0})},
        {"two offsets naming one record", with(12, {16, 0, 0, 0})},
        {"a record inside the frames of the one before", with(12, {16 + 12 + 24, 0, 0, 0})},
    };
    for (auto& c : cases)
        EXPECT_EQ(ThrownCode([&] {
                      UnpackRecords(c.package.data(), static_cast<KoInt64>(c.package.size()));
                  }),
                  KoExceptionCode::StructuralFailure)
            << c.what;
    EXPECT_EQ(ThrownCode([&] { UnpackRecords(nullptr, 0); }), KoExceptionCode::StructuralFailure);

    // Records apart from each other are read in the table's order, whatever their place.
    Bytes swapped = with(8, {static_cast<KoByte>(second), 0, 0, 0, 16, 0, 0, 0});
    std::vector<SG4_Record*> back =
        UnpackRecords(swapped.data(), static_cast<KoInt64>(swapped.size()));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0]->GetName()->Equals(u"cd"));
    EXPECT_TRUE(back[1]->GetName()->Equals(u"ab"));
    for (SG4_Record* r : back) delete r;
}

TEST(SG4RecordPackageTest, RecordFileIsTheScrambledPackage) {
    auto a = Record("file", 3, 40);
    KoData package, file, back;
    PackRecords({a.get()}, &package, nullptr);
    ToRecordFile(&package, &file);
    ASSERT_EQ(file.GetSize(), package.GetSize());
    EXPECT_FALSE(file.Equals(&package));
    // The package's first byte is 1, the low byte of its first number, so the file must begin with
    // the table's entry for 1.
    EXPECT_EQ(static_cast<KoByte*>(file.GetPointer())[0], RecordFileSaveMap[1]);
    FromRecordFile(static_cast<KoByte*>(file.GetPointer()), file.GetSize(), &back);
    EXPECT_TRUE(back.Equals(&package));
    // The buffer is far shorter than the length given, so the refusal has to come from the length,
    // before the bytes are read.
    EXPECT_EQ(ThrownCode([&] {
                  FromRecordFile(static_cast<KoByte*>(file.GetPointer()), MaxPackageSize + 1,
                                 &back);
              }),
              KoExceptionCode::StructuralFailure);
}

}  // namespace
