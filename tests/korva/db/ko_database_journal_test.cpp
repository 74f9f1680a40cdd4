// The rollback journal of the database engine.

#include <gtest/gtest.h>

#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/db/ko_database.h"
#include "korva/db/ko_db_sys_info.h"
#include "tests/korva/db/db_test_support.h"

using namespace dbtest;

namespace {

// Reads the journal through tree 5 of the open channel: its nodes hold the heads of record lists,
// and each list is one run of writes. The tests write single cells, jump between records with
// AB_CB, and check the cell's value against the lists.
class KoDatabaseJournalTest : public DbTest {
protected:
    // Head of the list that new writes are recorded in, taken from the third node of tree 5. It
    // changes when AB_CB steps back and starts a branch, so take it again after a jump.
    KoInt64 CurrentW() {
        return channel->G_A(channel->G_CN(channel->G_TA(5), Info::SN_GET_DATA_FROM_HD, 3),
                            Info::AD_FREE);
    }
    // Head of the first list, from the first node of tree 5. It stays the same when branches are
    // added.
    KoInt64 W0() {
        return channel->G_A(channel->G_CN(channel->G_TA(5), Info::SN_GET_DATA_FROM_HD, 1),
                            Info::AD_FREE);
    }
    // Addresses of the nodes in the list at head, in list order. After a branch these include
    // address nodes as well as write records, so an index counts both.
    std::vector<KoInt64> Nodes(KoInt64 head) {
        KoCollection c;
        channel->G_AL(Info::ADDRESSARRAYCOPY_PD_FROM_HD, head, &c);
        std::vector<KoInt64> out;
        for (KoInt64 i = 0; i < c.Count(); ++i)
            out.push_back(static_cast<KoInt64>(c.GetElement(i)));
        return out;
    }
};

TEST_F(KoDatabaseJournalTest, OnOnlyForFilesMadeWithIt) {
    KoChannel* ch = Fresh("plain.db", 3, false);
    EXPECT_FALSE(ch->RB_ON());
    EXPECT_EQ(ch->G_WPS(), 1);
    EXPECT_EQ(ch->G_LE(), KoInt64(Info::ROLLBACK_ERROR_ROLLBACKOFF));
    EXPECT_EQ(ch->AD_TS(), 0);

    ch = Fresh("journal.db", 3, true);
    KoDbSysInfo* info = ch->GetSysInfo();
    EXPECT_EQ(info->Rollback, 1);
    KoChannel::Recycle(&info);
    EXPECT_TRUE(ch->RB_OFF());
    KoInt64 h = ch->P_HD();
    EXPECT_EQ(ch->P_A(h, Info::HD_PREV, 5), 1);  // writes go through while it is off
    EXPECT_EQ(ch->G_A(h, Info::HD_PREV), 5);
    EXPECT_EQ(ch->G_WPS(), 1);
    EXPECT_EQ(ch->G_LE(), KoInt64(Info::ROLLBACK_ERROR_ROLLBACKOFF));
    EXPECT_TRUE(ch->RB_ON());
    EXPECT_EQ(ch->G_WPS(), 1);
}

TEST_F(KoDatabaseJournalTest, RollsBackAndForthBetweenBranches) {
    KoChannel* ch = Fresh("j.db", 3, true);
    KoInt64 h = ch->P_HD();
    KoInt64 w0 = CurrentW();
    EXPECT_EQ(w0, 719);
    ASSERT_EQ(ch->P_A(h, Info::HD_PREV, 111), 1);
    EXPECT_EQ(ch->G_WPS(), 2);
    std::vector<KoInt64> records = Nodes(w0);
    ASSERT_EQ(records.size(), 1u);
    KoInt64 t = records[0];
    // A record names its cell by file offset, and HD_PREV starts one byte into the node. The old
    // and new values beside it let the write be undone or redone.
    EXPECT_EQ(ch->G_A(t, Info::RD_P), h + 1);
    EXPECT_EQ(ch->G_A(t, Info::RD_O), 0);
    EXPECT_EQ(ch->G_A(t, Info::RD_N), 111);

    KoInt64 mark = ch->AD_TS();
    ASSERT_GT(mark, 0);
    EXPECT_EQ(ch->G_A(mark, Info::RD_P), t);
    for (KoInt64 v : {222, 333, 444}) ASSERT_EQ(ch->P_A(h, Info::HD_PREV, v), 1);
    records = Nodes(w0);
    // The records of 111, 222, 333 and 444; the mark itself adds no node to this list.
    ASSERT_EQ(records.size(), 4u);

    // The mark points at t, and the target's own write stays applied: 222, 333 and 444 are undone
    // and 111 remains.
    ASSERT_TRUE(ch->AB_CB(ch->G_A(mark, Info::RD_P)));
    EXPECT_EQ(ch->G_A(h, Info::HD_PREV), 111);
    KoInt64 branch = CurrentW();
    EXPECT_NE(branch, w0);
    EXPECT_EQ(ch->G_WPS(), 1);
    std::vector<KoInt64> old = Nodes(w0);
    ASSERT_EQ(old.size(), 5u);  // the records stay, with the branch's address node after t
    EXPECT_EQ(old[0], t);
    EXPECT_EQ(ch->G_T(1, old[1]), KoInt64(Info::DATA_AD));
    EXPECT_EQ(ch->G_A(old[1], Info::AD_FREE), branch);

    ASSERT_EQ(ch->P_A(h, Info::HD_PREV, 555), 1);
    EXPECT_EQ(ch->G_WPS(), 2);
    // Back into the abandoned history, up to the write of 333.
    ASSERT_TRUE(ch->AB_CB(records[2]));
    EXPECT_EQ(ch->G_A(h, Info::HD_PREV), 333);
    // And forward along the newest branch again.
    ASSERT_TRUE(ch->AB_CB(Nodes(branch)[0]));
    EXPECT_EQ(ch->G_A(h, Info::HD_PREV), 555);

    // The journal survives a reopen.
    KoInt64 current = CurrentW();
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(CurrentW(), current);
    EXPECT_EQ(W0(), w0);
    KoCollection marks;
    // The -1 comes with a filled list here, so it does not mean failure.
    EXPECT_EQ(channel->G_AL(Info::ADDRESSARRAYCOPY_SHNAPSHOTS, 0, &marks), -1);
    ASSERT_EQ(marks.Count(), 1);
    EXPECT_EQ(static_cast<KoInt64>(marks.GetElement(0)), mark);
    KoCollection back;
    EXPECT_EQ(channel->G_AL(Info::ADDRESSARRAYCOPY_ROLLBACKMARKS, 10, &back), 16);
}

TEST_F(KoDatabaseJournalTest, MarkOnAnEmptyHistoryUsesASentinel) {
    KoChannel* ch = Fresh("s.db", 3, true);
    KoInt64 mark = ch->AD_TS();
    ASSERT_GT(mark, 0);
    std::vector<KoInt64> w = Nodes(CurrentW());
    ASSERT_EQ(w.size(), 1u);
    // With no write to point at, the mark gets a record that targets a cell inside itself and
    // holds its own address as the old value. Applying it therefore changes nothing, yet it gives
    // AB_CB a place before the first write.
    KoInt64 sentinel = w[0];
    EXPECT_EQ(ch->G_A(mark, Info::RD_P), sentinel);
    EXPECT_EQ(ch->G_A(sentinel, Info::RD_P), sentinel + 9);
    EXPECT_EQ(ch->G_A(sentinel, Info::RD_O), sentinel);
    KoInt64 h = ch->P_HD();
    ASSERT_EQ(ch->P_A(h, Info::HD_PREV, 7), 1);
    ASSERT_TRUE(ch->AB_CB(sentinel));
    EXPECT_EQ(ch->G_A(h, Info::HD_PREV), 0);
    EXPECT_EQ(ch->G_A(sentinel, Info::DATA_THIS), sentinel);
}

TEST_F(KoDatabaseJournalTest, DamagedJournalsAreRefused) {
    KoChannel* ch = Fresh("d.db", 3, true);
    KoInt64 h = ch->P_HD();
    ch->P_A(h, Info::HD_PREV, 1);
    KoInt64 record = Nodes(CurrentW())[0];
    // Closed before the bytes are read, so that the copy holds the finished journal; record stays
    // usable as an offset into it.
    KoChannel::Close(&channel);

    // A record whose position leads out of the file is never applied.
    std::string bytes = ReadBytes(path);
    Image img(8, 0);
    img.bytes = bytes;
    // Skips the leading byte and three eight-byte slots to reach the record's position, at record
    // + 25.
    img.Addr(record + 1 + 3 * 8, 0x7000000000);
    WriteBytes(path, img.bytes);
    ch = Reopen();
    EXPECT_FALSE(ch->AB_CB(record));
    EXPECT_EQ(ch->G_LE(), KoInt64(Info::ROLLBACK_ERROR_INVALIDADDR));
    EXPECT_FALSE(ch->AB_CB(12345));
    KoChannel::Close(&channel);

    // A journal whose lists are gone opens with the journal off.
    img.bytes = bytes;
    img.Addr(975 + 1 + 3 * 8, 3);
    WriteBytes(path, img.bytes);
    ch = Reopen();
    EXPECT_EQ(ch->G_LE(), KoInt64(Info::BAD_STRUCT));
    EXPECT_FALSE(ch->RB_ON());
}

}  // namespace
