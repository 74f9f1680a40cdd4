// Node handles on a real database file: list navigation and moves, stale handles, list
// heads (counts, clearing, content search) and the address, content and rollback kinds.

#include "korva/db/ko_node.h"

#include "korva/core/ko_collection.h"
#include "korva/db/ko_node_ad.h"
#include "korva/db/ko_node_cd.h"
#include "korva/db/ko_node_hd.h"
#include "korva/db/ko_node_rd.h"
#include "tests/korva/db/db_node_test_support.h"

namespace {

using namespace dbtest;

// Checks what the node kinds share: finding neighbours, moving within and between lists, and
// clearing, counting and searching from the list head. MakeList gives most tests a separate list
// under a new entry of the root, and the vector it fills keeps the creation order, so expected
// results can be written as indexes into it. Later tests feed in stale addresses, a full file and
// a link that forms a cycle, where calls must fail or end without spoiling the list.
class NodeTest : public DbFile {
protected:
    // A list head owned by a new entry of the root, holding count new entries.
    KoInt64 MakeList(int count, std::vector<KoInt64>* nodes) {
        KoInt64 owner = NewEntry(root);
        KoInt64 hd = KoNodeHD::Create(channel, owner);
        EXPECT_GT(hd, 0);
        // Addresses are appended, so the caller passes an empty vector if its indexes are to match
        // list positions.
        for (int k = 0; k < count; ++k) nodes->push_back(NewEntry(hd));
        return hd;
    }
};

TEST_F(NodeTest, NeighboursAndPositions) {
    std::vector<KoInt64> n;
    KoInt64 hd = MakeList(3, &n);
    KoNodeHD head(channel, hd);
    EXPECT_EQ(head.GetFirst(), n[0]);
    EXPECT_EQ(head.GetLast(), n[2]);
    EXPECT_EQ(head.Count(false), 3);
    // Positions count from 1, so Get(2) is n[1], and a position past the end gives 0. GetSN below
    // counts the same way.
    EXPECT_EQ(head.Get(2), n[1]);
    EXPECT_EQ(head.Get(4), 0);
    KoNode first(channel, n[0]), last(channel, n[2]);
    // The first entry's GetPrev gives 0 and not the list head; the head is reached through GetHDA.
    EXPECT_EQ(first.GetPrev(), 0);
    EXPECT_EQ(first.GetNext(), n[1]);
    EXPECT_EQ(last.GetNext(), 0);
    EXPECT_EQ(KoNode::GetPrev(channel, n[2]), n[1]);
    EXPECT_EQ(last.GetSN(), 3);
    EXPECT_EQ(last.GetHDA(), hd);
    EXPECT_EQ(last.GetNodeType(), S(Info::ISPD));
    EXPECT_EQ(KoNode::GetNodeType(channel, 0), S(Info::ISNOTHING));

    KoInt64 empty = KoNodeHD::Create(channel, NewEntry(root));
    EXPECT_EQ(KoNodeHD::GetFirst(channel, empty), 0);
    EXPECT_EQ(KoNodeHD::GetLast(channel, empty), 0);
}

TEST_F(NodeTest, MovesKeepWithinTheList) {
    enum Op { Up, Down, First, Last };
    // The sign of n sets the direction, whichever method is called: MoveUp with 1 takes node 2 one
    // place down, giving 0 1 3 2. A distance past either end stops there, so -5 from index 1 lands
    // at the front, just as -1 does.
    struct {
        int node;  // index of the node moved, in the list 0 1 2 3
        Op op;
        KoInt64 n;
        std::vector<int> expected;
    } cases[] = {
        {1, Up, -1, {1, 0, 2, 3}},   {1, Up, -5, {1, 0, 2, 3}},  {1, Down, 2, {0, 2, 3, 1}},
        {1, Down, 9, {0, 2, 3, 1}},  {2, Down, 0, {0, 1, 2, 3}}, {3, First, 0, {3, 0, 1, 2}},
        {0, First, 0, {0, 1, 2, 3}}, {0, Last, 0, {1, 2, 3, 0}}, {3, Last, 0, {0, 1, 2, 3}},
        {2, Up, 1, {0, 1, 3, 2}},
    };
    for (const auto& c : cases) {
        // Each case changes its list, so each gets a new one.
        std::vector<KoInt64> n;
        KoInt64 hd = MakeList(4, &n);
        KoNode node(channel, n[c.node]);
        KoInt64 r = c.op == Up      ? node.MoveUp(c.n)
                    : c.op == Down  ? node.MoveDown(c.n)
                    : c.op == First ? node.MoveFirst()
                                    : node.MoveLast();
        // A move that changes nothing, such as MoveFirst on the first node, still counts as
        // success.
        EXPECT_EQ(r, 0);
        std::vector<KoInt64> want;
        for (int k : c.expected) want.push_back(n[k]);
        EXPECT_EQ(ListOf(hd), want) << "node " << c.node << " op " << c.op << " n " << c.n;
        // These two ask the head, so a move that changes either end must show there as well as in
        // the walk.
        EXPECT_EQ(KoNodeHD::Get(channel, hd, 1), want[0]);
        EXPECT_EQ(KoNodeHD::GetLast(channel, hd), want[3]);
    }
}

TEST_F(NodeTest, MoveToAnotherList) {
    std::vector<KoInt64> a, b;
    KoInt64 ha = MakeList(2, &a);
    KoInt64 hb = MakeList(1, &b);
    // MoveTo answers with the address of the moved node, not 0 as the moves within a list do, and
    // puts the node at the end of the target list.
    EXPECT_EQ(KoNode::MoveTo(channel, a[0], hb), a[0]);
    EXPECT_EQ(ListOf(ha), std::vector<KoInt64>{a[1]});
    EXPECT_EQ(ListOf(hb), (std::vector<KoInt64>{b[0], a[0]}));
    EXPECT_EQ(KoNode::GetHDA(channel, a[0]), hb);
    // The target must be a list head.
    EXPECT_EQ(KoNode::MoveTo(channel, a[1], b[0]), -1);
    // The refused move left a[1] in its old list: it was not taken out before the target was
    // turned down.
    EXPECT_EQ(ListOf(ha), std::vector<KoInt64>{a[1]});
}

TEST_F(NodeTest, StaleHandlesChangeNothing) {
    std::vector<KoInt64> n;
    KoInt64 hd = MakeList(3, &n);
    EXPECT_TRUE(KoNode::IsLinked(channel, n[1]));
    // With a third argument the node must also stand in that very list; n[1] is linked, but not
    // under root.
    EXPECT_TRUE(KoNode::IsLinked(channel, n[1], hd));
    EXPECT_FALSE(KoNode::IsLinked(channel, n[1], root));
    ASSERT_TRUE(KoNodePD::RemovePD(channel, n[1]));
    EXPECT_FALSE(KoNode::IsLinked(channel, n[1]));

    // The removed node still names its old neighbours; using it must not relink them.
    EXPECT_FALSE(KoNodePD::RemovePD(channel, n[1]));
    EXPECT_EQ(KoNode::MoveUp(channel, n[1], -1), -1);
    EXPECT_EQ(KoNode::MoveLast(channel, n[1]), -1);
    EXPECT_EQ(KoNode::MoveFirst(channel, n[1]), -1);
    EXPECT_EQ(KoNode::MoveTo(channel, n[1], hd), -1);
    EXPECT_EQ(ListOf(hd), (std::vector<KoInt64>{n[0], n[2]}));
    EXPECT_EQ(KoNodeHD::Count(channel, hd, false), 2);
    EXPECT_TRUE(KoNodeHD::Check(channel, hd));

    // Nothing at all, or not a data node.
    EXPECT_FALSE(KoNode::IsLinked(channel, 0));
    EXPECT_FALSE(KoNode::IsLinked(channel, hd));
    EXPECT_FALSE(KoNode::IsLinked(channel, 123456789));
}

TEST_F(NodeTest, ClearingAList) {
    // All three empty the list itself and differ in what lies below it. After Clear and Reset, the
    // child is still linked in its own list although the entry above it is gone; ClearAll takes
    // that list down too.
    struct {
        const char* name;
        bool (KoNodeHD::*clear)();
        bool childrenLinked;  // the entries' own child lists stay reachable
    } cases[] = {
        {"Clear", &KoNodeHD::Clear, true},
        {"ClearAll", &KoNodeHD::ClearAll, false},
        {"Reset", &KoNodeHD::Reset, true},
    };
    for (const auto& c : cases) {
        std::vector<KoInt64> n;
        KoInt64 hd = MakeList(3, &n);
        KoInt64 sub = KoNodeHD::Create(channel, n[1]);
        KoInt64 child = NewEntry(sub);
        KoNodeHD head(channel, hd);
        // Counting with true goes into child lists: 3 entries plus 1 child make 4.
        EXPECT_EQ(head.Count(true), 4) << c.name;
        EXPECT_TRUE((head.*c.clear)()) << c.name;
        EXPECT_EQ(head.Count(false), 0) << c.name;
        EXPECT_EQ(head.GetFirst(), 0) << c.name;
        EXPECT_TRUE(head.Check()) << c.name;
        EXPECT_EQ(KoNode::IsLinked(channel, child), c.childrenLinked) << c.name;
        // The list takes new nodes again.
        KoInt64 again = NewEntry(hd);
        EXPECT_EQ(ListOf(hd), std::vector<KoInt64>{again}) << c.name;
    }
    // An address of 0 and a node that is no list head are turned down with false, not with an
    // exception.
    KoNodeHD none(channel, 0);
    EXPECT_FALSE(none.ClearAll());
    EXPECT_FALSE(none.Clear());
    KoNodeHD notHead(channel, NewEntry(root));
    EXPECT_FALSE(notHead.Clear());
}

TEST_F(NodeTest, AddressCollections) {
    std::vector<KoInt64> n;
    KoInt64 hd = MakeList(2, &n);
    KoInt64 child = NewEntry(KoNodeHD::Create(channel, n[0]));
    KoNodeHD head(channel, hd);
    // With false the collection holds the list's own entries in order; with true it also holds
    // those in child lists, here 2 + 1 = 3. The caller hands each one back through Recycle, which
    // sets the pointer to null.
    KoCollection* own = head.GetAddrCollection(false);
    KoCollection* all = head.GetAddrCollection(true);
    ASSERT_EQ(own->Count(), 2);
    EXPECT_EQ(static_cast<KoInt64>(own->GetElement(0)), n[0]);
    EXPECT_EQ(static_cast<KoInt64>(own->GetElement(1)), n[1]);
    EXPECT_EQ(all->Count(), 3);
    EXPECT_GE(all->FindElement(static_cast<KoUInt64>(child)), 0);
    head.Recycle(&own);
    head.Recycle(&all);
    EXPECT_EQ(own, nullptr);
}

TEST_F(NodeTest, ContentSearchFindsExactBytes) {
    std::vector<KoInt64> n;
    KoInt64 hd = MakeList(4, &n);
    // The search compares slot contents of each entry's record, so the values go into the records
    // and not into the entries.
    const char* values[] = {"key", "keys", "key", ""};
    for (int k = 0; k < 4; ++k) {
        KoInt64 record = KoNodePD::GetLD(channel, n[k]);
        ASSERT_EQ(KoNodeLD::PutData(channel, record, 8, values[k],
                                    static_cast<KoInt64>(std::string(values[k]).size())),
                  1);
    }
    // The whole slot must match: "key" finds entries 0 and 2 but not "keys", and "ke" finds none.
    // An empty value is a search like any other and finds entry 3, whose slot 8 has no bytes.
    struct {
        KoInt64 slot;
        std::string value;
        std::vector<int> found;
    } cases[] = {
        {8, "key", {0, 2}}, {8, "keys", {1}}, {8, "ke", {}}, {8, "", {3}}, {9, "key", {}},
    };
    KoNodeHD head(channel, hd);
    for (const auto& c : cases) {
        Bytes value(c.value);
        KoCollection* found = head.GetTargetsAddrCollection(c.slot, value);
        std::vector<KoInt64> got, want;
        for (KoInt64 k = 0; k < found->Count(); ++k)
            got.push_back(static_cast<KoInt64>(found->GetElement(k)));
        for (int k : c.found) want.push_back(n[k]);
        EXPECT_EQ(got, want) << c.value << " in slot " << c.slot;
        head.Recycle(&found);
    }
}

TEST_F(NodeTest, AddressContentAndRollbackKinds) {
    // The first node of the list headed at 31 is an address node, and the address it holds is that
    // of tree 1.
    KoInt64 tree1 = KoNodeAD::GetADF(channel, channel->G_A(31, S(Info::HD_FIRSTDATA)));
    EXPECT_EQ(tree1, channel->G_TA(1));
    KoNodeAD ad(channel, channel->G_A(31, S(Info::HD_FIRSTDATA)));
    EXPECT_EQ(ad.GetType(), 0x8200000);
    EXPECT_EQ(ad.GetADF(), tree1);

    KoInt64 cd = channel->P_D(root, S(Info::DATA_CD));
    ASSERT_GT(cd, 0);
    ASSERT_EQ(channel->P_C(cd, Info::CD_DATA, "hello", 5), 1);
    KoNodeCD content(channel, cd);
    EXPECT_EQ(content.GetType(), 0x8200001);
    // The caller gets a KoData to give back through KoNodeCD::Recycle, which also clears the
    // pointer.
    KoData* data = content.GetData();
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->Equals("hello", 5));
    KoNodeCD::Recycle(&data);
    EXPECT_EQ(data, nullptr);

    KoInt64 rd = channel->P_D(root, S(Info::DATA_RD));
    ASSERT_GT(rd, 0);
    // Three different values make a mix-up of the fields visible. They are only stored and read
    // back, so they need not be addresses of nodes.
    ASSERT_EQ(channel->P_A(rd, S(Info::RD_P), 111), 1);
    ASSERT_EQ(channel->P_A(rd, S(Info::RD_O), 222), 1);
    ASSERT_EQ(channel->P_A(rd, S(Info::RD_N), 333), 1);
    KoNodeRD record(channel, rd);
    EXPECT_EQ(record.GetType(), 0x8200002);
    EXPECT_EQ(record.GetAddr1(), 111);
    EXPECT_EQ(record.GetAddr2(), 222);
    EXPECT_EQ(KoNodeRD::GetAddr3(channel, rd), 333);
    EXPECT_EQ(KoNodeHD(channel, root).GetType(), 0x8200005);
    // GetType follows the class of the handle, not the node in the file: a plain KoNode on this
    // same rd gives the base type. GetNodeType is the call that tells the kind of the node.
    EXPECT_EQ(KoNode(channel, rd).GetType(), KoObject::Type);
}

TEST_F(NodeTest, RefusedWritesReportFailure) {
    std::vector<KoInt64> n;
    KoInt64 hd = 0;
    FillToTheTop([&] { hd = MakeList(3, &n); });
    // The first new node does not fit: refused, recorded, and from then on every write.
    EXPECT_EQ(KoNodeLD::Create(channel), -1);
    EXPECT_EQ(channel->G_LE(), kWriteRefused);
    EXPECT_EQ(KoNodeHD::Create(channel, n[0]), -1);
    // Each of these moves would change the order, so -1 cannot stand for a move with nothing to
    // do.
    EXPECT_EQ(KoNode::MoveUp(channel, n[2], -1), -1);
    EXPECT_EQ(KoNode::MoveFirst(channel, n[2]), -1);
    EXPECT_EQ(KoNode::MoveLast(channel, n[0]), -1);
    EXPECT_FALSE(KoNodePD::RemovePD(channel, n[1]));
    EXPECT_FALSE(KoNodeHD(channel, hd).Clear());
    // The order is the same as before, so none of the refused calls left a change half made.
    EXPECT_EQ(ListOf(hd), n);
    EXPECT_EQ(channel->G_LE(), kWriteRefused);
}

TEST_F(NodeTest, DamagedLinksEndTheWalks) {
    std::vector<KoInt64> n;
    KoInt64 hd = MakeList(3, &n);
    // The last node leads back to the first: a cycle.
    ASSERT_EQ(channel->P_A(n[2], S(Info::DATA_NEXT), n[0]), 1);
    KoNodeHD head(channel, hd);
    Bytes value("x");
    // No record here has anything in slot 8, so the right answer is an empty collection, and the
    // call has to come back to give it.
    KoCollection* found = head.GetTargetsAddrCollection(8, value);
    EXPECT_EQ(found->Count(), 0);
    head.Recycle(&found);
    // The result is left unchecked, since the test asks only that the call returns on such a list.
    head.ClearAll();  // must end
    SUCCEED();
}

}  // namespace
