// Structured nodes on a real database file: the layouts each kind is created with, names
// and texts, the text and field lists, state words and dates, and the errors.

#include "korva/db/ko_s_node.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "korva/core/ko_date_time.h"
#include "korva/core/ko_environment.h"
#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_node_bld.h"
#include "korva/db/ko_node_fld.h"
#include "korva/db/ko_node_hd.h"
#include "korva/db/ko_node_tld.h"
#include "korva/db/ko_node_wld.h"
#include "korva/services/ko_package.h"
#include "tests/child_support.h"
#include "tests/korva/db/db_node_test_support.h"
#include "tests/korva/db/db_test_support.h"

namespace {

using namespace dbtest;
using filetest::CodeOf;

constexpr KoInt64 kUnknownNodeType = KoDatabaseExceptionCode::UnknownNodeType;
constexpr KoInt64 kUnknownStringEncoding = KoDatabaseExceptionCode::UnknownStringEncoding;
constexpr KoInt64 kDataTypeException = KoDatabaseExceptionCode::DataTypeException;

class SNodeTest : public DbFile {
protected:
    std::vector<KoInt32> Format(KoInt64 entry) {
        Bytes f(KoNodeLD(channel, KoNodePD::GetLD(channel, entry)).GetData(2));
        return f.Ints();
    }
    std::vector<KoInt32> SlotInts(KoInt64 entry, KoInt64 slot) {
        Bytes f(KoNodeLD(channel, KoNodePD::GetLD(channel, entry)).GetData(slot));
        return f.Ints();
    }
    std::string Utf8(KoString* s) {
        std::string out;
        for (KoInt64 k = 0; k < s->GetLength(); ++k) out += static_cast<char>(s->CharAt(k));
        return out;
    }
    std::vector<std::string> Strings(KoNodeTLD& list) {
        std::vector<std::string> v;
        for (KoInt32 i = 1; i <= list.Count(); ++i) {
            KoString* s = list.GetString(i);
            v.push_back(Utf8(s));
            KoSNode::Recycle(&s);
        }
        return v;
    }
    // The format array covers DATALEN + 2 elements: what deletes and moves rely on.
    void ExpectConsistent(KoInt64 entry) {
        std::vector<KoInt32> f = Format(entry);
        ASSERT_GE(f.size(), 3u);
        EXPECT_EQ(f[0] + 1, static_cast<KoInt32>(f.size()));
        EXPECT_GE(f[0], f[2] + 2);
    }
};

TEST_F(SNodeTest, KindsAreCreatedWithTheirLayouts) {
    const KoInt32 T = 0x2010200, I = 0x2040100, B = 0x2000000, D = 0x2060100;
    struct {
        KoInt32 kind;
        std::vector<KoInt32> format;
        KoInt64 dateSlot, stateSlot, nameSlot, textSlot;
    } cases[] = {
        {LDTYPE::TLDTYPE, {7, 0x1000100, 5, T, T, I, I, I}, 6, 0, 4, 3},
        {LDTYPE::FLDTYPE, {7, 0x1000300, 5, T, T, I, I, I}, 6, 5, 4, 3},
        {LDTYPE::BLDTYPE, {12, 0x1000200, 10, B, I, B, I, T, T, I, D, I, I}, 11, 9, 7, 8},
        {LDTYPE::WLDTYPE, {8, 0x1000400, 6, 0, T, T, I, I, I}, 7, 6, 4, 5},
    };
    for (const auto& c : cases) {
        KoInt64 before = KoNodeHD::Count(channel, root, false);
        KoInt64 now = KoEnvironment::GetCurrentTimestamp();
        KoInt64 entry = KoSNode::Create(channel, c.kind, root);
        ASSERT_GT(entry, 0);
        EXPECT_EQ(KoNodeHD::Count(channel, root, false), before + 1);
        EXPECT_EQ(Format(entry), c.format) << std::hex << c.kind;
        KoSNode node(channel, entry);
        EXPECT_EQ(node.GetNodeType(), c.kind);
        EXPECT_EQ(KoSNode::GetNodeType(channel, entry), c.kind);
        EXPECT_EQ(node.GetName()->GetLength(), 0);
        EXPECT_EQ(node.GetText()->GetLength(), 0);
        EXPECT_TRUE(KoNodePD::Check(channel, entry));
        EXPECT_TRUE(KoNodeLD::Check(channel, KoNodePD::GetLD(channel, entry)));
        KoDateTime* created = node.GetDate(static_cast<KoUInt32>(c.dateSlot));
        ASSERT_NE(created, nullptr);
        EXPECT_LE(std::abs(created->ToTimestamp() - now), 5000);
        KoSNode::Recycle(&created);
        if (c.stateSlot) {
            EXPECT_EQ(SlotInts(entry, c.stateSlot), (std::vector<KoInt32>{1, 0}));
        }
        // Name and text live in the kind's own slots.
        Text name("n"), text("t");
        EXPECT_TRUE(node.PutName(name));
        EXPECT_TRUE(node.PutText(text));
        Bytes nameSlot(node.GetData(c.nameSlot)), textSlot(node.GetData(c.textSlot));
        EXPECT_EQ(nameSlot.Str(), std::string("n\0", 2));
        EXPECT_EQ(textSlot.Str(), std::string("t\0", 2));
    }
}

TEST_F(SNodeTest, ObjectsReportTheirKind) {
    struct {
        KoInt32 kind;
    } cases[] = {{LDTYPE::TLDTYPE}, {LDTYPE::FLDTYPE}, {LDTYPE::BLDTYPE}, {LDTYPE::WLDTYPE}};
    for (const auto& c : cases) {
        KoInt64 entry = KoSNode::Create(channel, c.kind, root);
        KoSNode plain(channel, entry);
        EXPECT_EQ(plain.GetType(), LDTYPE::LDTYPEVALUE);
    }
    EXPECT_EQ(KoNodeTLD(channel, KoNodeTLD::Create(channel, root)).GetType(), LDTYPE::TLDTYPE);
    EXPECT_EQ(KoNodeFLD(channel, KoNodeFLD::Create(channel, root)).GetType(), LDTYPE::FLDTYPE);
    EXPECT_EQ(KoNodeBLD(channel, KoNodeBLD::Create(channel, root)).GetType(), LDTYPE::BLDTYPE);
    EXPECT_EQ(KoNodeWLD(channel, KoNodeWLD::Create(channel, root)).GetType(), LDTYPE::WLDTYPE);
}

TEST_F(SNodeTest, UnknownKindCreatesNothing) {
    KoInt64 records = KoNodeHD::Count(channel, channel->G_TA(4), false);
    EXPECT_EQ(CodeOf([&] { KoSNode::Create(channel, 0x1000000, root); }), kUnknownNodeType);
    EXPECT_EQ(KoNodeHD::Count(channel, root, false), 0);
    EXPECT_EQ(KoNodeHD::Count(channel, channel->G_TA(4), false), records);
    // A damaged kind code: every name and text operation refuses it.
    KoInt64 entry = KoNodeTLD::Create(channel, root);
    KoSNode node(channel, entry);
    EXPECT_TRUE(node.SetDataType(1, 0x1000500));
    Text out, name("x");
    EXPECT_EQ(CodeOf([&] { KoSNode::GetName(channel, entry, out); }), kUnknownNodeType);
    EXPECT_EQ(CodeOf([&] { node.PutName(name); }), kUnknownNodeType);
    EXPECT_EQ(CodeOf([&] { KoSNode node2(channel, entry); }), kUnknownNodeType);
}

TEST_F(SNodeTest, NamesAndTexts) {
    KoInt64 entry = KoNodeFLD::Create(channel, root);
    KoSNode a(channel, entry);
    Text name("Task"), text("Text");
    EXPECT_TRUE(a.PutName(name));
    EXPECT_TRUE(a.GetName()->Equals(name.s));
    // A second object reads the file; the first keeps its cache.
    Text other("Other");
    EXPECT_TRUE(KoSNode::PutText(channel, entry, text));
    EXPECT_TRUE(KoSNode::PutName(channel, entry, other));
    EXPECT_TRUE(a.GetName()->Equals(name.s));
    KoSNode b(channel, entry);
    EXPECT_TRUE(b.GetName()->Equals(other.s));
    EXPECT_TRUE(b.GetText()->Equals(text.s));
    Text byLD;
    KoSNode::GetNameByLD(channel, KoNodePD::GetLD(channel, entry), byLD);
    EXPECT_TRUE(byLD.s->Equals(other.s));
    // A node's own strings are not given away by Recycle.
    KoString* own = b.GetName();
    KoSNode::Recycle(&own);
    EXPECT_EQ(own, nullptr);
    EXPECT_TRUE(b.GetName()->Equals(other.s));
}

TEST_F(SNodeTest, StringSlotsByEncoding) {
    KoInt64 entry = KoNodeFLD::Create(channel, root);
    KoSNode node(channel, entry);
    struct {
        KoInt64 encoding;
        const char* text;
        std::string bytes;
    } cases[] = {
        {0x2010100, "abc", "abc"},
        {0x2010200, "abc", std::string("a\0b\0c\0", 6)},
        {0x2010100, "", ""},
    };
    for (const auto& c : cases) {
        Text t(c.text);
        EXPECT_TRUE(node.PutString(9, t, c.encoding));
        EXPECT_EQ(node.GetDataType(9), c.encoding);
        Bytes raw(node.GetData(9));
        EXPECT_EQ(raw.Str(), c.bytes);
        KoString* back = node.GetString(9);
        EXPECT_TRUE(back->Equals(t.s));
        EXPECT_EQ(node.GetStringLength(9), t.s->GetLength());
        KoSNode::Recycle(&back);
    }
    EXPECT_EQ(Format(entry)[2], 7);  // DATALEN raised to slot - 2
    ExpectConsistent(entry);
    Text t("x");
    EXPECT_EQ(CodeOf([&] { node.PutString(9, t, 0x2010400); }), kUnknownStringEncoding);
    EXPECT_EQ(CodeOf([&] { node.GetString(6); }), kUnknownStringEncoding);  // a date slot
    EXPECT_EQ(CodeOf([&] { node.PutString(-1, t, 0x2010200); }),
              KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { node.GetString(-1); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { node.GetStringLength(-1); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { node.SetDataType(-1, 0); }), KoExceptionCode::ArgumentOutOfRange);
    Text out;
    EXPECT_EQ(CodeOf([&] { KoSNode::GetString(channel, entry, -2, out); }),
              KoExceptionCode::ArgumentOutOfRange);
    // Text never lands on the record's head or its format array.
    EXPECT_EQ(CodeOf([&] { node.PutString(2, t, 0x2010200); }),
              KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(Format(entry)[1], LDTYPE::FLDTYPE);
}

TEST_F(SNodeTest, TextListAddsGetsAndSkips) {
    KoNodeTLD list(channel, KoNodeTLD::Create(channel, root));
    EXPECT_EQ(list.Count(), 0);
    Text one("one"), two("two"), five("five");
    EXPECT_EQ(list.AddString(one), 1);
    EXPECT_EQ(list.AddString(two), 2);
    EXPECT_EQ((Strings(list)), (std::vector<std::string>{"one", "two"}));
    // Writing past the end: the strings skipped read as empty text, and the format array
    // covers them, so deleting one of them works.
    EXPECT_TRUE(list.PutString(5, five));
    EXPECT_EQ(list.Count(), 5);
    EXPECT_EQ((Strings(list)), (std::vector<std::string>{"one", "two", "", "", "five"}));
    ExpectConsistent(list.GetAddress());
    EXPECT_TRUE(list.DeleteString(3));
    EXPECT_EQ((Strings(list)), (std::vector<std::string>{"one", "two", "", "five"}));
    ExpectConsistent(list.GetAddress());
    EXPECT_EQ(list.AddString(one), 5);
    EXPECT_EQ(CodeOf([&] { list.PutString(-1, one); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { list.PutString(1, nullptr); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { list.DeleteString(9); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { list.DeleteString(0); }), KoExceptionCode::ArgumentOutOfRange);
}

TEST_F(SNodeTest, TextListDeletesAndMoves) {
    struct {
        const char* op;
        KoInt32 i, delta;
        std::vector<std::string> expected;
    } cases[] = {
        {"delete", 2, 0, {"a", "c"}},     {"delete", 1, 0, {"b", "c"}},
        {"delete", 3, 0, {"a", "b"}},     {"move", 1, 5, {"b", "c", "a"}},
        {"move", 3, -5, {"c", "a", "b"}}, {"move", 2, 0, {"a", "b", "c"}},
        {"move", 2, -1, {"b", "a", "c"}}, {"move", 1, 1, {"b", "a", "c"}},
    };
    for (const auto& c : cases) {
        KoNodeTLD list(channel, KoNodeTLD::Create(channel, root));
        for (const char* s : {"a", "b", "c"}) {
            Text t(s);
            list.AddString(t);
        }
        bool done = std::string(c.op) == "delete" ? list.DeleteString(static_cast<KoUInt32>(c.i))
                                                  : list.MoveString(c.i, c.delta);
        EXPECT_TRUE(done);
        EXPECT_EQ(Strings(list), c.expected) << c.op << " " << c.i << " " << c.delta;
        ExpectConsistent(list.GetAddress());
        // Each string keeps its own type: types moved with their strings.
        for (KoInt32 k = 1; k <= list.Count(); ++k) EXPECT_EQ(list.GetDataType(k + 7), 0x2010200);
    }
    KoNodeTLD list(channel, KoNodeTLD::Create(channel, root));
    EXPECT_EQ(CodeOf([&] { list.MoveString(-1, 1); }), KoExceptionCode::ArgumentOutOfRange);
}

TEST_F(SNodeTest, FieldListValues) {
    KoNodeFLD list(channel, KoNodeFLD::Create(channel, root));
    EXPECT_EQ(list.DataCount(), 0);
    KoInt32 v = 42;
    Bytes value(&v, 4);
    EXPECT_EQ(list.AddData(value, 0x2080400), 6u);  // the new DATALEN, not the index
    EXPECT_EQ(list.AddData(0x2010200), 7u);
    EXPECT_EQ(list.DataCount(), 2);
    EXPECT_EQ(list.GetDataType(static_cast<KoInt64>(1)), 0x2080400);
    EXPECT_EQ(list.GetDataSize(static_cast<KoInt64>(1)), 4);
    Bytes back(list.GetData(static_cast<KoInt64>(1)));
    EXPECT_EQ(back.Ints(), std::vector<KoInt32>{42});

    // Past the end: the values skipped are empty with type 0, the count covers them.
    Bytes text("hi");
    EXPECT_TRUE(list.PutData(static_cast<KoInt64>(5), text, 0x2010100));
    EXPECT_EQ(list.DataCount(), 5);
    EXPECT_EQ(list.GetDataType(static_cast<KoInt64>(4)), 0);
    EXPECT_EQ(list.GetDataSize(static_cast<KoInt64>(4)), 0);
    ExpectConsistent(list.GetAddress());
    EXPECT_TRUE(list.DeleteData(3));
    EXPECT_EQ(list.DataCount(), 4);
    EXPECT_EQ(list.GetDataType(static_cast<KoInt64>(4)), 0x2010100);
    ExpectConsistent(list.GetAddress());

    // Keeping the type; past the end too.
    Bytes seven(std::string("\x07\0\0\0", 4));
    EXPECT_TRUE(list.PutData(static_cast<KoInt32>(1), seven));
    EXPECT_EQ(list.GetDataType(static_cast<KoInt64>(1)), 0x2080400);
    EXPECT_TRUE(list.PutData(static_cast<KoInt32>(6), seven));
    EXPECT_EQ(list.DataCount(), 6);
    ExpectConsistent(list.GetAddress());

    EXPECT_TRUE(list.MoveData(1, 2));
    EXPECT_EQ(list.GetDataType(static_cast<KoInt64>(3)), 0x2080400);
    EXPECT_EQ(CodeOf([&] { list.MoveData(0, 1); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { list.MoveData(7, 1); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { list.PutData(static_cast<KoInt32>(-1), seven); }),
              KoExceptionCode::ArgumentOutOfRange);

    // The static forms reach the same values.
    Bytes out(KoDataFactory::CreateData());
    EXPECT_EQ(KoNodeFLD::GetData(channel, list.GetAddress(), 3, out.d), 4);
    EXPECT_EQ(out.Ints(), std::vector<KoInt32>{7});
    EXPECT_EQ(KoNodeFLD::DataCount(channel, list.GetAddress()), 6);
    EXPECT_EQ(KoNodeFLD::GetDataType(channel, list.GetAddress(), 3), 0x2080400);
}

TEST_F(SNodeTest, FieldListTextConversion) {
    KoNodeFLD list(channel, KoNodeFLD::Create(channel, root));
    list.AddData(0x2080400);  // INT32
    Text number("1234");
    EXPECT_TRUE(list.PutString(1, number));
    EXPECT_EQ(list.GetDataSize(static_cast<KoInt64>(1)), 4);
    KoString* back = list.GetString(static_cast<KoInt64>(1));
    EXPECT_TRUE(back->Equals(number.s));
    KoSNode::Recycle(&back);
}

TEST_F(SNodeTest, StateWords) {
    KoInt64 fld = KoNodeFLD::Create(channel, root);
    KoSNode node(channel, fld);
    EXPECT_EQ(node.GetState(5), 0);
    EXPECT_TRUE(node.SetState(5, 9, 3));
    EXPECT_EQ(SlotInts(fld, 5), (std::vector<KoInt32>{3, 0, 0, 9}));
    EXPECT_EQ(node.GetState(5, 3), 9);
    KoNodeFLD list(channel, fld);
    EXPECT_TRUE(list.SetState(4));
    EXPECT_EQ(list.GetState(), 4);

    // A new text list keeps its state slot empty until something is written to it.
    KoNodeTLD tld(channel, KoNodeTLD::Create(channel, root));
    EXPECT_EQ(CodeOf([&] { tld.GetState(); }), KoExceptionCode::MemoryInaccessible);
    EXPECT_TRUE(tld.NewState(5, 8));
    EXPECT_EQ(tld.GetState(), 8);
    EXPECT_TRUE(tld.SetState(1, 2));
    EXPECT_EQ(tld.GetState(2), 1);
    EXPECT_EQ(CodeOf([&] { node.GetState(4); }), kDataTypeException);  // a text slot
    EXPECT_EQ(CodeOf([&] { node.SetState(4, 1); }), kDataTypeException);
}

TEST_F(SNodeTest, PackagedStateWordsReadBackWhatWasWritten) {
    KoInt64 bld = KoNodeBLD::Create(channel, root);
    KoNodeBLD node(channel, bld);
    // The info slot holds a package; its state words are written and read in one layout.
    EXPECT_TRUE(node.SetState(static_cast<KoUInt32>(10), 7, 2));
    EXPECT_EQ(node.KoSNode::GetState(10, 2), 7);
    EXPECT_TRUE(node.KoSNode::SetState(10, 5, 1));
    EXPECT_EQ(node.KoSNode::GetState(10, 1), 5);
    EXPECT_EQ(node.KoSNode::GetState(10, 2), 7);
    Bytes info(node.GetInfo());
    KoPackage32* package = KoPackage32::Deserialize(info);
    ASSERT_EQ(package->Count(), 1);
    KoData* array = package->GetElement(0);
    std::vector<KoInt32> words;
    for (KoInt64 k = 0; k + 4 <= array->GetSize(); k += 4)
        words.push_back(array->GetValueInt32(k / 4));
    EXPECT_EQ(words, (std::vector<KoInt32>{2, 5, 7}));
    package->Recycle(&array);
    KoPackage32::Recycle(&package);
}

TEST_F(SNodeTest, BitmapAndWaveLists) {
    KoInt64 entry = KoNodeBLD::Create(channel, root);
    KoNodeBLD bmp(channel, entry);
    EXPECT_EQ(SlotInts(entry, 4), (std::vector<KoInt32>{2, 0, 0}));
    EXPECT_EQ(SlotInts(entry, 6), (std::vector<KoInt32>{2, 0, 0}));
    EXPECT_EQ(bmp.GetWidth(), 0);
    EXPECT_EQ(bmp.GetHeight(), 0);
    EXPECT_EQ(bmp.GetBitmapDataSize(), 0);
    EXPECT_EQ(bmp.GetBitmapDataType(), 0x2000000);
    EXPECT_EQ(bmp.GetState(), BLDSTATE::DEFAULT);
    Bytes empty(bmp.GetInfo());
    EXPECT_EQ(empty.d->GetSize(), 0);
    Bytes info("info");
    EXPECT_TRUE(bmp.PutInfo(info));
    Bytes back(bmp.GetInfo());
    EXPECT_EQ(back.Str(), "info");
    KoDateTime* created = bmp.GetCreateDate();
    ASSERT_NE(created, nullptr);
    KoSNode::Recycle(&created);

    KoNodeWLD wave(channel, KoNodeWLD::Create(channel, root));
    EXPECT_EQ(wave.GetDataType(3), 0);
    EXPECT_EQ(wave.GetState(6), 0);
}

// The change date is never written: every kind answers with the date of its empty slot
// (the count 0), beside a creation date of the moment the node was made.
TEST_F(SNodeTest, Dates) {
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    KoNodeTLD tld(channel, KoNodeTLD::Create(channel, root));
    KoNodeFLD fld(channel, KoNodeFLD::Create(channel, root));
    KoNodeBLD bld(channel, KoNodeBLD::Create(channel, root));
    struct {
        const char* kind;
        KoDateTime* created;
        KoDateTime* changed;
    } cases[] = {
        {"TLD", tld.GetCreateDate(), tld.GetChangeDate()},
        {"FLD", fld.GetCreateDate(), fld.GetChangeDate()},
        {"BLD", bld.GetCreateDate(), bld.GetChangeDate()},
    };
    for (auto& c : cases) {
        ASSERT_NE(c.created, nullptr) << c.kind;
        ASSERT_NE(c.changed, nullptr) << c.kind;
        EXPECT_LE(std::abs(c.created->ToTimestamp() - now), 5000) << c.kind;
        EXPECT_EQ(c.changed->ToTimestamp(), 0) << c.kind;
        KoSNode::Recycle(&c.created);
        KoSNode::Recycle(&c.changed);
    }

    EXPECT_TRUE(tld.PutDateInt32(7));
    KoDateTime* changed = tld.GetChangeDate();
    ASSERT_NE(changed, nullptr);
    EXPECT_LE(std::abs(changed->ToTimestamp() - now), 5000);
    KoSNode::Recycle(&changed);
    // A slot whose bytes are no date form (here 29 bytes) is no date either, and no throw.
    Bytes odd(std::string(29, '\x01'));
    EXPECT_TRUE(fld.KoSNode::PutData(FLDTYPE::CHANGEDATE, odd));
    KoDateTime* oddDate = fld.GetChangeDate();
    ASSERT_NE(oddDate, nullptr);
    EXPECT_EQ(oddDate->ToTimestamp(), 0);
    KoSNode::Recycle(&oddDate);
    EXPECT_EQ(CodeOf([&] { tld.GetDate(4); }), kDataTypeException);
    // A date slot whose type was changed is no date to a text list.
    EXPECT_TRUE(tld.SetDataType(7, 0x2010200));
    EXPECT_EQ(tld.GetChangeDate(), nullptr);
}

TEST_F(SNodeTest, DamagedFormatArrays) {
    // A format array is read from the file: whatever it claims, no element is read past
    // its bytes, a length past them counts no more slots than the record holds (six, the
    // last its creation date: no string, where it counted -1), and a kind that is none of
    // the four is refused.
    struct {
        const char* what;
        std::vector<KoInt32> format;
        KoInt64 nameError;  // of the constructor; -1 for none
        KoInt32 count;
    } cases[] = {
        {"empty", {}, kUnknownNodeType, -5},
        {"count past the bytes", {100, LDTYPE::TLDTYPE, 7, 0x2010200, 0x2010200}, -1, 0},
        {"length past the bytes", {7, LDTYPE::TLDTYPE, 50, 0x2010200, 0x2010200}, -1, 0},
        {"kind only", {1, LDTYPE::FLDTYPE}, kUnknownStringEncoding, -5},
    };
    for (const auto& c : cases) {
        KoInt64 entry = KoNodeTLD::Create(channel, root);
        KoInt64 record = KoNodePD::GetLD(channel, entry);
        ASSERT_EQ(KoNodeLD::PutData(channel, record, 2, c.format.data(),
                                    static_cast<KoInt64>(c.format.size() * 4)),
                  1);
        EXPECT_EQ(CodeOf([&] { KoSNode node(channel, entry); }), c.nameError) << c.what;
        if (c.nameError != -1) continue;
        KoNodeTLD list(channel, entry);
        EXPECT_EQ(list.Count(), c.count) << c.what;
        EXPECT_EQ(list.GetDataType(40), 0) << c.what;
        Text t("x");
        // Writing repairs the cover: the array holds every slot in use afterwards.
        EXPECT_TRUE(list.PutString(1, t)) << c.what;
        ExpectConsistent(entry);
        EXPECT_TRUE(list.DeleteString(1)) << c.what;
        ExpectConsistent(entry);
    }
}

// A damaged format array may state more slots than its record holds: the lists count and
// cover only what the record holds, so neither memory nor the file grows with the stated
// length (here 50 million slots: 200 MB of array, as many new slots). In a child, whose
// peak memory starts at what it holds.
TEST_F(SNodeTest, AStatedLengthCostsNoMoreThanTheRecordHolds) {
    constexpr KoInt32 Stated = 50000005;
    KoInt64 texts = KoNodeTLD::Create(channel, root), values = KoNodeFLD::Create(channel, root);
    for (KoInt64 entry : {texts, values}) {
        std::vector<KoInt32> format = Format(entry);
        format[2] = Stated;
        ASSERT_EQ(KoNodeLD::PutData(channel, KoNodePD::GetLD(channel, entry), 2, format.data(),
                                    static_cast<KoInt64>(format.size() * 4)),
                  1);
    }
    auto fileBytes = [&] {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? static_cast<KoInt64>(st.st_size) : -1;
    };
    // The file goes to the child closed: a database a child inherited is its parent's.
    KoChannel::Close(&channel);
    KoInt64 before = fileBytes();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Open();
        std::int64_t growth = childtest::PeakGrowth([&] {
            KoNodeTLD list(channel, texts);
            EXPECT_EQ(list.Count(), 0);
            Text a("a"), b("b");
            EXPECT_EQ(list.AddString(a), 1);
            EXPECT_EQ(list.AddString(b), 2);
            EXPECT_TRUE(list.MoveString(1, 1));
            EXPECT_TRUE(list.DeleteString(1));
            EXPECT_EQ(Strings(list), std::vector<std::string>{"a"});
            ExpectConsistent(texts);

            KoNodeFLD fields(channel, values);
            EXPECT_EQ(fields.DataCount(), 0);
            EXPECT_EQ(fields.AddData(0x2080400), 6u);
            EXPECT_EQ(fields.AddData(0x2010200), 7u);
            EXPECT_TRUE(fields.MoveData(1, 1));
            EXPECT_TRUE(fields.DeleteData(2));
            EXPECT_EQ(fields.DataCount(), 1);
            EXPECT_EQ(fields.GetDataType(static_cast<KoInt64>(1)), 0x2010200);
            ExpectConsistent(values);
        });
        EXPECT_LT(growth, std::int64_t{64} << 20);
        EXPECT_LT(fileBytes() - before, 1 << 20);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    EXPECT_EQ(childtest::EndOf(child), 0);
}

// A damaged format array may state a negative length, or one below the slots a list has
// before its items. Like one past its record, it counts only what the array and the record
// hold: a length that wrapped to some 2^31 strings made as many slots on the next AddString,
// gigabytes of file, and an item added on 0..4 landed on a date or the name. The next write
// puts the held length back. Each case in a child whose file may grow by a few MiB at most
// (past that, writes fail as on a full disk) and that is ended after a minute, so that a
// fault costs neither the disk nor the run.
TEST_F(SNodeTest, ANegativeStatedLengthCountsWhatTheRecordHolds) {
    constexpr KoInt32 Int32 = 0x2080400, Utf16 = 0x2010200;
    Text a("a"), b("b"), c("c");
    auto texts = [&] {
        KoInt64 entry = KoNodeTLD::Create(channel, root);
        KoNodeTLD list(channel, entry);
        EXPECT_EQ(list.AddString(a), 1);
        EXPECT_EQ(list.AddString(b), 2);
        return entry;
    };
    auto values = [&] {
        KoInt64 entry = KoNodeFLD::Create(channel, root);
        KoNodeFLD list(channel, entry);
        EXPECT_EQ(list.AddData(Int32), 6u);
        EXPECT_EQ(list.AddData(Utf16), 7u);
        return entry;
    };
    auto state = [&](KoInt64 entry, KoInt32 length) {
        std::vector<KoInt32> format = Format(entry);
        format[2] = length;
        ASSERT_EQ(KoNodeLD::PutData(channel, KoNodePD::GetLD(channel, entry), 2, format.data(),
                                    static_cast<KoInt64>(format.size() * 4)),
                  1);
    };
    // Sound lists first, to measure what one string and one value cost.
    KoInt64 soundTexts = texts(), soundValues = values();
    KoInt64 damagedTexts = texts(), damagedValues = values();
    KoChannel::Close(&channel);
    const std::string sound = filetest::ReadBytes(path);
    // The database length (the last byte a node holds), from the header of the closed file.
    auto stored = [&] {
        KoChannel::Close(&channel);
        std::string bytes = filetest::ReadBytes(path);
        KoInt64 length = 0;
        for (int k = 7; k >= 0; --k)
            length = length << 8 | static_cast<unsigned char>(bytes.at(16 + k));
        Open();
        return length;
    };
    // 0..4 name fewer slots than the five a list has before its items.
    for (KoInt32 stated : {INT32_MIN, INT32_MIN + 3, INT32_MIN + 4, -1, -4, 0, 4}) {
        SCOPED_TRACE(stated);
        filetest::WriteBytes(path, sound);
        Open();
        state(damagedTexts, stated);
        state(damagedValues, stated);
        KoChannel::Close(&channel);
        dbtest::InBoundedChild(path, sound.size(), [&] {
            Open();
            KoInt64 start = stored();
            EXPECT_EQ(KoNodeTLD(channel, soundTexts).AddString(c), 3);
            KoInt64 oneString = stored() - start;
            start = stored();
            EXPECT_EQ(KoNodeFLD(channel, soundValues).AddData(Int32), 8u);
            KoInt64 oneValue = stored() - start;

            start = stored();
            {
                KoNodeTLD list(channel, damagedTexts);
                EXPECT_EQ(list.Count(), 2);
                EXPECT_EQ(list.AddString(c), 3);
                EXPECT_EQ(list.Count(), 3);
                if (list.Count() == 3) {
                    EXPECT_EQ(Strings(list), (std::vector<std::string>{"a", "b", "c"}));
                }
                EXPECT_EQ(Format(damagedTexts)[2], 8);
            }
            EXPECT_LE(stored() - start, oneString);
            start = stored();
            {
                KoNodeFLD list(channel, damagedValues);
                EXPECT_EQ(list.DataCount(), 2);
                EXPECT_EQ(list.AddData(Int32), 8u);
                EXPECT_EQ(list.DataCount(), 3);
                EXPECT_EQ(list.GetDataType(static_cast<KoInt64>(2)), Utf16);
                EXPECT_EQ(list.GetDataType(static_cast<KoInt64>(3)), Int32);
                EXPECT_EQ(Format(damagedValues)[2], 8);
            }
            EXPECT_LE(stored() - start, oneValue);
        });
    }
}

// The int32 format array names no slot past INT32_MAX: a write there, or a type, is
// refused before anything is written. The engine made every slot up to it (some 2^31 of
// them, the disk full) before DATALEN was cut to 32 bits, and wrapped negative; an index
// near INT64_MAX overflowed on the way to its slot. Each case in a child whose file may
// grow by a few MiB at most.
TEST_F(SNodeTest, SlotsPastWhatTheFormatArrayNamesAreRefused) {
    constexpr KoInt64 Past = KoInt64{INT32_MAX} + 1;
    KoInt64 texts = KoNodeTLD::Create(channel, root), values = KoNodeFLD::Create(channel, root);
    std::vector<KoInt32> textFormat = Format(texts), valueFormat = Format(values);
    KoChannel::Close(&channel);
    const std::string sound = filetest::ReadBytes(path);
    Text t("x");
    Bytes v("v");
    struct {
        const char* what;
        std::function<bool(KoNodeTLD&, KoNodeFLD&)> write;
    } cases[] = {
        {"string", [&](KoNodeTLD& l, KoNodeFLD&) { return l.PutString(Past - 7, t); }},
        {"string near INT64_MAX",
         [&](KoNodeTLD& l, KoNodeFLD&) { return l.PutString(INT64_MAX, t); }},
        {"text slot",
         [&](KoNodeTLD&, KoNodeFLD&) {
             return KoSNode::PutString(channel, texts, Past, t, 0x2010200);
         }},
        {"typed value",
         [&](KoNodeTLD&, KoNodeFLD& f) { return f.PutData(Past - 7, v, 0x2080400); }},
        {"typed value near INT64_MAX",
         [&](KoNodeTLD&, KoNodeFLD& f) { return f.PutData(INT64_MAX, v, 0x2080400); }},
        {"value", [&](KoNodeTLD&, KoNodeFLD& f) { return f.PutData(KoInt32{INT32_MAX}, v); }},
        {"type", [&](KoNodeTLD& l, KoNodeFLD&) { return l.SetDataType(Past, 0x2010200); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        filetest::WriteBytes(path, sound);
        dbtest::InBoundedChild(path, sound.size(), [&] {
            Open();
            KoNodeTLD list(channel, texts);
            KoNodeFLD fields(channel, values);
            EXPECT_EQ(CodeOf([&] { c.write(list, fields); }), KoExceptionCode::ArgumentOutOfRange);
            EXPECT_EQ(Format(texts), textFormat);
            EXPECT_EQ(Format(values), valueFormat);
            EXPECT_EQ(KoNodeLD::FieldCount(channel, KoNodePD::GetLD(channel, texts)), 6);
            EXPECT_EQ(KoNodeLD::FieldCount(channel, KoNodePD::GetLD(channel, values)), 6);
        });
    }
}

// A slot whose file states more than 2 GiB for it has no int32 size: GetDataSize gives
// -1, where it gave the low 32 bits (here a negative size). The file is made so by hand:
// the content node that holds the list's last string reaches 2 GiB further, to a far end
// that the header's length covers, in a sparse file.
TEST_F(SNodeTest, ASlotStatedPastTwoGigabytesHasNoInt32Size) {
    constexpr KoInt64 A = 8, Stated = (KoInt64{1} << 31) + 16;
    KoInt64 entry = KoNodeTLD::Create(channel, root);
    {
        KoNodeTLD list(channel, entry);
        Text a("a"), b("b");
        ASSERT_EQ(list.AddString(a), 1);
        ASSERT_EQ(list.AddString(b), 2);
    }
    KoInt64 record = KoNodePD::GetLD(channel, entry);
    KoInt64 slots = channel->G_A(record, S(Info::LD_LDS));
    KoInt64 x = channel->G_CN(slots, S(Info::SN_GET_DATA_FROM_HD), 9);  // string 2
    ASSERT_GT(x, 0);
    KoChannel::Close(&channel);
    std::string bytes = filetest::ReadBytes(path);
    auto get = [&](KoInt64 at) {
        KoInt64 v = 0;
        for (KoInt64 k = A - 1; k >= 0; --k)
            v = v << 8 | static_cast<unsigned char>(bytes.at(static_cast<std::size_t>(at + k)));
        return v;
    };
    auto put = [](std::string& to, KoInt64 at, KoInt64 v) {
        for (KoInt64 k = 0; k < A; ++k)
            to.at(static_cast<std::size_t>(at + k)) = static_cast<char>(v >> (8 * k) & 0xFF);
    };
    // The string's bytes, their length before them, in the content node that holds them:
    // the slot's own, or the one its data address leads into.
    KoInt64 data = get(x + 1 + 3 * A), holder = data - 5 * A - 1;
    ASSERT_EQ(get(data - A), 2);
    // The holder's far end: its address, no next node and the end mark.
    KoInt64 end = (data + Stated + 3 * A + 64) / 16 * 16 + 2 * A;
    put(bytes, holder + 1 + 2 * A, end);
    put(bytes, data - A, Stated);
    put(bytes, 16, end + 2 * A);
    std::string tail(2 * A + 1, '\0');
    put(tail, 0, holder);
    tail[2 * A] = 0x26;
    filetest::WriteBytes(path, bytes);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(end + (1 << 16))), 0);
    {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(end - 2 * A));
        f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(f.good());
    }
    Open();
    KoNodeTLD list(channel, entry);
    EXPECT_EQ(KoNodeLD::GetSize(channel, record, 9), Stated);
    EXPECT_EQ(list.GetDataSize(9), -1);
    EXPECT_EQ(list.GetDataSize(8), 2);
}

TEST_F(SNodeTest, RefusedWritesReportFailure) {
    KoInt64 tld = 0, fld = 0;
    FillToTheTop([&] {
        tld = KoNodeTLD::Create(channel, root);
        fld = KoNodeFLD::Create(channel, root);
    });
    EXPECT_EQ(KoNodeTLD::Create(channel, root), -1);
    EXPECT_EQ(channel->G_LE(), kWriteRefused);
    KoNodeTLD list(channel, tld);
    KoNodeFLD fields(channel, fld);
    Text t("x");
    EXPECT_EQ(list.AddString(t), -1);
    EXPECT_FALSE(list.PutName(t));
    EXPECT_EQ(list.GetName()->GetLength(), 0);  // the cache follows the file
    EXPECT_EQ(fields.AddData(0x2080400), 0u);
    EXPECT_FALSE(fields.SetState(3));
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(fields.DataCount(), 0);
    EXPECT_EQ(KoNodeHD::Count(channel, root, false), 2);
    EXPECT_EQ(channel->G_LE(), kWriteRefused);
}

}  // namespace
