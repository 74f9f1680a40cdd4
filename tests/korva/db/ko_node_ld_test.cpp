// Record nodes on a real database file: content slots, int32 arrays and removal.

#include "korva/db/ko_node_ld.h"

#include "korva/db/ko_node_hd.h"
#include "tests/korva/db/db_node_test_support.h"

namespace {

using namespace dbtest;
using filetest::CodeOf;

// Runs record nodes through their life on the fixture's open channel. Each test creates a record,
// which joins the list headed by G_TA(4), writes numbered content slots through an object or the
// static forms, and reads them back. Slot builds a fresh KoNodeLD for each read, so a value
// checked with it comes through the channel and not from the object that wrote it. The last test
// fills the file first, to see what each call answers once writes are refused.
class RecordTest : public DbFile {
protected:
    std::string Slot(KoInt64 record, KoInt64 n) {
        Bytes b(KoNodeLD(channel, record).GetData(n));
        return b.Str();
    }
};

TEST_F(RecordTest, SlotsGrowOnWriteAndReadBack) {
    KoInt64 record = KoNodeLD::Create(channel);
    ASSERT_GT(record, 0);
    KoNodeLD ld(channel, record);
    EXPECT_EQ(ld.GetType(), 0x8200003);
    EXPECT_TRUE(ld.IsLD());
    EXPECT_TRUE(ld.Check());
    EXPECT_EQ(ld.FieldCount(), 0);
    EXPECT_EQ(KoNode::GetHDA(channel, record), channel->G_TA(4));

    Bytes two("two");
    EXPECT_EQ(ld.PutData(2, two), 1);
    // The count is the highest slot in use, not the number of writes: one write to slot 2 gives 2,
    // and the next to slot 5 gives 5.
    EXPECT_EQ(ld.FieldCount(), 2);
    EXPECT_EQ(KoNodeLD::PutData(channel, record, 5, "five", 4), 1);
    EXPECT_EQ(ld.FieldCount(), 5);
    struct {
        KoInt64 slot;
        std::string bytes;
    } cases[] = {{1, ""}, {2, "two"}, {3, ""}, {4, ""}, {5, "five"}, {6, ""}, {99, ""}};
    // Slots skipped by a write (1, 3, 4) and slots past the end (6, 99) read alike: no bytes, size
    // 0.
    for (const auto& c : cases) {
        EXPECT_EQ(Slot(record, c.slot), c.bytes) << c.slot;
        EXPECT_EQ(ld.GetSize(c.slot), static_cast<KoInt64>(c.bytes.size())) << c.slot;
    }
    Bytes out(KoDataFactory::CreateData());
    EXPECT_EQ(KoNodeLD::GetData(channel, record, 5, out.d), 4);
    EXPECT_EQ(out.Str(), "five");
    // This form is given no buffer size, so the buffer must already have room for the whole slot.
    char raw[8] = {};
    EXPECT_GT(KoNodeLD::GetData(channel, record, 2, raw), 0);
    EXPECT_EQ(std::string(raw, 3), "two");

    // A rewrite replaces; the slot count stays.
    EXPECT_EQ(KoNodeLD::PutData(channel, record, 2, "2", 1), 1);
    EXPECT_EQ(Slot(record, 2), "2");
    EXPECT_EQ(ld.FieldCount(), 5);
    EXPECT_TRUE(ld.Check());
    // Slots start at 1. A bad slot number answers -1, while a write the file refuses answers 0.
    EXPECT_EQ(ld.PutData(0, two), -1);

    // Written through to the file: a reopened database reads the same.
    Reopen();
    // ld was built on the channel from before Reopen, so the check goes through Slot, which takes
    // the current one.
    EXPECT_EQ(Slot(record, 5), "five");
}

TEST_F(RecordTest, DeleteMoveAndEraseSlots) {
    KoInt64 record = KoNodeLD::Create(channel);
    KoNodeLD ld(channel, record);
    const char* words[] = {"a", "b", "c", "d"};
    for (int k = 0; k < 4; ++k)
        ASSERT_EQ(KoNodeLD::PutData(channel, record, k + 1, words[k], 1), 1);

    // Deleting closes the gap: a b c d becomes a c d, so "c" is now slot 2 and slot 4 no longer
    // exists.
    EXPECT_EQ(ld.FieldDelete(2), 0);
    EXPECT_EQ(ld.FieldCount(), 3);
    EXPECT_EQ(Slot(record, 2), "c");
    EXPECT_EQ(ld.FieldDelete(4), -1);
    EXPECT_EQ(ld.FieldDelete(0), -1);

    // The second argument is a distance, not a target: 3 - 2 = 1. A distance past the end stops at
    // the last slot, as 1 + 7 does below.
    EXPECT_EQ(ld.FieldMove(3, -2), 0);  // a c d -> d a c
    EXPECT_EQ(Slot(record, 1) + Slot(record, 2) + Slot(record, 3), "dac");
    EXPECT_EQ(ld.FieldMove(1, 7), 0);  // -> a c d
    EXPECT_EQ(Slot(record, 1) + Slot(record, 2) + Slot(record, 3), "acd");
    EXPECT_EQ(ld.FieldMove(9, 1), -1);

    // Erase empties the slot but keeps it, so slot 3 is not renumbered as it would be by
    // FieldDelete.
    EXPECT_GT(ld.Erase(2), 0);
    EXPECT_EQ(ld.GetSize(2), 0);
    // Each slot: its bytes and its 8-byte length field (slot 2 has no bytes left).
    EXPECT_EQ(ld.EraseAll(), (1 + 8) + (0 + 8) + (1 + 8));
    EXPECT_EQ(ld.GetSize(1), 0);
    EXPECT_EQ(ld.GetSize(3), 0);
}

TEST_F(RecordTest, Int32Arrays) {
    // Element 0 holds the count of the elements after it. Writing past the end raises it and fills
    // the gap with 0, so {1, 7} with 9 at index 3 becomes {3, 7, 0, 9}. Index 0 overwrites the
    // count itself and adds no elements.
    struct {
        std::vector<KoInt32> before;
        KoInt32 i, v;
        std::vector<KoInt32> after;
    } cases[] = {
        {{1, 7}, 3, 9, {3, 7, 0, 9}}, {{1, 7}, 1, 9, {1, 9}},         {{1, 7}, 0, 5, {5, 7}},
        {{0}, 2, 4, {2, 0, 4}},       {{2, 1, 2}, 2, -1, {2, 1, -1}},
    };
    KoInt64 record = KoNodeLD::Create(channel);
    for (const auto& c : cases) {
        Bytes array(c.before.data(), static_cast<KoInt64>(c.before.size() * 4));
        KoNodeLD::PUT_ARRAYINT32(array, c.i, c.v);
        EXPECT_EQ(array.Ints(), c.after);
        // The slot forms read, edit and write back the same way.
        ASSERT_EQ(KoNodeLD::PutData(channel, record, 3, c.before.data(),
                                    static_cast<KoInt64>(c.before.size() * 4)),
                  1);
        EXPECT_EQ(KoNodeLD::PUT_ARRAYINT32(channel, record, 3, c.i, c.v), 1);
        Bytes slot(KoNodeLD(channel, record).GetData(3));
        EXPECT_EQ(slot.Ints(), c.after);
        EXPECT_EQ(KoNodeLD::GET_ARRAYINT32(channel, record, 3, c.i), c.v);
    }
    KoNodeLD ld(channel, record);
    // A new array is a single count word of 0, so index 0 can be read and index 1 is already past
    // the end.
    EXPECT_EQ(ld.NEW_ARRAYINT32(4), 1);
    EXPECT_EQ(ld.GET_ARRAYINT32(4, 0), 0);
    EXPECT_EQ(CodeOf([&] { ld.GET_ARRAYINT32(4, 1); }), KoExceptionCode::MemoryInaccessible);
    // An empty slot holds no count to edit.
    EXPECT_EQ(CodeOf([&] { ld.PUT_ARRAYINT32(7, 1, 1); }), KoExceptionCode::MemoryInaccessible);
    EXPECT_EQ(CodeOf([&] { ld.GET_ARRAYINT32(7, 0); }), KoExceptionCode::MemoryInaccessible);
}

TEST_F(RecordTest, RemoveUnlinksTheRecordOnce) {
    KoInt64 tree4 = channel->G_TA(4);
    KoInt64 a = KoNodeLD::Create(channel);
    KoInt64 b = KoNodeLD::Create(channel);
    KoInt64 c = KoNodeLD::Create(channel);
    EXPECT_EQ(KoNodeHD::Count(channel, tree4, false), 3);
    EXPECT_EQ(KoNodeLD::GetNext(channel, a), b);
    EXPECT_EQ(KoNodeLD::GetPrev(channel, b), a);

    EXPECT_TRUE(KoNodeLD::Remove(channel, b));
    EXPECT_EQ(ListOf(tree4), (std::vector<KoInt64>{a, c}));
    EXPECT_FALSE(KoNode::IsLinked(channel, b));
    EXPECT_FALSE(KoNodeLD::Remove(channel, b));  // stale
    EXPECT_EQ(ListOf(tree4), (std::vector<KoInt64>{a, c}));
    EXPECT_FALSE(KoNodeLD::Remove(channel, root));  // not a record
    EXPECT_FALSE(KoNodeLD::IsLD(channel, 0));
    EXPECT_TRUE(KoNodeHD::Check(channel, tree4));
}

TEST_F(RecordTest, RefusedWritesReportFailure) {
    KoInt64 record = 0;
    FillToTheTop([&] {
        record = KoNodeLD::Create(channel);
        ASSERT_EQ(KoNodeLD::PutData(channel, record, 1, "x", 1), 1);
    });
    // Replacing contents needs a new node, which no longer fits.
    EXPECT_EQ(KoNodeLD::PutData(channel, record, 1, "y", 1), 0);
    EXPECT_EQ(channel->G_LE(), kWriteRefused);
    // The old bytes survive a refused replacement.
    EXPECT_EQ(Slot(record, 1), "x");
    EXPECT_EQ(KoNodeLD::NEW_ARRAYINT32(channel, record, 2), 0);
    // Removal has to write too, so on a full file it fails and leaves the record in its list.
    EXPECT_FALSE(KoNodeLD::Remove(channel, record));
    EXPECT_TRUE(KoNode::IsLinked(channel, record));
}

}  // namespace
