/*
 * Exercises the conversion between data tables and JSON arrays that hold one object per row.
 * DataTable2Json goes outward; Json2DataTable comes back, either making a new table whose columns
 * it finds from the members or appending rows to a table whose columns are given. The typical path
 * fills a table, turns it into text with Json, parses that with ReadArray, converts the array back
 * and compares column types, cell bytes and the text written again. Values that come from the
 * factories are given back with Recycle once used, and failures arrive as thrown exception
 * pointers that Caught turns into type, code and message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_data_value.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_json_exception.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "tests/korva/net/ko_json_test_support.h"

using jsontest::AssertCounter;
using jsontest::assertsFailed;
using jsontest::Caught;
using jsontest::CountingAssert;
using jsontest::Serialized;
using jsontest::Units;

namespace {

// The length is passed in bytes, so it is twice the number of UTF-16 units: "[1]" has 3 units and
// passes 6. The string is a local that is gone on return while the parsed value lives on, and the
// caller gives that value back with Recycle.
KoJsonValue* Read(const std::u16string& text) {
    KoString s(text.c_str(), static_cast<KoInt64>(text.size() * 2));
    return KoJsonFactory::DeserializeObject(&s);
}

// ASSERT macros need a void function, so a wrong type is recorded with EXPECT and the cast still
// follows. Pass text whose root is an array; the type check also reads through the pointer, so the
// text must yield a value.
KoJsonValueCollection* ReadArray(const std::u16string& text) {
    KoJsonValue* v = Read(text);
    EXPECT_EQ(v->GetType(), KoJsonValueCollection::Type);
    return static_cast<KoJsonValueCollection*>(v);
}

// The table as JSON text.
std::u16string Json(KoDataTable* table) {
    KoJsonValueCollection* array = KoJsonFactory::DataTable2Json(table);
    std::u16string text = Serialized(array);
    // Serialized has already copied the units into a standard string, so the text stays valid
    // after the array goes back.
    KoJsonFactory::Recycle(&array);
    return text;
}

// "name:TYPE" per column, with the type code in hex.
std::string Columns(KoDataTable* table) {
    std::string out;
    for (KoInt64 i = 0; i < table->Columns->Count(); i++) {
        if (i) out += ",";
        out += jsontest::Utf8(table->Columns->GetColumn(i));
        // Sixteen characters hold the colon, up to 14 hex digits and the terminator. The codes
        // compared in these tests have 7 digits; snprintf would cut a longer one rather than
        // overrun the buffer.
        char hex[16];
        std::snprintf(hex, sizeof hex, ":%llx",
                      static_cast<unsigned long long>(table->Columns->GetElementType(i)));
        out += hex;
    }
    return out;
}

// Sets a cell from text and leaves it to the column's type to decide what is stored: "5" in an
// INT32 column goes out as the number 5, without quotes. The string dies on return, so the cell
// has to stand without it.
void SetText(KoDataRow* row, KoInt64 i, const KoWChar* text) {
    KoString s(text);
    row->SetElement(i, &s);
}

// The leading space belongs to the message, because the comparisons are on the whole text.
const std::u16string argumentMessage =
    u" JsonFormatException Argument is not KoJsonValueCollection";
// A prefix: each case appends the zero-based index of the first element that is not an object, so
// "[1]" ends in 0.
const std::u16string itemMessage = u" JsonFormatException Item is not KoJsonObject at row index ";

}  // namespace

// All four cells are set from text, so what separates quoted from bare output is the column type
// and not the way the cell was filled.
TEST(KoJsonTableTest, RowsBecomeObjectsByColumnType) {
    KoDataTable table;
    table.Columns->Add("n", KoDataType::INT32);
    table.Columns->Add("d", KoDataType::DOUBLE);
    table.Columns->Add("b", KoDataType::BOOL);
    table.Columns->Add("t", KoDataType::TEXTUTF16LE);
    KoDataRow* row = table.Rows->NewRow();
    const KoWChar* texts[] = {u"5", u"2.5", u"true", u"abc"};
    for (KoInt64 i = 0; i < 4; i++) SetText(row, i, texts[i]);
    // This row gets no cells, yet it must still name every column, each with null, so that all row
    // objects have the same members.
    table.Rows->NewRow();
    EXPECT_EQ(Json(&table),
              u"[{\"n\":5,\"d\":2.5,\"b\":true,\"t\":\"abc\"},"
              u"{\"n\":null,\"d\":null,\"b\":null,\"t\":null}]");

    // Having neither columns nor rows is valid and gives an empty array; a null table, by
    // contrast, throws code 1792.
    KoDataTable empty;
    EXPECT_EQ(Json(&empty), u"[]");
    EXPECT_EQ(Caught([] { KoJsonFactory::DataTable2Json(nullptr); }).code, 1792);
}

// Integers are written as themselves, not through a double.
TEST(KoJsonTableTest, IntegersStayExact) {
    KoDataTable table;
    table.Columns->Add("i", KoDataType::INT64);
    table.Columns->Add("t", KoDataType::TIMESTAMP);
    KoDataRow* row = table.Rows->NewRow();
    // This is 2^53 + 1, the first positive integer a double cannot hold; passing through one would
    // give 9007199254740992.
    SetText(row, 0, u"9007199254740993");
    // The lowest int64 has no positive counterpart in the type, so a writer that negated it before
    // printing the digits would overflow.
    SetText(row, 1, u"-9223372036854775808");
    EXPECT_EQ(Json(&table), u"[{\"i\":9007199254740993,\"t\":-9223372036854775808}]");
}

// A cell that its type cannot render fails the conversion; the partial array goes back.
TEST(KoJsonTableTest, CellThatCannotBeRenderedFails) {
    KoDataTable table;
    table.Columns->Add("i", KoDataType::INT64);
    KoData shortValue(u"x", 2);  // two bytes for an eight-byte value
    // A row of null cells comes first so that the failure strikes in the second row, when one row
    // has already been converted.
    table.Rows->NewRow();
    table.Rows->NewRow()->SetElement(0, &shortValue);
    EXPECT_EQ(Caught([&] { KoJsonFactory::DataTable2Json(&table); }).code, 1024);
}

// Table -> JSON text -> a table with the same columns -> JSON text, for every column type.
TEST(KoJsonTableTest, EveryColumnTypeRoundTrips) {
    // Each case gives the text that fills the cell and the JSON expected for it. The two differ
    // where the writer has its own form: "True" goes out as true, while dates, texts, number
    // arrays and binary go out as quoted strings.
    struct {
        const char* name;
        KoInt32 type;
        const KoWChar* text;
        const char16_t* json;
    } cases[] = {
        {"bool", KoDataType::BOOL, u"True", u"true"},
        {"int8", KoDataType::INT8, u"-8", u"-8"},
        {"int16", KoDataType::INT16, u"-1600", u"-1600"},
        {"int32", KoDataType::INT32, u"320000", u"320000"},
        {"int64", KoDataType::INT64, u"-6400000000", u"-6400000000"},
        {"byte", KoDataType::BYTE, u"255", u"255"},
        {"timestamp", KoDataType::TIMESTAMP, u"63800000000000", u"63800000000000"},
        {"double", KoDataType::DOUBLE, u"-2.125", u"-2.125"},
        {"float", KoDataType::FLOAT, u"0.5", u"0.5"},
        {"datetime", KoDataType::DATETIME, u"2024-02-29 13:45:10.250",
         u"\"2024-02-29 13:45:10.250\""},
        {"utf16", KoDataType::TEXTUTF16LE, u"wide \"ü\"", u"\"wide \\\"ü\\\"\""},
        {"narrow", KoDataType::TEXTGB2312, u"narrow ü", u"\"narrow ü\""},
        {"utf8", KoDataType::TEXTUTF8, u"utf8 ü", u"\"utf8 ü\""},
        {"int32s", KoDataType::ARRAYINT32, u"1,-2,3", u"\"1,-2,3\""},
        {"int64s", KoDataType::ARRAYINT64, u"4,5", u"\"4,5\""},
        {"doubles", KoDataType::ARRAYDOUBLE, u"1.5,2", u"\"1.5,2\""},
        {"binary", KoDataType::BINARY, u"0A0BFF", u"\"0A0BFF\""},
    };
    KoDataTable first, second;
    for (const auto& c : cases) {
        first.Columns->Add(c.name, c.type);
        second.Columns->Add(c.name, c.type);
    }
    KoDataRow* row = first.Rows->NewRow();
    // The expected text is built from the same cases as the columns, so a new case extends both
    // the full row and the null row without further edits.
    std::u16string full = u"[{", nulls = u"{";
    KoInt64 i = 0;
    for (const auto& c : cases) {
        SetText(row, i++, c.text);
        // Widens the name one char at a time, which is correct because the case names are plain
        // ASCII.
        std::u16string name(c.name, c.name + std::char_traits<char>::length(c.name));
        // The index was already advanced by the SetText line, so the first column sees 1 and gets
        // no comma, and the second sees 2 and gets one.
        if (i > 1) full += u",", nulls += u",";
        full += u"\"" + name + u"\":" + c.json;
        nulls += u"\"" + name + u"\":null";
    }
    full += u"}," + nulls + u"}]";
    first.Rows->NewRow();

    std::u16string text = Json(&first);
    EXPECT_EQ(text, full);

    KoJsonValueCollection* array = ReadArray(text);
    KoJsonFactory::Json2DataTable(&second, array);
    // The array goes back before the second table is read, so the checks below also show that its
    // cells do not lean on the JSON tree.
    KoJsonFactory::Recycle(&array);
    ASSERT_EQ(second.Rows->Count(), 2);
    EXPECT_EQ(Json(&second), text);
    // Equal text could hide a cell stored differently, so the type and the raw bytes are compared
    // too. The second row was all null and must come back as absent cells, not as zeros or empty
    // texts.
    for (i = 0; i < first.Columns->Count(); i++) {
        KoData* a = first.Rows->GetRow(0)->GetElement(i);
        KoData* b = second.Rows->GetRow(0)->GetElement(i);
        ASSERT_NE(b, nullptr) << cases[i].name;
        EXPECT_EQ(b->GetType(), a->GetType()) << cases[i].name;
        EXPECT_TRUE(b->Equals(a->GetPointer(), a->GetSize())) << cases[i].name;
        EXPECT_EQ(second.Rows->GetRow(1)->GetElement(i), nullptr) << cases[i].name;
    }
}

// DOUBLE and FLOAT cells go out as their values: a tiny one in exponent form, never as 0;
// a huge one with its exponent; an infinity or NaN, which JSON has no number for, as null.
// Read back into the same columns, each cell holds the value it held (null for null).
TEST(KoJsonTableTest, DoubleAndFloatCellsKeepTheirValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A float is written as the double it widens to. 1e-30f is not exactly 1e-30, hence the digits
    // 1.0000000031710769e-30, while 0.25f is exact and stays 0.25. The cases cover the smallest
    // subnormal, the smallest normal and the largest value of both types.
    struct {
        double d;
        float f;
        const char16_t* json;
    } cases[] = {
        {1e-300, 1e-30f, u"{\"d\":1e-300,\"f\":1.0000000031710769e-30}"},
        {-1.5e-13, -0.5f, u"{\"d\":-1.5e-13,\"f\":-0.5}"},
        {5e-324, FLT_TRUE_MIN, u"{\"d\":5e-324,\"f\":1.401298464324817e-45}"},
        {DBL_MIN, FLT_MIN, u"{\"d\":2.2250738585072014e-308,\"f\":1.1754943508222875e-38}"},
        {9.5e-13, 3e-13f, u"{\"d\":9.5e-13,\"f\":2.9999998795923744e-13}"},
        {DBL_MAX, FLT_MAX, u"{\"d\":1.7976931348623157e+308,\"f\":3.4028234663852886e+38}"},
        {-DBL_MAX, -FLT_MAX, u"{\"d\":-1.7976931348623157e+308,\"f\":-3.4028234663852886e+38}"},
        {inf, -static_cast<float>(inf), u"{\"d\":null,\"f\":null}"},
        {nan, static_cast<float>(nan), u"{\"d\":null,\"f\":null}"},
        {2.5, 0.25f, u"{\"d\":2.5,\"f\":0.25}"},
    };
    KoDataTable table, back;
    for (KoDataTable* t : {&table, &back}) {
        t->Columns->Add("d", KoDataType::DOUBLE);
        t->Columns->Add("f", KoDataType::FLOAT);
    }
    std::u16string expected = u"[";
    for (const auto& c : cases) {
        KoDataRow* row = table.Rows->NewRow();
        // The cells are made from the numbers themselves rather than through SetText, so parsing
        // of text cannot affect what is written.
        KoData* d = KoDataFactory::CreateDouble(c.d);
        KoData* f = KoDataFactory::CreateFloat(c.f);
        row->SetElement(0, d);
        row->SetElement(1, f);
        // The created value goes back right after SetElement; the row's cell is read much later,
        // so it must not depend on this object.
        KoDataFactory::Recycle(&d);
        KoDataFactory::Recycle(&f);
        // The text starts as a lone bracket, so a size above 1 means a row is already there and a
        // comma is due.
        if (expected.size() > 1) expected += u",";
        expected += c.json;
    }
    expected += u"]";
    std::u16string text = Json(&table);
    EXPECT_EQ(text, expected);

    KoJsonValueCollection* array = ReadArray(text);
    KoJsonFactory::Json2DataTable(&back, array);
    KoJsonFactory::Recycle(&array);
    ASSERT_EQ(back.Rows->Count(), table.Rows->Count());
    for (KoInt64 r = 0; r < table.Rows->Count(); r++) {
        for (KoInt64 c = 0; c < 2; c++) {
            KoData* before = table.Rows->GetRow(r)->GetElement(c);
            KoData* after = back.Rows->GetRow(r)->GetElement(c);
            // Widening a float to double keeps its value, infinities and NaN included, so one
            // finiteness test serves both columns.
            double value = c == 0 ? cases[r].d : cases[r].f;
            if (!std::isfinite(value)) {
                EXPECT_EQ(after, nullptr) << r << " " << c;
                // Nothing is left to compare here: the cell went out as null, and the byte
                // comparison below would read through a null pointer.
                continue;
            }
            ASSERT_NE(after, nullptr) << r << " " << c;
            EXPECT_TRUE(after->Equals(before->GetPointer(), before->GetSize())) << r << " " << c;
        }
    }
    EXPECT_EQ(Json(&back), text);
}

// A new table takes its columns from the members' kinds.
TEST(KoJsonTableTest, NewTableDiscoversColumns) {
    // Columns are compared by literal type codes: 2080500 is INT64, 2080600 DOUBLE, 2010200 UTF-16
    // text and 2080100 what true and false make. The int64 limit decides between the first two:
    // 9223372036854775807 stays an integer, while 9223372036854775808 makes a DOUBLE column and
    // comes back as 9.223372036854776e+18.
    struct {
        std::u16string json;
        std::string columns;
        std::u16string back;
    } cases[] = {
        {u"[{\"n\":5,\"d\":2.5}]", "n:2080500,d:2080600", u"[{\"n\":5,\"d\":2.5}]"},
        {u"[{\"n\":5},{\"m\":1}]", "n:2080500,m:2080500",
         u"[{\"n\":5,\"m\":null},{\"n\":null,\"m\":1}]"},
        // Null, array and object members make no column; a null member leaves its cell null.
        {u"[{\"b\":true,\"s\":\"x\\\"y\",\"z\":null,\"a\":[1],\"o\":{\"k\":1}},"
         u"{\"B\":false,\"s\":null,\"z\":-3}]",
         "b:2080100,s:2010200,z:2080500",
         u"[{\"b\":true,\"s\":\"x\\\"y\",\"z\":null},{\"b\":false,\"s\":null,\"z\":-3}]"},
        {u"[{},{}]", "", u"[{},{}]"},
        {u"[]", "", u"[]"},
        // Two members whose names differ in letter case are two members, but column
        // names ignore case: they fill one column, the later value kept.
        {u"[{\"a\":1,\"A\":2}]", "a:2080500", u"[{\"a\":2}]"},
        // Numbers an int64 cannot hold make DOUBLE columns and keep their value.
        {u"[{\"n\":1e300}]", "n:2080600", u"[{\"n\":1e+300}]"},
        {u"[{\"n\":1e19}]", "n:2080600", u"[{\"n\":1e+19}]"},
        // A tiny number is no 0 on its way back.
        {u"[{\"n\":1e-299},{\"n\":-1.5e-13}]", "n:2080600", u"[{\"n\":1e-299},{\"n\":-1.5e-13}]"},
        {u"[{\"n\":-1e19}]", "n:2080600", u"[{\"n\":-1e+19}]"},
        {u"[{\"n\":12345678901234567890}]", "n:2080600", u"[{\"n\":1.2345678901234567e+19}]"},
        {u"[{\"n\":9223372036854775807}]", "n:2080500", u"[{\"n\":9223372036854775807}]"},
        {u"[{\"n\":-9007199254740993}]", "n:2080500", u"[{\"n\":-9007199254740993}]"},
        {u"[{\"n\":9223372036854775808}]", "n:2080600", u"[{\"n\":9.223372036854776e+18}]"},
        {u"[{\"n\":9007199254740992}]", "n:2080500", u"[{\"n\":9007199254740992}]"},
        // Exponent forms within the range, as other JSON writers and this one give them.
        {u"[{\"n\":0.5},{\"n\":2.5e2},{\"n\":-2E3},{\"n\":1e-5}]", "n:2080600",
         u"[{\"n\":0.5},{\"n\":250},{\"n\":-2000},{\"n\":0.00001}]"},
        // Rows that name their members in another order, letter case or place each fill
        // the columns by name.
        {u"[{\"a\":1,\"b\":\"x\"},{\"b\":\"y\",\"a\":2},{\"A\":3,\"B\":\"z\"},{\"a\":4,\"c\":true}"
         u"]",
         "a:2080500,b:2010200,c:2080100",
         u"[{\"a\":1,\"b\":\"x\",\"c\":null},{\"a\":2,\"b\":\"y\",\"c\":null},"
         u"{\"a\":3,\"b\":\"z\",\"c\":null},{\"a\":4,\"b\":null,\"c\":true}]"},
        {u"[{\"\u00e4\":1,\"\u540d\":2},{\"\u540d\":3,\"\u00e4\":4},{\"\u00e5\":5}]",
         "\xc3\xa4:2080500,\xe5\x90\x8d:2080500,\xc3\xa5:2080500",
         u"[{\"\u00e4\":1,\"\u540d\":2,\"\u00e5\":null},{\"\u00e4\":4,\"\u540d\":3,\"\u00e5\":null}"
         u","
         u"{\"\u00e4\":null,\"\u540d\":null,\"\u00e5\":5}]"},
        {u"[{\"n\":null},{\"n\":5}]", "n:2080500", u"[{\"n\":null},{\"n\":5}]"},
    };
    for (const auto& c : cases) {
        KoJsonValueCollection* array = ReadArray(c.json);
        KoDataTable* table = KoJsonFactory::Json2DataTable(array);
        // From here on the table stands alone; its columns and cells are read after the array has
        // been given back.
        KoJsonFactory::Recycle(&array);
        EXPECT_EQ(Columns(table), c.columns) << jsontest::Utf8(c.json);
        EXPECT_EQ(Json(table), c.back) << jsontest::Utf8(c.json);
        // Units gives an empty string for a null name as well, so this accepts either an empty
        // name or none.
        EXPECT_EQ(Units(table->GetName()), u"");
        KoJsonFactory::Recycle(&table);
        EXPECT_EQ(table, nullptr);
    }
}

// A number column whose members are whole in some rows and fractional in others is a
// DOUBLE column, whichever comes first: the table the library writes reads back with the
// same numbers, and writes the same text again.
TEST(KoJsonTableTest, ColumnsMixingWholeAndFractionalNumbersReadBack) {
    const double none = std::numeric_limits<double>::quiet_NaN();  // a null cell
    // The lists differ in length, and the longest, "lastRow" with 15 values, sets the number of
    // rows. Rows past the end of a shorter list keep a null cell in that column.
    struct {
        const char* name;
        std::vector<double> values;
        KoInt64 type;  // of the column read back
    } cases[] = {
        {"upWhole", {2, 2.5}, KoDataType::DOUBLE},
        {"negative", {-3, -3.25}, KoDataType::DOUBLE},
        {"tiny", {0, 1e-13}, KoDataType::DOUBLE},
        {"fractionFirst", {2.5, 2}, KoDataType::DOUBLE},
        {"lateHuge", {1, 2, 3, 1e19}, KoDataType::DOUBLE},
        {"lastRow", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.75}, KoDataType::DOUBLE},
        {"allWhole", {0, -4, 1e15}, KoDataType::INT64},
        // Last: its column is made by the second row, after all the others.
        {"nullFirst", {none, 7, none, 0.125}, KoDataType::DOUBLE},
    };
    // Cells of other kinds before them, as a table of many kinds has.
    KoDataTable table;
    table.Columns->Add("flag", KoDataType::BOOL);
    table.Columns->Add("count", KoDataType::INT32);
    table.Columns->Add("at", KoDataType::DATETIME);
    table.Columns->Add("label", KoDataType::TEXTUTF16LE);
    // The cases' columns start after the four of other kinds, so case c sits at column first + c,
    // both here and in the table read back.
    const KoInt64 first = table.Columns->Count();
    KoInt64 rows = 0;
    for (const auto& c : cases) {
        table.Columns->Add(c.name, KoDataType::DOUBLE);
        rows = std::max(rows, static_cast<KoInt64>(c.values.size()));
    }
    for (KoInt64 r = 0; r < rows; r++) {
        KoDataRow* row = table.Rows->NewRow();
        SetText(row, 0, r % 2 ? u"true" : u"false");
        // Runs through negative and positive whole numbers: -20 in row 0, -13 in row 1, 1 in row
        // 3.
        std::string count = std::to_string(r * 7 - 20);
        KoString countText(count.c_str());
        row->SetElement(1, &countText);
        SetText(row, 2, u"2024-02-29 13:45:10.250");
        SetText(row, 3, u"row");
        for (KoInt64 c = 0; c < static_cast<KoInt64>(std::size(cases)); c++) {
            const auto& values = cases[c].values;
            // Skipping SetElement is what makes the cell null; a NaN stored as a value would test
            // a different path.
            if (r >= static_cast<KoInt64>(values.size()) || std::isnan(values[r])) continue;
            KoData* d = KoDataFactory::CreateDouble(values[r]);
            row->SetElement(first + c, d);
            KoDataFactory::Recycle(&d);
        }
    }
    std::u16string text = Json(&table);

    // A new table read from the array; a refusal is a failure of the case.
    auto newTable = [](const std::u16string& json) {
        KoJsonValueCollection* array = ReadArray(json);
        KoDataTable* table = nullptr;
        auto failure = Caught([&] { table = KoJsonFactory::Json2DataTable(array); });
        KoJsonFactory::Recycle(&array);
        EXPECT_FALSE(failure.thrown) << "code " << failure.code << " " << jsontest::Utf8(json);
        return table;
    };
    KoDataTable* back = newTable(text);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->Rows->Count(), rows);
    // The loop below finds columns by position, so the counts have to match before any cell is
    // looked up.
    ASSERT_EQ(back->Columns->Count(), table.Columns->Count());
    for (KoInt64 c = 0; c < static_cast<KoInt64>(std::size(cases)); c++) {
        const auto& k = cases[c];
        EXPECT_EQ(back->Columns->GetElementType(first + c), k.type) << k.name;
        for (KoInt64 r = 0; r < static_cast<KoInt64>(k.values.size()); r++) {
            KoData* cell = back->Rows->GetRow(r)->GetElement(first + c);
            if (std::isnan(k.values[r])) {
                EXPECT_EQ(cell, nullptr) << k.name << " " << r;
                continue;
            }
            ASSERT_NE(cell, nullptr) << k.name << " " << r;
            // Cells are read by their column's type: "allWhole" is the INT64 case, and its largest
            // value, 1e15, is below 2^53 and converts to double exactly.
            double read = k.type == KoDataType::DOUBLE
                              ? cell->GetValueDouble(0)
                              : static_cast<double>(cell->GetValueInt64(0));
            // Exact equality is meant: the number written must read back as the very same double,
            // with no tolerance.
            EXPECT_EQ(read, k.values[r]) << k.name << " " << r;
        }
    }
    // The text matches although some column types do not: the INT32 counts return as INT64 and the
    // dates as text, and both write the same characters as before.
    EXPECT_EQ(Json(back), text);
    KoJsonFactory::Recycle(&back);

    // The texts of the faults as they were seen.
    struct {
        std::u16string json, back;
    } seen[] = {
        {u"[{\"x\":2},{\"x\":2.5}]", u"[{\"x\":2},{\"x\":2.5}]"},
        {u"[{\"x\":-3},{\"x\":-3.25}]", u"[{\"x\":-3},{\"x\":-3.25}]"},
        {u"[{\"x\":0},{\"X\":1e-13}]", u"[{\"x\":0},{\"x\":1e-13}]"},
    };
    for (const auto& c : seen) {
        back = newTable(c.json);
        if (!back) continue;
        EXPECT_EQ(Columns(back), "x:2080600") << jsontest::Utf8(c.json);
        EXPECT_EQ(Json(back), c.back) << jsontest::Utf8(c.json);
        KoJsonFactory::Recycle(&back);
    }
}

// Cells at the ends of their ranges, dates before year 1 among them, go out as JSON and
// append to a table of the same columns with the same bytes.
TEST(KoJsonTableTest, CellsAtTheEndsOfTheirRangesAppendBack) {
    // Row r takes dates[r] and integers[r], so the two lists must keep the same length; the loop
    // is bounded by this one.
    const KoInt64 dates[] = {INT64_MIN, INT64_MAX, -1,
                             KoDateTime(-1, 7, 1, 0, 0, 0, 0).ToTimestamp(),
                             KoDateTime(-44, 3, 15, 12, 0, 0, 7).ToTimestamp()};
    // Used for both the INT64 and the TIMESTAMP column. The last value, 2^53 + 1, would change if
    // either were read through a double.
    const KoInt64 integers[] = {INT64_MIN, INT64_MAX, -1, 0, 9007199254740993};
    KoDataTable table, back;
    for (KoDataTable* t : {&table, &back}) {
        t->Columns->Add("at", KoDataType::DATETIME);
        t->Columns->Add("i", KoDataType::INT64);
        t->Columns->Add("t", KoDataType::TIMESTAMP);
    }
    for (std::size_t r = 0; r < std::size(dates); r++) {
        KoDataRow* row = table.Rows->NewRow();
        // The cells come from raw values because the lowest and highest int64 are set directly as
        // timestamps, without relying on a date text that could express them.
        KoData* cells[] = {KoDataFactory::CreateDateTime(dates[r]),
                           KoDataFactory::CreateInt64(integers[r]),
                           KoDataFactory::CreateTimestamp(integers[r])};
        for (KoInt64 c = 0; c < 3; c++) {
            row->SetElement(c, cells[c]);
            KoDataFactory::Recycle(&cells[c]);
        }
    }
    std::u16string text = Json(&table);
    KoJsonValueCollection* array = ReadArray(text);
    // Caught turns a refused date into a reported failure that shows the whole text, instead of an
    // exception that ends the test.
    auto failure = Caught([&] { KoJsonFactory::Json2DataTable(&back, array); });
    KoJsonFactory::Recycle(&array);
    EXPECT_FALSE(failure.thrown) << failure.code << " " << jsontest::Utf8(text);
    ASSERT_EQ(back.Rows->Count(), table.Rows->Count());
    for (KoInt64 r = 0; r < table.Rows->Count(); r++) {
        for (KoInt64 c = 0; c < 3; c++) {
            KoData* before = table.Rows->GetRow(r)->GetElement(c);
            KoData* after = back.Rows->GetRow(r)->GetElement(c);
            ASSERT_NE(after, nullptr) << r << " " << c;
            // Compares the stored bytes, so a timestamp off by a single unit fails even if both
            // would print alike.
            EXPECT_TRUE(after->Equals(before->GetPointer(), before->GetSize())) << r << " " << c;
        }
    }
    EXPECT_EQ(Json(&back), text);
}

// Appending to a table reads the exponent form too.
TEST(KoJsonTableTest, ExponentFormReadsIntoExistingColumns) {
    KoDataTable table;
    table.Columns->Add("d", KoDataType::DOUBLE);
    table.Columns->Add("i", KoDataType::INT64);
    // The second object names its members in the reverse order, so the values land correctly only
    // if they are matched by name and not by position.
    KoJsonValueCollection* array =
        ReadArray(u"[{\"d\":1e300,\"i\":1e19},{\"i\":-1e19,\"d\":1.5e-13}]");
    KoJsonFactory::Json2DataTable(&table, array);
    KoJsonFactory::Recycle(&array);
    EXPECT_EQ(table.Rows->GetRow(0)->GetElement(0)->GetValueDouble(0), 1e300);
    EXPECT_EQ(table.Rows->GetRow(1)->GetElement(0)->GetValueDouble(0), 1.5e-13);
    // An integer column holds what it can: the end of its range.
    EXPECT_EQ(table.Rows->GetRow(0)->GetElement(1)->GetValueInt64(0), INT64_MAX);
    // 1e19 lies beyond the int64 limit of about 9.22e18, and C++ leaves a plain cast of such a
    // double undefined, so the expected result is the nearer end of the range on each side.
    EXPECT_EQ(table.Rows->GetRow(1)->GetElement(1)->GetValueInt64(0), INT64_MIN);
}

// Each new member name makes a column, and every column gives every row a cell: the
// columns a conversion may make are bounded.
TEST(KoJsonTableTest, ColumnsAreBounded) {
    // Builds n rows that each name one member no other row has; n = 2 gives [{"c0":1},{"c1":1}].
    // The table then has n columns and n rows, so its cells grow with the square of n.
    auto rowsNamingNewMembers = [](KoInt64 n) {
        std::u16string json = u"[";
        for (KoInt64 i = 0; i < n; i++) {
            std::string member = (i ? ",{\"c" : "{\"c") + std::to_string(i) + "\":1}";
            json.append(member.begin(), member.end());
        }
        return json + u"]";
    };
    // Taken from the library's constant, so the test follows the limit if it changes. Exactly this
    // many columns must still be accepted.
    const KoInt64 most = KoJsonFactory::MaxTableColumns;
    KoJsonValueCollection* array = ReadArray(rowsNamingNewMembers(most));
    KoDataTable* table = KoJsonFactory::Json2DataTable(array);
    KoJsonFactory::Recycle(&array);
    EXPECT_EQ(table->Columns->Count(), most);
    EXPECT_EQ(table->Rows->Count(), most);
    KoJsonFactory::Recycle(&table);

    array = ReadArray(rowsNamingNewMembers(most + 1));
    auto failure = Caught([&] { KoJsonFactory::Json2DataTable(array); });
    KoJsonFactory::Recycle(&array);
    EXPECT_TRUE(failure.thrown);
    EXPECT_EQ(failure.type, KoJsonException::Type);
    EXPECT_EQ(failure.code, 512);
    // Rows 0 to most - 1 use up the allowance, so the first row over it has the index most, and
    // the message must name that one.
    std::string index = std::to_string(most);
    EXPECT_EQ(failure.message, u" JsonFormatException Too many columns at row index " +
                                   std::u16string(index.begin(), index.end()));
}

// The elements are visited in one walk of the list, never fetched one by one by index
// (each such fetch walks the list from its head).
TEST(KoJsonTableTest, ElementsAreWalkedOnce) {
    // Counts calls to the virtual GetElement, so a conversion that fetched rows by index would
    // show up in fetches. The results stay those of the base class.
    class CountingArray : public KoJsonValueCollection {
    public:
        KoJsonValue* GetElement(KoInt64 i) override {
            ++fetches;
            return KoJsonValueCollection::GetElement(i);
        }
        KoInt64 fetches = 0;
    };
    // Lives on the stack and so is not handed to Recycle itself; the objects pushed into it are
    // popped and given back one by one at the end.
    CountingArray array;
    for (int i = 0; i < 50; i++) {
        KoJsonObject* o = KoJsonFactory::CreateObject();
        // Each object carries its own index, so the checks below prove the order of the rows as
        // well as their number.
        o->SetAttr(u"n", i);
        array.Push(o);
    }
    KoDataTable* table = KoJsonFactory::Json2DataTable(&array);
    KoDataTable appended;
    appended.Columns->Add("n", KoDataType::INT64);
    KoJsonFactory::Json2DataTable(&appended, &array);
    // Read after both forms have run, so one zero covers making a new table and appending to an
    // existing one.
    EXPECT_EQ(array.fetches, 0);
    ASSERT_EQ(table->Rows->Count(), 50);
    ASSERT_EQ(appended.Rows->Count(), 50);
    for (KoInt64 i = 0; i < 50; i++) {
        EXPECT_EQ(table->Rows->GetRow(i)->GetElement(0)->GetValueInt64(0), i);
        EXPECT_EQ(appended.Rows->GetRow(i)->GetElement(0)->GetValueInt64(0), i);
    }
    KoJsonFactory::Recycle(&table);
    while (KoJsonValue* v = array.Pop()) KoJsonFactory::Recycle(&v);
}

TEST(KoJsonTableTest, MalformedInputIsRefused) {
    // Two kinds of failure are told apart: a wrong shape gives KoJsonException with 512, while a
    // member the INT64 column cannot take, such as an empty string, gives KoException with 256.
    struct {
        std::u16string json;  // empty: a null argument
        bool asArray;         // handed in as an array whatever it is
        KoInt64 type;
        KoInt64 code;
        std::u16string message;  // empty: not compared
    } cases[] = {
        {u"[1]", true, KoJsonException::Type, 512, itemMessage + u"0"},
        {u"[{\"a\":1},\"x\"]", true, KoJsonException::Type, 512, itemMessage + u"1"},
        {u"[{\"a\":1},{\"b\":2},[]]", true, KoJsonException::Type, 512, itemMessage + u"2"},
        {u"{\"a\":1}", true, KoJsonException::Type, 512, argumentMessage},
        {u"", true, KoJsonException::Type, 512, argumentMessage},
        // A member whose text its column's type cannot read.
        {u"[{\"n\":1},{\"n\":\"\"}]", true, KoException::Type, 256, u""},
        {u"[{\"n\":1},{\"n\":{\"k\":1}}]", true, KoException::Type, 256, u""},
    };
    for (const auto& c : cases) {
        KoJsonValue* v = c.json.empty() ? nullptr : Read(c.json);
        // Lets an object or a null pointer through as if it were an array, so the conversion has
        // to look at the value's real type and cannot trust the declared one.
        auto* array = reinterpret_cast<KoJsonValueCollection*>(v);
        auto failure = Caught([&] { KoJsonFactory::Json2DataTable(array); });
        EXPECT_TRUE(failure.thrown) << jsontest::Utf8(c.json);
        EXPECT_EQ(failure.type, c.type) << jsontest::Utf8(c.json);
        EXPECT_EQ(failure.code, c.code) << jsontest::Utf8(c.json);
        if (!c.message.empty()) {
            EXPECT_EQ(failure.message, c.message);
        }
        // The array is not changed.
        if (v) {
            // The conversion must leave its input as it was even when it fails halfway, so the
            // tree has to write the same text it was read from.
            EXPECT_EQ(Serialized(v), c.json);
            KoJsonFactory::Recycle(&v);
        }
    }
}

TEST(KoJsonTableTest, RowsAppendToExistingColumnsOnly) {
    KoDataTable table;
    table.Columns->Add("a", KoDataType::TEXTUTF16LE);
    table.Columns->Add("b", KoDataType::TEXTUTF16LE);
    table.Columns->Add("n", KoDataType::INT32);
    // One array covers the rules of appending: "x" has no column and is dropped, the 5 is no
    // object and gives a row of nulls, "B" and "N" match whatever their case, and the text "12"
    // becomes the number 12.
    KoJsonValueCollection* array =
        ReadArray(u"[{\"a\":\"1\",\"x\":\"2\"},5,{\"B\":\"yes\",\"a\":null,\"N\":\"12\"}]");
    KoJsonFactory::Json2DataTable(&table, array);
    KoJsonFactory::Recycle(&array);
    EXPECT_EQ(Columns(&table), "a:2010200,b:2010200,n:2080400");
    EXPECT_EQ(Json(&table),
              u"[{\"a\":\"1\",\"b\":null,\"n\":null},{\"a\":null,\"b\":null,\"n\":null},"
              u"{\"a\":null,\"b\":\"yes\",\"n\":12}]");

    // Refused arguments change nothing; rows appended before a failing member stay.
    KoJsonValue* object = Read(u"{\"a\":1}");
    auto* notArray = reinterpret_cast<KoJsonValueCollection*>(object);
    auto failure = Caught([&] { KoJsonFactory::Json2DataTable(&table, notArray); });
    EXPECT_EQ(failure.code, 512);
    EXPECT_EQ(failure.message, argumentMessage);
    KoJsonFactory::Recycle(&object);
    array = ReadArray(u"[{\"n\":\"\"}]");
    EXPECT_EQ(Caught([&] { KoJsonFactory::Json2DataTable(nullptr, array); }).code, 1792);
    // Both refusals above came before any row was made, so the count is still the 3 rows appended
    // earlier.
    EXPECT_EQ(table.Rows->Count(), 3);
    EXPECT_EQ(Caught([&] { KoJsonFactory::Json2DataTable(&table, array); }).code, 256);
    KoJsonFactory::Recycle(&array);
    // The row is added before its members are read, so the one whose "n" could not become an INT32
    // stays in the table: 3 + 1 = 4.
    EXPECT_EQ(table.Rows->Count(), 4);
}

TEST(KoJsonTableTest, RecycleDeletesUnlockedTables) {
    KoJsonValueCollection* array = ReadArray(u"[{\"a\":1}]");
    KoDataTable* table = KoJsonFactory::Json2DataTable(array);
    KoJsonFactory::Recycle(&array);
    KoJsonFactory::Recycle(&table);
    EXPECT_EQ(table, nullptr);

    // A locked table is only let go.
    auto* held = new KoDataTable();
    // Recycle clears the pointer it is given, so a second pointer keeps the locked table within
    // reach for the checks and the delete.
    KoDataTable* handle = held;
    held->SetDisposable(held->GetObjectID(), false);
    KoJsonFactory::Recycle(&handle);
    EXPECT_EQ(handle, nullptr);
    // Unlocked again with the same object ID before the delete, since Recycle left the table alive
    // and the test now has to free it.
    held->SetDisposable(held->GetObjectID(), true);
    delete held;

    // The counter is shared by the whole test program, so it is reset before the handler is
    // installed; otherwise earlier counts would add to the sum checked below.
    assertsFailed = 0;
    KorvaSetFunctionAssert(&CountingAssert);
    KoDataTable* none = nullptr;
    KoJsonFactory::Recycle(&none);
    // The cast picks the overload, since a bare nullptr would fit several Recycle functions. The
    // call before passes the address of a null table pointer and this one no address at all; each
    // must fail one assertion, which makes 2.
    KoJsonFactory::Recycle(static_cast<KoDataTable**>(nullptr));
    // Removes the handler before the check, so later tests do not go on counting into the shared
    // variable.
    KorvaSetFunctionAssert(nullptr);
    EXPECT_EQ(assertsFailed, 2);
}
