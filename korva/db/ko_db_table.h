#pragma once
// A typed table: a named table of records with named, typed fields, kept in the table
// directory of a database. On the node store it is a text-list entry whose strings are the
// field names; its first child is the field-list record "TYPES" (the fields' type codes,
// state word 2 the key field's index), and every further child is one record.
//
// Refusals of this layer are thrown as a KoException with code 0 and the system's own
// (Chinese) message; Open and Create by path use KoDatabaseException codes. A write the
// database refused (write protection, the highest address) is thrown as a KoException
// with code 0 and is never reported as success. Row handles given to the operations that
// change or move a record must name a record linked in this table, else "错误的参数".
//
// A KoDbTable has no lock: callers serialise writers of one table. Threads with channels of
// their own may work on tables of their own in one file: a table being made, or a record
// being added, is seen by the others only whole, a refused one is never left behind, and
// what one thread's calls meet (a refusal, a damaged row) never fails another's.

#include "korva/core/ko_object.h"

class KoChannel;
class KoCollection;
class KoData;
class KoDataTable;
class KoDateTime;
class KoNodeFLD;
class KoNodeTLD;
class KoObjectCollection;
class KoString;
class KoStringCollection;
class KoTable;

class KORVA_API KoDbTable : public KoObject {
public:
    ~KoDbTable() override;
    KoDbTable(const KoDbTable&) = delete;
    KoDbTable& operator=(const KoDbTable&) = delete;

    // Opening and creating. Open of a zero handle, a missing path or an entry that is no
    // table throws KoDatabaseException ArgumentOutOfRange (0x100). Create by path throws
    // CreateFailedTableAlreadyExists (0x600) for a path that exists.
    static KoDbTable* Open(KoChannel* channel, KoInt64 handle);
    static KoDbTable* Open(KoChannel* channel, const KoWChar* path);
    static KoDbTable* Open(KoChannel* channel, const char* path);
    static KoDbTable* Open(KoChannel* channel, KoString* path);
    static void Close(KoDbTable** table);
    static KoInt64 Create(KoChannel* channel, KoString* path);
    static KoInt64 Create(KoChannel* channel, const KoWChar* path);
    static KoInt64 Create(KoChannel* channel, const char* path);
    static KoInt64 Create(KoChannel* channel, KoInt64 directory, KoString* name);
    static bool IsDatatable(KoChannel* channel, KoInt64 handle);

    // The table as a whole. The name is cached at opening.
    KoString* GetName();
    KoInt64 GetHandle();
    void SetName(KoString* name);
    void SetText(KoString* text);
    KoString* GetText();  // owned by the table
    KoDateTime* GetCreateDate();
    KoDateTime* GetChangedDate();
    KoInt64 GetNext();
    KoInt64 GetPrev();
    // Deletes the table: its entry is unlinked and its records deleted with it.
    bool Remove();
    void Refersh();

    // Fields, from 1. Names match ignoring ASCII case.
    KoInt32 FieldCount();
    KoString* GetFieldName(KoInt64 i);
    KoStringCollection* GetFieldsName();
    bool SetFieldName(KoInt32 i, KoString* name);
    KoInt64 GetFieldType(KoInt64 i);
    KoInt32 GetFieldType(KoString* name);
    KoInt64 GetFieldIndex(KoString* name);
    KoInt64 GetFieldIndex(const KoWChar* name);
    KoInt64 FieldAdd(KoString* name, KoInt32 type);
    KoInt64 FieldAdd(const KoWChar* name, KoInt32 type);
    bool FieldMove(KoString* name, KoInt32 delta);
    bool FieldDelete(KoString* name);
    // A null or empty name removes the key.
    bool SetKey(KoString* name);
    KoInt64 GetKeyIndex();
    KoString* GetKey();

    // Records, from 1, in list order.
    KoInt64 DataCount();
    KoCollection* GetHandles();
    KoInt64 DataAdd();
    KoInt64 DataAdd(KoData* keyValue);
    KoInt64 DataAdd(KoString* keyText);
    bool DataRemove(KoInt64 row);
    KoInt64 DataGetFirst();
    KoInt64 DataGetLast();
    KoInt64 DataGetNext(KoInt64 row);
    KoInt64 DataGetPrev(KoInt64 row);
    KoInt64 DataGet(KoInt64 n);
    KoData* DataGetValue(KoInt64 row, KoInt64 field);
    KoString* DataGetValueString(KoInt64 row, KoInt64 field);
    KoInt32 DataGetValueInt32(KoInt64 row, KoInt64 field);
    // The key field refuses a value another record already holds.
    bool DataSetValue(KoInt64 row, KoInt64 field, KoData* value);
    bool DataSetValue(KoInt64 row, KoInt64 field, KoString* text);
    KoDateTime* DataGetCreateDate(KoInt64 row);
    KoDateTime* DataGetChangeDate(KoInt64 row);

    // Text and typed data by the field's type.
    KoString* ValuesConvert(KoInt64 field, KoData* data);
    KoData* ValuesConvert(KoInt64 field, KoString* text);
    KoString* ValuesConvert(KoString* fieldName, KoData* data);
    KoData* ValuesConvert(KoString* fieldName, KoString* text);

    // Exchange with in-memory tables. Select(n): the first n records, or the last -n from
    // the last backwards.
    KoDataTable* Select();
    KoDataTable* Select(KoInt64 n);
    KoInt64 Insert(KoDataTable* table);
    KoInt64 Update(KoDataTable* table);

    // The entries of the table's list ("TYPES" included) whose field holds these bytes.
    KoCollection* GetTargetsAddrCollection(KoInt64 field, KoData* value);
    KoCollection* GetTargetsAddrCollection(KoString* fieldName, KoData* value);
    KoCollection* GetTargetsAddrCollection(KoInt32 field, KoInt32 value);
    KoCollection* GetTargetsAddrCollection(KoString* fieldName, KoInt32 value);
    KoCollection* GetTargetsAddrCollection(KoInt32 field, KoString* text);
    KoCollection* GetTargetsAddrCollection(KoString* fieldName, KoString* text);

    // Positions ("TYPES" is 0 and stays first) and moves.
    KoInt64 DataGetSN(KoInt64 row);
    bool DataMove(KoInt64 row, KoInt64 n);
    bool DataSetSN(KoInt64 row, KoInt64 sn);
    bool Move(KoInt64 n);

    // Ordering, sums and names. Sorts are stable and move records within the table's own
    // list one at a time, so that a crash mid-sort leaves every record in the table.
    static bool com_biger(KoData* a, KoData* b);
    bool ArrangementByLetters(KoString* fieldName);
    bool ArrangementByTime(KoString* fieldName);
    KoInt64 Sum(KoString* fieldName);
    bool SetKeyToName();
    bool SetValueToName(KoInt32 field);
    bool SetValueToName(KoString* fieldName);

    // Listing tables.
    static KoStringCollection* GetDatatableNamesFromRoot(KoChannel* channel);
    static KoStringCollection* GetDatatableNamesFromDir(KoChannel* channel, KoString* path);
    static KoObjectCollection* GetDataTables(KoChannel* channel);

    // Giving back what a table hands out; a locked object (the table's own name or text,
    // say) is left to its holder and only the pointer is nulled. A null pointer variable
    // asserts.
    static void Recycle(KoStringCollection** names);
    static void Recycle(KoObjectCollection** tables);
    static void Recycle(KoCollection** handles);
    static void Recycle(KoData** data);
    static void Recycle(KoString** text);
    static void Recycle(KoDataTable** table);

private:
    KoDbTable() = default;
    void TableReady(KoChannel* channel, KoInt64 handle);
    static KoDbTable* OpenChecked(KoChannel* channel, KoInt64 handle);
    static void Prepare(KoChannel* channel, KoInt64 handle);
    KoInt64 ListHead();
    KoInt64 NewRecord(KoString* rowName, KoInt64 keyField, KoData* keyValue);
    void CheckRow(KoInt64 row);
    KoInt64 CheckedFieldIndex(KoString* name, const KoWChar* message);
    bool KeyTaken(KoInt64 field, KoData* value, KoInt64 row);
    KoCollection* Search(KoInt64 field, KoData* value);
    KoInt64 WriteRows(KoDataTable* table, bool update);
    void ApplyOrder(KoCollection* sorted);

    // The fields as the file holds them (names, types, the key), read once and kept while
    // the engine's generation holds; null when they cannot be kept (see Fields).
    struct Kept;
    Kept* Fields();
    Kept* kept = nullptr;

    KoChannel* channel = nullptr;
    KoString* name = nullptr;
    KoTable* view = nullptr;
    KoInt64 handle = 0;
    KoString* keyName = nullptr;
    KoInt64 keyIndex = 0;
    KoInt64 types = 0;
    KoNodeTLD* textList = nullptr;
    KoNodeFLD* typesNode = nullptr;
};
