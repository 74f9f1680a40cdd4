#pragma once
// The in-memory table: a name, ordered named columns with KoDataType codes, and ordered
// rows of KoData cells. It is how tables travel between the JSON layer, the database and
// the console. Columns and rows can only be added; a table is emptied by destroying it.
// No locks: one thread builds or reads a table at a time.
//
// Failures are KoException codes without trace frames: KeyIsBad and KeyIsExists for column
// names, MemoryInaccessible for an index (or a name) that no column or row has,
// OperationFailed for giving back a row the table does not hold.

#include "korva/core/ko_object.h"

class KoCollection;
class KoData;
class KoDataTable;
class KoKeyValueCollection;
class KoString;

// The columns: names unique ignoring ASCII case, each with its KoDataType code.
class KORVA_API KoColumnCollection : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fe000

    explicit KoColumnCollection(KoDataTable* table);
    ~KoColumnCollection() override;
    KoColumnCollection(const KoColumnCollection&) = delete;
    KoColumnCollection& operator=(const KoColumnCollection&) = delete;

    KoInt64 GetType() const override;

    // A new last column; every existing row gets a null cell in it. A null or empty name
    // throws KeyIsBad, a name already present KeyIsExists; both are refused before any row
    // changes.
    bool Add(KoString* name, KoInt64 type);
    bool Add(const char* name, KoInt64 type);
    bool Add(const KoWChar* name, KoInt64 type);

    KoInt64 Count();
    // The column's name (owned by the collection), or null outside 0..Count-1.
    KoString* GetColumn(KoInt64 i);
    // The column whose name equals name ignoring ASCII case, or -1 (also for null).
    KoInt64 GetIndex(KoString* name);
    KoInt64 GetIndex(const char* name);
    KoInt64 GetIndex(const KoWChar* name);
    // The column's KoDataType code; an invalid index throws MemoryInaccessible.
    KoInt64 GetElementType(KoInt64 i);

    // A literal 0 is an index, and a character is no index at all.
    KoString* GetColumn(int i) { return GetColumn(static_cast<KoInt64>(i)); }
    KoString* GetColumn(char) = delete;
    KoString* GetColumn(char16_t) = delete;
    KoInt64 GetElementType(int i) { return GetElementType(static_cast<KoInt64>(i)); }
    KoInt64 GetElementType(char) = delete;
    KoInt64 GetElementType(char16_t) = delete;

private:
    KoDataTable* table;
    KoKeyValueCollection* names;  // name -> a copy of the name, owned here
    KoCollection* types;
};

// One record: a cell per column, null until set. The row owns its cells, which come from
// KoDataFactory.
class KORVA_API KoDataRow : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fb000

    explicit KoDataRow(KoColumnCollection* columns);  // no cells: NewRow adds them
    ~KoDataRow() override;
    KoDataRow(const KoDataRow&) = delete;
    KoDataRow& operator=(const KoDataRow&) = delete;

    KoInt64 GetType() const override;

    // Appends one null cell.
    bool Add();

    // The cell, null when never set. An invalid index, or a name no column has, throws
    // MemoryInaccessible.
    KoData* GetElement(KoInt64 i);
    KoData* GetElement(KoString* name);
    KoData* GetElement(const char* name);
    KoData* GetElement(const KoWChar* name);

    // A set cell takes a copy of value's bytes and keeps its class; a null cell becomes a
    // pooled value of the column's type holding a copy. A null value gives the cell the
    // value of a new object of its class. A cell set to itself is left as it is.
    bool SetElement(KoInt64 i, KoData* value);
    bool SetElement(KoString* name, KoData* value);
    bool SetElement(const char* name, KoData* value);
    bool SetElement(const KoWChar* name, KoData* value);
    // The text read by the column's type (KoConvert::TextToData); its failures pass on.
    bool SetElement(KoInt64 i, KoString* text);
    bool SetElement(KoString* name, KoString* text);

    KoData* GetElement(int i) { return GetElement(static_cast<KoInt64>(i)); }
    KoData* GetElement(char) = delete;
    KoData* GetElement(char16_t) = delete;
    bool SetElement(int i, KoData* value) { return SetElement(static_cast<KoInt64>(i), value); }
    bool SetElement(char, KoData*) = delete;
    bool SetElement(char16_t, KoData*) = delete;
    bool SetElement(int i, KoString* text) { return SetElement(static_cast<KoInt64>(i), text); }
    bool SetElement(char, KoString*) = delete;
    bool SetElement(char16_t, KoString*) = delete;

    // The database's handle of the record this row was read from or written to; 0 for a
    // new row. The database reads and writes it directly.
    KoUInt64 recordHandle = 0;

private:
    friend class KoColumnCollection;
    // Takes back the last cell, for a column that could not be recorded after all.
    void DropLast();
    KoData* Cell(KoInt64 i);  // throws MemoryInaccessible outside the cells

    KoColumnCollection* columns;  // the table's, not owned
    KoCollection* cells;
};

// The rows, each locked with the collection's id and owned by it.
class KORVA_API KoRowCollection : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fd000

    explicit KoRowCollection(KoDataTable* table);
    ~KoRowCollection() override;
    KoRowCollection(const KoRowCollection&) = delete;
    KoRowCollection& operator=(const KoRowCollection&) = delete;

    KoInt64 GetType() const override;

    // A new last row with one null cell per column; it stays owned by the collection.
    KoDataRow* NewRow();
    // An invalid index throws MemoryInaccessible.
    KoDataRow* GetRow(KoInt64 i);
    KoInt64 Count();
    // Lets go of one of this collection's rows: the caller's pointer is nulled and the row
    // stays in the table. A row of another table throws OperationFailed; null asserts false.
    void Recycle(KoDataRow** row);

    KoDataRow* GetRow(int i) { return GetRow(static_cast<KoInt64>(i)); }
    KoDataRow* GetRow(char) = delete;
    KoDataRow* GetRow(char16_t) = delete;

private:
    KoDataTable* table;
    KoCollection* rows;
};

class KORVA_API KoDataTable : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fc000

    KoDataTable();  // empty name, no columns, no rows
    ~KoDataTable() override;
    KoDataTable(const KoDataTable&) = delete;
    KoDataTable& operator=(const KoDataTable&) = delete;

    KoInt64 GetType() const override;

    // Owned by the table and locked by it for its whole life.
    KoString* GetName();
    // Replaces the name; null clears it. Narrow text is UTF-8.
    void SetName(KoString* name);
    void SetName(const char* name);
    void SetName(const KoWChar* name);

    // Made with the table and deleted with it.
    KoColumnCollection* Columns;
    KoRowCollection* Rows;

private:
    KoString* name;
};
