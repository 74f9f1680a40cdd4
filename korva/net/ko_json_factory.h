#pragma once
// The only way to make, read, write, copy and give back JSON values. One unbounded pool
// per kind, made by KorvaInit and freed by KorvaDispose; each pool has its own lock, so
// any thread may create and give back values.

// What the factory hands out is complete here: a value is used as its KoJsonValue.
#include "korva/core/ko_types.h"
#include "korva/net/ko_json_value.h"

class KoDataTable;
class KoString;

class KORVA_API KoJsonFactory {
public:
    KoJsonFactory() = delete;
    ~KoJsonFactory() = delete;

    // Each takes a value from its kind's pool; the caller owns it.
    static KoJsonValue* CreateValue();  // empty text
    static KoJsonObject* CreateObject();
    static KoJsonNull* CreateNull();
    static KoJsonValueCollection* CreateValueCollection();
    static KoJsonBool* CreateBool(bool value);
    // The number's text in automatic precision (null for NaN and infinities).
    static KoJsonDecimal* CreateDecimal(double value);
    // A copy of the text; narrow text is UTF-8; null gives an empty string.
    static KoJsonString* CreateString(const char* text);
    static KoJsonString* CreateString(const KoWChar* text);
    static KoJsonString* CreateString(KoString* text);

    // The value's JSON text (empty for null); give it back with Recycle.
    static KoString* SerializeObject(KoJsonValue* value);
    // The root of the last top-level object or array in the text, or null for no value
    // (null, empty or blank text, or the whole text "null"). Reader failures pass
    // unchanged, each as its own kind: KoJsonException UnexpectedSymbols (a stray or
    // unclosed bracket, nesting deeper than 512), JsonFormatException (a member name that
    // is no string, a bad escape), UnknwonDataType (a value of no kind, an empty one, a
    // number beyond a double); KoException MemoryInaccessible (no bracket pair, a member
    // without its colon), KeyIsBad (an empty member name).
    static KoJsonValue* DeserializeObject(KoString* text);
    // A deep copy through the text; only objects and arrays come back (a plain value or
    // null gives null, any other scalar fails as text without brackets does).
    static KoJsonValue* Clone(KoJsonValue* value);
    // New texts; the argument is not changed. Strings are copied unchanged. Memory running
    // out throws KoException OutOfMemory.
    static KoString* Format(KoString* text);  // CR LF line breaks and TAB indents
    static KoString* Minify(KoString* text);  // drops line breaks and blanks

    // Tables and arrays of objects. DataTable2Json gives one object per row with one
    // member per column, named as the column: BOOL as a boolean, the integer kinds and
    // TIMESTAMP as exact integers, DOUBLE and FLOAT as numbers written from the value
    // itself as CreateDecimal writes it (a tiny one in exponent form, never 0; an infinity
    // or NaN as null), every other type as the cell's text, a null cell as null. Null
    // throws NullPointer; a failure gives the partial array back.
    static KoJsonValueCollection* DataTable2Json(KoDataTable* table);
    // A new table (give it back with Recycle) whose columns come from the members, matched
    // to columns ignoring ASCII case as column names are (so "a" and "A" fill one column,
    // the later member's value kept): a
    // boolean makes BOOL, an integer that fits 64 bits INT64, another number (a ".", an
    // exponent, or beyond the int64 range) DOUBLE, a string TEXTUTF16LE; a null, array or
    // object makes no column. Cells are read from the members' text by the column's type;
    // a null member leaves its cell null. Anything but an array throws KoJsonException
    // JsonFormatException (" Argument is not KoJsonValueCollection"), an element that is no
    // object the same with " Item is not KoJsonObject at row index N", a member that would
    // make a column past MaxTableColumns the same with " Too many columns at row index N";
    // on any failure the table is deleted.
    static KoDataTable* Json2DataTable(KoJsonValueCollection* array);
    static constexpr KoInt64 MaxTableColumns = 1024;
    // Appends one row per element, even for one that is no object, filling only existing
    // columns (ASCII case ignored); other members are skipped, null members leave the
    // cell null. The argument checks are those above, and a null table throws
    // NullPointer; rows appended before a failure stay.
    static void Json2DataTable(KoDataTable* table, KoJsonValueCollection* array);

    // A string from SerializeObject, Format or Minify; a locked one is only dropped.
    static void Recycle(KoString** text);
    // Gives back the whole tree, members first, and nulls the pointer. A locked value (a
    // member of a container, or one already given back) is only dropped: the pointer is
    // nulled and the value left whole to its holder. A type of none of the kinds throws
    // ArgumentOutOfRange. Null asserts false.
    static void Recycle(KoJsonValue** value);
    static void Recycle(KoJsonBool** value);
    static void Recycle(KoJsonDecimal** value);
    static void Recycle(KoJsonString** value);
    static void Recycle(KoJsonNull** value);
    static void Recycle(KoJsonObject** value);
    static void Recycle(KoJsonValueCollection** value);
    // A table from Json2DataTable; a locked one is only dropped. Null asserts false.
    static void Recycle(KoDataTable** table);

    // Trims the pools: value, decimal, bool, object, null, array, string.
    static void Collect(bool smart);
    // A new object with the idle count of each pool: "JsonValueCache",
    // "JsonDecimalCache", "JsonBoolCache", "JsonStringCache", "JsonObjectCache",
    // "JsonNullCache", "JsonValueCollectionCache". Give it back with Recycle.
    static KoJsonObject* GetStatus();
};
