/*
 * Exercises a table made of a column collection, a row collection and a name. Adding a column
 * gives every existing row one more null cell, and a new row starts with one null cell per column.
 * Setting a cell either parses text by the column's type or copies bytes, creating the value
 * object on first use and rewriting it afterwards. Columns are found by index or by name ignoring
 * case, and bad lookups on rows throw. Rows and the table's name are locked by their owner, so
 * callers cannot give them back to a pool.
 */
#include "korva/core/ko_data_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "korva/core/ko_convert.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_data_value.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"

namespace {

// Gives the code of the KoException that f throws, or 0 if it throws none. The exception arrives
// as a pointer and must go back to its factory, so its code is copied out first.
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

// Uses the stored length instead of looking for a terminator. A null string becomes a visible
// marker, so a failed check can tell it from an empty one.
std::u16string Units(KoString* s) {
    return s ? std::u16string(s->GetPointer(), static_cast<std::size_t>(s->GetLength()))
             : std::u16string(u"<null>");
}

// The cell as its column's type renders it.
std::u16string Text(KoData* cell, KoInt64 type) {
    // A cell is null until a value is set, which is a normal state and not an error.
    if (!cell) return u"<null>";
    // The converter hands out a string that must be given back to it, so the characters are copied
    // into r before Recycle.
    KoString* s = KoConvert::DataToText(cell, type);
    std::u16string r = Units(s);
    KoConvert::Recycle(&s);
    return r;
}

// The string lives only for this call, so the row has to take what it needs from the text before
// SetElement returns.
void SetText(KoDataRow* row, KoInt64 i, const KoWChar* text) {
    KoString s(text);
    row->SetElement(i, &s);
}

// Counts failed asserts while the hook below is installed; the test using it resets it first.
int assertsFailed = 0;
void CountingAssert(bool condition) {
    if (!condition) assertsFailed++;
}

// A table with the columns Id (INT64) and Name (TEXTUTF16LE).
struct People : ::testing::Test {
    KoDataTable table;
    void SetUp() override {
        // GoogleTest builds a new fixture for each test, so each one starts with exactly these two
        // columns and no rows. The two calls also cover both the narrow and the wide form of the
        // name.
        table.Columns->Add("Id", KoDataType::INT64);
        table.Columns->Add(u"Name", KoDataType::TEXTUTF16LE);
    }
};

}  // namespace

TEST(KoDataTableTest, NewTableIsEmptyAndOwnsItsLockedName) {
    KoDataTable table;
    EXPECT_EQ(table.GetType(), 0x81fc000);
    EXPECT_EQ(table.Columns->GetType(), 0x81fe000);
    EXPECT_EQ(table.Rows->GetType(), 0x81fd000);
    EXPECT_EQ(table.Columns->Count(), 0);
    EXPECT_EQ(table.Rows->Count(), 0);
    EXPECT_EQ(Units(table.GetName()), u"");

    // NewRow also appends the row to the table, which is why Count is 1 below without a separate
    // add.
    KoDataRow* row = table.Rows->NewRow();
    EXPECT_EQ(row->GetType(), 0x81fb000);
    EXPECT_EQ(row->recordHandle, 0u);
    // The table has no columns, so the row has no cells and even index 0 is out of range.
    EXPECT_EQ(ThrownCode([&] { row->GetElement(0); }), 1024);  // no cells
    EXPECT_EQ(table.Rows->Count(), 1);

    KoString* name = table.GetName();
    EXPECT_FALSE(name->IsDisposable());
    // The table holds the lock on its name, so handing the string to the factory must be refused
    // with 1280.
    EXPECT_EQ(ThrownCode([&] { KoStringFactory::Recycle(&name); }), 1280);
    table.SetName("Orders");
    EXPECT_EQ(Units(table.GetName()), u"Orders");
    KoString other(u"Ärzte");
    table.SetName(&other);
    EXPECT_EQ(Units(table.GetName()), u"Ärzte");
    // A null name is taken as an empty one, so GetName still returns a string afterwards. The cast
    // selects the overload.
    table.SetName(static_cast<const KoWChar*>(nullptr));
    EXPECT_EQ(Units(table.GetName()), u"");
}

TEST_F(People, ColumnsAreFoundByNameIgnoringCase) {
    KoColumnCollection* columns = table.Columns;
    EXPECT_EQ(columns->Count(), 2);
    EXPECT_EQ(Units(columns->GetColumn(1)), u"Name");
    // GetColumn answers a bad index with null, while GetElementType throws 1024 for one, as it has
    // no spare value to return.
    EXPECT_EQ(columns->GetColumn(5), nullptr);
    EXPECT_EQ(columns->GetColumn(-1), nullptr);
    EXPECT_EQ(columns->GetElementType(0), 0x2080500);
    EXPECT_EQ(columns->GetElementType(1), KoDataType::TEXTUTF16LE);
    EXPECT_EQ(ThrownCode([&] { columns->GetElementType(2); }), 1024);

    KoString name(u"NAME");
    EXPECT_EQ(columns->GetIndex(&name), 1);
    EXPECT_EQ(columns->GetIndex("id"), 0);
    // Only a whole name matches, so the beginning of "Name" is not enough.
    EXPECT_EQ(columns->GetIndex(u"Nam"), -1);
    // A null name counts as not found in all three overloads; the casts choose between them.
    EXPECT_EQ(columns->GetIndex(static_cast<KoString*>(nullptr)), -1);
    EXPECT_EQ(columns->GetIndex(static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(columns->GetIndex(static_cast<const KoWChar*>(nullptr)), -1);
}

// A refused name leaves every row with exactly one cell per recorded column.
TEST_F(People, RefusedColumnNameChangesNoRow) {
    KoDataRow* row = table.Rows->NewRow();
    // A missing name gives 2048 and a name already in use gives 2304. "ID" and "name" collide with
    // "Id" and "Name" because case is ignored here too.
    struct {
        const char* name;
        KoInt64 code;
    } cases[] = {{"", 2048}, {nullptr, 2048}, {"ID", 2304}, {"name", 2304}};
    for (const auto& c : cases) {
        EXPECT_EQ(ThrownCode([&] { table.Columns->Add(c.name, KoDataType::INT32); }), c.code)
            << (c.name ? c.name : "null");
        EXPECT_EQ(table.Columns->Count(), 2);
        // Had the row grown before the name was checked, index 2 would return a null cell instead
        // of throwing.
        EXPECT_EQ(ThrownCode([&] { row->GetElement(2); }), 1024);
    }
    KoString empty;
    EXPECT_EQ(ThrownCode([&] { table.Columns->Add(&empty, KoDataType::INT32); }), 2048);
    EXPECT_EQ(ThrownCode([&] { table.Columns->Add(static_cast<KoString*>(nullptr), 1); }), 2048);
}

TEST_F(People, TextIntoNullCellMakesPooledValueThenRewritesIt) {
    KoDataRow* row = table.Rows->NewRow();
    // A new row has a place for each column but no value objects yet, so a valid index can return
    // null.
    EXPECT_EQ(row->GetElement(0), nullptr);
    EXPECT_EQ(row->GetElement(1), nullptr);

    KoString id(u"42");
    KoString idColumn(u"id");
    EXPECT_TRUE(row->SetElement(&idColumn, &id));
    // The cell is reached by "id", "ID" and 0 in turn, all of which lead to the column "Id".
    KoData* cell = row->GetElement(u"ID");
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->GetType(), KoDataType::INT64);
    EXPECT_EQ(static_cast<KoDataInt64*>(cell)->GetValue(), 42);

    SetText(row, 0, u"7");
    EXPECT_EQ(row->GetElement(0), cell);  // the same object, new bytes
    EXPECT_EQ(static_cast<KoDataInt64*>(cell)->GetValue(), 7);

    // A date text that does not parse fails and leaves the cell as it was.
    KoDataTable dates;
    dates.Columns->Add("When", KoDataType::DATETIME);
    KoDataRow* d = dates.Rows->NewRow();
    EXPECT_EQ(ThrownCode([&] { SetText(d, 0, u"not a date"); }), 256);
    // The text is rejected before a value is put in the cell, so the cell is still null.
    EXPECT_EQ(d->GetElement(0), nullptr);
}

TEST_F(People, DataValuesAreCopied) {
    KoDataRow* row = table.Rows->NewRow();
    KoDataInt64 five;
    five.SetValue(5);
    EXPECT_TRUE(row->SetElement("Id", &five));
    KoData* cell = row->GetElement(0);
    ASSERT_NE(cell, nullptr);
    // The row keeps an object of its own, so five can be changed or destroyed without touching the
    // table.
    EXPECT_NE(cell, &five);
    EXPECT_EQ(cell->GetType(), KoDataType::INT64);
    EXPECT_TRUE(cell->Equals(five.GetPointer(), 8));

    // An existing cell keeps its class and takes the bytes.
    KoData raw;
    KoInt64 nine = 9;
    raw.Set(&nine, 8);
    // raw is a plain buffer of 8 bytes, yet the cell stays the same Int64 object and now reads 9.
    row->SetElement(0, &raw);
    EXPECT_EQ(row->GetElement(0), cell);
    EXPECT_EQ(static_cast<KoDataInt64*>(cell)->GetValue(), 9);

    // A text cell holds the text's bytes; a value for a text column is a plain buffer.
    KoData bytes(u"Ann", 6);
    // The 6 bytes are three UTF-16 units of two bytes each, without a terminator, so the length of
    // the buffer alone ends the text.
    row->SetElement(u"name", &bytes);
    EXPECT_EQ(row->GetElement(1)->GetType(), KoDataType::BINARY);
    EXPECT_EQ(Text(row->GetElement(1), KoDataType::TEXTUTF16LE), u"Ann");

    // Setting a cell to itself keeps its value (copying would first empty it).
    row->SetElement(0, row->GetElement(0));
    EXPECT_EQ(static_cast<KoDataInt64*>(cell)->GetValue(), 9);

    // A null value gives the value of a new object of the cell's class.
    row->SetElement(0, static_cast<KoData*>(nullptr));
    // The cell does not go back to null: the same object remains and its value drops from 9 to 0.
    EXPECT_EQ(row->GetElement(0), cell);
    EXPECT_EQ(static_cast<KoDataInt64*>(cell)->GetValue(), 0);
}

TEST_F(People, UnknownNamesAndIndexesThrow) {
    // With one row and two columns, row 1 and cell 2 are the first indexes past the end.
    KoDataRow* row = table.Rows->NewRow();
    KoDataInt64 v;
    KoString text(u"1");
    KoString missing(u"Age");
    // The lambdas capture locals, so the table needs std::function where a plain function pointer
    // would not do.
    struct {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"get by name", [&] { row->GetElement("Age"); }},
        {"get by KoString", [&] { row->GetElement(&missing); }},
        {"get by null", [&] { row->GetElement(static_cast<const KoWChar*>(nullptr)); }},
        {"get -1", [&] { row->GetElement(-1); }},
        {"get 2", [&] { row->GetElement(2); }},
        {"set by name", [&] { row->SetElement(u"Age", &v); }},
        {"set text by name", [&] { row->SetElement(&missing, &text); }},
        {"set text 2", [&] { row->SetElement(2, &text); }},
        {"set 2", [&] { row->SetElement(2, &v); }},
        {"row 1", [&] { table.Rows->GetRow(1); }},
        {"row -1", [&] { table.Rows->GetRow(-1); }},
    };
    // Rows throw for an unknown name, whereas GetIndex on the columns returns -1 for the same
    // mistake.
    for (auto& c : cases) EXPECT_EQ(ThrownCode(c.call), 1024) << c.what;
}

TEST_F(People, ColumnAddedLaterReachesEveryRow) {
    KoDataRow* first = table.Rows->NewRow();
    KoDataRow* second = table.Rows->NewRow();
    // The two rows are filled in different columns, so a value that moved to another cell or row
    // while the table grew would show up below.
    SetText(first, 0, u"1");
    SetText(second, 1, u"Bo");
    EXPECT_TRUE(table.Columns->Add(u"Age", KoDataType::INT32));
    for (KoInt64 r = 0; r < 2; r++) {
        KoDataRow* row = table.Rows->GetRow(r);
        EXPECT_EQ(row->GetElement(2), nullptr);
        // Index 2 exists and index 3 does not, so each row gained exactly one cell.
        EXPECT_EQ(ThrownCode([&] { row->GetElement(3); }), 1024);
    }
    // Growing the table must not replace the row objects, because callers keep pointers to them.
    EXPECT_EQ(table.Rows->GetRow(0), first);
    EXPECT_EQ(table.Rows->GetRow(1), second);
    EXPECT_EQ(Text(first->GetElement(0), KoDataType::INT64), u"1");
    EXPECT_EQ(Text(second->GetElement("name"), KoDataType::TEXTUTF16LE), u"Bo");
    // The added cell works like the others: its first text creates a value of the new column's
    // type.
    SetText(second, 2, u"30");
    EXPECT_EQ(second->GetElement("AGE")->GetType(), KoDataType::INT32);
    EXPECT_EQ(table.Rows->NewRow()->GetElement(2), nullptr);
}

TEST_F(People, RecordHandleIsThereForTheDatabase) {
    KoDataRow* row = table.Rows->NewRow();
    EXPECT_EQ(row->recordHandle, 0u);
    // A value with its top bit set fills all 64 bits, so storing it in a narrower field would lose
    // part of it.
    row->recordHandle = 0xFEDCBA9876543210u;
    EXPECT_EQ(table.Rows->GetRow(0)->recordHandle, 0xFEDCBA9876543210u);
    // A later row starts at 0 and does not inherit the handle of the row before it.
    EXPECT_EQ(table.Rows->NewRow()->recordHandle, 0u);
}

TEST_F(People, RowsAreLockedByTheirCollection) {
    KoDataRow* row = table.Rows->NewRow();
    EXPECT_FALSE(row->IsDisposable());
    // Unlocking needs the key the lock was made with. The row's own id is not that key, so the
    // call returns false and the row stays locked.
    EXPECT_FALSE(row->SetDisposable(row->GetObjectID(), true));  // not the holder's key
    EXPECT_FALSE(row->IsDisposable());
    // Locking it again under another key throws instead of returning false.
    EXPECT_EQ(ThrownCode([&] { row->SetDisposable(1, false); }), 1280);

    KoDataRow* own = row;
    // Recycling a row through its own collection only sets the caller's pointer to null; the row
    // stays in the table at index 0.
    table.Rows->Recycle(&own);
    EXPECT_EQ(own, nullptr);
    EXPECT_EQ(table.Rows->Count(), 1);
    EXPECT_EQ(table.Rows->GetRow(0), row);

    KoDataTable other;
    KoDataRow* foreign = other.Rows->NewRow();
    KoDataRow* kept = foreign;
    // A row of another table is refused with 6144, and the caller's pointer is left as it was.
    EXPECT_EQ(ThrownCode([&] { table.Rows->Recycle(&foreign); }), 6144);
    EXPECT_EQ(foreign, kept);

    // Expects one failed assert for a null row and one for a null pointer to the pointer, with no
    // exception from either.
    assertsFailed = 0;
    KorvaSetFunctionAssert(&CountingAssert);
    KoDataRow* none = nullptr;
    table.Rows->Recycle(&none);
    table.Rows->Recycle(nullptr);
    KorvaSetFunctionAssert(nullptr);
    EXPECT_EQ(assertsFailed, 2);
}

// Every column type reads its text into a value of its own kind that renders back the
// same text.
TEST(KoDataTableTest, CellsTakeTheirColumnsType) {
    // The texts are written exactly as the library renders them, such as "True" and upper-case
    // hex, since they are compared after a round trip. Several numbers need their type's full
    // width: 320000 does not fit in 16 bits, nor -6400000000 in 32.
    struct {
        KoInt32 type;
        const KoWChar* text;
        KoInt64 cellType;
    } cases[] = {
        {KoDataType::BOOL, u"True", KoDataType::BOOL},
        {KoDataType::INT8, u"-8", KoDataType::INT8},
        {KoDataType::INT16, u"-1600", KoDataType::INT16},
        {KoDataType::INT32, u"320000", KoDataType::INT32},
        {KoDataType::INT64, u"-6400000000", KoDataType::INT64},
        {KoDataType::BYTE, u"255", KoDataType::BYTE},
        {KoDataType::TIMESTAMP, u"63800000000000", KoDataType::TIMESTAMP},
        {KoDataType::DOUBLE, u"2.5", KoDataType::DOUBLE},
        {KoDataType::FLOAT, u"0.5", KoDataType::FLOAT},
        {KoDataType::DATETIME, u"2024-02-29 13:45:10", KoDataType::DATETIME},
        {KoDataType::TEXTUTF16LE, u"wide ü", KoDataType::BINARY},
        {KoDataType::TEXTGB2312, u"narrow ü", KoDataType::BINARY},
        {KoDataType::TEXTUTF8, u"utf8 ü", KoDataType::BINARY},
        {KoDataType::ARRAYINT32, u"1,-2,3", KoDataType::BINARY},
        {KoDataType::ARRAYINT64, u"4,5", KoDataType::BINARY},
        {KoDataType::ARRAYDOUBLE, u"1.5,2", KoDataType::BINARY},
        {KoDataType::BINARY, u"0A0BFF", KoDataType::BINARY},
    };
    KoDataTable table;
    for (const auto& c : cases) {
        // Names the columns c0, c1 and so on from the count before each add, which keeps them
        // unique; a repeated name would be refused.
        std::string name = std::to_string(table.Columns->Count());
        name.insert(name.begin(), 'c');
        table.Columns->Add(name.c_str(), c.type);
    }
    KoDataRow* row = table.Rows->NewRow();
    // Columns were added in the order of the cases, so i is both the case and the column index.
    KoInt64 i = 0;
    for (const auto& c : cases) {
        SetText(row, i, c.text);
        KoData* cell = row->GetElement(i);
        ASSERT_NE(cell, nullptr) << c.type;
        // Text, array and binary columns all store a plain buffer, so their cells report BINARY
        // instead of the column's type.
        EXPECT_EQ(cell->GetType(), c.cellType) << std::hex << c.type;
        // Rendering therefore goes by the column's type: a BINARY cell alone does not tell whether
        // its bytes are text, numbers or raw data.
        EXPECT_EQ(Text(cell, c.type), c.text) << std::hex << c.type;
        i++;
    }
}
