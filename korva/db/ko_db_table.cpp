#include "korva/db/ko_db_table.h"

#include <algorithm>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_db_access_internal.h"
#include "korva/db/ko_node.h"
#include "korva/db/ko_node_fld.h"
#include "korva/db/ko_node_hd.h"
#include "korva/db/ko_node_pd.h"
#include "korva/db/ko_node_tld.h"
#include "korva/db/ko_s_node.h"
#include "korva/db/ko_s_node_internal.h"
#include "korva/db/ko_table.h"
#include "korva/korva.h"

namespace {

// The system's own refusal texts, code point for code point.
constexpr const KoWChar* kBadArgument = u"错误的参数";
constexpr const KoWChar* kFieldExists = u"字段已经存在";
constexpr const KoWChar* kFieldNotFound = u"找不到字段";
constexpr const KoWChar* kFieldNotFoundBang = u"找不到字段!";
constexpr const KoWChar* kNoSuchField = u"字段不存在";
constexpr const KoWChar* kHasKey = u"此表已设置主键，请使用其他重载方法！";
constexpr const KoWChar* kHasNoKey = u"此表未设置主键，请使用其他重载方法！";
constexpr const KoWChar* kRecordExists = u"要添加的数据已经存在！";
constexpr const KoWChar* kBadFieldIndex = u"错误的字段索引";
constexpr const KoWChar* kDuplicateKey = u"主键的值不能重复!";
constexpr const KoWChar* kTableExists = u"名为的表已经存在";
constexpr const KoWChar* kNotDirectory = u"指定的句柄指向的不是目录";
constexpr const KoWChar* kNoColumn = u"不存在的列 ";
constexpr const KoWChar* kColumn = u"列 ";
constexpr const KoWChar* kColumnType = u" 的数据类型不同";
constexpr const KoWChar* kNoKey = u"未设置m_key";
constexpr const KoWChar* kWriteRefused = u"The database refused the write";

constexpr const KoWChar* kTypesName = u"TYPES";
constexpr const KoWChar* kRowName = u"ROW";
constexpr const KoWChar* kDataTableRoot = u"DATATABLE";
constexpr KoInt32 kKeyWord = 2;     // state word of "TYPES" that holds the key index
constexpr KoInt64 kFirstValue = 7;  // content slot of value 1

// Database exception codes of opening and creating.
constexpr KoUInt64 kDbArgumentOutOfRange = 0x100;
constexpr KoUInt64 kDbOperationFailed = 0x500;
constexpr KoUInt64 kDbTableExists = 0x600;

KoException* Refusal(const KoWChar* text) { return KoExceptionFactory::CreateException(text); }

KoException* Refusal(const KoWChar* head, KoString* middle, const KoWChar* tail) {
    KoString* text = KoStringFactory::CreateString(head);
    if (middle) text->Append(middle);
    if (tail) text->Append(tail);
    KoException* e = KoExceptionFactory::CreateException(text);
    KoStringFactory::Recycle(&text);
    return e;
}

// The node layer's address lists are plain objects: deleted, not pooled.
struct Deleted {
    static void Give(KoCollection** o) {
        delete *o;
        *o = nullptr;
    }
};
using CollectionHold = korva::Hold<KoCollection, Deleted>;

// Write protection is reported by the engine only through its flag and error record:
// without this check a refused insert would read as success. Throws before anything is
// written when the database already refuses writes, and after the operation when one of
// its own writes was refused or failed; other threads' refusals on the file are theirs.
class WriteCheck {
public:
    explicit WriteCheck(KoChannel* channel) {
        if (channel->G_WS() != 0) throw Refusal(kWriteRefused);
        writeErrors = KoDbAccess::ThreadWriteErrors();
    }
    void Done() {
        if (KoDbAccess::ThreadWriteErrors() != writeErrors) throw Refusal(kWriteRefused);
    }

private:
    KoInt64 writeErrors;
};

// The int32 array (1, v) that the search forms look for.
KoData* OneInt32(KoInt32 v) {
    KoData* data = KoDataFactory::CreateData();
    data->NewSize(8);
    data->SetValueInt32(0, 1);
    data->SetValueInt32(1, v);
    return data;
}

// The sort key of a stored date: year to second, in 64 bits so that no year overflows.
// A month counts 31 days, so that the 31st sorts before the next month's 1st; the key is
// only compared, never stored.
KoInt64 DateKey(KoData* value) {
    KoInt64 key = value->GetValueInt32(1);
    key = key * 12 + value->GetValueInt32(2);
    key = key * 31 + value->GetValueInt32(3);
    key = key * 24 + value->GetValueInt32(4);
    key = key * 60 + value->GetValueInt32(5);
    key = key * 60 + value->GetValueInt32(6);
    return key;
}

// The records Select(n) takes: the first n, or the last -n from the last backwards. On a
// file only those are walked, so a few at either end of a large table cost a few steps.
std::vector<KoInt64> EndRecords(KoDbTable* table, KoChannel* channel, KoInt64 list, KoInt64 n) {
    std::vector<KoInt64> chosen;
    if (n == 0) return chosen;
    if (list > 0 && KoDbAccess::EndRecords(channel, list, n, chosen) != -2) return chosen;
    CollectionHold records{table->GetHandles()};
    KoInt64 count = records.get()->Count();
    if (n > 0)
        for (KoInt64 k = 0; k < count && k < n; ++k)
            chosen.push_back(static_cast<KoInt64>(records.get()->GetElement(k)));
    else
        for (KoInt64 k = count - 1, wanted = n == INT64_MIN ? INT64_MAX : -n;
             k >= 0 && count - k <= wanted; --k)
            chosen.push_back(static_cast<KoInt64>(records.get()->GetElement(k)));
    return chosen;
}

// The records in front of row, counted up to most (below 0 when row is no list node).
KoInt64 RecordsBefore(KoChannel* channel, KoInt64 row, KoInt64 most) {
    KoInt64 nodes = KoDbAccess::NodesBefore(channel, row, most == INT64_MAX ? most : most + 1);
    if (nodes == -2) nodes = KoNode::GetSN(channel, row) - 1;
    return nodes - 1;  // "TYPES" stands in front of every record
}

}  // namespace

// ---- what the table keeps --------------------------------------------------------------

// Every call of the layer needs the field names, their types or the key; reading them is
// most of a record write. They are kept with the engine's generation: the table's text
// list and "TYPES" records are marked kept, so that replacing their contents counts as a
// change, and any other write to bytes they were read from counts as one anyway.
struct KoDbTable::Kept {
    KoInt64 generation = -1;
    std::vector<KoString*> names;  // field i at i - 1, owned
    std::vector<KoInt32> format;   // the "TYPES" format array: field i's type at i + 7
    KoInt64 keyIndex = 0;

    ~Kept() { Clear(); }
    void Clear() {
        for (KoString*& text : names) KoStringFactory::Recycle(&text);
        names.clear();
    }
    KoInt32 Type(KoInt64 i) const {
        std::size_t k = static_cast<std::size_t>(i + kFirstValue);
        return k < format.size() ? format[k] : 0;
    }
    // The first field whose name equals text ignoring ASCII case, 0 when none.
    KoInt64 Index(KoString* text) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i]->Equals(text, true)) return static_cast<KoInt64>(i) + 1;
        return 0;
    }
};

KoDbTable::Kept* KoDbTable::Fields() {
    KoInt64 generation = KoDbAccess::Generation(channel);
    if (generation < 0) return nullptr;
    if (kept && kept->generation == generation) return kept;
    if (!kept) kept = new Kept();
    kept->generation = -1;
    // Anything unusual (a damaged record, a refused read) is left to the calls that read
    // the file themselves, so that they report it as they always did.
    try {
        KoInt64 textRecord = KoNodePD::GetLD(channel, handle);
        KoInt64 typesRecord = KoNodePD::GetLD(channel, types);
        if (!KoDbAccess::Keep(channel, textRecord) || !KoDbAccess::Keep(channel, typesRecord))
            return nullptr;
        kept->Clear();
        KoInt32 count = textList->Count();
        for (KoInt64 i = 1; i <= count; ++i) {
            kept->names.push_back(KoStringFactory::CreateString());
            KoSNode::GetString(channel, handle, i + kFirstValue, kept->names.back());
        }
        korva::DataHold format{korva::db::ReadFormat(channel, typesRecord)};
        std::vector<KoInt32> elements;
        for (KoInt64 k = 0; (k + 1) * 4 <= format.get()->GetSize(); ++k)
            elements.push_back(format.get()->GetValueInt32(k));
        KoInt64 key = typesNode->GetState(kKeyWord);
        // Reading writes nothing; a generation that moved means the reads cannot be trusted.
        if (KoDbAccess::Generation(channel) != generation) return nullptr;
        kept->format = std::move(elements);
        kept->keyIndex = key;
        kept->generation = generation;
        return kept;
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        return nullptr;
    }
}

// ---- opening and creating -------------------------------------------------------------

KoDbTable::~KoDbTable() {
    delete kept;
    delete view;
    delete textList;
    delete typesNode;
    if (keyName) KoStringFactory::Recycle(&keyName);
}

void KoDbTable::TableReady(KoChannel* ch, KoInt64 h) {
    channel = ch;
    handle = h;
    view = new KoTable(ch, h);
    textList = new KoNodeTLD(ch, h);
    name = view->GetName();
    types = view->GetFirst();
    typesNode = new KoNodeFLD(ch, types);
    try {
        keyName = GetKey();
        keyIndex = GetKeyIndex();
    } catch (KoException* e) {
        keyName = nullptr;
        keyIndex = 0;
        KoExceptionFactory::Recycle(&e);
    }
}

KoDbTable* KoDbTable::OpenChecked(KoChannel* ch, KoInt64 h) {
    if (h == 0 || !IsDatatable(ch, h))
        throw KoExceptionFactory::CreateDatabaseException(kDbArgumentOutOfRange);
    auto* table = new KoDbTable();
    try {
        table->TableReady(ch, h);
    } catch (KoException*) {
        delete table;
        throw;
    }
    return table;
}

KoDbTable* KoDbTable::Open(KoChannel* ch, KoInt64 h) {
    return korva::Traced(
        "KoDbTable", "Open", [&] { return OpenChecked(ch, h); },
        korva::Arg("KoChannel*", reinterpret_cast<KoUInt64>(ch)), korva::Arg("handle", h));
}

KoDbTable* KoDbTable::Open(KoChannel* ch, KoString* path) {
    return korva::Traced(
        "KoDbTable", "Open", [&] { return OpenChecked(ch, KoTable::Access(ch, path)); },
        korva::Arg("KoChannel*", reinterpret_cast<KoUInt64>(ch)), korva::Arg("KoString*", path));
}

KoDbTable* KoDbTable::Open(KoChannel* ch, const KoWChar* path) {
    korva::StringHold p{KoStringFactory::CreateString(path)};
    return korva::Traced(
        "KoDbTable", "Open", [&] { return OpenChecked(ch, KoTable::Access(ch, p.get())); },
        korva::Arg("KoChannel*", reinterpret_cast<KoUInt64>(ch)), korva::Arg("KoWChar*", path));
}

KoDbTable* KoDbTable::Open(KoChannel* ch, const char* path) {
    korva::StringHold p{KoStringFactory::CreateString(path)};
    return korva::Traced(
        "KoDbTable", "Open", [&] { return OpenChecked(ch, KoTable::Access(ch, p.get())); },
        korva::Arg("KoChannel*", reinterpret_cast<KoUInt64>(ch)), korva::Arg("KoChar*", path));
}

void KoDbTable::Close(KoDbTable** table) {
    if (table == nullptr) {
        KorvaAssert(false);
        return;
    }
    delete *table;
    *table = nullptr;
}

// Gives a new table entry its "TYPES" record without a key, linked whole: named, and its
// state word 2 (the key's index) 0, which makes the state array (2, 0, 0).
void KoDbTable::Prepare(KoChannel* ch, KoInt64 entry) {
    KoInt64 list = KoNodeHD::Create(ch, entry);
    if (list <= 0) throw Refusal(kWriteRefused);
    korva::StringHold typesName{KoStringFactory::CreateString(kTypesName)};
    KoInt64 typesEntry = korva::db::CreateFieldList(ch, list, false, {}, [&](KoInt64 record) {
        return korva::db::WriteName(ch, record, LDTYPE::FLDTYPE, typesName.get()) &&
               korva::db::PutArray(ch, record, FLDTYPE::STATE, {kKeyWord, 0, 0});
    });
    if (typesEntry <= 0) throw Refusal(kWriteRefused);
}

KoInt64 KoDbTable::Create(KoChannel* ch, KoString* path) {
    // One step for other threads on the file: the path is found free and the table made
    // whole before any of them looks.
    KoDbHold hold(ch);
    if (KoTable::Access(ch, path) != 0)
        throw KoExceptionFactory::CreateDatabaseException(kDbTableExists);
    WriteCheck check(ch);
    KoInt64 entry = KoTable::Access(ch, path, true, LDTYPE::TLDTYPE);
    if (entry < 1) throw KoExceptionFactory::CreateDatabaseException(kDbOperationFailed);
    Prepare(ch, entry);
    check.Done();
    return entry;
}

KoInt64 KoDbTable::Create(KoChannel* ch, const KoWChar* path) {
    korva::StringHold p{KoStringFactory::CreateString(path)};
    return Create(ch, p.get());
}

KoInt64 KoDbTable::Create(KoChannel* ch, const char* path) {
    korva::StringHold p{KoStringFactory::CreateString(path)};
    return Create(ch, p.get());
}

KoInt64 KoDbTable::Create(KoChannel* ch, KoInt64 directory, KoString* tableName) {
    KoDbHold hold(ch);
    WriteCheck check(ch);
    KoTable dir(ch, directory);
    if (dir.Find(tableName) != 0) throw Refusal(kTableExists);
    KoInt64 list = KoNodePD::GetHD(ch, directory);
    if (list <= 0) throw Refusal(kNotDirectory);
    KoInt64 entry = korva::db::CreateNamed(ch, LDTYPE::TLDTYPE, list, tableName);
    if (entry <= 0) throw Refusal(kWriteRefused);
    Prepare(ch, entry);
    check.Done();
    return entry;
}

bool KoDbTable::IsDatatable(KoChannel* ch, KoInt64 h) {
    if (h == 0 || ch == nullptr) return false;
    if (ch->G_T(1, h) != static_cast<KoInt64>(KoDatabaseInfo::ISPD)) return false;
    if (KoSNode::GetNodeType(ch, h) != LDTYPE::TLDTYPE) return false;
    KoInt64 list = KoNodePD::GetHD(ch, h);
    if (list <= 0) return false;
    KoInt64 first = KoNodeHD::GetFirst(ch, list);
    if (first <= 0) return false;
    if (KoSNode::GetNodeType(ch, first) != LDTYPE::FLDTYPE) return false;
    korva::StringHold firstName{KoStringFactory::CreateString()};
    KoSNode::GetName(ch, first, firstName.get());
    return firstName.get()->Equals(kTypesName);
}

// ---- the table as a whole -------------------------------------------------------------

KoString* KoDbTable::GetName() { return name; }
KoInt64 KoDbTable::GetHandle() { return handle; }

void KoDbTable::SetName(KoString* newName) {
    WriteCheck check(channel);
    textList->PutName(newName);
    check.Done();
}

void KoDbTable::SetText(KoString* text) {
    WriteCheck check(channel);
    textList->PutText(text);
    check.Done();
}

KoString* KoDbTable::GetText() { return textList->GetText(); }
KoDateTime* KoDbTable::GetCreateDate() { return textList->GetCreateDate(); }
KoDateTime* KoDbTable::GetChangedDate() { return textList->GetChangeDate(); }
KoInt64 KoDbTable::GetNext() { return KoNode::GetNext(channel, handle); }
KoInt64 KoDbTable::GetPrev() { return KoNode::GetPrev(channel, handle); }

bool KoDbTable::Remove() {
    // The whole table goes: its entry is unlinked and its records are deleted with it.
    WriteCheck check(channel);
    KoNodePD entry(channel, handle);
    entry.RemoveAll();
    check.Done();
    return true;
}

void KoDbTable::Refersh() {}

KoInt64 KoDbTable::ListHead() { return KoNodePD::GetHD(channel, handle); }

// ---- fields ---------------------------------------------------------------------------

KoInt32 KoDbTable::FieldCount() {
    if (Kept* k = Fields()) return static_cast<KoInt32>(k->names.size());
    return textList->Count();
}

KoString* KoDbTable::GetFieldName(KoInt64 i) {
    if (i == 0) throw Refusal(kBadArgument);
    Kept* k = Fields();
    if (k && i >= 1 && i <= static_cast<KoInt64>(k->names.size()))
        return KoStringFactory::CreateString(k->names[static_cast<std::size_t>(i - 1)]);
    KoString* text = KoStringFactory::CreateString();
    try {
        KoSNode::GetString(channel, handle, i + kFirstValue, text);
    } catch (KoException*) {
        KoStringFactory::Recycle(&text);
        throw;
    }
    return text;
}

KoStringCollection* KoDbTable::GetFieldsName() {
    auto* names = new KoStringCollection();
    try {
        for (KoInt64 i = 1, n = FieldCount(); i <= n; ++i) names->Push(GetFieldName(i));
    } catch (KoException*) {
        Recycle(&names);
        throw;
    }
    return names;
}

KoInt64 KoDbTable::GetFieldIndex(KoString* fieldName) {
    if (fieldName == nullptr) return 0;
    if (Kept* k = Fields()) return k->Index(fieldName);
    korva::StringHold buffer{KoStringFactory::CreateString()};
    for (KoInt64 i = 1, n = FieldCount(); i <= n; ++i) {
        KoSNode::GetString(channel, handle, i + kFirstValue, buffer.get());
        if (buffer.get()->Equals(fieldName, true)) return i;
    }
    return 0;
}

KoInt64 KoDbTable::GetFieldIndex(const KoWChar* fieldName) {
    korva::StringHold n{KoStringFactory::CreateString(fieldName)};
    return GetFieldIndex(n.get());
}

KoInt64 KoDbTable::CheckedFieldIndex(KoString* fieldName, const KoWChar* message) {
    KoInt64 i = GetFieldIndex(fieldName);
    if (i == 0) throw Refusal(message);
    return i;
}

bool KoDbTable::SetFieldName(KoInt32 i, KoString* fieldName) {
    // A name beyond the fields would raise the count past the records' values.
    if (i < 1 || i > FieldCount()) throw Refusal(kBadArgument);
    if (GetFieldIndex(fieldName) != 0) throw Refusal(kFieldExists);
    WriteCheck check(channel);
    textList->PutString(i, fieldName);
    check.Done();
    return true;
}

KoInt64 KoDbTable::GetFieldType(KoInt64 i) {
    if (i + kFirstValue >= 0)
        if (Kept* k = Fields()) return static_cast<KoInt64>(k->Type(i));
    return static_cast<KoInt64>(static_cast<KoInt32>(KoNodeFLD::GetDataType(channel, types, i)));
}

KoInt32 KoDbTable::GetFieldType(KoString* fieldName) {
    return static_cast<KoInt32>(GetFieldType(CheckedFieldIndex(fieldName, kFieldNotFound)));
}

KoInt64 KoDbTable::FieldAdd(KoString* fieldName, KoInt32 type) {
    if (GetFieldIndex(fieldName) != 0) throw Refusal(kFieldExists);
    WriteCheck check(channel);
    KoInt64 index = textList->AddString(fieldName);
    CollectionHold entries{view->GetHandles()};
    korva::DataHold empty{KoDataFactory::CreateData()};
    for (KoInt64 k = 0; k < entries.get()->Count(); ++k)
        KoNodeFLD::AddData(channel, static_cast<KoInt64>(entries.get()->GetElement(k)), empty.get(),
                           type);
    check.Done();
    return index;
}

KoInt64 KoDbTable::FieldAdd(const KoWChar* fieldName, KoInt32 type) {
    korva::StringHold n{KoStringFactory::CreateString(fieldName)};
    return FieldAdd(n.get(), type);
}

bool KoDbTable::FieldMove(KoString* fieldName, KoInt32 delta) {
    KoInt64 i = CheckedFieldIndex(fieldName, kNoSuchField);
    WriteCheck check(channel);
    korva::StringHold key{GetKey()};
    textList->MoveString(static_cast<KoInt32>(i), delta);
    CollectionHold entries{view->GetHandles()};
    for (KoInt64 k = 0; k < entries.get()->Count(); ++k) {
        KoNodeFLD node(channel, static_cast<KoInt64>(entries.get()->GetElement(k)));
        node.MoveData(static_cast<KoInt32>(i), delta);
    }
    view->Refersh();
    SetKey(key.get());
    check.Done();
    return true;
}

bool KoDbTable::FieldDelete(KoString* fieldName) {
    KoInt64 i = CheckedFieldIndex(fieldName, kNoSuchField);
    WriteCheck check(channel);
    // The key goes with its field however the name is written: restoring it by a name
    // that no longer exists would fail after the field was deleted.
    if (GetKeyIndex() == i) SetKey(nullptr);
    korva::StringHold key{GetKey()};
    textList->DeleteString(static_cast<KoUInt32>(i));
    CollectionHold entries{view->GetHandles()};
    for (KoInt64 k = 0; k < entries.get()->Count(); ++k) {
        KoNodeFLD node(channel, static_cast<KoInt64>(entries.get()->GetElement(k)));
        node.DeleteData(static_cast<KoInt32>(i));
    }
    view->Refersh();
    SetKey(key.get());
    check.Done();
    return true;
}

bool KoDbTable::SetKey(KoString* fieldName) {
    KoInt64 i = 0;
    if (fieldName != nullptr && fieldName->GetLength() > 0)
        i = CheckedFieldIndex(fieldName, kNoSuchField);
    WriteCheck check(channel);
    typesNode->SetState(static_cast<KoInt32>(i), kKeyWord);
    check.Done();
    return true;
}

KoInt64 KoDbTable::GetKeyIndex() {
    if (Kept* k = Fields()) return k->keyIndex;
    return typesNode->GetState(kKeyWord);
}

KoString* KoDbTable::GetKey() {
    KoInt64 k = GetKeyIndex();
    return k < 1 ? nullptr : GetFieldName(k);
}

// ---- records --------------------------------------------------------------------------

KoInt64 KoDbTable::DataCount() { return view->Count() - 1; }

KoCollection* KoDbTable::GetHandles() {
    KoCollection* all = view->GetHandles();
    if (all->Count() > 0) all->RemoveElement(0);
    return all;
}

// A record at the end of the table with an empty value of every field's type, named
// rowName, or holding keyValue in field keyField. It is linked only once it is whole, so
// other threads never read it half made and a refused write leaves no row behind.
KoInt64 KoDbTable::NewRecord(KoString* rowName, KoInt64 keyField, KoData* keyValue) {
    KoInt64 list = ListHead();
    std::vector<KoInt32> values;
    for (KoInt64 i = 1, n = FieldCount(); i <= n; ++i)
        values.push_back(static_cast<KoInt32>(GetFieldType(i)));
    KoInt32 keyType = keyField > 0 ? static_cast<KoInt32>(GetFieldType(keyField)) : 0;
    auto fill = [&](KoInt64 record) {
        if (rowName && !korva::db::WriteName(channel, record, LDTYPE::FLDTYPE, rowName))
            return false;
        if (keyField < 1) return true;
        korva::db::SlotType type{.set = true, .code = keyType, .fill = 0, .raise = true};
        return korva::db::WriteSlot(channel, record, keyField + kFirstValue,
                                    keyValue ? keyValue->GetPointer() : nullptr,
                                    keyValue ? keyValue->GetSize() : 0, type);
    };
    KoInt64 record = korva::db::CreateFieldList(channel, list, true, values, fill);
    if (record <= 0) throw Refusal(kWriteRefused);
    return record;
}

KoInt64 KoDbTable::DataAdd() {
    if (GetKeyIndex() != 0) throw Refusal(kHasKey);
    WriteCheck check(channel);
    korva::StringHold rowName{KoStringFactory::CreateString(kRowName)};
    KoInt64 record = NewRecord(rowName.get(), 0, nullptr);
    check.Done();
    return record;
}

KoInt64 KoDbTable::DataAdd(KoData* keyValue) {
    KoInt64 k = GetKeyIndex();
    if (k == 0) throw Refusal(kHasNoKey);
    if (KeyTaken(k, keyValue, 0)) throw Refusal(kRecordExists);
    WriteCheck check(channel);
    KoInt64 record = NewRecord(nullptr, k, keyValue);
    view->Refersh();
    check.Done();
    return record;
}

KoInt64 KoDbTable::DataAdd(KoString* keyText) {
    KoInt64 k = GetKeyIndex();
    if (k == 0) throw Refusal(kHasNoKey);
    korva::DataHold value{ValuesConvert(k, keyText)};
    return DataAdd(value.get());
}

// Delete, update and move work on records linked in this table only: a stale handle (a
// record already removed) or one of another table would unlink or rewrite nodes that are
// not this table's.
void KoDbTable::CheckRow(KoInt64 row) {
    if (row <= 0 || row == types) throw Refusal(kBadArgument);
    if (channel->G_T(1, row) != static_cast<KoInt64>(KoDatabaseInfo::ISPD))
        throw Refusal(kBadArgument);
    if (!KoNode::IsLinked(channel, row, ListHead())) throw Refusal(kBadArgument);
}

bool KoDbTable::DataRemove(KoInt64 row) {
    CheckRow(row);
    WriteCheck check(channel);
    KoNodePD::RemovePD(channel, row);
    KoNodePD::RemoveLD(channel, row);
    check.Done();
    return true;
}

KoInt64 KoDbTable::DataGetFirst() {
    KoInt64 list = ListHead();
    if (list <= 0) return 0;
    KoInt64 first = KoNodeHD::GetFirst(channel, list);
    return first <= 0 ? 0 : KoNode::GetNext(channel, first);
}

KoInt64 KoDbTable::DataGetLast() {
    KoInt64 list = ListHead();
    if (list <= 0) return 0;
    KoInt64 last = KoNodeHD::GetLast(channel, list);
    return last == KoNodeHD::GetFirst(channel, list) ? 0 : last;
}

KoInt64 KoDbTable::DataGetNext(KoInt64 row) { return KoNode::GetNext(channel, row); }

KoInt64 KoDbTable::DataGetPrev(KoInt64 row) {
    KoInt64 prev = KoNode::GetPrev(channel, row);
    return prev == types ? 0 : prev;
}

KoInt64 KoDbTable::DataGet(KoInt64 n) {
    if (n < 1) return 0;
    KoInt64 list = ListHead();
    if (list <= 0) return 0;
    KoInt64 node = KoNodeHD::Get(channel, list, n + 1);
    return node < 0 ? 0 : node;
}

KoData* KoDbTable::DataGetValue(KoInt64 row, KoInt64 field) {
    KoData* data = KoDataFactory::CreateData();
    try {
        // The entry's record and the value in one step; the node layer's calls report
        // anything unusual.
        if (KoDbAccess::ReadEntryContents(channel, row, field + kFirstValue, data) < 0)
            KoNodeFLD::GetData(channel, row, field, data);
    } catch (KoException*) {
        KoDataFactory::Recycle(&data);
        throw;
    }
    return data;
}

KoString* KoDbTable::DataGetValueString(KoInt64 row, KoInt64 field) {
    korva::DataHold value{DataGetValue(row, field)};
    return KoConvert::DataToText(value.get(), GetFieldType(field));
}

KoInt32 KoDbTable::DataGetValueInt32(KoInt64 row, KoInt64 field) {
    korva::DataHold value{DataGetValue(row, field)};
    if (value.get()->GetValueInt32(0) != 1) return 0;
    return value.get()->GetValueInt32(1);
}

bool KoDbTable::DataSetValue(KoInt64 row, KoInt64 field, KoData* value) {
    if (field < 1 || field > FieldCount()) throw Refusal(kBadFieldIndex);
    CheckRow(row);
    // The key as the file holds it now: a key set after opening is enforced at once.
    KoInt64 k = GetKeyIndex();
    if (k > 0 && field == k && KeyTaken(k, value, row)) throw Refusal(kDuplicateKey);
    WriteCheck check(channel);
    KoNodeFLD::PutData(channel, row, field, value, static_cast<KoInt32>(GetFieldType(field)));
    check.Done();
    return true;
}

bool KoDbTable::DataSetValue(KoInt64 row, KoInt64 field, KoString* text) {
    korva::DataHold value{ValuesConvert(field, text)};
    return DataSetValue(row, field, value.get());
}

KoDateTime* KoDbTable::DataGetCreateDate(KoInt64 row) {
    KoNodeFLD node(channel, row);
    return node.GetCreateDate();
}

KoDateTime* KoDbTable::DataGetChangeDate(KoInt64 row) {
    KoNodeFLD node(channel, row);
    return node.GetChangeDate();
}

// ---- value conversion -----------------------------------------------------------------

KoString* KoDbTable::ValuesConvert(KoInt64 field, KoData* data) {
    return KoConvert::DataToText(data, GetFieldType(field));
}

KoData* KoDbTable::ValuesConvert(KoInt64 field, KoString* text) {
    return KoConvert::TextToData(text, GetFieldType(field));
}

KoString* KoDbTable::ValuesConvert(KoString* fieldName, KoData* data) {
    return ValuesConvert(CheckedFieldIndex(fieldName, kFieldNotFoundBang), data);
}

KoData* KoDbTable::ValuesConvert(KoString* fieldName, KoString* text) {
    return ValuesConvert(CheckedFieldIndex(fieldName, kFieldNotFoundBang), text);
}

// ---- search by value ------------------------------------------------------------------

KoCollection* KoDbTable::Search(KoInt64 field, KoData* value) {
    auto* found = new KoCollection();
    try {
        CollectionHold entries{view->GetHandles()};
        korva::DataHold held{KoDataFactory::CreateData()};
        KoInt64 size = value ? value->GetSize() : 0;
        for (KoInt64 k = 0; k < entries.get()->Count(); ++k) {
            KoInt64 entry = static_cast<KoInt64>(entries.get()->GetElement(k));
            if (KoNodeFLD::GetDataSize(channel, entry, field) != size) continue;
            KoNodeFLD::GetData(channel, entry, field, held.get());
            if (held.get()->GetSize() == size &&
                (size == 0 || held.get()->Equals(value->GetPointer(), size)))
                found->Push(static_cast<KoUInt64>(entry));
        }
    } catch (KoException*) {
        delete found;
        throw;
    }
    return found;
}

// Another record already holds the value: "TYPES" and the record itself do not count.
bool KoDbTable::KeyTaken(KoInt64 field, KoData* value, KoInt64 row) {
    CollectionHold found{Search(field, value)};
    for (KoInt64 k = 0; k < found.get()->Count(); ++k) {
        KoInt64 entry = static_cast<KoInt64>(found.get()->GetElement(k));
        if (entry != types && entry != row) return true;
    }
    return false;
}

KoCollection* KoDbTable::GetTargetsAddrCollection(KoInt64 field, KoData* value) {
    return Search(field, value);
}

KoCollection* KoDbTable::GetTargetsAddrCollection(KoString* fieldName, KoData* value) {
    return Search(CheckedFieldIndex(fieldName, kBadFieldIndex), value);
}

KoCollection* KoDbTable::GetTargetsAddrCollection(KoInt32 field, KoInt32 v) {
    korva::DataHold value{OneInt32(v)};
    return Search(field, value.get());
}

KoCollection* KoDbTable::GetTargetsAddrCollection(KoString* fieldName, KoInt32 v) {
    korva::DataHold value{OneInt32(v)};
    return Search(CheckedFieldIndex(fieldName, kBadFieldIndex), value.get());
}

KoCollection* KoDbTable::GetTargetsAddrCollection(KoInt32 field, KoString* text) {
    korva::DataHold value{ValuesConvert(static_cast<KoInt64>(field), text)};
    return Search(field, value.get());
}

KoCollection* KoDbTable::GetTargetsAddrCollection(KoString* fieldName, KoString* text) {
    KoInt64 field = CheckedFieldIndex(fieldName, kBadFieldIndex);
    korva::DataHold value{ValuesConvert(field, text)};
    return Search(field, value.get());
}

// ---- exchange with in-memory tables ---------------------------------------------------

KoDataTable* KoDbTable::Select() { return Select(INT64_MAX); }

KoDataTable* KoDbTable::Select(KoInt64 n) {
    auto* table = new KoDataTable();
    try {
        table->SetName(name);
        KoInt64 fields = FieldCount();
        for (KoInt64 i = 1; i <= fields; ++i) {
            korva::StringHold fieldName{GetFieldName(i)};
            table->Columns->Add(fieldName.get(), GetFieldType(i));
        }
        std::vector<KoInt64> chosen = EndRecords(this, channel, ListHead(), n);
        for (KoInt64 record : chosen) {
            KoDataRow* row = table->Rows->NewRow();
            row->recordHandle = static_cast<KoUInt64>(record);
            for (KoInt64 c = 0; c < fields; ++c) {
                korva::DataHold value{DataGetValue(record, c + 1)};
                row->SetElement(c, value.get());
            }
        }
    } catch (KoException*) {
        delete table;
        throw;
    }
    return table;
}

KoInt64 KoDbTable::WriteRows(KoDataTable* table, bool update) {
    KoInt64 count = 0;
    KoInt64 columns = table->Columns->Count();
    for (KoInt64 r = 0; r < table->Rows->Count(); ++r) {
        KoDataRow* row = table->Rows->GetRow(r);
        KoInt64 record = static_cast<KoInt64>(row->recordHandle);
        if (!update || record == 0) {
            record = DataAdd();
            row->recordHandle = static_cast<KoUInt64>(record);
        } else {
            CheckRow(record);
        }
        ++count;
        for (KoInt64 c = 0; c < columns; ++c) {
            KoString* column = table->Columns->GetColumn(c);
            KoInt64 i = GetFieldIndex(column);
            if (i == 0) throw Refusal(kNoColumn, column, nullptr);
            if (GetFieldType(column) != static_cast<KoInt32>(table->Columns->GetElementType(c)))
                throw Refusal(kColumn, column, kColumnType);
            if (KoData* cell = row->GetElement(c)) DataSetValue(record, i, cell);
        }
    }
    return count;
}

KoInt64 KoDbTable::Insert(KoDataTable* table) { return WriteRows(table, false); }
KoInt64 KoDbTable::Update(KoDataTable* table) { return WriteRows(table, true); }

// ---- positions and moves --------------------------------------------------------------

KoInt64 KoDbTable::DataGetSN(KoInt64 row) { return KoNode::GetSN(channel, row) - 1; }

bool KoDbTable::DataMove(KoInt64 row, KoInt64 n) {
    CheckRow(row);
    WriteCheck check(channel);
    if (n >= 1) {
        KoNode::MoveDown(channel, row, n);
    } else {
        // Never past "TYPES": at most as many places as records stand in front, counted
        // only as far as the move reaches.
        KoInt64 wanted = n == INT64_MIN ? INT64_MAX : -n;
        KoInt64 places = std::min(wanted, RecordsBefore(channel, row, wanted));
        if (places > 0) KoNode::MoveUp(channel, row, -places);
    }
    check.Done();
    return true;
}

bool KoDbTable::DataSetSN(KoInt64 row, KoInt64 sn) { return DataMove(row, sn - DataGetSN(row)); }

bool KoDbTable::Move(KoInt64 n) {
    WriteCheck check(channel);
    if (n < 0)
        KoNode::MoveUp(channel, handle, n);
    else
        KoNode::MoveDown(channel, handle, n);
    check.Done();
    return true;
}

// ---- ordering, sums and names ---------------------------------------------------------

bool KoDbTable::com_biger(KoData* a, KoData* b) {
    KoInt64 sa = a->GetSize(), sb = b->GetSize();
    const KoByte* pa = a->GetPointer();
    const KoByte* pb = b->GetPointer();
    for (KoInt64 k = 0; k < sa && k < sb; ++k) {
        if (pb[k] < pa[k]) return true;
        if (pa[k] < pb[k]) return false;
    }
    return sa > sb;
}

// Puts the records in the given order by moving each, in turn, to the end of the table's
// own list. Every step is one engine move inside the list, so a record is never outside
// the table, whenever the file is synced or the process dies.
void KoDbTable::ApplyOrder(KoCollection* sorted) {
    WriteCheck check(channel);
    // Through the list's last link: counting the list and walking to its end for every
    // record made a sort take time in the square of the table's size.
    KoInt64 list = ListHead();
    for (KoInt64 k = 0; k < sorted->Count(); ++k) {
        auto record = static_cast<KoInt64>(sorted->GetElement(k));
        if (KoNode::GetNext(channel, record) != 0) channel->MT(record, list);
    }
    check.Done();
}

bool KoDbTable::ArrangementByLetters(KoString* fieldName) {
    KoInt64 i = CheckedFieldIndex(fieldName, kBadFieldIndex);
    CollectionHold records{GetHandles()};
    KoInt64 n = records.get()->Count();
    std::vector<KoData*> values(static_cast<size_t>(n), nullptr);
    std::vector<KoInt64> order(static_cast<size_t>(n));
    try {
        for (KoInt64 k = 0; k < n; ++k) {
            order[static_cast<size_t>(k)] = k;
            values[static_cast<size_t>(k)] =
                DataGetValue(static_cast<KoInt64>(records.get()->GetElement(k)), i);
        }
        // Only strictly smaller values move ahead: equal values keep their order.
        std::stable_sort(order.begin(), order.end(), [&](KoInt64 x, KoInt64 y) {
            return com_biger(values[static_cast<size_t>(y)], values[static_cast<size_t>(x)]);
        });
    } catch (KoException*) {
        for (KoData*& v : values)
            if (v) KoDataFactory::Recycle(&v);
        throw;
    }
    for (KoData*& v : values)
        if (v) KoDataFactory::Recycle(&v);
    CollectionHold sorted{new KoCollection()};
    for (KoInt64 k : order) sorted.get()->Push(records.get()->GetElement(k));
    ApplyOrder(sorted.get());
    return true;
}

bool KoDbTable::ArrangementByTime(KoString* fieldName) {
    KoInt64 i = GetFieldIndex(fieldName);
    if (i == 0 || GetFieldType(i) != KoDataType::ARRAYINT32) return false;
    CollectionHold records{GetHandles()};
    KoInt64 n = records.get()->Count();
    // Every key is read before anything moves, so a bad value changes nothing.
    std::vector<std::pair<KoInt64, KoUInt64>> keyed;
    keyed.reserve(static_cast<size_t>(n));
    for (KoInt64 k = 0; k < n; ++k) {
        KoUInt64 record = records.get()->GetElement(k);
        korva::DataHold value{DataGetValue(static_cast<KoInt64>(record), i)};
        keyed.emplace_back(DateKey(value.get()), record);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    CollectionHold sorted{new KoCollection()};
    for (const auto& k : keyed) sorted.get()->Push(k.second);
    ApplyOrder(sorted.get());
    view->Refersh();
    return true;
}

KoInt64 KoDbTable::Sum(KoString* fieldName) {
    KoInt64 i = CheckedFieldIndex(fieldName, kFieldNotFound);
    KoInt64 type = GetFieldType(i);
    if (type != KoDataType::ARRAYINT32 && type != KoDataType::ARRAYINT64) return 0;
    // Unsigned: a sum that passes the 64-bit range wraps instead of being undefined.
    KoUInt64 sum = 0;
    CollectionHold records{GetHandles()};
    for (KoInt64 k = 0; k < records.get()->Count(); ++k) {
        korva::DataHold value{DataGetValue(static_cast<KoInt64>(records.get()->GetElement(k)), i)};
        if (type == KoDataType::ARRAYINT32) {
            KoInt64 m = value.get()->GetValueInt32(0);
            for (KoInt64 e = 1; e <= m; ++e)
                sum += static_cast<KoUInt64>(static_cast<KoInt64>(value.get()->GetValueInt32(e)));
        } else {
            KoInt64 m = value.get()->GetValueInt64(0);
            for (KoInt64 e = 1; e <= m; ++e)
                sum += static_cast<KoUInt64>(value.get()->GetValueInt64(e));
        }
    }
    return static_cast<KoInt64>(sum);
}

bool KoDbTable::SetValueToName(KoInt32 field) {
    WriteCheck check(channel);
    CollectionHold records{GetHandles()};
    for (KoInt64 k = 0; k < records.get()->Count(); ++k) {
        KoInt64 record = static_cast<KoInt64>(records.get()->GetElement(k));
        korva::StringHold text{DataGetValueString(record, field)};
        KoSNode::PutName(channel, record, text.get());
    }
    check.Done();
    return true;
}

bool KoDbTable::SetKeyToName() {
    KoInt64 k = GetKeyIndex();
    if (k < 1) throw Refusal(kNoKey);
    return SetValueToName(static_cast<KoInt32>(k));
}

bool KoDbTable::SetValueToName(KoString* fieldName) {
    return SetValueToName(static_cast<KoInt32>(CheckedFieldIndex(fieldName, kNoSuchField)));
}

// ---- listing tables -------------------------------------------------------------------

namespace {

KoStringCollection* TableNames(KoChannel* ch, KoInt64 list) {
    auto* names = new KoStringCollection();
    if (list <= 0) return names;
    try {
        KoNodeHD head(ch, list);
        CollectionHold entries{head.GetAddrCollection(false)};
        for (KoInt64 k = 0; k < entries.get()->Count(); ++k) {
            KoInt64 entry = static_cast<KoInt64>(entries.get()->GetElement(k));
            if (!KoDbTable::IsDatatable(ch, entry)) continue;
            KoString* entryName = KoStringFactory::CreateString();
            KoSNode::GetName(ch, entry, entryName);
            names->Push(entryName);
        }
    } catch (KoException*) {
        KoDbTable::Recycle(&names);
        throw;
    }
    return names;
}

}  // namespace

KoStringCollection* KoDbTable::GetDatatableNamesFromRoot(KoChannel* ch) {
    return TableNames(ch, ch->G_TA(3));
}

KoStringCollection* KoDbTable::GetDatatableNamesFromDir(KoChannel* ch, KoString* path) {
    KoInt64 entry = KoTable::Access(ch, path);
    return TableNames(ch, entry > 0 ? KoNodePD::GetHD(ch, entry) : 0);
}

KoObjectCollection* KoDbTable::GetDataTables(KoChannel* ch) {
    korva::StringHold rootName{KoStringFactory::CreateString(kDataTableRoot)};
    KoInt64 root = KoTable::Access(ch, rootName.get(), true, LDTYPE::FLDTYPE);
    KoTable dir(ch, root);  // gives the entry its list head
    auto* tables = new KoObjectCollection();
    try {
        KoNodeHD head(ch, KoNodePD::GetHD(ch, root));
        CollectionHold entries{head.GetAddrCollection(false)};
        for (KoInt64 k = 0; k < entries.get()->Count(); ++k) {
            KoInt64 entry = static_cast<KoInt64>(entries.get()->GetElement(k));
            if (IsDatatable(ch, entry)) tables->Push(Open(ch, entry));
        }
    } catch (KoException*) {
        Recycle(&tables);
        throw;
    }
    return tables;
}

// ---- giving back ----------------------------------------------------------------------

void KoDbTable::Recycle(KoStringCollection** names) {
    if (names == nullptr) {
        KorvaAssert(false);
        return;
    }
    if (*names) {
        for (KoInt64 k = 0; k < (*names)->Count(); ++k) {
            KoString* text = (*names)->GetElement(k);
            KoStringFactory::Recycle(&text);
        }
        delete *names;
    }
    *names = nullptr;
}

void KoDbTable::Recycle(KoObjectCollection** tables) {
    if (tables == nullptr) {
        KorvaAssert(false);
        return;
    }
    if (*tables) {
        for (KoInt64 k = 0; k < (*tables)->Count(); ++k) {
            auto* table = static_cast<KoDbTable*>((*tables)->GetElement(k));
            Close(&table);
        }
        delete *tables;
    }
    *tables = nullptr;
}

void KoDbTable::Recycle(KoCollection** handles) {
    if (handles == nullptr) {
        KorvaAssert(false);
        return;
    }
    if (*handles && (*handles)->IsDisposable()) delete *handles;
    *handles = nullptr;
}

void KoDbTable::Recycle(KoData** data) {
    if (data == nullptr) {
        KorvaAssert(false);
        return;
    }
    // A locked buffer belongs to its holder (the table's own, or a caller's): let go only.
    if (*data && (*data)->IsDisposable()) KoDataFactory::Recycle(data);
    *data = nullptr;
}

void KoDbTable::Recycle(KoString** text) {
    if (text == nullptr) {
        KorvaAssert(false);
        return;
    }
    if (*text && (*text)->IsDisposable()) KoStringFactory::Recycle(text);
    *text = nullptr;
}

void KoDbTable::Recycle(KoDataTable** table) {
    if (table == nullptr) {
        KorvaAssert(false);
        return;
    }
    if (*table && (*table)->IsDisposable()) delete *table;
    *table = nullptr;
}
