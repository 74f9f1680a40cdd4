/*
 * Checks a codec that rewrites a buffer in place through three layers: run coding, splitting into
 * byte planes, and reordering pixels into tiles. Each coder closes its output with a marker that
 * its decoder looks for at the end, and the bitmap calls stack layers and peel them off again.
 * Because coding can lengthen the data, callers pass a capacity beside the length. The tests pin
 * exact layouts, then round trips, then the refusal of short capacities, bad arguments and
 * malformed input.
 */
#include "korva/services/ko_compression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"

namespace {

using Bytes = std::vector<KoByte>;

// Gives 0 when f throws nothing. The library throws pointers, so the code is read before the
// exception is recycled; an exception of another type passes through.
template <class F>
KoInt64 CodeOf(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

// Lowest byte first: 0x12345678 is stored as 78 56 34 12. PutU64 keeps that order by writing the
// low half first.
void PutU32(Bytes& b, KoUInt32 v) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<KoByte>(v >> (8 * i)));
}

void PutU64(Bytes& b, KoUInt64 v) {
    PutU32(b, static_cast<KoUInt32>(v));
    PutU32(b, static_cast<KoUInt32>(v >> 32));
}

// Run codes `input` and returns the records (the trailer checked and cut off).
Bytes Records(const Bytes& input) {
    // The codec works in place, so the input is copied into a larger buffer whose spare room takes
    // the growth. The last 12 bytes are the trailer: the source length in eight bytes, then the
    // marker in four.
    KoCompression codec;
    Bytes buffer = input;
    buffer.resize(input.size() * 2 + 64);
    KoUInt32 n = codec.Compress(buffer.data(), static_cast<KoUInt32>(input.size()),
                                static_cast<KoUInt32>(buffer.size()));
    buffer.resize(n);
    EXPECT_EQ(codec.DecompressGetSourceLength(buffer.data(), n), input.size());
    Bytes trailer(buffer.end() - 12, buffer.end());
    Bytes expected;
    PutU64(expected, input.size());
    PutU32(expected, KoCompression::MarkCompressed);
    EXPECT_EQ(trailer, expected);
    buffer.resize(n - 12);
    return buffer;
}

// Each pixel is four bytes, lowest first: pixel 1 is 0xFF002501, stored as 01 25 00 FF. The
// pattern repeats only after 251 * 7 = 1757 pixels, so a pixel that lands in a wrong place nearby
// shows up.
Bytes Pixels(KoInt32 width, KoInt32 height) {
    Bytes b;
    for (KoInt32 i = 0; i < width * height; i++)
        PutU32(b, static_cast<KoUInt32>(0xFF000000u | (i * 37 % 251) << 8 | (i % 7)));
    return b;
}

}  // namespace

TEST(KoCompression, RunRecords) {
    // A record starts with its tag: 255 is a run (value, count), 1 a literal (count, bytes), and
    // 8, 4 or 2 a packed record (lowest value, count, then that many values to a byte). Tag 0 ends
    // the records. A run is cut at 225, so 300 equal bytes become runs of 225 and 75.
    struct {
        const char* what;
        Bytes input, records;
    } cases[] = {
        {"repeats, cut at 225", Bytes(300, 0x42), {255, 0x42, 225, 255, 0x42, 75, 0}},
        {"range 1 as bits", {10, 11, 10, 11, 10, 11, 10}, {8, 10, 7, 0x54, 0}},
        {"range 3 as pairs", {0, 1, 2, 3, 0, 1, 2}, {4, 0, 7, 0x1B, 0x18, 0}},
        {"far apart as one literal", {0, 100, 200, 50, 150}, {1, 5, 0, 100, 200, 50, 150, 0}},
        {"range 15 as nibbles",
         {20, 35, 21, 34, 22, 33, 23, 32, 24},
         {2, 20, 9, 0x0F, 0x1E, 0x2D, 0x3C, 0x40, 0}},
        {"empty", {}, {0}},
    };
    // Packed values are stored less the lowest one, first value in the high bits, with zeros
    // filling the last byte. In the nibble case 20 and 35 become 0 and 15, packed as 0x0F, and the
    // lone 24 becomes 0x40. In the bit case 0101010 plus one zero bit is 0x54.
    for (auto& c : cases) EXPECT_EQ(Records(c.input), c.records) << c.what;
}

TEST(KoCompression, LongLiteralsAreCutNear224) {
    Bytes input;
    // Neighbours differ by at least 128, so there is neither a run nor a range narrow enough to
    // pack, and only literals can come out.
    for (int i = 0; i < 600; i++) input.push_back(static_cast<KoByte>(i % 2 ? 0 : 128 + i % 100));
    Bytes records = Records(input);
    // Walk the records: literals only, none longer than 231 bytes, covering the input.
    std::size_t at = 0, covered = 0;
    while (records[at] != 0) {
        // The step below is right only for a literal (tag, count, bytes), so any other tag has to
        // stop the walk.
        ASSERT_EQ(records[at], 1);
        EXPECT_LE(records[at + 1], 231);
        covered += records[at + 1];
        at += 2 + records[at + 1];
    }
    EXPECT_EQ(covered, input.size());
    EXPECT_EQ(at + 1, records.size());
}

TEST(KoCompression, RunCodingRoundTrips) {
    Bytes input;
    // Bytes in a stretch of 13 share a base and differ by at most 4, which mixes short repeats
    // with narrow ranges.
    for (int i = 0; i < 5000; i++)
        input.push_back(static_cast<KoByte>((i / 13) * 7 + (i * i) % (i % 5 + 1)));
    KoCompression codec;
    Bytes buffer = input;
    buffer.resize(2 * input.size() + 64);
    KoUInt32 n = codec.Compress(buffer.data(), 5000, static_cast<KoUInt32>(buffer.size()));
    EXPECT_EQ(codec.Decompress(buffer.data(), n, static_cast<KoUInt32>(buffer.size())), 5000u);
    buffer.resize(5000);
    EXPECT_EQ(buffer, input);
}

TEST(KoCompression, PlaneLayout) {
    KoCompression codec;
    Bytes buffer{1, 2, 3, 4, 5};
    buffer.resize(64);
    // The header is the plane count, then the first and last offset of each plane, both inclusive:
    // 4 + 2 * 8 = 20 bytes. Plane 0 takes every second byte from the first (1, 3, 5) at 20 to 22,
    // plane 1 the others (2, 4) at 23 to 24. With the marker that makes 29 bytes.
    KoUInt32 n = codec.Divide(buffer.data(), 5, 2, 64);
    Bytes expected;
    PutU32(expected, 2);
    PutU32(expected, 20);
    PutU32(expected, 22);
    PutU32(expected, 23);
    PutU32(expected, 24);
    for (KoByte b : {1, 3, 5, 2, 4}) expected.push_back(b);
    PutU32(expected, KoCompression::MarkDivided);
    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), expected);
    EXPECT_EQ(codec.UnDivide(buffer.data(), n), 5u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), (Bytes{1, 2, 3, 4, 5}));
}

TEST(KoCompression, TileOrder) {
    KoCompression codec;
    Bytes buffer;
    for (KoUInt32 i = 0; i < 9; i++) PutU32(buffer, i);
    buffer.resize(64);
    // After width, height and tile size come the tiles, each row by row and cut off at the edges:
    // 0 1 3 4, then 2 5, then 6 7, then 8. Three header words, nine pixels and two markers are 14
    // words, or 56 bytes.
    ASSERT_EQ(codec.RectToLine(buffer.data(), 3, 3, 2, 64), 56u);
    Bytes expected;
    for (KoUInt32 v : {3u, 3u, 2u, 0u, 1u, 3u, 4u, 2u, 5u, 6u, 7u, 8u, KoCompression::MarkEnd,
                       KoCompression::MarkTiled})
        PutU32(expected, v);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 56), expected);
    EXPECT_EQ(codec.LineToRect(buffer.data(), 56), 36u);
    for (KoUInt32 i = 0; i < 9; i++) EXPECT_EQ(buffer[4 * i], i);
    // Without its marker the data is left as it is.
    EXPECT_EQ(codec.LineToRect(buffer.data(), 36), 36u);
}

TEST(KoCompression, BitmapsRoundTrip) {
    struct {
        KoInt32 width, height;
        bool tiled;
    } cases[] = {{2, 2, false}, {10, 10, true}, {10, 8, true},  {8, 10, true},
                 {0, 5, false}, {33, 17, true}, {64, 64, false}};
    for (auto& c : cases) {
        Bytes pixels = Pixels(c.width, c.height);
        Bytes buffer = pixels;
        // All layers add their headers and trailers in this one buffer, so it gets ample room, and
        // its whole size is passed as the capacity.
        buffer.resize(3 * pixels.size() + 256);
        KoCompression codec;
        KoUInt32 capacity = static_cast<KoUInt32>(buffer.size());
        KoUInt32 n =
            codec.BitmapBitsCompress32(c.width, c.height, buffer.data(), c.tiled, capacity);
        EXPECT_EQ(buffer[n - 1], 0x05);  // the run-coded marker closes it
        EXPECT_EQ(codec.BitmapBitsDecompress32(buffer.data(), n, capacity), pixels.size())
            << c.width << "x" << c.height;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(pixels.size())), pixels);
    }
}

TEST(KoCompression, CapacityIsNeverPassed) {
    KoCompression codec;
    Bytes pixels = Pixels(10, 10);
    Bytes buffer = pixels;
    // The buffer is really 500 bytes, more than the capacities of 410 and 439 passed below, so
    // writing too far would change bytes here and not spoil other memory. The 420 needed are 12 of
    // header, 400 of pixels and 8 of markers.
    buffer.resize(pixels.size() + 100, 0xEE);
    // RectToLine needs 420 bytes: with a capacity of 410 it refuses and writes nothing.
    EXPECT_EQ(CodeOf([&] { codec.RectToLine(buffer.data(), 10, 10, 8, 410); }),
              KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 400), pixels);
    // Four planes need 4 + 4 * 8 bytes of header, 400 of data and 4 of marker: 440, one more than
    // offered.
    EXPECT_EQ(CodeOf([&] { codec.Divide(buffer.data(), 400, 4, 439); }),
              KoExceptionCode::ArgumentOutOfRange);
    // From here the room suffices, and the argument itself is refused: tile size 0, a negative
    // width, no planes.
    EXPECT_EQ(CodeOf([&] { codec.RectToLine(buffer.data(), 10, 10, 0, 500); }),
              KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { codec.RectToLine(buffer.data(), -1, 10, 8, 500); }),
              KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { codec.Divide(buffer.data(), 10, 0, 500); }),
              KoExceptionCode::ArgumentOutOfRange);

    // A coded layer that claims more bytes than the caller has room for.
    Bytes coded = {255, 1, 200, 0};
    PutU64(coded, 200);
    PutU32(coded, KoCompression::MarkCompressed);
    coded.resize(64);
    // Records and trailer agree on 200 bytes, so only the capacity of 64 can cause the refusal.
    // The 16 bytes of input are four of records and twelve of trailer.
    EXPECT_EQ(CodeOf([&] { codec.Decompress(coded.data(), 16, 64); }),
              KoExceptionCode::ArgumentOutOfRange);
}

TEST(KoCompression, MalformedInputIsRefused) {
    // The three builders close a layer with its proper markers, so that the decoder accepts its
    // kind and the flaw lies in the fields.
    auto coded = [](Bytes records, KoUInt64 length) {
        PutU64(records, length);
        PutU32(records, KoCompression::MarkCompressed);
        return records;
    };
    auto tiled = [](KoUInt32 w, KoUInt32 h, KoUInt32 t, std::size_t pixelBytes) {
        Bytes b;
        PutU32(b, w);
        PutU32(b, h);
        PutU32(b, t);
        b.resize(b.size() + pixelBytes);
        PutU32(b, KoCompression::MarkEnd);
        PutU32(b, KoCompression::MarkTiled);
        return b;
    };
    auto divided = [](std::vector<KoUInt32> header, Bytes planes) {
        Bytes b;
        for (KoUInt32 v : header) PutU32(b, v);
        b.insert(b.end(), planes.begin(), planes.end());
        PutU32(b, KoCompression::MarkDivided);
        return b;
    };
    // Input that ends in no known marker is UnknownType; once a marker is recognised, a wrong
    // field is StructuralFailure. Some flaws need arithmetic: 200 nibbles call for 100 bytes and
    // none follow; 3 * 3 pixels take 36 bytes, not 32; 0x40000000 squared is 0 in 32 bits and
    // would pass for an empty picture; offset 4 lies inside a header of 12 bytes; four bytes in
    // two planes must split 2 and 2, not 3 and 1.
    struct {
        const char* what;
        Bytes input;
        KoInt64 code;
    } cases[] = {
        {"no marker", {1, 2, 3, 4, 5, 6}, KoExceptionCode::UnknownType},
        {"too short for a marker", {1, 2}, KoExceptionCode::UnknownType},
        {"unknown record tag", coded({7, 1, 1, 0}, 1), KoExceptionCode::StructuralFailure},
        {"literal past the records", coded({1, 50, 1, 2}, 50), KoExceptionCode::StructuralFailure},
        {"more bytes than the trailer says", coded({255, 9, 20, 0}, 10),
         KoExceptionCode::StructuralFailure},
        {"fewer bytes than the trailer says", coded({255, 9, 5, 0}, 10),
         KoExceptionCode::StructuralFailure},
        {"packed bytes missing", coded({2, 0, 200}, 200), KoExceptionCode::StructuralFailure},
        {"length above 32 bits", coded({0}, 0x100000000ull), KoExceptionCode::StructuralFailure},
        {"trailer without records", {0x00, 0x03, 0x01, 0x05}, KoExceptionCode::StructuralFailure},
        {"tile size 0", tiled(2, 2, 0, 16), KoExceptionCode::StructuralFailure},
        {"width x height overflows", tiled(0x40000000, 0x40000000, 8, 16),
         KoExceptionCode::StructuralFailure},
        {"pixels shorter than the header says", tiled(3, 3, 2, 32),
         KoExceptionCode::StructuralFailure},
        {"negative width", tiled(0x80000000u, 0, 8, 0), KoExceptionCode::StructuralFailure},
        {"plane count past the data", divided({1000}, {}), KoExceptionCode::StructuralFailure},
        {"plane past the marker", divided({1, 12, 40}, {1, 2}), KoExceptionCode::StructuralFailure},
        {"plane inside the header", divided({1, 4, 5}, {1, 2}), KoExceptionCode::StructuralFailure},
        {"planes of the wrong share", divided({2, 20, 22, 23, 23}, {1, 2, 3, 4}),
         KoExceptionCode::StructuralFailure},
        {"no planes but bytes", divided({0}, {9}), KoExceptionCode::StructuralFailure},
    };
    KoCompression codec;
    for (auto& c : cases) {
        Bytes buffer = c.input;
        // The spare room keeps capacity from being the cause: that refusal has another code,
        // ArgumentOutOfRange.
        buffer.resize(buffer.size() + 4096);
        EXPECT_EQ(CodeOf([&] {
                      codec.BitmapBitsDecompress32(buffer.data(),
                                                   static_cast<KoUInt32>(c.input.size()),
                                                   static_cast<KoUInt32>(buffer.size()));
                  }),
                  c.code)
            << c.what;
    }
}

// A tiled layer with an empty side holds no pixel, however long its other side: it decodes
// to nothing, and costs what its twenty bytes cost, a thousand times over.
TEST(KoCompression, EmptySideDecodesToNothing) {
    // Both sides take a turn at being empty while the other is as long as a signed 32-bit number
    // allows. In the last case, rounding 1000 up to whole tiles would overflow 32 bits.
    struct {
        KoUInt32 width, height, tile;
    } cases[] = {{0, 0x7FFFFFFF, 1}, {0x7FFFFFFF, 0, 1}, {0, 0x7FFFFFFF, 3},
                 {0x7FFFFFFF, 0, 2}, {0, 0, 1},          {0, 1000, 0xFFFFFFFF}};
    KoCompression codec;
    for (const auto& c : cases) {
        Bytes layer;
        for (KoUInt32 v :
             {c.width, c.height, c.tile, KoCompression::MarkEnd, KoCompression::MarkTiled})
            PutU32(layer, v);
        for (int round = 0; round < 1000; round++) {
            // Decoding works in place, so each round starts from a fresh copy.
            Bytes buffer = layer;
            ASSERT_EQ(codec.BitmapBitsDecompress32(buffer.data(), 20, 20), 0u)
                << c.width << "x" << c.height << " " << c.tile;
        }
    }
}

TEST(KoCompression, PeelingIsBounded) {
    // Forty one-plane layers around the end marker: more layers than any encoder writes,
    // so decoding gives up instead of peeling without end.
    Bytes nested;
    PutU32(nested, KoCompression::MarkEnd);
    // Each round wraps the data as a single plane: 12 bytes of header, the plane from offset 12 to
    // its last byte, and 4 of marker. Every layer adds 16 bytes, so forty around the 4-byte core
    // make 644.
    for (int i = 0; i < 40; i++) {
        Bytes outer;
        PutU32(outer, 1);
        PutU32(outer, 12);
        PutU32(outer, static_cast<KoUInt32>(12 + nested.size() - 1));
        outer.insert(outer.end(), nested.begin(), nested.end());
        PutU32(outer, KoCompression::MarkDivided);
        nested = outer;
    }
    KoCompression codec;
    KoUInt32 n = static_cast<KoUInt32>(nested.size());
    // Kept because the failed decoding works in place and may have changed nested.
    Bytes copy = nested;
    EXPECT_EQ(CodeOf([&] { codec.BitmapBitsDecompress32(nested.data(), n, n); }),
              KoExceptionCode::StructuralFailure);
    // One layer peels as usual.
    EXPECT_EQ(codec.UnDivide(copy.data(), n), n - 16);
}

TEST(KoCompression, DecompressWithoutMarkerIsRefusedSilently) {
    KoCompression codec;
    Bytes buffer{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    testing::internal::CaptureStdout();
    // Fourteen bytes are enough for a trailer, so it is the missing marker that is refused. Called
    // directly, Decompress reports StructuralFailure, where the bitmap decoder reports UnknownType
    // for unmarked data. DecompressGetSourceLength does not throw but returns 0xFFFFFFFF.
    KoInt64 code = CodeOf([&] { codec.Decompress(buffer.data(), 14, 14); });
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, KoExceptionCode::StructuralFailure);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(codec.DecompressGetSourceLength(buffer.data(), 14), 0xFFFFFFFFu);
}

// A trailer's length past 32 bits, which Decompress refuses, gives no source length: its
// low 32 bits (10 here) would size a buffer for data of another length.
TEST(KoCompression, SourceLengthPast32BitsIsNone) {
    // 0xFFFFFFFF stands for no length, so the second case is the largest length that can be told
    // apart from it.
    struct {
        KoUInt64 stated;
        KoUInt32 length;
    } cases[] = {{10, 10},
                 {0xFFFFFFFEull, 0xFFFFFFFEu},
                 {0x10000000Aull, 0xFFFFFFFFu},
                 {0x8000000000000000ull, 0xFFFFFFFFu}};
    KoCompression codec;
    for (const auto& c : cases) {
        Bytes buffer{0};
        PutU64(buffer, c.stated);
        PutU32(buffer, KoCompression::MarkCompressed);
        EXPECT_EQ(
            codec.DecompressGetSourceLength(buffer.data(), static_cast<KoUInt32>(buffer.size())),
            c.length)
            << c.stated;
    }
}

TEST(KoCompression, UnDivideWithoutMarker) {
    KoCompression codec;
    Bytes buffer{1, 2, 3, 4, 5, 6, 7, 8};
    // Written out instead of using CodeOf because the message is checked too, and it has to be
    // read before the exception is recycled.
    try {
        codec.UnDivide(buffer.data(), 8);
        FAIL();
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoExceptionCode::UnknownType);
        EXPECT_TRUE(e->GetMsg()->StartsWith("It's not Divided data!\n"));
        KoExceptionFactory::Recycle(&e);
    }
}

// Every layer's decoder takes back what its coder wrote (the decoders check every field),
// over lengths, plane counts, tile sizes and runs around the coder's limits.
TEST(KoCompression, EveryLayerReadsBackWhatItWrote) {
    // Kind 0 is one run that passes the run limit at the larger sizes, and kind 2 has runs of
    // three. The default kind alternates 250 sevens, more than one run record holds, with 50 bytes
    // that count upwards.
    auto sample = [](std::size_t n, int kind) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; i++) {
            switch (kind) {
                case 0:
                    b[i] = 0x5A;
                    break;  // one long run
                case 1:
                    b[i] = static_cast<KoByte>(i * 2654435761u >> 13);
                    break;  // noise
                case 2:
                    b[i] = static_cast<KoByte>(i / 3);
                    break;  // short runs
                default:
                    b[i] = static_cast<KoByte>((i % 300) < 250 ? 7 : i);  // runs, literals
            }
        }
        return b;
    };
    KoCompression codec;
    // The lengths sit on and beside 128, 224 and 256, with 0 to 5 for inputs that leave some
    // planes empty.
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 127u, 128u, 129u, 223u, 224u, 225u, 255u, 256u,
                          257u, 1000u, 4099u}) {
        for (int kind = 0; kind < 4; kind++) {
            const Bytes input = sample(n, kind);
            Bytes buffer = input;
            buffer.resize(3 * n + 256);
            auto capacity = static_cast<KoUInt32>(buffer.size());
            KoUInt32 packed = codec.Compress(buffer.data(), static_cast<KoUInt32>(n), capacity);
            EXPECT_EQ(codec.Decompress(buffer.data(), packed, capacity), n) << n << " " << kind;
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(n)), input)
                << n << " " << kind;
            for (KoUInt32 planes : {1u, 2u, 3u, 4u, 7u}) {
                // Starts again from the input, so that nothing left behind by the previous round
                // can pass for a result. The size stays the same, which keeps capacity valid.
                buffer = input;
                buffer.resize(3 * n + 256);
                KoUInt32 divided =
                    codec.Divide(buffer.data(), static_cast<KoUInt32>(n), planes, capacity);
                EXPECT_EQ(codec.UnDivide(buffer.data(), divided), n) << n << " " << planes;
                EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(n)), input)
                    << n << " " << planes;
            }
        }
    }
    for (KoInt32 width : {1, 7, 8, 9, 17}) {
        for (KoInt32 height : {1, 8, 13}) {
            // Tile 1 makes every pixel its own tile, and 20 is larger than every side, giving one
            // tile cut to the picture. Between them, 17 wide in tiles of 8 leaves a last column
            // one pixel wide.
            for (KoUInt32 tile : {1u, 3u, 8u, 20u}) {
                const Bytes pixels = Pixels(width, height);
                Bytes buffer = pixels;
                buffer.resize(2 * pixels.size() + 256);
                KoUInt32 lined = codec.RectToLine(buffer.data(), width, height, tile,
                                                  static_cast<KoUInt32>(buffer.size()));
                EXPECT_EQ(codec.LineToRect(buffer.data(), lined), pixels.size())
                    << width << "x" << height << " " << tile;
                EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(pixels.size())),
                          pixels)
                    << width << "x" << height << " " << tile;
            }
            // The bitmap calls must restore the pixels with and without the tile layer, as the
            // decoder is not told which was used and goes by the markers.
            for (bool tiled : {false, true}) {
                const Bytes pixels = Pixels(width, height);
                Bytes buffer = pixels;
                buffer.resize(3 * pixels.size() + 256);
                auto capacity = static_cast<KoUInt32>(buffer.size());
                KoUInt32 n =
                    codec.BitmapBitsCompress32(width, height, buffer.data(), tiled, capacity);
                EXPECT_EQ(codec.BitmapBitsDecompress32(buffer.data(), n, capacity), pixels.size())
                    << width << "x" << height << " " << tiled;
                EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(pixels.size())),
                          pixels);
            }
        }
    }
}
