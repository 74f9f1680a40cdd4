/*
 * Exercises the directory of named entries in a Korva database through KoTable, on a channel the
 * fixture supplies. Entries are made or found by name or slash-separated path. The results are
 * then cross-checked through KoSNode, KoNodePD and KoTable views, so a wrong return value and a
 * wrong stored structure both show up. Later tests cover refused arguments, entries left half
 * made, and threads that build views on one entry at the same moment. Collections handed out by
 * the calls are given back with the matching Recycle.
 */
#include "korva/db/ko_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_object_collection.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_db_table.h"
#include "korva/db/ko_node_hd.h"
#include "korva/db/ko_node_ld.h"
#include "korva/db/ko_node_pd.h"
#include "korva/db/ko_s_node.h"
#include "tests/korva/db/table_test_support.h"

namespace {

using tabletest::Str;
using tabletest::Text;
using tabletest::ThrownBy;

class KoTableTest : public tabletest::DbFile {
protected:
    // Reads the name through KoSNode rather than KoTable, so the tests compare what is stored with
    // what KoTable reports. The buffer starts empty and GetName fills it.
    std::u16string NameOf(KoInt64 entry) {
        Text out(u"");
        KoSNode::GetName(channel, entry, out);
        return Str(out);
    }
};

TEST_F(KoTableTest, AccessFindsOrCreatesOneRootEntry) {
    Text t(u"T");
    // Without the create flag a missing name yields 0 and makes nothing, which is why the next
    // call still has an entry to create.
    EXPECT_EQ(KoTable::Access(channel, t), 0);
    KoInt64 made = KoTable::Access(channel, t, true, LDTYPE::TLDTYPE);
    ASSERT_GT(made, 0);
    EXPECT_EQ(NameOf(made), u"T");
    EXPECT_EQ(KoSNode::GetNodeType(channel, made), LDTYPE::TLDTYPE);
    // The create flag on an existing name returns the same handle instead of adding a second
    // entry; the root count of 1 below depends on that.
    EXPECT_EQ(KoTable::Access(channel, t, true, LDTYPE::TLDTYPE), made);
    EXPECT_EQ(KoTable::Access(channel, t), made);
    EXPECT_TRUE(KoTable::Exists(channel, u"T"));
    EXPECT_FALSE(KoTable::Exists(channel, u"t"));

    KoObjectCollection* root = KoTable::GetTablesFromRoot(channel);
    ASSERT_EQ(root->Count(), 1);
    EXPECT_EQ(static_cast<KoTable*>(root->GetElement(0))->GetHandle(), static_cast<KoUInt64>(made));
    KoTable::Recycle(&root);
    EXPECT_EQ(root, nullptr);
}

TEST_F(KoTableTest, PathMakesNestedEntriesNamedByPrefix) {
    Text path(u"A/B/T");
    // One call makes the whole chain. For A/B/T the entries are named "A", "A/B" and "T": an
    // intermediate entry carries its full prefix, while the last carries only its own segment. The
    // intermediate "A/B" also gets the type passed here.
    KoInt64 t = KoTable::Access(channel, path, true, LDTYPE::FLDTYPE);
    ASSERT_GT(t, 0);
    EXPECT_EQ(KoTable::Access(channel, path), t);
    // A lookup that fails on the last segment must not leave an entry behind; the final count of 1
    // under "A/B" would expose it.
    Text other(u"A/B/X");
    EXPECT_EQ(KoTable::Access(channel, other), 0);

    // Walk down from the root: A holds "A/B", which holds T.
    Text a(u"A");
    KoInt64 entryA = KoTable::Access(channel, a);
    ASSERT_GT(entryA, 0);
    KoTable viewA(channel, entryA);
    ASSERT_EQ(viewA.Count(), 1);
    KoInt64 entryAB = viewA.GetFirst();
    EXPECT_EQ(NameOf(entryAB), u"A/B");
    EXPECT_EQ(KoSNode::GetNodeType(channel, entryAB), LDTYPE::FLDTYPE);
    KoTable viewAB(channel, entryAB);
    EXPECT_EQ(viewAB.GetFirst(), t);
    EXPECT_EQ(NameOf(t), u"T");

    // Creating an existing path is refused and makes nothing.
    EXPECT_EQ(ThrownBy([&] { KoTable::Create(channel, path, LDTYPE::FLDTYPE); }).code, 256);
    EXPECT_EQ(viewAB.Count(), 1);
}

TEST_F(KoTableTest, FindIsExactAndTakesTheFirstOfEqualNames) {
    KoObjectCollection* empty = KoTable::GetTablesFromRoot(channel);
    EXPECT_EQ(empty->Count(), 0);
    KoTable::Recycle(&empty);

    Text dir(u"DIR");
    KoInt64 d = KoTable::Access(channel, dir, true, LDTYPE::TLDTYPE);
    KoTable view(channel, d);
    // Building the view gave the new entry its list head.
    EXPECT_EQ(view.Count(), 0);
    EXPECT_GT(KoNodePD::GetHD(channel, d), 0);
    EXPECT_EQ(Str(view.GetName()), u"DIR");

    Text task(u"Task"), lower(u"task");
    // Creating through a view does not refuse a name already present, unlike KoTable::Create on an
    // existing path. Both entries are kept in order of creation, so Find returns the first and
    // GetLast the second.
    KoInt64 first = view.CreateFLD(task);
    KoInt64 second = view.CreateTLD(task);
    EXPECT_NE(first, second);
    EXPECT_EQ(view.Count(), 2);
    EXPECT_EQ(view.Find(task), first);
    EXPECT_EQ(view.Find(lower), 0);

    KoCollection* handles = view.GetHandles();
    ASSERT_EQ(handles->Count(), 2);
    EXPECT_EQ(static_cast<KoInt64>(handles->GetElement(1)), second);
    view.Recycle(&handles);
    EXPECT_EQ(view.GetLast(), second);

    KoObjectCollection* below = KoTable::GetTables(channel, d);
    EXPECT_EQ(below->Count(), 2);
    KoTable::Recycle(&below);

    view.ClearAll();
    EXPECT_EQ(view.Count(), 0);
}

TEST_F(KoTableTest, TablesBelowAnEntryWithoutAListHeadAreRefused) {
    Text leaf(u"LEAF");
    KoInt64 entry = KoTable::Access(channel, leaf, true, LDTYPE::TLDTYPE);
    ASSERT_EQ(KoNodePD::GetHD(channel, entry), 0);
    // The refusal below applies only while parameter checking is on, so this precondition is
    // asserted first. With checking off, the same call returns an empty collection.
    ASSERT_TRUE(channel->CheckParam());
    EXPECT_EQ(ThrownBy([&] { KoTable::GetTables(channel, entry); }).code, 0x3030000);
    EXPECT_EQ(channel->G_LE(), 0x3030000);

    channel->CheckParam(false);
    KoObjectCollection* none = KoTable::GetTables(channel, entry);
    EXPECT_EQ(none->Count(), 0);
    KoTable::Recycle(&none);
    // Checking is switched back on so the channel leaves the test in the state it was found in.
    channel->CheckParam(true);
}

TEST_F(KoTableTest, ViewNeedsAHandleAndAChannel) {
    EXPECT_EQ(ThrownBy([&] { KoTable t(channel, 0); }).code, 256);
    // The handle is nonzero here so that only the null channel can cause the refusal; the line
    // above varies the handle alone in the same way.
    EXPECT_EQ(ThrownBy([&] { KoTable t(nullptr, 79); }).code, 256);
}

// A Create cut off before it named its entry (an entry without its record, or a record
// without its format) leaves an entry without a name: the walks of the directory pass over
// it, so paths are found and made as before. A name that cannot be read is still damage.
TEST_F(KoTableTest, WalksPassOverAnEntryWithoutAName) {
    const KoInt64 root = channel->G_TA(3);
    struct {
        const char* what;
        std::function<KoInt64()> leave;
        KoInt64 thrown;  // by the walk; -1 for none
    } cases[] = {
        {"an entry without its record",
         [&] { return channel->P_D(root, static_cast<KoInt64>(KoDatabaseInfo::DATA_PD)); }, -1},
        {"a record without its format",
         [&] { return KoNodePD::Create(channel, root, KoNodeLD::Create(channel)); }, -1},
        {"a format naming no kind",
         [&] {
             // The entry is made properly first and then its format is overwritten. It stays in
             // the root and makes later walks throw, so this case has to remain last in the list.
             Text odd(u"odd");
             KoInt64 entry = KoTable::Access(channel, odd, true, LDTYPE::TLDTYPE);
             KoInt32 format[] = {2, 0x1234567, 0};
             KoNodeLD::PutData(channel, KoNodePD::GetLD(channel, entry), 2, format,
                               static_cast<KoInt64>(sizeof format));
             return entry;
         },
         0x200},
    };
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.leave(), 0);
        // Names follow the count of tables made so far: T0 for the first case, T1 for the second.
        std::u16string name = u"T" + std::u16string(1, static_cast<char16_t>(u'0' + made));
        Text t(name.c_str());
        EXPECT_EQ(ThrownBy([&] { EXPECT_EQ(KoTable::Access(channel, t), 0); }).code, c.thrown);
        if (c.thrown != -1) continue;
        ASSERT_EQ(ThrownBy([&] { EXPECT_GT(KoDbTable::Create(channel, t), 0); }).code, -1);
        ++made;
        EXPECT_GT(KoTable::Access(channel, t), 0);
        EXPECT_EQ(ThrownBy([&] {
                      KoDbTable* table = KoDbTable::Open(channel, t);
                      KoDbTable::Close(&table);
                  }).code,
                  -1);
        EXPECT_EQ(ThrownBy([&] {
                      KoObjectCollection* views = KoTable::GetTablesFromRoot(channel);
                      // Nameless entries are left out of the count. After the second case the root
                      // holds two of them beside T0 and T1, yet 2 views are expected.
                      EXPECT_EQ(views->Count(), made);
                      KoTable::Recycle(&views);
                  }).code,
                  -1);
        KoStringCollection* names = KoDbTable::GetDatatableNamesFromRoot(channel);
        EXPECT_EQ(names->Count(), made);
        KoDbTable::Recycle(&names);
    }
}

// Views built at once by threads with channels of their own on one new entry give it one
// list head between them: the entries each then makes below it are all there.
TEST_F(KoTableTest, ViewsBuiltAtOnceShareOneListHead) {
    constexpr int kThreads = 8, kRounds = 20;
    std::u16string p16(path.begin(), path.end());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Each round needs a fresh entry, because a list head is made only once per entry. Rounds
        // 0 to 19 give the names DA to DT.
        std::u16string dirName = u"D" + std::u16string(1, static_cast<char16_t>(u'A' + round));
        Text dirText(dirName.c_str());
        KoInt64 dir = KoTable::Access(channel, dirText, true, LDTYPE::TLDTYPE);
        // The main thread must not build a view on this entry before the threads start, or the
        // list head would already exist and nothing would be contended.
        ASSERT_EQ(KoNodePD::GetHD(channel, dir), 0);
        std::atomic<int> ready{0};
        std::vector<std::thread> builders;
        for (int k = 0; k < kThreads; ++k)
            builders.emplace_back([&, k] {
                KoChannel* ch = KoChannel::Open(p16.c_str());
                // Each thread opens its channel first and then waits until all 8 have arrived, so
                // the view constructors run as close together as possible.
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                KoTable view(ch, dir);
                Text name(std::u16string(1, static_cast<char16_t>(u'a' + k)).c_str());
                EXPECT_GT(view.CreateTLD(name), 0);
                KoChannel::Close(&ch);
            });
        for (auto& t : builders) t.join();
        KoTable after(channel, dir);
        // Each thread adds one entry, named a to h. Had two list heads been made, entries hung on
        // the losing one would be missing and the count would fall below 8.
        EXPECT_EQ(after.Count(), kThreads);
    }
}

}  // namespace
