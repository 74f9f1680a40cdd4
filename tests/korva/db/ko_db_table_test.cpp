/*
 * Tests tables of typed fields and rows in a database file, from single calls up to killed
 * processes and competing threads. The fixture keeps one channel and one table on it; a row is
 * known by its node address, which stays the same when the list is reordered. The cases call the
 * table and then read back through row walks, the node layer or a reopened file to see what was
 * really stored. Refusals are caught by ThrownBy, whose code is -1 when nothing was thrown. Tests
 * that fork close the file first and open it again in the child.
 */
#include "korva/db/ko_db_table.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_object_collection.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_db_engine_internal.h"
#include "korva/db/ko_node_hd.h"
#include "korva/db/ko_node_pd.h"
#include "korva/db/ko_s_node.h"
#include "korva/db/ko_table.h"
#include "tests/child_support.h"
#include "tests/korva/db/db_test_support.h"
#include "tests/korva/db/table_test_support.h"
#include "tests/korva/services/file_test_support.h"

namespace {

using tabletest::Str;
using tabletest::Text;
using tabletest::Thrown;
using tabletest::ThrownBy;
namespace fs = std::filesystem;

// Packs the values as 4-byte elements one after another; the index given to SetValueInt32 counts
// elements, not bytes.
KoData Int32s(std::initializer_list<KoInt32> values) {
    KoData d(static_cast<KoInt64>(values.size() * 4));
    KoInt64 i = 0;
    for (KoInt32 v : values) d.SetValueInt32(i++, v);
    return d;
}

// Two bytes per code unit and no terminating zero, so the size of the value is exactly twice the
// length of the text.
KoData Utf16(const std::u16string& s) {
    return KoData(s.data(), static_cast<KoInt64>(s.size() * 2));
}

// The first element states how many follow, here seven: year, month, day and then 12, 0, 0, 0.
// Readers therefore find the year at index 1, the month at 2 and the day at 3.
KoData Date(KoInt32 year, KoInt32 month, KoInt32 day) {
    return Int32s({7, year, month, day, 12, 0, 0, 0});
}

// A negative b leaves the second number out: "T" with 3 and 5 gives "T3_5", and "D" with 3 alone
// gives "D3". The text is widened char by char, which is right for ASCII only.
std::u16string Numbered(const char* head, int a, int b = -1) {
    std::string text = head + std::to_string(a) + (b < 0 ? "" : "_" + std::to_string(b));
    return std::u16string(text.begin(), text.end());
}

// The database length, at byte 16 of a file with 8-byte addresses.
KoInt64 LengthOf(const std::string& path) {
    // The lowest byte is stored first, so the loop goes from byte 23 down to 16 and shifts by
    // eight each time: C1 02 followed by six zeros gives 0x2C1, which is 705.
    std::string bytes = tabletest::ReadFile(path);
    KoInt64 length = 0;
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | static_cast<unsigned char>(bytes[16 + static_cast<size_t>(i)]);
    return length;
}

// A table "T" with the given fields, opened.
class KoDbTableTest : public tabletest::DbFile {
protected:
    // The table works on the channel, so it has to be closed before the base class lets go of
    // that.
    void TearDown() override {
        if (table) KoDbTable::Close(&table);
        DbFile::TearDown();
    }
    // Fields get their numbers in the order given, starting from 1. The table pointer is
    // overwritten without a close, so a test that calls Make twice must close the first table
    // itself. A failed ASSERT leaves Make alone; the calling test goes on.
    void Make(std::initializer_list<std::pair<const char16_t*, KoInt32>> fields,
              const char16_t* name = u"T") {
        ASSERT_GT(KoDbTable::Create(channel, name), 0);
        table = KoDbTable::Open(channel, name);
        for (const auto& [field, type] : fields) table->FieldAdd(field, type);
    }
    // Opening the file again replaces the channel, so the table has to be closed before and looked
    // up by name after. The name is fixed, so a table made under another one is not found again
    // this way.
    void ReopenTable() {
        KoDbTable::Close(&table);
        Reopen();
        table = KoDbTable::Open(channel, u"T");
    }
    // A record holding the given text in field 1.
    KoInt64 AddText(const std::u16string& s) {
        KoInt64 row = table->DataAdd();
        KoData d = Utf16(s);
        table->DataSetValue(row, 1, &d);
        return row;
    }
    std::u16string TextOf(KoInt64 row, KoInt64 field = 1) {
        KoString* s = table->DataGetValueString(row, field);
        // The text is copied out before the string is recycled, so the caller gets a plain value
        // and has nothing to give back.
        std::u16string out = Str(s);
        KoDbTable::Recycle(&s);
        return out;
    }
    std::vector<std::u16string> Texts(KoInt64 field = 1) {
        std::vector<std::u16string> out;
        for (KoInt64 r = table->DataGetFirst(); r != 0; r = table->DataGetNext(r))
            out.push_back(TextOf(r, field));
        return out;
    }
    // A channel of its own on the fixture's file, as another thread opens it.
    KoChannel* Another() {
        // The caller owns this channel and closes it. The fixture's own channel may stay open
        // meanwhile, as it does in the tests with several threads.
        std::u16string p16(path.begin(), path.end());
        return KoChannel::Open(p16.c_str());
    }
    // Every row of the table reads in each field, and the table's entry, "TYPES", the rows
    // and their records pass the structure check.
    void ExpectWhole(KoDbTable* t) {
        // The nodes are checked through the fixture's channel, so t must be open on that one. The
        // table's own entry and record come first, then each entry of its list with its record;
        // after that each cell is read once, and a throw is reported with its row and field.
        KoInt64 fields = t->FieldCount();
        std::vector<KoInt64> nodes{t->GetHandle(), KoNodePD::GetLD(channel, t->GetHandle())};
        KoInt64 list = KoNodePD::GetHD(channel, t->GetHandle());
        for (KoInt64 e = KoNodeHD::GetFirst(channel, list); e > 0;
             e = KoNode::GetNext(channel, e)) {
            nodes.push_back(e);
            nodes.push_back(KoNodePD::GetLD(channel, e));
        }
        for (KoInt64 node : nodes) EXPECT_EQ(channel->CK(1, node), 0) << node;
        for (KoInt64 r = t->DataGetFirst(); r != 0; r = t->DataGetNext(r))
            for (KoInt64 f = 1; f <= fields; ++f)
                EXPECT_EQ(ThrownBy([&] {
                              KoData* v = t->DataGetValue(r, f);
                              KoDbTable::Recycle(&v);
                          }).code,
                          -1)
                    << "row " << r << ", field " << f;
    }

    KoDbTable* table = nullptr;
};

TEST_F(KoDbTableTest, NewTableIsEmptyAndCreateOrOpenRefuseWrongPaths) {
    Make({});
    EXPECT_EQ(table->FieldCount(), 0);
    EXPECT_EQ(table->DataCount(), 0);
    EXPECT_EQ(table->DataGetFirst(), 0);
    EXPECT_EQ(table->DataGetLast(), 0);
    EXPECT_EQ(table->GetKeyIndex(), 0);
    EXPECT_EQ(table->GetKey(), nullptr);
    EXPECT_EQ(Str(table->GetName()), u"T");
    EXPECT_TRUE(KoDbTable::IsDatatable(channel, table->GetHandle()));

    // Making a name that exists throws 0x600 and opening a missing one throws 0x100. The same
    // 0x100 comes for a handle that is a real entry in the root but was not made by KoDbTable.
    EXPECT_EQ(ThrownBy([&] { KoDbTable::Create(channel, u"T"); }).code, 0x600);
    EXPECT_EQ(ThrownBy([&] { KoDbTable::Open(channel, u"Missing"); }).code, 0x100);
    Text plain(u"Plain");
    KoInt64 notTable = KoTable::Access(channel, plain, true, LDTYPE::TLDTYPE);
    EXPECT_FALSE(KoDbTable::IsDatatable(channel, notTable));
    EXPECT_EQ(ThrownBy([&] { KoDbTable::Open(channel, notTable); }).code, 0x100);

    KoStringCollection* names = KoDbTable::GetDatatableNamesFromRoot(channel);
    // "Plain" is in the root as well, but it is not a table of this kind, so one name is listed.
    ASSERT_EQ(names->Count(), 1);
    EXPECT_EQ(Str(names->GetElement(0)), u"T");
    KoDbTable::Recycle(&names);
}

TEST_F(KoDbTableTest, RecycleOfALockedObjectOnlyDropsIt) {
    Make({});
    // The name still belongs to the table: Recycle sets the caller's pointer to null and leaves
    // the string as it was, so the next GetName gives it again.
    KoString* name = table->GetName();
    KoDbTable::Recycle(&name);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(Str(table->GetName()), u"T");

    // A buffer its holder has locked stays with it, whole.
    KoData* held = KoDataFactory::CreateData();
    held->NewSize(3, 7);
    // The lock is set and lifted with the object's own ID. A second pointer is recycled, so that
    // held still reaches the buffer afterwards and can show that its size is unchanged.
    held->SetDisposable(held->GetObjectID(), false);
    KoData* pointer = held;
    KoDbTable::Recycle(&pointer);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(held->GetSize(), 3);
    held->SetDisposable(held->GetObjectID(), true);
    KoDbTable::Recycle(&held);
    EXPECT_EQ(held, nullptr);
}

TEST_F(KoDbTableTest, TablesBelowADirectoryAreListedByName) {
    Text dirName(u"DIR"), x(u"X");
    KoInt64 dir = KoTable::Access(channel, dirName, true, LDTYPE::FLDTYPE);
    KoInt64 made = KoDbTable::Create(channel, dir, x);
    ASSERT_GT(made, 0);
    EXPECT_TRUE(KoDbTable::IsDatatable(channel, made));
    // Below a directory the same clash is reported with code 0 and a text of its own, not with
    // 0x600 as in the root.
    Thrown again = ThrownBy([&] { KoDbTable::Create(channel, dir, x); });
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.message, u"名为的表已经存在");
    KoStringCollection* names = KoDbTable::GetDatatableNamesFromDir(channel, dirName);
    ASSERT_EQ(names->Count(), 1);
    EXPECT_EQ(Str(names->GetElement(0)), u"X");
    KoDbTable::Recycle(&names);

    // The tables kept below "DATATABLE", which is made when missing.
    KoObjectCollection* none = KoDbTable::GetDataTables(channel);
    EXPECT_EQ(none->Count(), 0);
    KoDbTable::Recycle(&none);
    Text root(u"DATATABLE");
    KoInt64 holder = KoTable::Access(channel, root);
    ASSERT_GT(holder, 0);
    ASSERT_GT(KoDbTable::Create(channel, holder, x), 0);
    KoObjectCollection* tables = KoDbTable::GetDataTables(channel);
    ASSERT_EQ(tables->Count(), 1);
    EXPECT_EQ(Str(static_cast<KoDbTable*>(tables->GetElement(0))->GetName()), u"X");
    KoDbTable::Recycle(&tables);
}

TEST_F(KoDbTableTest, FieldsAreFoundIgnoringCaseAndRefusalsCarryTheSystemTexts) {
    Make({{u"TIMESTAMP", KoDataType::TIMESTAMP}, {u"TASK", KoDataType::TEXTUTF16LE}});
    Text task(u"task"), none(u"none");
    EXPECT_EQ(table->GetFieldIndex(task), 2);
    EXPECT_EQ(table->GetFieldType(2), 0x2010200);
    EXPECT_EQ(table->GetFieldType(task), 0x2010200);

    // These refusals share code 0, so the text is what tells them apart. It is compared in full:
    // the two texts for a field that is not found differ in nothing but the exclamation mark at
    // the end.
    struct {
        std::function<void()> body;
        std::u16string message;
    } cases[] = {
        {[&] { table->GetFieldName(0); }, u"错误的参数"},
        {[&] { table->GetFieldType(none); }, u"找不到字段"},
        {[&] { table->ValuesConvert(none, static_cast<KoString*>(none)); }, u"找不到字段!"},
        {[&] { table->FieldAdd(u"Task", KoDataType::INT32); }, u"字段已经存在"},
        {[&] { table->SetKey(none); }, u"字段不存在"},
        {[&] { table->DataAdd(task); }, u"此表未设置主键，请使用其他重载方法！"},
        {[&] { table->SetKeyToName(); }, u"未设置m_key"},
        {[&] { table->ArrangementByLetters(none); }, u"错误的字段索引"},
    };
    for (const auto& c : cases) {
        Thrown t = ThrownBy(c.body);
        EXPECT_EQ(t.code, 0);
        EXPECT_EQ(t.message, c.message);
    }
}

// A table whose list of field names states more names than its record holds, or a
// negative number of them (damage), has the fields it holds, and takes a new one after
// them: a string for each stated name would take hundreds of megabytes, and a negative
// number wrapped to some 2^31 names. Each case in a child, whose peak memory starts at
// what it holds and whose file may grow by a few MiB at most.
TEST_F(KoDbTableTest, FieldNamesStatedPastTheirRecordCostNothing) {
    struct {
        const char* what;
        std::function<KoInt32(KoInt32)> stated;  // from the sound length
    } cases[] = {
        {"2 million more", [](KoInt32 sound) { return sound + 2000000; }},
        {"INT32_MIN", [](KoInt32) { return INT32_MIN; }},
        {"INT32_MIN + 3", [](KoInt32) { return INT32_MIN + 3; }},
        {"-1", [](KoInt32) { return -1; }},
    };
    Make({{u"A", KoDataType::INT32}, {u"B", KoDataType::TEXTUTF16LE}});
    KoDbTable::Close(&table);
    KoChannel::Close(&channel);
    // Each case starts again from this copy, since the case before it has damaged the file.
    const std::string sound = tabletest::ReadFile(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << sound;
        ReopenTable();
        KoInt64 names = KoNodePD::GetLD(channel, table->GetHandle());
        // The number of names is element 2 of the value in slot 2 of the table's record. It is
        // read first, so that a case can state a number relative to the true one, and nothing but
        // that element is changed.
        KoData* format = KoNodeLD(channel, names).GetData(2);
        format->SetValueInt32(2, c.stated(format->GetValueInt32(2)));
        ASSERT_EQ(KoNodeLD::PutData(channel, names, 2, format), 1);
        KoNodeLD::Recycle(&format);
        // The file goes to the child closed: a database a child inherited is its parent's.
        KoDbTable::Close(&table);
        KoChannel::Close(&channel);
        dbtest::InBoundedChild(path, sound.size(), [&] {
            ReopenTable();
            std::int64_t growth = childtest::PeakGrowth([&] {
                EXPECT_EQ(table->FieldCount(), 2);
                KoStringCollection* all = table->GetFieldsName();
                EXPECT_EQ(all->Count(), 2);
                KoDbTable::Recycle(&all);
                // The new field gets number 3, right after the two held, and not a number that
                // follows from the stated count; it must then be found under that number.
                EXPECT_EQ(table->FieldAdd(u"C", KoDataType::INT64), 3);
                Text c(u"c");
                EXPECT_EQ(table->GetFieldIndex(c), 3);
                EXPECT_EQ(table->FieldCount(), 3);
            });
            // 64 << 20 is 67,108,864 bytes: room for opening the file and reading a few names, but
            // not for a string per stated name.
            EXPECT_LT(growth, std::int64_t{64} << 20);
        });
    }
}

TEST_F(KoDbTableTest, RecordsAreTypedNamedAndLinkedInOrder) {
    Make({{u"A", KoDataType::TEXTUTF16LE}, {u"B", KoDataType::INT64}});
    KoInt64 r1 = table->DataAdd();
    KoInt64 r2 = table->DataAdd();
    EXPECT_EQ(table->DataCount(), 2);
    // Positions start at 1. Position 0, a position past the last row and the neighbours beyond
    // either end give 0.
    EXPECT_EQ(table->DataGet(1), r1);
    EXPECT_EQ(table->DataGet(0), 0);
    EXPECT_EQ(table->DataGet(3), 0);
    EXPECT_EQ(table->DataGetPrev(r1), 0);
    EXPECT_EQ(table->DataGetNext(r2), 0);
    EXPECT_EQ(table->DataGetFirst(), r1);
    EXPECT_EQ(table->DataGetLast(), r2);
    KoData* v = table->DataGetValue(r1, 2);
    EXPECT_EQ(v->GetSize(), 0);
    KoDbTable::Recycle(&v);
    // Field f of a row is kept in slot f + 7, so field 2 is slot 9. Its type is there from the
    // start, although no value has been written yet.
    EXPECT_EQ(KoSNode::GetDataType(channel, r1, 2 + 7), KoDataType::INT64);
    Text name(u"");
    KoSNode::GetName(channel, r1, name);
    EXPECT_EQ(Str(name), u"ROW");

    KoInt64 r3 = table->DataAdd();
    EXPECT_TRUE(table->DataRemove(r2));
    EXPECT_EQ(table->DataCount(), 2);
    EXPECT_EQ(table->DataGetNext(r1), r3);
    EXPECT_EQ(table->DataGetPrev(r3), r1);
}

TEST_F(KoDbTableTest, Int32ValueReadsOnlyTheOneElementForm) {
    Make({{u"N", KoDataType::ARRAYINT32}});
    struct {
        KoData value;
        KoInt32 expected;
    } cases[] = {{Int32s({1, 7}), 7}, {Int32s({2, 7, 8}), 0}, {Int32s({0}), 0}};
    // The first element is the count: {1, 7} holds one number and gives 7, while {2, 7, 8} and {0}
    // do not hold exactly one and give 0. A cell that was never written is a different matter and
    // throws 1024.
    for (auto& c : cases) {
        KoInt64 row = table->DataAdd();
        table->DataSetValue(row, 1, &c.value);
        EXPECT_EQ(table->DataGetValueInt32(row, 1), c.expected);
    }
    KoInt64 empty = table->DataAdd();
    EXPECT_EQ(ThrownBy([&] { table->DataGetValueInt32(empty, 1); }).code, 1024);
}

TEST_F(KoDbTableTest, FieldMoveAndDeleteKeepTheKeyOnItsField) {
    Make({{u"A", KoDataType::TEXTUTF16LE},
          {u"B", KoDataType::TEXTUTF16LE},
          {u"C", KoDataType::TEXTUTF16LE}});
    KoInt64 row = table->DataAdd();
    for (KoInt64 f = 1; f <= 3; ++f) {
        // The cells get a, b and c to match the names of their fields, so the texts show whether
        // the values moved along with the fields.
        KoData d = Utf16(std::u16string(1, static_cast<char16_t>(u'a' + f - 1)));
        table->DataSetValue(row, f, &d);
    }
    Text a(u"A"), b(u"b");
    table->SetKey(b);
    // Moving A one place on gives B, A, C. The key was on field 2 and must now be reported as 1,
    // because it belongs to B and not to a position.
    EXPECT_TRUE(table->FieldMove(a, 1));
    KoStringCollection* names = table->GetFieldsName();
    ASSERT_EQ(names->Count(), 3);
    EXPECT_EQ(Str(names->GetElement(0)), u"B");
    EXPECT_EQ(Str(names->GetElement(1)), u"A");
    KoDbTable::Recycle(&names);
    EXPECT_EQ(TextOf(row, 1), u"b");
    EXPECT_EQ(TextOf(row, 2), u"a");
    EXPECT_EQ(table->GetKeyIndex(), 1);

    // The key goes with its field, whatever the letter case of the name given.
    EXPECT_TRUE(table->FieldDelete(b));
    EXPECT_EQ(table->FieldCount(), 2);
    // Index 0 stands for no key: with B gone the key must not pass to A, which is field 1 now.
    EXPECT_EQ(table->GetKeyIndex(), 0);
    EXPECT_EQ(TextOf(row, 1), u"a");
}

TEST_F(KoDbTableTest, UniqueKeyIsEnforcedAgainstOtherRecordsOnly) {
    Make({{u"SN", KoDataType::TEXTUTF16LE}, {u"V", KoDataType::INT32}});
    Text sn(u"sn");
    table->SetKey(sn);
    EXPECT_EQ(ThrownBy([&] { table->DataAdd(); }).message, u"此表已设置主键，请使用其他重载方法！");
    Text k1(u"PV1"), k2(u"PV2");
    // With a key set, a row is added by its key value, which is written into the key field at
    // once; the form without a value is refused.
    KoInt64 r1 = table->DataAdd(k1);
    KoInt64 r2 = table->DataAdd(k2);
    ASSERT_GT(r1, 0);
    EXPECT_EQ(TextOf(r1), u"PV1");
    EXPECT_EQ(ThrownBy([&] { table->DataAdd(k1); }).message, u"要添加的数据已经存在！");
    KoData dup = Utf16(u"PV1");
    EXPECT_EQ(ThrownBy([&] { table->DataSetValue(r2, 1, &dup); }).message, u"主键的值不能重复!");
    EXPECT_EQ(TextOf(r2), u"PV2");
    // A record may write its own key again; "TYPES" (empty values) never counts.
    EXPECT_TRUE(table->DataSetValue(r1, 1, &dup));
    KoData empty;
    EXPECT_TRUE(table->DataSetValue(r2, 1, &empty));
    EXPECT_EQ(table->DataCount(), 2);

    // The second row's key was just emptied, so one matching row is left. The collection holds row
    // addresses and is the caller's to recycle.
    KoCollection* hits = table->GetTargetsAddrCollection(sn, &dup);
    ASSERT_EQ(hits->Count(), 1);
    EXPECT_EQ(static_cast<KoInt64>(hits->GetElement(0)), r1);
    KoDbTable::Recycle(&hits);
}

TEST_F(KoDbTableTest, KeySetAfterOpeningIsEnforcedAtOnce) {
    Make({{u"SN", KoDataType::TEXTUTF16LE}});
    KoInt64 r1 = AddText(u"PV1");
    KoInt64 r2 = AddText(u"PV2");
    Text sn(u"SN");
    // Both rows exist before the key does, so the check has to look at the values stored and
    // cannot rely on what came in through DataAdd with a key.
    table->SetKey(sn);
    KoData dup = Utf16(u"PV1");
    EXPECT_EQ(ThrownBy([&] { table->DataSetValue(r2, 1, &dup); }).message, u"主键的值不能重复!");
    EXPECT_EQ(TextOf(r1), u"PV1");
    EXPECT_EQ(TextOf(r2), u"PV2");
}

TEST_F(KoDbTableTest, StaleAndForeignRowsAreRefused) {
    Make({{u"A", KoDataType::TEXTUTF16LE}});
    KoInt64 kept = AddText(u"kept");
    KoInt64 gone = AddText(u"gone");
    KoInt64 last = AddText(u"last");
    ASSERT_TRUE(table->DataRemove(gone));

    ASSERT_GT(KoDbTable::Create(channel, u"Other"), 0);
    KoDbTable* other = KoDbTable::Open(channel, u"Other");
    other->FieldAdd(u"A", KoDataType::TEXTUTF16LE);
    KoInt64 foreign = other->DataAdd();

    KoData d = Utf16(u"x");
    // Four ways of not being a row here: removed, alive but in another table, zero, and an address
    // that was never handed out as a row. The foreign one is a sound record, so it is not enough
    // that the node is a record; it must belong to this table.
    KoInt64 bad[] = {gone, foreign, 0, 12345};
    for (KoInt64 row : bad) {
        SCOPED_TRACE(row);
        EXPECT_EQ(ThrownBy([&] { table->DataRemove(row); }).message, u"错误的参数");
        EXPECT_EQ(ThrownBy([&] { table->DataSetValue(row, 1, &d); }).message, u"错误的参数");
        EXPECT_EQ(ThrownBy([&] { table->DataMove(row, -1); }).message, u"错误的参数");
    }
    EXPECT_EQ(table->DataCount(), 2);
    // The refusals must not have touched the links either: the neighbours of the removed row are
    // still joined, and the other table keeps its row.
    EXPECT_EQ(table->DataGetNext(kept), last);
    EXPECT_EQ(other->DataCount(), 1);
    KoDbTable::Close(&other);
}

TEST_F(KoDbTableTest, RemoveDeletesTheWholeTable) {
    Make({{u"A", KoDataType::TEXTUTF16LE}});
    AddText(u"x");
    ASSERT_GT(KoDbTable::Create(channel, u"Kept"), 0);
    // Remove deletes what is stored, but the object remains and still has to be closed. The file
    // is then opened again to look at what is left: the other table, and a root list that passes
    // its check.
    EXPECT_TRUE(table->Remove());
    KoDbTable::Close(&table);
    Reopen();
    Text t(u"T");
    EXPECT_EQ(KoTable::Access(channel, t), 0);
    KoStringCollection* names = KoDbTable::GetDatatableNamesFromRoot(channel);
    ASSERT_EQ(names->Count(), 1);
    EXPECT_EQ(Str(names->GetElement(0)), u"Kept");
    KoDbTable::Recycle(&names);
    EXPECT_EQ(channel->CK(1, channel->G_TA(3)), 0);
}

TEST_F(KoDbTableTest, RefusedWritesThrowInsteadOfReportingSuccess) {
    Make({{u"A", KoDataType::TEXTUTF16LE}});
    KoInt64 row = AddText(u"before");
    KoDbTable::Close(&table);
    channel->SYNC();
    KoInt64 length = 0;
    // The database length sits at byte 16: leave room for a few bytes only.
    KoChannel::Close(&channel);
    {
        std::string bytes = tabletest::ReadFile(path);
        for (int i = 7; i >= 0; --i)
            length = (length << 8) | static_cast<unsigned char>(bytes[16 + static_cast<size_t>(i)]);
    }
    // The limit is set only while the channel opens and is cleared right after. The refusals below
    // still come, so the channel keeps the limit it opened with.
    KoDbTestHighestAddress = length + 16;
    Reopen();
    KoDbTestHighestAddress = 0;
    table = KoDbTable::Open(channel, u"T");

    Thrown add = ThrownBy([&] { table->DataAdd(); });
    EXPECT_EQ(add.code, 0);
    EXPECT_EQ(add.message, u"The database refused the write");
    KoData d = Utf16(u"after");
    EXPECT_EQ(ThrownBy([&] { table->DataSetValue(row, 1, &d); }).code, 0);
    EXPECT_EQ(ThrownBy([&] { table->FieldAdd(u"B", KoDataType::INT32); }).code, 0);
    // The old text must still be readable after the refused overwrite, so it may not be given up
    // before the new value is stored.
    EXPECT_EQ(TextOf(row), u"before");
}

// A row the database refuses part way (the highest address reached at any of its writes) is
// never left in the table: after reopening it holds the rows before, or those and the whole
// new row, and every row reads.
TEST_F(KoDbTableTest, ARowRefusedPartWayIsNeverLeftInTheTable) {
    Make({{u"A", KoDataType::TEXTUTF16LE}, {u"B", KoDataType::INT32}});
    AddText(u"before");
    KoDbTable::Close(&table);
    Reopen();
    KoChannel::Close(&channel);
    const std::string base = tabletest::ReadFile(path);
    const KoInt64 length = LengthOf(path);
    int refused = 0, made = 0;
    // Each step moves the point of refusal 48 bytes on, from 16 to 5968, which makes 125 files.
    // Each file is a copy of the same base, so the same DataAdd is stopped at a different write.
    for (KoInt64 room = 16; room < 6000; room += 48) {
        SCOPED_TRACE(room);
        path = (root / ("room" + std::to_string(room))).string();
        std::ofstream(path, std::ios::binary) << base;
        KoDbTestHighestAddress = length + room;
        Reopen();
        KoDbTestHighestAddress = 0;
        table = KoDbTable::Open(channel, u"T");
        // Code -1, nothing thrown, counts as made. After reopening, the second row must be there
        // exactly when the call succeeded.
        bool done = ThrownBy([&] { table->DataAdd(); }).code == -1;
        (done ? made : refused)++;
        KoDbTable::Close(&table);
        Reopen();
        table = KoDbTable::Open(channel, u"T");
        EXPECT_EQ(table->DataCount(), done ? 2 : 1);
        ExpectWhole(table);
        KoDbTable::Close(&table);
        KoChannel::Close(&channel);
    }
    // The rooms span a whole row: refused at its first write and made whole at the end.
    EXPECT_GT(refused, 10);
    EXPECT_GT(made, 0);
}

TEST_F(KoDbTableTest, SelectInsertAndUpdateExchangeRows) {
    Make({{u"TIMESTAMP", KoDataType::TIMESTAMP}, {u"TASK", KoDataType::TEXTUTF16LE}});
    KoDataTable in;
    in.Columns->Add(u"timestamp", KoDataType::TIMESTAMP);
    in.Columns->Add(u"Task", KoDataType::TEXTUTF16LE);
    for (KoInt64 i = 1; i <= 5; ++i) {
        KoDataRow* r = in.Rows->NewRow();
        KoData stamp(8);
        stamp.SetValueInt64(0, i);
        r->SetElement(0, &stamp);
        KoData task = Utf16(std::u16string(1, static_cast<char16_t>(u'0' + i)));
        r->SetElement(1, &task);
    }
    EXPECT_EQ(table->Insert(&in), 5);
    EXPECT_EQ(table->DataCount(), 5);
    // Insert writes the new record's address back into the source row, which ties that row to its
    // record from then on.
    EXPECT_EQ(in.Rows->GetRow(0)->recordHandle, static_cast<KoUInt64>(table->DataGet(1)));

    struct {
        KoInt64 n;
        std::vector<std::u16string> tasks;
    } cases[] = {{0, {}}, {-1, {u"5"}}, {2, {u"1", u"2"}}, {-2, {u"5", u"4"}}};
    for (const auto& c : cases) {
        // Zero gives no rows, but the result still has both columns.
        KoDataTable* out = table->Select(c.n);
        ASSERT_EQ(out->Columns->Count(), 2);
        ASSERT_EQ(out->Rows->Count(), static_cast<KoInt64>(c.tasks.size()));
        for (size_t i = 0; i < c.tasks.size(); ++i) {
            KoData* cell = out->Rows->GetRow(static_cast<KoInt64>(i))->GetElement(1);
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(cell->GetPointer()),
                                     static_cast<size_t>(cell->GetSize() / 2)),
                      c.tasks[i]);
        }
        KoDbTable::Recycle(&out);
    }

    // Update rewrites a selected row in place and appends a new one.
    KoDataTable* sel = table->Select(1);
    KoData changed = Utf16(u"X");
    sel->Rows->GetRow(0)->SetElement(1, &changed);
    sel->Rows->NewRow();
    EXPECT_EQ(table->Update(sel), 2);
    KoDbTable::Recycle(&sel);
    EXPECT_EQ(table->DataCount(), 6);
    EXPECT_EQ(TextOf(table->DataGet(1), 2), u"X");

    // A column the table lacks and a column of another type are both refused by name, and the text
    // uses the caller's spelling, Task, not the table's TASK.
    KoDataTable wrong;
    wrong.Columns->Add(u"NOPE", KoDataType::INT32);
    wrong.Rows->NewRow();
    EXPECT_EQ(ThrownBy([&] { table->Insert(&wrong); }).message, u"不存在的列 NOPE");
    KoDataTable typed;
    typed.Columns->Add(u"Task", KoDataType::INT32);
    typed.Rows->NewRow();
    EXPECT_EQ(ThrownBy([&] { table->Insert(&typed); }).message, u"列 Task 的数据类型不同");
}

// Select(n) gives the first n records in list order, or the last -n from the last
// backwards, whatever n is beside the count; each row carries its record's handle.
TEST_F(KoDbTableTest, SelectTakesRecordsFromEitherEnd) {
    Make({{u"A", KoDataType::TEXTUTF16LE}});
    auto selected = [&](KoInt64 n) {
        std::vector<std::pair<KoInt64, std::u16string>> rows;
        KoDataTable* out = table->Select(n);
        for (KoInt64 i = 0; i < out->Rows->Count(); ++i) {
            KoDataRow* row = out->Rows->GetRow(i);
            KoData* cell = row->GetElement(0);
            rows.emplace_back(static_cast<KoInt64>(row->recordHandle),
                              std::u16string(reinterpret_cast<const char16_t*>(cell->GetPointer()),
                                             static_cast<size_t>(cell->GetSize() / 2)));
        }
        KoDbTable::Recycle(&out);
        return rows;
    };
    // The numbers lie around the later count of five and at both limits of the type.
    const KoInt64 ns[] = {1, 2, 4, 5, 6, INT64_MAX, -1, -2, -4, -5, -6, INT64_MIN, 0};
    for (KoInt64 n : ns) EXPECT_TRUE(selected(n).empty()) << "empty table, n " << n;

    // Moved records: list order is not the order they were added in.
    for (const char16_t* t : {u"a", u"b", u"c", u"d", u"e"}) AddText(t);
    // The last row goes to the front, giving e a b c d; then a, now second, goes one place on,
    // giving e b a c d.
    table->DataMove(table->DataGetLast(), -10);
    table->DataMove(table->DataGet(2), 1);
    std::vector<std::pair<KoInt64, std::u16string>> list;
    for (KoInt64 r = table->DataGetFirst(); r != 0; r = table->DataGetNext(r))
        list.emplace_back(r, TextOf(r));
    ASSERT_EQ(Texts(), (std::vector<std::u16string>{u"e", u"b", u"a", u"c", u"d"}));
    auto expected = [&](KoInt64 n) {
        KoInt64 count = static_cast<KoInt64>(list.size());
        if (n >= 0) return decltype(list)(list.begin(), list.begin() + std::min(n, count));
        // INT64_MIN is handled apart because its negation does not fit the type; it takes the
        // whole list, as does any other number beyond the count.
        KoInt64 take = n == INT64_MIN ? count : std::min(-n, count);
        return decltype(list)(list.rbegin(), list.rbegin() + take);
    };
    for (KoInt64 n : ns) EXPECT_EQ(selected(n), expected(n)) << "n " << n;

    // A record whose link back is damaged: the last records are still those that the walk
    // from the first reaches, as before.
    KoInt64 b = list[1].first;
    KoDbTable::Close(&table);
    KoChannel::Close(&channel);
    {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        // Zeroes the eight bytes after the node's first byte, which hold its link back. Going back
        // from the end now gives d, c, a and b and then stops, so e would be missed; yet -5 must
        // still give e as the fifth row.
        f.seekp(b + 1);
        const char zeros[8] = {};
        f.write(zeros, 8);
    }
    Reopen();
    table = KoDbTable::Open(channel, u"T");
    ASSERT_EQ(table->DataGetPrev(list[2].first), b);
    ASSERT_EQ(table->DataGetPrev(b), 0);
    for (KoInt64 n : {KoInt64{-3}, KoInt64{-4}, KoInt64{-5}, KoInt64{-6}, INT64_MIN})
        EXPECT_EQ(selected(n), expected(n)) << "n " << n;
}

TEST_F(KoDbTableTest, ByteOrderComparesUnsignedThenLength) {
    // Bytes count as unsigned, so FF is bigger than 01. Where one value starts with the other the
    // longer is bigger, and equal values give false.
    struct {
        std::vector<KoUInt8> a, b;
        bool expected;
    } cases[] = {{{1, 2}, {1, 3}, false}, {{1, 3}, {1, 2}, true}, {{1, 2}, {1}, true},
                 {{1, 2}, {1, 2}, false}, {{0xFF}, {0x01}, true}, {{}, {0}, false}};
    for (auto& c : cases) {
        KoData a(c.a.data(), static_cast<KoInt64>(c.a.size()));
        KoData b(c.b.data(), static_cast<KoInt64>(c.b.size()));
        EXPECT_EQ(KoDbTable::com_biger(&a, &b), c.expected);
    }
}

TEST_F(KoDbTableTest, MovesNeverPassTypes) {
    Make({{u"A", KoDataType::TEXTUTF16LE}});
    KoInt64 a = AddText(u"a");
    AddText(u"b");
    KoInt64 c = AddText(u"c");
    EXPECT_EQ(table->DataGetSN(a), 1);
    // Ten places are more than there are, so the row stops in front of a. The entry "TYPES" stands
    // before the rows and is not counted, which is why the first row has number 1.
    table->DataMove(c, -10);
    EXPECT_EQ(Texts(), (std::vector<std::u16string>{u"c", u"a", u"b"}));
    table->DataSetSN(c, 3);
    EXPECT_EQ(Texts(), (std::vector<std::u16string>{u"a", u"b", u"c"}));
    table->DataSetSN(c, 1);
    EXPECT_EQ(table->DataGetFirst(), c);
}

// A move toward the front goes as many places as asked, and never past "TYPES", however
// far it is asked to go.
TEST_F(KoDbTableTest, MovesGoAsFarAsAskedAndStopAtTheEnds) {
    Make({{u"A", KoDataType::TEXTUTF16LE}});
    std::vector<KoInt64> rows;
    for (const char16_t* t : {u"a", u"b", u"c", u"d", u"e"}) rows.push_back(AddText(t));
    Text a(u"A");
    struct {
        int row;
        KoInt64 n;
        const char16_t* order;
    } cases[] = {
        {4, -1, u"abced"},        {4, -4, u"eabcd"},        {4, -5, u"eabcd"},
        {4, INT64_MIN, u"eabcd"}, {4, 0, u"abcde"},         {2, -2, u"cabde"},
        {2, -3, u"cabde"},        {0, -1, u"abcde"},        {0, INT64_MIN, u"abcde"},
        {1, 2, u"acdbe"},         {1, INT64_MAX, u"acdeb"}, {4, 1, u"abcde"},
    };
    for (const auto& c : cases) {
        // Sorting first puts the rows back to abcde, so each case starts alike. Row 4, e, reaches
        // the front with -4 and goes no further with -5; row 1, b, moved by 2 passes c and d and
        // gives acdbe.
        ASSERT_TRUE(table->ArrangementByLetters(a));
        table->DataMove(rows[static_cast<size_t>(c.row)], c.n);
        std::u16string order;
        for (const auto& t : Texts()) order += t;
        EXPECT_EQ(order, c.order) << "row " << c.row << " by " << c.n;
    }
}

// Sorting a table of 20,000 records ends soon: each record goes to the end of the list in
// one step. (Counting the list for every record took minutes.)
TEST_F(KoDbTableTest, SortingALargeTableEndsSoon) {
    Make({{u"D", KoDataType::ARRAYINT32}});
    constexpr KoInt32 kRows = 20000;
    for (KoInt32 i = 0; i < kRows; ++i) {
        // The years step by 7919 % 50 = 19 and wrap within fifty: 2000, 2019, 2038, 2007. The rows
        // therefore start far from sorted, and the days stop at 28 so that each month has them.
        KoData date = Date(2000 + (i * 7919) % 50, 1 + i % 12, 1 + i % 28);
        table->DataSetValue(table->DataAdd(), 1, &date);
    }
    // The file goes to the child closed: a database a child inherited is its parent's.
    KoDbTable::Close(&table);
    KoChannel::Close(&channel);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ReopenTable();
        Text d(u"D");
        bool sorted = table->ArrangementByTime(d);
        KoInt64 count = 0, previous = -1;
        for (KoInt64 r = table->DataGetFirst(); r != 0; r = table->DataGetNext(r), ++count) {
            KoData* v = table->DataGetValue(r, 1);
            // Folds the date into one number, 31 January 2024 becoming 20240131, so a plain
            // comparison gives the order. The rows are counted too, since a sort that lost some
            // could still leave the rest in order.
            KoInt64 key =
                (v->GetValueInt32(1) * 100 + v->GetValueInt32(2)) * 100 + v->GetValueInt32(3);
            KoDbTable::Recycle(&v);
            if (key < previous) sorted = false;
            previous = key;
        }
        // _Exit ends the child without running the clean-up of the test program, which is the
        // parent's to do; the verdict travels in the exit status.
        std::_Exit(sorted && count == kRows ? 0 : 1);
    }
    EXPECT_EQ(childtest::EndOf(pid, std::chrono::steady_clock::now() + std::chrono::seconds(60)),
              0);
}

TEST_F(KoDbTableTest, SortsAreStableAndKeepEveryRecord) {
    Make({{u"A", KoDataType::TEXTUTF16LE}, {u"D", KoDataType::ARRAYINT32}});
    const std::u16string letters[] = {u"c", u"a", u"b", u"a"};
    std::vector<KoInt64> rows;
    for (const auto& s : letters) rows.push_back(AddText(s));
    Text a(u"a"), d(u"d");
    EXPECT_TRUE(table->ArrangementByLetters(a));
    EXPECT_EQ(Texts(), (std::vector<std::u16string>{u"a", u"a", u"b", u"c"}));
    // The two rows holding a were added second and fourth and must keep that order.
    EXPECT_EQ(table->DataGet(1), rows[1]);
    EXPECT_EQ(table->DataGet(2), rows[3]);

    // Years past 68 overflow a 32-bit key.
    table->ArrangementByTime(a);
    EXPECT_FALSE(table->ArrangementByTime(a));
    KoData dates[] = {Date(2024, 1, 1), Date(2021, 6, 1), Date(2023, 1, 1), Date(2021, 5, 2)};
    // The dates are given out by present position. As year * 100 + month they are 202401, 202106,
    // 202301 and 202105, so the sort has to change the order to pass.
    for (KoInt64 i = 0; i < 4; ++i) table->DataSetValue(table->DataGet(i + 1), 2, &dates[i]);
    EXPECT_TRUE(table->ArrangementByTime(d));
    EXPECT_EQ(table->DataCount(), 4);
    std::vector<KoInt32> years;
    for (KoInt64 r = table->DataGetFirst(); r != 0; r = table->DataGetNext(r)) {
        KoData* v = table->DataGetValue(r, 2);
        years.push_back(v->GetValueInt32(1) * 100 + v->GetValueInt32(2));
        KoDbTable::Recycle(&v);
    }
    EXPECT_EQ(years, (std::vector<KoInt32>{202105, 202106, 202301, 202401}));

    // The 31st of a month sorts before the next month's 1st, whatever the hours.
    KoData late[] = {Int32s({7, 2024, 2, 1, 9, 0, 0, 0}), Int32s({7, 2024, 1, 31, 10, 0, 0, 0}),
                     Int32s({7, 2024, 3, 1, 0, 0, 0, 0}), Int32s({7, 2024, 2, 29, 23, 0, 0, 0})};
    // As month * 100 + day these are 201, 131, 301 and 229. The 31st of January has both a higher
    // day and a later hour than the 1st of February, so a sort that let either weigh more than the
    // month would fail.
    for (KoInt64 i = 0; i < 4; ++i) table->DataSetValue(table->DataGet(i + 1), 2, &late[i]);
    EXPECT_TRUE(table->ArrangementByTime(d));
    std::vector<KoInt32> days;
    for (KoInt64 r = table->DataGetFirst(); r != 0; r = table->DataGetNext(r)) {
        KoData* v = table->DataGetValue(r, 2);
        days.push_back(v->GetValueInt32(2) * 100 + v->GetValueInt32(3));
        KoDbTable::Recycle(&v);
    }
    EXPECT_EQ(days, (std::vector<KoInt32>{131, 201, 229, 301}));
}

TEST_F(KoDbTableTest, SumAddsArrayElements) {
    Make({{u"N", KoDataType::ARRAYINT32}, {u"S", KoDataType::TEXTUTF16LE}});
    KoData values[] = {Int32s({2, 5, -1}), Int32s({1, 10})};
    for (auto& v : values) table->DataSetValue(table->DataAdd(), 1, &v);
    Text n(u"n"), s(u"S"), none(u"none");
    // The leading count is not added: {2, 5, -1} gives 4 and {1, 10} gives 10, together 14. A text
    // field sums to 0, while an unknown field throws.
    EXPECT_EQ(table->Sum(n), 14);
    EXPECT_EQ(table->Sum(s), 0);
    EXPECT_EQ(ThrownBy([&] { table->Sum(none); }).message, u"找不到字段");
}

// A process killed in the middle of sorting, while another thread syncs the file as fast
// as it can, leaves every record in the table.
TEST_F(KoDbTableTest, KillDuringSortLosesNoRecord) {
    constexpr int kRecords = 60;
    Make({{u"D", KoDataType::ARRAYINT32}});
    std::mt19937 random(7);
    std::vector<KoInt32> expected;
    for (int i = 0; i < kRecords; ++i) {
        KoInt32 year = 1990 + static_cast<KoInt32>(random() % 60);
        KoData d = Date(year, 1 + i % 12, 1);
        table->DataSetValue(table->DataAdd(), 1, &d);
        // Year and month are kept as one number and sorted later, so they can be compared with the
        // rows found after a kill, whatever order it left them in.
        expected.push_back(year * 100 + 1 + i % 12);
    }
    std::sort(expected.begin(), expected.end());
    KoDbTable::Close(&table);
    channel->SYNC();
    KoChannel::Close(&channel);

    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        // The child writes one byte into this pipe after each finished sort, which tells the
        // parent that the work has got going.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            std::u16string p16(path.begin(), path.end());
            KoChannel* ch = KoChannel::Open(p16.c_str());
            KoDbTable* t = KoDbTable::Open(ch, u"T");
            // This thread keeps syncing the list while it is half changed, so the file on disk
            // passes through many states between one order and the next. It is never joined; the
            // kill ends it.
            std::thread syncer([ch] {
                for (;;) ch->SYNC();
            });
            syncer.detach();
            Text d(u"D");
            std::mt19937 shuffle(static_cast<unsigned>(round));
            for (;;) {
                // Sixty random moves upset the order before each sort, so that the sort has real
                // work in which it can be interrupted.
                for (int k = 0; k < kRecords; ++k)
                    t->DataSetSN(t->DataGet(1 + static_cast<KoInt64>(shuffle() % kRecords)),
                                 1 + static_cast<KoInt64>(shuffle() % kRecords));
                t->ArrangementByTime(d);
                char one = 1;
                if (write(ready[1], &one, 1) != 1) _exit(2);
            }
        }
        // The parent gives up its copy of the write end. If the child dies early, the pipe then
        // ends, read returns 0 and the test fails at once instead of waiting for bytes that cannot
        // come.
        close(ready[1]);
        // Let the child finish a few sorts, then kill it wherever it stands.
        int seen = 0;
        // Round n waits for n finished sorts, so the kill comes after a different amount of work
        // each time. One read may take several bytes, hence the sum.
        while (seen < round) {
            pollfd pfd{ready[0], POLLIN, 0};
            ASSERT_EQ(poll(&pfd, 1, 120000), 1) << "child made no progress";
            char buf[16];
            ssize_t n = read(ready[0], buf, sizeof buf);
            ASSERT_GT(n, 0);
            seen += static_cast<int>(n);
        }
        kill(child, SIGKILL);
        int status = 0;
        // The child must be gone before the file is opened here, since a database in use by
        // another process is refused.
        waitpid(child, &status, 0);
        close(ready[0]);

        Reopen();
        table = KoDbTable::Open(channel, u"T");
        // The order is not checked, because the kill may have come in the middle of a shuffle. The
        // number of rows and their values must be whole, and the next round goes on from this same
        // file.
        ASSERT_EQ(table->DataCount(), kRecords);
        std::vector<KoInt32> found;
        for (KoInt64 r = table->DataGetFirst(); r != 0; r = table->DataGetNext(r)) {
            KoData* v = table->DataGetValue(r, 1);
            found.push_back(v->GetValueInt32(1) * 100 + v->GetValueInt32(2));
            KoDbTable::Recycle(&v);
        }
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected);
        KoDbTable::Close(&table);
        KoChannel::Close(&channel);
    }
}

// A table keeps its fields between calls; every way the file can change them is seen by
// the next call of another handle on the same table.
TEST_F(KoDbTableTest, FieldsChangedElsewhereAreSeenAtOnce) {
    Make({{u"A", KoDataType::INT64}, {u"B", KoDataType::TEXTUTF16LE}});
    KoDbTable* other = KoDbTable::Open(channel, u"T");
    Text a(u"a"), b(u"B"), c(u"C"), renamed(u"Z");
    // Reading the fields here makes the table keep them; without that there would be nothing out
    // of date to notice after the changes.
    ASSERT_EQ(table->FieldCount(), 2);
    ASSERT_EQ(table->GetFieldIndex(b), 2);
    // The steps build on one another from A, B. Adding gives A, B, C, renaming A, Z, C, the move
    // A, C, Z with the key now at 2, and the deletion C, Z with the key at 1. The last step writes
    // slot 8, which is 1 + 7 and so the name of field 1: C is no longer found, yet the key stays
    // on that field.
    struct {
        const char* what;
        std::function<void()> change;
        KoInt32 count;
        KoInt64 indexOfC, typeOf2, key;
    } steps[] = {
        {"a field added", [&] { other->FieldAdd(u"C", KoDataType::DOUBLE); }, 3, 3,
         KoDataType::TEXTUTF16LE, 0},
        {"a field renamed", [&] { other->SetFieldName(2, renamed); }, 3, 3, KoDataType::TEXTUTF16LE,
         0},
        {"the key set", [&] { other->SetKey(c); }, 3, 3, KoDataType::TEXTUTF16LE, 3},
        {"a field moved", [&] { other->FieldMove(c, -1); }, 3, 2, KoDataType::DOUBLE, 2},
        {"a field deleted", [&] { other->FieldDelete(a); }, 2, 1, KoDataType::TEXTUTF16LE, 1},
        {"a name written by the node layer",
         [&] { KoSNode::PutString(channel, table->GetHandle(), 8, renamed, 0x2010200); }, 2, 0,
         KoDataType::TEXTUTF16LE, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(table->FieldCount(), step.count);
        EXPECT_EQ(table->GetFieldIndex(c), step.indexOfC);
        EXPECT_EQ(table->GetFieldType(2), step.typeOf2);
        EXPECT_EQ(table->GetKeyIndex(), step.key);
    }
    KoDbTable::Close(&other);
}

// A rollback puts the fields back as they were, and a table that kept them sees that.
TEST_F(KoDbTableTest, FieldsComeBackWithARollback) {
    fs::path journaled = root / "journal";
    std::u16string p16 = journaled.u16string();
    Text p(p16.c_str());
    // The last argument asks for the journal, without which there would be nothing to roll back
    // with.
    ASSERT_TRUE(KoChannel::Create(p, 5, 3, true));
    KoChannel* ch = KoChannel::Open(p16.c_str());
    ASSERT_GT(KoDbTable::Create(ch, u"T"), 0);
    KoDbTable* t = KoDbTable::Open(ch, u"T");
    t->FieldAdd(u"A", KoDataType::INT64);
    ASSERT_EQ(t->FieldCount(), 1);
    // The mark is set after field A and before field B, so going back to it keeps the first and
    // drops the second. The count is read in between, so that the table holds both fields when one
    // is taken away.
    KoInt64 mark = ch->AD_TS();
    ASSERT_GT(mark, 0);
    t->FieldAdd(u"B", KoDataType::DOUBLE);
    ASSERT_EQ(t->FieldCount(), 2);
    ASSERT_TRUE(ch->AB_CB(ch->G_A(mark, KoDatabaseInfo::RD_P)));
    Text b(u"B");
    EXPECT_EQ(t->FieldCount(), 1);
    EXPECT_EQ(t->GetFieldIndex(b), 0);
    EXPECT_EQ(t->GetFieldType(1), KoDataType::INT64);
    KoDbTable::Close(&t);
    KoChannel::Close(&ch);
}

// A file written by the engine as it stood before its fields were kept, its records read
// in one step and its commits logged: it opens, reads and grows, and still opens after.
TEST_F(KoDbTableTest, AFileWrittenByTheEarlierEngineOpensAndGrows) {
    fs::path fixture = fs::path(__FILE__).parent_path() / "fixtures" / "tables_v5.db";
    fs::path copy = root / "tables_v5.db";
    // The test writes to the database, so it works on a copy and the stored file stays as it is.
    fs::copy_file(fixture, copy);
    std::u16string p16 = copy.u16string();
    auto rows = [&](KoDbTable* t) {
        std::vector<std::u16string> out;
        for (KoInt64 r = t->DataGetFirst(); r != 0; r = t->DataGetNext(r)) {
            std::u16string line;
            for (KoInt64 f = 1; f <= t->FieldCount(); ++f) {
                KoString* s = t->DataGetValueString(r, f);
                line += Str(s) + u"|";
                KoDbTable::Recycle(&s);
            }
            out.push_back(line);
        }
        return out;
    };
    // The first round reads four rows and adds a fifth; the second opens the grown file and must
    // find the new row beside the old ones.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        KoChannel* ch = KoChannel::Open(p16.c_str());
        KoDbTable* tasks = KoDbTable::Open(ch, u"TaskRecord");
        ASSERT_EQ(tasks->FieldCount(), 3);
        Text sn(u"sn");
        EXPECT_EQ(tasks->GetFieldIndex(sn), 3);
        EXPECT_EQ(tasks->GetFieldType(1), KoDataType::TIMESTAMP);
        std::vector<std::u16string> got = rows(tasks);
        ASSERT_EQ(got.size(), round == 0 ? 4u : 5u);
        // The text up to the first bar belongs to the time stamp and is cut off; the remaining
        // fields are compared exactly.
        EXPECT_EQ(got[0].substr(got[0].find(u'|')), u"|changed|PV100000|");
        EXPECT_EQ(got[1].substr(got[1].find(u'|')), u"|task 2|PV100002|");
        EXPECT_EQ(got[3].substr(got[3].find(u'|')), u"|task 4|PV100004|");
        KoDbTable* params = KoDbTable::Open(ch, u"ParamRecord");
        ASSERT_EQ(params->DataCount(), 3);
        KoData* v = params->DataGetValue(params->DataGet(3), 2);
        EXPECT_EQ(v->GetValueDouble(0), 0.5);
        KoDbTable::Recycle(&v);
        if (round == 0) {
            KoInt64 r = tasks->DataAdd();
            KoData stamp(8), task = Utf16(u"task 5"), serial = Utf16(u"PV100005");
            stamp.SetValueInt64(0, 63900000000005);
            EXPECT_TRUE(tasks->DataSetValue(r, 1, &stamp));
            EXPECT_TRUE(tasks->DataSetValue(r, 2, &task));
            EXPECT_TRUE(tasks->DataSetValue(r, 3, &serial));
        } else {
            EXPECT_EQ(got[4].substr(got[4].find(u'|')), u"|task 5|PV100005|");
        }
        KoDbTable::Close(&params);
        KoDbTable::Close(&tasks);
        ch->SYNC();
        KoChannel::Close(&ch);
    }
}

// ---- threads with channels of their own on one file

// One thread writes on its own channel and table while another reads another table: the
// reader's refusals (a row handle that names no row) or plain reads never fail a write, and
// the table holds exactly the rows written, whole.
TEST_F(KoDbTableTest, AWriterIsNeverFailedByAnotherThreadsReads) {
    constexpr int kRows = 400;
    Make({{u"A", KoDataType::TEXTUTF16LE}}, u"R");
    for (int i = 0; i < 4; ++i) AddText(u"read me");
    const KoInt64 notARow = table->DataGetFirst() + 1;  // inside a node: no node starts there
    KoDbTable::Close(&table);
    Make({{u"A", KoDataType::TEXTUTF16LE}}, u"W");
    KoDbTable::Close(&table);
    struct {
        const char* what;
        std::function<void(KoDbTable*)> read;
    } readers[] = {
        {"reads the table refuses",
         [&](KoDbTable* r) {
             ThrownBy([&] {
                 KoData* v = r->DataGetValue(notARow, 1);
                 KoDbTable::Recycle(&v);
             });
         }},
        {"plain reads of every row",
         [](KoDbTable* r) {
             for (KoInt64 row = r->DataGetFirst(); row != 0; row = r->DataGetNext(row)) {
                 KoString* s = r->DataGetValueString(row, 1);
                 KoDbTable::Recycle(&s);
             }
         }},
    };
    std::vector<std::u16string> written;
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.what);
        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        std::thread other([&] {
            KoChannel* ch = Another();
            KoDbTable* r = KoDbTable::Open(ch, u"R");
            while (!done.load()) {
                reader.read(r);
                ++reads;
            }
            KoDbTable::Close(&r);
            KoChannel::Close(&ch);
        });
        while (reads.load() == 0) std::this_thread::yield();
        // The writer starts once the reader has made a full pass, so the reader's channel is open
        // and at work before the first row is written.
        KoChannel* ch = Another();
        KoDbTable* w = KoDbTable::Open(ch, u"W");
        std::vector<std::u16string> refusals;
        for (int i = 0; i < kRows; ++i) {
            // The number is taken from the rows written so far. It runs on through both readers,
            // up to 799 if none is refused, and a refused row leaves no gap, so written stays the
            // exact list to expect.
            std::u16string text = Numbered("row ", static_cast<int>(written.size()));
            Thrown t = ThrownBy([&] {
                KoData d = Utf16(text);
                w->DataSetValue(w->DataAdd(), 1, &d);
            });
            if (t.code == -1)
                written.push_back(text);
            else
                refusals.push_back(t.message);
        }
        // The flag has to be set before the join, or the reader would never leave its loop.
        done = true;
        other.join();
        EXPECT_TRUE(refusals.empty()) << refusals.size() << " writes refused";
        // More than one pass shows that the reader went on beyond the pass the writer waited for.
        EXPECT_GT(reads.load(), 1);
        KoDbTable::Close(&w);
        KoChannel::Close(&ch);
    }
    Reopen();
    table = KoDbTable::Open(channel, u"W");
    EXPECT_EQ(table->DataCount(), static_cast<KoInt64>(written.size()));
    ExpectWhole(table);
    EXPECT_EQ(Texts(), written);
}

// Eight threads, each on a channel of its own, make a table each at the same moment, round
// after round, in the root and below a directory the round's path makes: every Create
// succeeds, and after reopening every table opens by its path and a new one can be made.
TEST_F(KoDbTableTest, TablesMadeAtOnceByManyThreadsAllOpen) {
    constexpr int kThreads = 8, kRounds = 10;
    struct {
        const char* what;
        std::function<std::u16string(int round, int k)> path;
    } places[] = {
        {"in the root", [](int round, int k) { return Numbered("T", round, k); }},
        {"below a new directory",
         [](int round, int k) { return Numbered("D", round) + u"/" + Numbered("T", k); }},
    };
    std::vector<std::u16string> paths;
    for (const auto& place : places) {
        SCOPED_TRACE(place.what);
        for (int round = 0; round < kRounds; ++round) {
            std::atomic<int> ready{0};
            std::vector<Thrown> results(kThreads);
            std::vector<std::thread> makers;
            for (int k = 0; k < kThreads; ++k) {
                paths.push_back(place.path(round, k));
                // The path is copied into the lambda because paths goes on growing while the
                // earlier threads run, and growth can move its strings. What is taken by reference
                // lives until the joins below.
                makers.emplace_back([&, k, p = paths.back()] {
                    // Each channel is opened before the threads wait for one another, so the calls
                    // to Create are what competes, not the opening.
                    KoChannel* ch = Another();
                    ++ready;
                    while (ready.load() < kThreads) std::this_thread::yield();
                    results[static_cast<size_t>(k)] =
                        ThrownBy([&] { EXPECT_GT(KoDbTable::Create(ch, p.c_str()), 0); });
                    KoChannel::Close(&ch);
                });
            }
            for (auto& t : makers) t.join();
            for (int k = 0; k < kThreads; ++k)
                EXPECT_EQ(results[static_cast<size_t>(k)].code, -1)
                    << "round " << round << ", thread " << k;
        }
    }
    Reopen();
    for (const auto& p : paths) {
        Thrown opened = ThrownBy([&] {
            KoDbTable* t = KoDbTable::Open(channel, p.c_str());
            EXPECT_EQ(t->DataCount(), 0);
            KoDbTable::Close(&t);
        });
        EXPECT_EQ(opened.code, -1) << std::string(p.begin(), p.end());
    }
    // One directory per round: none made twice.
    KoObjectCollection* rootTables = KoTable::GetTablesFromRoot(channel);
    // The first place gives 8 * 10 = 80 tables and the second 10 directories, 90 entries in the
    // root. A directory made twice by two threads would raise that number.
    EXPECT_EQ(rootTables->Count(), kThreads * kRounds + kRounds);
    KoTable::Recycle(&rootTables);
    EXPECT_GT(KoDbTable::Create(channel, u"after"), 0);
    table = KoDbTable::Open(channel, u"after");
    EXPECT_EQ(table->FieldCount(), 0);
}

}  // namespace
