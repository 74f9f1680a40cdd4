#include "korva/db/ko_db_table.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "korva/db/ko_s_node.h"
#include "korva/db/ko_table.h"
#include "tests/korva/db/table_test_support.h"

namespace {

using tabletest::Str;
using tabletest::Text;
using tabletest::Thrown;
using tabletest::ThrownBy;

KoData Int32s(std::initializer_list<KoInt32> values) {
    KoData d(static_cast<KoInt64>(values.size() * 4));
    KoInt64 i = 0;
    for (KoInt32 v : values) d.SetValueInt32(i++, v);
    return d;
}

KoData Utf16(const std::u16string& s) {
    return KoData(s.data(), static_cast<KoInt64>(s.size() * 2));
}

KoData Date(KoInt32 year, KoInt32 month, KoInt32 day) {
    return Int32s({7, year, month, day, 12, 0, 0, 0});
}

// A table "T" with the given fields, opened.
class KoDbTableTest : public tabletest::DbFile {
protected:
    void TearDown() override {
        if (table) KoDbTable::Close(&table);
        DbFile::TearDown();
    }
    void Make(std::initializer_list<std::pair<const char16_t*, KoInt32>> fields,
              const char16_t* name = u"T") {
        ASSERT_GT(KoDbTable::Create(channel, name), 0);
        table = KoDbTable::Open(channel, name);
        for (const auto& [field, type] : fields) table->FieldAdd(field, type);
    }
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

    EXPECT_EQ(ThrownBy([&] { KoDbTable::Create(channel, u"T"); }).code, 0x600);
    EXPECT_EQ(ThrownBy([&] { KoDbTable::Open(channel, u"Missing"); }).code, 0x100);
    Text plain(u"Plain");
    KoInt64 notTable = KoTable::Access(channel, plain, true, LDTYPE::TLDTYPE);
    EXPECT_FALSE(KoDbTable::IsDatatable(channel, notTable));
    EXPECT_EQ(ThrownBy([&] { KoDbTable::Open(channel, notTable); }).code, 0x100);

    KoStringCollection* names = KoDbTable::GetDatatableNamesFromRoot(channel);
    ASSERT_EQ(names->Count(), 1);
    EXPECT_EQ(Str(names->GetElement(0)), u"T");
    KoDbTable::Recycle(&names);
}

TEST_F(KoDbTableTest, RecycleOfALockedObjectOnlyDropsIt) {
    Make({});
    KoString* name = table->GetName();
    KoDbTable::Recycle(&name);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(Str(table->GetName()), u"T");

    // A buffer its holder has locked stays with it, whole.
    KoData* held = KoDataFactory::CreateData();
    held->NewSize(3, 7);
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

TEST_F(KoDbTableTest, RecordsAreTypedNamedAndLinkedInOrder) {
    Make({{u"A", KoDataType::TEXTUTF16LE}, {u"B", KoDataType::INT64}});
    KoInt64 r1 = table->DataAdd();
    KoInt64 r2 = table->DataAdd();
    EXPECT_EQ(table->DataCount(), 2);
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
        KoData d = Utf16(std::u16string(1, static_cast<char16_t>(u'a' + f - 1)));
        table->DataSetValue(row, f, &d);
    }
    Text a(u"A"), b(u"b");
    table->SetKey(b);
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
    EXPECT_EQ(table->GetKeyIndex(), 0);
    EXPECT_EQ(TextOf(row, 1), u"a");
}

TEST_F(KoDbTableTest, UniqueKeyIsEnforcedAgainstOtherRecordsOnly) {
    Make({{u"SN", KoDataType::TEXTUTF16LE}, {u"V", KoDataType::INT32}});
    Text sn(u"sn");
    table->SetKey(sn);
    EXPECT_EQ(ThrownBy([&] { table->DataAdd(); }).message, u"此表已设置主键，请使用其他重载方法！");
    Text k1(u"PV1"), k2(u"PV2");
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
    KoInt64 bad[] = {gone, foreign, 0, 12345};
    for (KoInt64 row : bad) {
        SCOPED_TRACE(row);
        EXPECT_EQ(ThrownBy([&] { table->DataRemove(row); }).message, u"错误的参数");
        EXPECT_EQ(ThrownBy([&] { table->DataSetValue(row, 1, &d); }).message, u"错误的参数");
        EXPECT_EQ(ThrownBy([&] { table->DataMove(row, -1); }).message, u"错误的参数");
    }
    EXPECT_EQ(table->DataCount(), 2);
    EXPECT_EQ(table->DataGetNext(kept), last);
    EXPECT_EQ(other->DataCount(), 1);
    KoDbTable::Close(&other);
}

TEST_F(KoDbTableTest, RemoveDeletesTheWholeTable) {
    Make({{u"A", KoDataType::TEXTUTF16LE}});
    AddText(u"x");
    ASSERT_GT(KoDbTable::Create(channel, u"Kept"), 0);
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
    EXPECT_EQ(TextOf(row), u"before");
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
    EXPECT_EQ(in.Rows->GetRow(0)->recordHandle, static_cast<KoUInt64>(table->DataGet(1)));

    struct {
        KoInt64 n;
        std::vector<std::u16string> tasks;
    } cases[] = {{0, {}}, {-1, {u"5"}}, {2, {u"1", u"2"}}, {-2, {u"5", u"4"}}};
    for (const auto& c : cases) {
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

    KoDataTable wrong;
    wrong.Columns->Add(u"NOPE", KoDataType::INT32);
    wrong.Rows->NewRow();
    EXPECT_EQ(ThrownBy([&] { table->Insert(&wrong); }).message, u"不存在的列 NOPE");
    KoDataTable typed;
    typed.Columns->Add(u"Task", KoDataType::INT32);
    typed.Rows->NewRow();
    EXPECT_EQ(ThrownBy([&] { table->Insert(&typed); }).message, u"列 Task 的数据类型不同");
}

TEST_F(KoDbTableTest, ByteOrderComparesUnsignedThenLength) {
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
    table->DataMove(c, -10);
    EXPECT_EQ(Texts(), (std::vector<std::u16string>{u"c", u"a", u"b"}));
    table->DataSetSN(c, 3);
    EXPECT_EQ(Texts(), (std::vector<std::u16string>{u"a", u"b", u"c"}));
    table->DataSetSN(c, 1);
    EXPECT_EQ(table->DataGetFirst(), c);
}

TEST_F(KoDbTableTest, SortsAreStableAndKeepEveryRecord) {
    Make({{u"A", KoDataType::TEXTUTF16LE}, {u"D", KoDataType::ARRAYINT32}});
    const std::u16string letters[] = {u"c", u"a", u"b", u"a"};
    std::vector<KoInt64> rows;
    for (const auto& s : letters) rows.push_back(AddText(s));
    Text a(u"a"), d(u"d");
    EXPECT_TRUE(table->ArrangementByLetters(a));
    EXPECT_EQ(Texts(), (std::vector<std::u16string>{u"a", u"a", u"b", u"c"}));
    EXPECT_EQ(table->DataGet(1), rows[1]);
    EXPECT_EQ(table->DataGet(2), rows[3]);

    // Years past 68 overflow a 32-bit key.
    table->ArrangementByTime(a);
    EXPECT_FALSE(table->ArrangementByTime(a));
    KoData dates[] = {Date(2024, 1, 1), Date(2021, 6, 1), Date(2023, 1, 1), Date(2021, 5, 2)};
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
        expected.push_back(year * 100 + 1 + i % 12);
    }
    std::sort(expected.begin(), expected.end());
    KoDbTable::Close(&table);
    channel->SYNC();
    KoChannel::Close(&channel);

    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            std::u16string p16(path.begin(), path.end());
            KoChannel* ch = KoChannel::Open(p16.c_str());
            KoDbTable* t = KoDbTable::Open(ch, u"T");
            std::thread syncer([ch] {
                for (;;) ch->SYNC();
            });
            syncer.detach();
            Text d(u"D");
            std::mt19937 shuffle(static_cast<unsigned>(round));
            for (;;) {
                for (int k = 0; k < kRecords; ++k)
                    t->DataSetSN(t->DataGet(1 + static_cast<KoInt64>(shuffle() % kRecords)),
                                 1 + static_cast<KoInt64>(shuffle() % kRecords));
                t->ArrangementByTime(d);
                char one = 1;
                if (write(ready[1], &one, 1) != 1) _exit(2);
            }
        }
        close(ready[1]);
        // Let the child finish a few sorts, then kill it wherever it stands.
        int seen = 0;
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
        waitpid(child, &status, 0);
        close(ready[0]);

        Reopen();
        table = KoDbTable::Open(channel, u"T");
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

}  // namespace
