/*
 * Exercises a growable byte buffer through its public calls and, where the block underneath
 * matters, through that block's header and guard bytes. Small helpers turn strings into buffers
 * and back and reduce a thrown exception to its code. A typical test alters a buffer, compares its
 * text, size or offset, and calls Check to confirm that the block is still consistent. Errors
 * arrive by two routes: constructors, Append, Prepend and element access throw, while NewSize,
 * Set, Replace and destruction record a code in KoLastError. That variable is therefore zeroed
 * before a call whose recorded code is examined.
 */
#include "korva/core/ko_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"

namespace {
// The length is passed explicitly, so no terminating zero is stored: Bytes("abc") holds 3 bytes.
KoData Bytes(const std::string& s) { return KoData(s.data(), static_cast<KoInt64>(s.size())); }
std::string Text(const KoData& d) {
    return std::string(reinterpret_cast<char*>(d.GetPointer()), d.GetSize());
}

// Runs f and returns the code of the KoException it throws, or 0 when it throws none. The
// exception travels as a pointer, so the code must be read before Recycle takes the object back.
template <class F>
KoInt64 ThrownCode(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}
}  // namespace

TEST(KoDataTest, NewBufferState) {
    KoData d;
    EXPECT_EQ(d.GetSize(), 0);
    EXPECT_EQ(d.GetOffset(), 64);
    EXPECT_TRUE(d.Check());
    EXPECT_EQ(d.FindNext(nullptr), -1);
    EXPECT_EQ(d.GetType(), 0x2000000);
    EXPECT_EQ(korva::DataBlockTag(d.GetStructPointer()), 0xFF000000);
    EXPECT_EQ(ThrownCode([] { KoData bad(static_cast<KoInt64>(-1)); }), 256);
}

TEST(KoDataTest, TypedElementsCheckTheirRange) {
    KoData d(8);
    // Indexes count elements, not bytes: Int32 element 1 covers bytes 4 to 7, so the low byte 0x04
    // lies at byte 4 and UInt16 element 3, bytes 6 and 7, reads the high half 0x0102.
    d.SetValueInt32(1, 0x01020304);
    EXPECT_EQ(d.GetValueInt32(1), 0x01020304);
    EXPECT_EQ(d.GetValueByte(4), 0x04);  // little-endian
    EXPECT_EQ(d.GetValueUInt16(3), 0x0102);
    d.SetValueDouble(0, 2.5);
    EXPECT_EQ(d.GetValueDouble(0), 2.5);
    // Eight bytes hold Int32 elements 0 and 1, so -1 and 2 are the nearest indexes outside on
    // either side.
    for (KoInt64 i : {-1, 2}) EXPECT_EQ(ThrownCode([&] { d.GetValueInt32(i); }), 1024) << i;
    EXPECT_EQ(ThrownCode([&] { d.SetValueInt64(1, 5); }), 1024);
    EXPECT_EQ(d.GetValueDouble(0), 2.5);  // a refused write changes nothing
}

TEST(KoDataTest, PrependUsesHeadroomOnlyWhenStrictlyLarger) {
    KoData d = Bytes("body");
    char ten[10] = "012345678";
    // Ten bytes fit into the 64 in front of the payload, so the start only moves back: 64 - 10 =
    // 54.
    d.Prepend(ten, 10);
    EXPECT_EQ(d.GetOffset(), 54);
    KoData e = Bytes("body");
    char big[64] = {};
    // Exactly 64 bytes would use up the head-room, which does not count as fitting. The result has
    // a full 64 bytes in front again and a payload of 64 + 4 = 68.
    e.Prepend(big, 64);
    EXPECT_EQ(e.GetOffset(), 64);
    EXPECT_EQ(e.GetSize(), 68);
    EXPECT_EQ(Text(e).substr(64), "body");
    EXPECT_TRUE(e.Check());
}

TEST(KoDataTest, SetOffsetMovesThePayloadStart) {
    KoData d = Bytes("hello");
    // Offset 0 takes the 64 head-room bytes into the payload: 64 + 5 = 69, with the old first byte
    // now at index 64.
    d.SetOffset(0);
    EXPECT_EQ(d.GetSize(), 69);
    EXPECT_EQ(d.GetPointer()[0], 0);
    EXPECT_EQ(d.GetPointer()[64], 'h');
    KoData e = Bytes("hello");
    e.SetOffset(100);
    EXPECT_EQ(e.GetSize(), 0);
    EXPECT_TRUE(e.Check());
    e.SetOffset(-3);
    EXPECT_EQ(e.GetSize(), 0);
}

TEST(KoDataTest, FindAndFindNextStepWithoutOverlap) {
    KoData d = Bytes("abab");
    KoData ab = Bytes("ab");
    EXPECT_EQ(d.Find(&ab), 0);
    // The search resumes at the last hit plus the pattern's length, here 0 + 2. The miss that
    // follows resets the position, so the call after it finds 0 again.
    EXPECT_EQ(d.FindNext(&ab), 2);
    EXPECT_EQ(d.FindNext(&ab), -1);
    EXPECT_EQ(d.FindNext(&ab), 0);
    EXPECT_EQ(d.Find(nullptr, 2), -1);  // a null pattern is no match
    EXPECT_EQ(d.Find("a", 0), -1);
    KoData aaa = Bytes("aaa"), aa = Bytes("aa");
    EXPECT_EQ(aaa.Find(&aa), 0);
    // The second search starts at 2, where one byte is left; the overlapping match at 1 is not
    // reported.
    EXPECT_EQ(aaa.FindNext(&aa), -1);
}

TEST(KoDataTest, Replace) {
    struct {
        std::string src, from, to, expected;
    } cases[] = {{"aaa", "aa", "b", "ba"},
                 {"", "a", "b", ""},
                 {"xyx", "x", "long", "longylong"},
                 {"abc", "", "z", "abc"}};
    for (auto& c : cases) {
        KoData src = Bytes(c.src);
        // Matches are taken from the left without overlap: in "aaa" the first two bytes become "b"
        // and the last is copied, giving "ba". The result is a separate buffer that the caller
        // must give back through Recycle.
        KoData* out = src.Replace(c.from.data(), c.from.size(), c.to.data(), c.to.size());
        EXPECT_EQ(Text(*out), c.expected) << c.src;
        KoData::Recycle(&out);
        EXPECT_EQ(out, nullptr);
    }
    KoData src = Bytes("abc"), empty;
    KoData* out = src.Replace(&empty, &src);  // an empty pattern gives an empty buffer here
    EXPECT_EQ(out->GetSize(), 0);
    KoData::Recycle(&out);
    KoLastError = 0;
    out = src.Replace(nullptr, 1, "x", 1);
    EXPECT_EQ(out->GetSize(), 0);
    EXPECT_EQ(KoLastError, 256);
    KoData::Recycle(&out);
}

TEST(KoDataTest, SelfAppendAndPrependCopyTheOldContent) {
    KoData d = Bytes("ab");
    d.Append(&d);
    EXPECT_EQ(Text(d), "abab");
    d.Prepend(d);
    EXPECT_EQ(Text(d), "abababab");
    // Large enough to move the block while it copies from itself.
    KoData big(3000);
    big.Fill(static_cast<KoUInt8>(7));
    // The source is bytes 10 to 2009 of the buffer being grown, so they must be copied before the
    // old block is let go.
    big.Append(big.GetPointer() + 10, 2000);
    EXPECT_EQ(big.GetSize(), 5000);
    EXPECT_EQ(big.GetPointer()[4999], 7);
    EXPECT_TRUE(big.Check());
    EXPECT_EQ(ThrownCode([&] { d.Append("x", -1); }), 256);
    EXPECT_EQ(ThrownCode([&] { d.Prepend("x", -1); }), 256);
}

TEST(KoDataTest, EqualsComparesTagSizeAndBytes) {
    KoData a = Bytes("xy"), b = Bytes("xy"), c = Bytes("xz"), e1, e2;
    EXPECT_TRUE(a.Equals(&b));
    EXPECT_FALSE(a.Equals(&c));
    EXPECT_TRUE(e1.Equals(&e2));
    EXPECT_TRUE(a.Equals("xy", 2));
    EXPECT_FALSE(a.Equals("xy", 1));
    EXPECT_FALSE(a.Equals(nullptr));
}

TEST(KoDataTest, SizingFillingAndClearing) {
    KoData d = Bytes("abc");
    d.NewSize(6, 'z');
    EXPECT_EQ(Text(d), "abczzz");
    d.NewSize(2);
    EXPECT_EQ(Text(d), "ab");
    KoLastError = 0;
    d.NewSize(-1);
    EXPECT_EQ(d.GetSize(), 2);
    d.NewSize(9);
    // The value is laid down low byte first, 44 43 42 41, which reads "DCBA". Nine bytes are not a
    // multiple of four, so only the first eight are compared.
    d.Fill(static_cast<KoInt32>(0x41424344));
    EXPECT_EQ(Text(d).substr(0, 8), "DCBADCBA");
    d.Fill('q');
    EXPECT_EQ(Text(d), "qqqqqqqqq");
    d.SetOffset(0);
    d.Clear();
    EXPECT_EQ(d.GetSize(), 0);
    EXPECT_EQ(d.GetOffset(), 64);
    EXPECT_TRUE(d.Check());
    d.Set("new", 3);
    EXPECT_EQ(Text(d), "new");
    d.Set(&d);
    EXPECT_EQ(Text(d), "new");
}

// A buffer shrunk and then grown far past its block shows zeros where its old bytes were,
// both in the slack it had and in what the allocator adds.
TEST(KoDataTest, GrowingPastTheBlockShowsOnlyZeros) {
    for (KoInt64 to : {KoInt64{4000}, KoInt64{3} << 20}) {
        KoData d;
        d.NewSize(3000, 'x');
        // The shrink leaves old 'x' bytes behind in the block from index 10 on, which is what the
        // later growth could expose.
        d.NewSize(10);
        d.NewSize(to);
        ASSERT_EQ(d.GetSize(), to);
        const KoByte* p = d.GetPointer();
        for (KoInt64 i = 0; i < 10; i++) ASSERT_EQ(p[i], 'x') << i;
        for (KoInt64 i = 10; i < to; i++) ASSERT_EQ(p[i], 0) << to << " at " << i;
        EXPECT_TRUE(d.Check());
    }
}

// A size no block can hold is refused before any size arithmetic: the buffer keeps its
// block and bytes, and the reason is OutOfMemory.
TEST(KoDataTest, SizesNoBlockCanHoldAreRefused) {
    // Adding just the 64 bytes of head-room would overflow for the first two sizes, while 1 << 62
    // adds up without overflow and must be refused all the same.
    for (KoInt64 n : {INT64_MAX, INT64_MAX - 1, INT64_MAX - 118, KoInt64{1} << 62}) {
        KoData d = Bytes("kept");
        KoLastError = 0;
        d.NewSize(n);
        EXPECT_EQ(KoLastError, 4352) << n;
        d.NewSize(n, 'x');
        d.Set("x", n);
        EXPECT_EQ(ThrownCode([&] { d.Append("x", n); }), 4352) << n;
        EXPECT_EQ(ThrownCode([&] { d.Prepend("x", n); }), 4352) << n;
        EXPECT_EQ(Text(d), "kept") << n;
        EXPECT_TRUE(d.Check());
        EXPECT_EQ(ThrownCode([&] { KoData sized(n); }), 4352) << n;
        EXPECT_EQ(ThrownCode([&] { KoData copied("x", n); }), 4352) << n;
    }
}

// A block handed in whose header claims sizes near 2^63 is damaged: found without summing
// them, and neither cloned nor read from.
TEST(KoDataTest, HeaderSizesNearTheTopOfTheRangeAreDamage) {
    KoData d = Bytes("abc");
    KoByte* header = reinterpret_cast<KoByte*>(d.GetStructPointer());
    for (int field : {16, 24, 32}) {  // size, head-room, extra
        for (KoInt64 v : {INT64_MAX, INT64_MAX - 100}) {
            KoInt64 saved;
            std::memcpy(&saved, header + field, 8);
            std::memcpy(header + field, &v, 8);
            EXPECT_FALSE(d.Check()) << field << " " << v;
            EXPECT_FALSE(korva::DataBlockCheck(d.GetStructPointer()));
            bool refused = false;
            try {
                KoData clone(d.GetStructPointer());
            } catch (KoException* e) {
                refused = true;
                KoExceptionFactory::Recycle(&e);
            }
            EXPECT_TRUE(refused) << field;
            KoData other = Bytes("kept");
            KoLastError = 0;
            other.Set(d.GetStructPointer());
            EXPECT_EQ(KoLastError, 512) << field;
            EXPECT_EQ(Text(other), "kept");
            // The header has to be whole again before the next round and before d is destroyed,
            // since a damaged block is not freed.
            std::memcpy(header + field, &saved, 8);
        }
    }
    EXPECT_EQ(Text(d), "abc");
    EXPECT_TRUE(d.Check());
}

TEST(KoDataTest, ClonesAreExactAndIndependent) {
    KoData a = Bytes("clone me");
    KoData b(&a);
    KoData c(a.GetStructPointer());
    KoData d;
    d = a;
    // The source changes only after the three copies exist, so a copy sharing its bytes would show
    // the capital C.
    a.SetValueByte(0, 'C');
    for (KoData* x : {&b, &c, &d}) {
        EXPECT_EQ(Text(*x), "clone me");
        EXPECT_TRUE(x->Check());
    }
    b.Append("!", 1);  // a clone is sized exactly and grows on demand
    EXPECT_EQ(Text(b), "clone me!");
}

namespace {
int asserts = 0;
void CountAsserts(bool ok) { asserts += ok ? 0 : 1; }
}  // namespace

TEST(KoDataTest, DestroyingADamagedBufferAssertsAndLeavesTheBlock) {
    KorvaSetFunctionAssert(&CountAsserts);
    auto* d = new KoData(Bytes("abc"));
    // The block pointer is fetched first because the KoData object is gone after the delete, while
    // its block stays allocated.
    KoDataBlock* block = d->GetStructPointer();
    KoByte* guard = d->GetPointer() + 8;  // the guard follows the 3 bytes, rounded to 8
    guard[7] ^= 0xFF;
    EXPECT_FALSE(d->Check());
    KoLastError = 0;
    delete d;
    EXPECT_EQ(KoLastError, 512);
    EXPECT_EQ(asserts, 1);
    // The same XOR restores the guard byte, so the block passes its check and can be freed by hand
    // instead of leaking.
    guard[7] ^= 0xFF;
    EXPECT_TRUE(korva::DataBlockFree(block));
    KorvaSetFunctionAssert(nullptr);
}
