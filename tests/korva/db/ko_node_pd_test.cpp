// Entry nodes on a real database file: marks, child lists, deletions, cutting a list,
// moving entries between records.

#include "korva/db/ko_node_pd.h"

#include "korva/db/ko_node_ad.h"
#include "korva/db/ko_node_hd.h"
#include "tests/korva/db/db_node_test_support.h"

namespace {

using namespace dbtest;
using filetest::CodeOf;

using EntryTest = DbFile;

// Builds small trees of entries and checks them after each kind of change. An entry stands in a
// list, either the root's or one headed by a node from KoNodeHD::Create, and can refer to a
// record, carry a mark and own a child list. The tests change one of these links and then walk the
// list with ListOf or ask IsLinked about single nodes. Some addresses are used again on purpose
// after their entry was removed or cut off, so the order of the steps matters.
TEST_F(EntryTest, CreateWithAndWithoutMark) {
    KoInt64 record = KoNodeLD::Create(channel);
    KoInt64 plain = KoNodePD::Create(channel, root, record);
    KoInt64 marked = KoNodePD::Create(channel, root, record, "mark", 4);
    ASSERT_GT(plain, 0);
    ASSERT_GT(marked, 0);
    KoNodePD a(channel, plain), b(channel, marked);
    EXPECT_EQ(a.GetType(), 0x8200004);
    EXPECT_TRUE(a.IsPD());
    EXPECT_TRUE(a.Check());
    EXPECT_EQ(a.GetLD(), record);
    EXPECT_EQ(a.GetHD(), 0);
    EXPECT_EQ(a.GetMarkSize(), 0);
    EXPECT_EQ(b.GetMarkSize(), 4);
    Bytes mark(b.GetMark());
    EXPECT_EQ(mark.Str(), "mark");
    EXPECT_EQ(ListOf(root), (std::vector<KoInt64>{plain, marked}));
    EXPECT_FALSE(KoNodePD::IsPD(channel, 0));
    EXPECT_FALSE(KoNodePD::IsPD(channel, record));
}

TEST_F(EntryTest, TypedMarks) {
    KoNodePD entry(channel, NewEntry(root));
    // The type is kept in the mark itself, as 4 bytes before the data, so "abc" gives a size of 4
    // + 3 = 7. A code such as 0x1000100 still takes up those bytes but is reported as 0.
    struct {
        KoInt32 type;
        KoInt32 read;
    } cases[] = {{0x2010200, 0x2010200}, {0x2081000, 0x2081000}, {0x1000100, 0}, {0, 0}};
    for (const auto& c : cases) {
        Bytes data("abc");
        EXPECT_EQ(entry.PutMark(data, c.type), 1);
        EXPECT_EQ(data.Str(), "abc");  // the caller's buffer is left as it was
        EXPECT_EQ(entry.GetMarkSize(), 7);
        EXPECT_EQ(entry.GetMarkType(), c.read) << std::hex << c.type;
    }
    // Only the leading 4 bytes change; the data after them stays.
    EXPECT_EQ(entry.PutMarkType(0x2010100), 1);
    EXPECT_EQ(entry.GetMarkType(), 0x2010100);
    Bytes mark(entry.GetMark());
    EXPECT_EQ(mark.Str().substr(4), "abc");

    // Stored without a type, this mark is 2 bytes long, too short to hold one. Reading the type
    // then answers 0, but writing one throws.
    Bytes tiny("ab");
    EXPECT_EQ(entry.PutMark(tiny), 1);
    EXPECT_EQ(entry.GetMarkType(), 0);
    EXPECT_EQ(CodeOf([&] { entry.PutMarkType(1); }), KoExceptionCode::MemoryInaccessible);
    EXPECT_GT(entry.Erase(), 0);
    EXPECT_EQ(entry.GetMarkSize(), 0);
}

TEST_F(EntryTest, ChildListsAndLayers) {
    KoInt64 parent = NewEntry(root);
    // Creating the head links both sides: the entry names the head, and the head's GetPrev names
    // the entry. That gives a way up from a child to its parent entry, while an entry in the
    // root's list has no layer above it and gets 0.
    KoInt64 hd = KoNodeHD::Create(channel, parent);
    ASSERT_GT(hd, 0);
    EXPECT_EQ(KoNodePD::GetHD(channel, parent), hd);
    EXPECT_EQ(KoNodeHD::GetPrev(channel, hd), parent);
    EXPECT_TRUE(KoNodeHD::IsHD(channel, hd));
    KoInt64 child = NewEntry(hd);
    KoInt64 grandchild = NewEntry(KoNodeHD::Create(channel, child));
    EXPECT_EQ(KoNodePD::GetPrevLayer(channel, parent), 0);
    EXPECT_EQ(KoNodePD::GetPrevLayer(channel, child), parent);
    EXPECT_EQ(KoNodePD::GetPrevLayer(channel, grandchild), child);

    KoInt64 other = KoNodeHD::Create(channel, NewEntry(root));
    // Only the parent's side of the link is checked here; other was created under a different
    // entry.
    EXPECT_EQ(KoNodePD::SetHD(channel, parent, other), 1);
    EXPECT_EQ(KoNodePD::GetHD(channel, parent), other);
}

TEST_F(EntryTest, Deletions) {
    KoInt64 tree4 = channel->G_TA(4);
    KoInt64 a = NewEntry(root), b = NewEntry(root), c = NewEntry(root);
    KoInt64 sub = KoNodeHD::Create(channel, b);
    KoInt64 child1 = NewEntry(sub), child2 = NewEntry(sub);
    KoInt64 recordOfChild1 = KoNodePD::GetLD(channel, child1);

    KoNodePD eb(channel, b);
    // RemoveHD answers 0 both for a removed child list and for none at all; -1 is kept for
    // failure, as with the stale entry below.
    EXPECT_EQ(eb.RemoveHD(), 0);
    EXPECT_EQ(eb.GetHD(), 0);
    EXPECT_FALSE(KoNode::IsLinked(channel, child1));
    EXPECT_FALSE(KoNode::IsLinked(channel, child2));
    EXPECT_FALSE(KoNode::IsLinked(channel, recordOfChild1));  // deleted with its entry
    EXPECT_EQ(eb.RemoveHD(), 0);                              // no children left: nothing to do

    KoInt64 recordOfA = KoNodePD::GetLD(channel, a);
    // The record goes first and the entry second, which shows that an entry whose record is
    // already gone can still be removed.
    EXPECT_TRUE(KoNodePD::RemoveLD(channel, a));
    EXPECT_FALSE(KoNode::IsLinked(channel, recordOfA));
    EXPECT_TRUE(KoNode::IsLinked(channel, a));  // the entry itself stays
    EXPECT_TRUE(KoNodePD::RemovePD(channel, a));
    EXPECT_EQ(ListOf(root), (std::vector<KoInt64>{b, c}));

    KoNodePD ec(channel, c);
    KoInt64 deep = NewEntry(KoNodeHD::Create(channel, c));
    EXPECT_TRUE(ec.RemoveAll());
    EXPECT_FALSE(KoNode::IsLinked(channel, deep));
    EXPECT_EQ(ListOf(root), std::vector<KoInt64>{b});
    // Stale: every deletion refuses it and the list stays as it is.
    EXPECT_FALSE(ec.RemoveAll());
    EXPECT_FALSE(ec.RemovePD());
    EXPECT_FALSE(ec.RemoveLD());
    EXPECT_EQ(ec.RemoveHD(), -1);
    EXPECT_EQ(ListOf(root), std::vector<KoInt64>{b});
    // The deletions above also took records out of the record list, so its links are checked as
    // well.
    EXPECT_TRUE(KoNodeHD::Check(channel, tree4));
}

TEST_F(EntryTest, CutOffEndsTheListBeforeTheEntry) {
    KoInt64 a = NewEntry(root), b = NewEntry(root), c = NewEntry(root);
    // Cutting removes the entry and all that follow it. At the first entry nothing would remain,
    // and the call is refused; at b, both b and c go.
    EXPECT_EQ(KoNodePD(channel, a).CutOff(), -1);  // the first entry
    EXPECT_EQ(KoNodePD(channel, b).CutOff(), 0);
    EXPECT_EQ(ListOf(root), std::vector<KoInt64>{a});
    EXPECT_EQ(KoNodeHD::GetLast(channel, root), a);
    EXPECT_EQ(KoNodeHD::Count(channel, root, false), 1);
    EXPECT_TRUE(KoNodeHD::Check(channel, root));
    // The list still takes new entries after its new last one.
    KoInt64 d = NewEntry(root);
    EXPECT_EQ(ListOf(root), (std::vector<KoInt64>{a, d}));
    EXPECT_EQ(KoNodePD(channel, c).CutOff(), -1);  // cut off: stale
}

TEST_F(EntryTest, SetLDMovesRegisteredEntries) {
    KoInt64 oldRecord = KoNodeLD::Create(channel);
    KoInt64 newRecord = KoNodeLD::Create(channel);
    KoInt64 e1 = KoNodePD::Create(channel, root, oldRecord);
    KoInt64 e2 = KoNodePD::Create(channel, root, oldRecord);
    KoInt64 kid = NewEntry(KoNodeHD::Create(channel, e2));
    // e2 is registered as a tree-3 back reference of the old record; e1 is not.
    KoInt64 refs = channel->G_A(oldRecord, S(Info::LD_TREE_S));
    // The reference is made by hand: a new address node in the old record's list, which then gets
    // the address of e2.
    KoInt64 ref = channel->P_D(refs, S(Info::DATA_AD));
    ASSERT_EQ(channel->P_A(ref, S(Info::AD_FREE), e2), 1);

    // The call names e1 only, yet e2 moves too, because it is found through the old record's
    // references.
    EXPECT_EQ(KoNodePD::SetLD(channel, e1, newRecord), 0);
    EXPECT_EQ(KoNodePD::GetLD(channel, e1), newRecord);
    EXPECT_EQ(KoNodePD::GetLD(channel, e2), newRecord);
    // Children stay with their entry; the back reference moved to the new record.
    EXPECT_EQ(KoNodePD::GetHD(channel, e2), KoNode::GetHDA(channel, kid));
    EXPECT_EQ(KoNodeHD::Count(channel, refs, false), 0);
    KoInt64 newRefs = channel->G_A(newRecord, S(Info::LD_TREE_S));
    // The count is 1, not 2: e1 changes its record without gaining a reference.
    ASSERT_EQ(KoNodeHD::Count(channel, newRefs, false), 1);
    EXPECT_EQ(KoNodeAD::GetADF(channel, KoNodeHD::GetFirst(channel, newRefs)), e2);
    // Deleting the old record now takes no entry with it.
    EXPECT_TRUE(KoNodeLD::Remove(channel, oldRecord));
    EXPECT_EQ(ListOf(root), (std::vector<KoInt64>{e1, e2}));

    EXPECT_EQ(KoNodePD::SetLD(channel, e1, root), -1);  // not a record
    // The new record is valid here; the call fails because the entry has no old record to move
    // from.
    KoInt64 bare = KoNodePD::Create(channel, root, 0);
    EXPECT_EQ(KoNodePD::SetLD(channel, bare, newRecord), -1);  // no record of its own
}

TEST_F(EntryTest, RefusedWritesReportFailure) {
    // Two entries are needed: CutOff refuses a first entry anyway, so only on the second does its
    // -1 show the refused write.
    KoInt64 entry = 0, second = 0;
    FillToTheTop([&] {
        entry = NewEntry(root);
        second = NewEntry(root);
    });
    // Reusing an existing record means that the entry node alone has to find room.
    EXPECT_EQ(KoNodePD::Create(channel, root, KoNodePD::GetLD(channel, entry)), -1);
    EXPECT_EQ(channel->G_LE(), kWriteRefused);
    KoNodePD e(channel, entry);
    Bytes mark("m");
    EXPECT_EQ(e.PutMark(mark), 0);
    // No new list head is needed here, but the channel has already recorded a refused write, and
    // this one fails as well.
    EXPECT_EQ(e.SetHD(root), 0);
    EXPECT_EQ(KoNodePD(channel, second).CutOff(), -1);
    EXPECT_FALSE(e.RemovePD());
    EXPECT_EQ(ListOf(root), (std::vector<KoInt64>{entry, second}));
}

}  // namespace
