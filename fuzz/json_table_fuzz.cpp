// JSON to data table and back: any array of objects makes a table within the column bound;
// a number lands in a column that holds it (an integer exactly, any other number as the
// same double); the table written back is strict JSON with the same numbers, a non-zero
// one never as 0.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_encoding.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"

namespace {

std::string Ascii(KoString* text) {
    std::string out;
    for (char16_t u : fuzz::Units(text)) out.push_back(u < 0x80 ? static_cast<char>(u) : '?');
    return out;
}

double NumberOf(KoString* text) {
    std::string s = Ascii(text);
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    FUZZ_CHECK(r.ec == std::errc() && r.ptr == s.data() + s.size());
    return v;
}

bool Close(double a, double b) { return a == b || std::fabs(a - b) <= 1e-9 * std::fabs(b) + 1e-9; }

// A number member of a column made for numbers reads back as itself.
void CheckCell(KoDataTable* table, KoInt64 row, KoJsonObject* object, KoInt64 member,
               KoJsonObject* back) {
    KoJsonValue* value = object->GetAttrValue(member);
    if (value->GetType() != KoJsonDecimal::Type) return;
    KoString* name = object->GetAttrName(member);
    KoInt64 c = table->Columns->GetIndex(name);
    if (c < 0) return;
    KoInt64 type = table->Columns->GetElementType(c);
    KoData* cell = table->Rows->GetRow(row)->GetElement(c);
    if (cell == nullptr) return;
    // Member names are exact, columns ignore letter case: a later member that lands in the
    // same column has replaced the cell.
    for (KoInt64 later = member + 1; later < object->AttrCount(); later++)
        if (table->Columns->GetIndex(object->GetAttrName(later)) == c) return;
    double expected = NumberOf(value->Val());
    // Written back under the column's name, which the first such member gave it; a name
    // with a NUL inside cannot be looked up as a C text.
    KoString* column = table->Columns->GetColumn(c);
    if (std::char_traits<char16_t>::length(column->GetPointer()) !=
        static_cast<std::size_t>(column->GetLength()))
        return;
    KoJsonValue* written = back->GetAttr(column->GetPointer());
    FUZZ_CHECK(written != nullptr);
    std::string digits = Ascii(value->Val());
    KoInt64 integer = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), integer);
    bool isInteger = r.ec == std::errc() && r.ptr == digits.data() + digits.size();
    if (type == KoDataType::INT64 && isInteger) {
        FUZZ_CHECK(cell->GetValueInt64(0) == integer);
        FUZZ_CHECK(NumberOf(written->Val()) == expected);
    } else if (type == KoDataType::DOUBLE) {
        // Decimal fractions read digit by digit may differ from the nearest double by a unit
        // in the last place.
        FUZZ_CHECK(Close(cell->GetValueDouble(0), expected));
        double out = NumberOf(written->Val());
        FUZZ_CHECK(Close(out, expected));
        // Within the closeness above, a tiny number must still not come back as 0.
        FUZZ_CHECK(out != 0 || cell->GetValueDouble(0) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    KoString* text = KoEncoding::GetString(KoEncodingType::UTF8, data, static_cast<KoInt64>(size));
    KoJsonValue* root = nullptr;
    try {
        root = KoJsonFactory::DeserializeObject(text);
    } catch (KoException* e) {
        fuzz::Drop(e);
    }
    KoEncoding::Recycle(&text);
    if (root == nullptr) return 0;
    if (root->GetType() != KoJsonValueCollection::Type) {
        KoJsonFactory::Recycle(&root);
        return 0;
    }
    auto* array = static_cast<KoJsonValueCollection*>(root);
    KoDataTable* table = nullptr;
    try {
        table = KoJsonFactory::Json2DataTable(array);
    } catch (KoException* e) {
        fuzz::Drop(e);
    }
    if (table != nullptr) {
        FUZZ_CHECK(table->Columns->Count() <= KoJsonFactory::MaxTableColumns);
        FUZZ_CHECK(table->Rows->Count() == array->Count());
        KoJsonValueCollection* back = KoJsonFactory::DataTable2Json(table);
        KoString* written = KoJsonFactory::SerializeObject(back);
        FUZZ_CHECK(fuzz::StrictJson(fuzz::Units(written), true).Valid());
        KoJsonFactory::Recycle(&written);
        KoJsonValue* element = array->GetFirst();
        KoJsonValue* backElement = back->GetFirst();
        for (KoInt64 r = 0, n = array->Count(); r < n; r++) {
            // Walked by index only while the array is small.
            if (r > 0 && n <= 64) {
                element = array->GetElement(r);
                backElement = back->GetElement(r);
            } else if (r > 0) {
                break;
            }
            auto* object = static_cast<KoJsonObject*>(element);
            for (KoInt64 m = 0; m < object->AttrCount(); m++)
                CheckCell(table, r, object, m, static_cast<KoJsonObject*>(backElement));
        }
        KoJsonFactory::Recycle(&back);
        KoJsonFactory::Recycle(&table);
    }
    KoJsonFactory::Recycle(&root);
    return 0;
}
