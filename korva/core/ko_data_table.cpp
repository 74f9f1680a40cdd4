/*
 * Keeps a table as collections that share indexes: a column's name and type sit at the same index
 * in two collections, and each row holds its cell for that column there too. Adding a column
 * widens the rows before the name and type are recorded, and a new row gets a null cell per
 * recorded column, so rows and columns stay equally wide. Access by name turns the name into an
 * index through the columns and goes on as access by index. Cells are pooled objects made when
 * first set and given back when their row is destroyed.
 */
#include "korva/core/ko_data_table.h"

#include <cstdint>
#include <utility>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_key_value_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"

const KoInt64 KoDataTable::Type = 0x81fc000;
const KoInt64 KoColumnCollection::Type = 0x81fe000;
const KoInt64 KoRowCollection::Type = 0x81fd000;
const KoInt64 KoDataRow::Type = 0x81fb000;

namespace {

KoException* Error(KoInt64 code) { return KoExceptionFactory::CreateException(code); }

// KoCollection holds 64-bit words, so pointers are stored as numbers and a null pointer as 0, the
// word KoDataRow::Add pushes for an unset cell. Pointer does not check the class: the caller must
// name the one that was stored.
KoUInt64 Word(const void* p) { return static_cast<KoUInt64>(reinterpret_cast<std::uintptr_t>(p)); }
template <class T>
T* Pointer(KoUInt64 w) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(w));
}

// Destructors must not throw: a failure to give something back is dropped with it.
template <class F>
void Quietly(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        // The exception goes no further, so it is given back here.
        if (e) KoExceptionFactory::Recycle(&e);
    }
}

// A set cell takes value's bytes and keeps its class. The copy is checked, because Set
// keeps the old bytes and only notes the failure when memory runs out.
void CopyInto(KoData* cell, KoData* value) {
    if (value == cell) return;
    if (!value) {
        cell->Clear();
        return;
    }
    cell->Set(value);
    // With a 4-byte cell and an 8-byte value, a Set that ran out of memory leaves the size at 4,
    // and the mismatch with 8 raises the noted error.
    if (cell->GetSize() != value->GetSize()) throw Error(korva::LastErrorCode());
}

// A pooled value of the column's type holding a copy of value.
KoData* NewCell(KoInt64 type, KoData* value) {
    // The factory makes a plain KoData for a code without a typed class, so a column with such a
    // code can hold cells too.
    KoData* made = KoDataFactory::CreateData(type, value);
    if (value && made->GetSize() != value->GetSize()) {
        Quietly([&] { KoDataFactory::Recycle(&made); });
        throw Error(korva::LastErrorCode());
    }
    return made;
}

}  // namespace

// KoDataTable

KoDataTable::KoDataTable()
    : Columns(nullptr), Rows(nullptr), name(KoStringFactory::CreateString()) {
    // Locked under the table's id; the same id has to unlock it before it can go back to the
    // string factory.
    name->SetDisposable(GetObjectID(), false);
    try {
        Columns = new KoColumnCollection(this);
        Rows = new KoRowCollection(this);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the finished parts are undone
        // here. Columns is still null if its own creation failed, and deleting null does nothing.
        // Rows is made last and needs no undoing.
        delete Columns;
        name->SetDisposable(GetObjectID(), true);
        Quietly([&] { KoStringFactory::Recycle(&name); });
        throw;
    }
}

KoDataTable::~KoDataTable() {
    name->SetDisposable(GetObjectID(), true);
    Quietly([&] { KoStringFactory::Recycle(&name); });
    // The columns go before the rows that point to them. This works because the destructors of
    // KoRowCollection and KoDataRow do not read the columns; keep it so or swap the two lines.
    delete std::exchange(Columns, nullptr);
    delete std::exchange(Rows, nullptr);
}

KoInt64 KoDataTable::GetType() const { return Type; }
KoString* KoDataTable::GetName() { return name; }

void KoDataTable::SetName(KoString* text) {
    if (text != name) name->Set(text);
}
void KoDataTable::SetName(const char* text) { name->Set(text); }
void KoDataTable::SetName(const KoWChar* text) { name->Set(text); }

// KoColumnCollection

KoColumnCollection::KoColumnCollection(KoDataTable* owner)
    : table(owner), names(new KoKeyValueCollection()) {
    try {
        types = new KoCollection();
    } catch (...) {
        delete names;
        throw;
    }
}

KoColumnCollection::~KoColumnCollection() {
    // Runs from the last index down, so a removal shifts no entry still to be visited: three
    // columns go as 2, 1, 0. Each copy leaves the collection before it is recycled, so the
    // collection holds no string that is already back in its pool.
    for (KoInt64 i = names->Count() - 1; i >= 0; i--) {
        auto* copy = static_cast<KoString*>(names->GetElement(i));
        names->RemoveElement(i);
        if (copy) Quietly([&] { KoStringFactory::Recycle(&copy); });
    }
    delete names;
    delete types;
}

KoInt64 KoColumnCollection::GetType() const { return Type; }

// The name is checked before any row changes: a refused column leaves every row with one
// cell per recorded column.
bool KoColumnCollection::Add(KoString* name, KoInt64 type) {
    if (KoString::IsNullOrEmpty(name)) throw Error(KoExceptionCode::KeyIsBad);
    if (names->GetIndex(name) != -1) throw Error(KoExceptionCode::KeyIsExists);
    KoString* copy = KoStringFactory::CreateString(name);
    // Without a table there are no rows to widen, and the column is simply recorded.
    KoRowCollection* rows = table ? table->Rows : nullptr;
    // Counts the rows that already have the new cell, which is what the rollback needs: if the
    // third of five rows fails, widened is 2 and rows 0 and 1 drop their last cell.
    KoInt64 widened = 0;
    try {
        for (KoInt64 n = rows ? rows->Count() : 0; widened < n; widened++)
            rows->GetRow(widened)->Add();
        names->Add(name, copy);
        try {
            types->Push(static_cast<KoUInt64>(type));
        } catch (...) {
            // The name was recorded but its type was not; removing it keeps both collections the
            // same length.
            names->RemoveElement(names->Count() - 1);
            throw;
        }
    } catch (...) {
        for (KoInt64 i = 0; i < widened; i++) rows->GetRow(i)->DropLast();
        Quietly([&] { KoStringFactory::Recycle(&copy); });
        throw;
    }
    return true;
}

bool KoColumnCollection::Add(const char* name, KoInt64 type) {
    KoString text(name);
    return Add(&text, type);
}

bool KoColumnCollection::Add(const KoWChar* name, KoInt64 type) {
    KoString text(name);
    return Add(&text, type);
}

KoInt64 KoColumnCollection::Count() { return names->Count(); }

KoString* KoColumnCollection::GetColumn(KoInt64 i) {
    return static_cast<KoString*>(names->GetElement(i));
}

KoInt64 KoColumnCollection::GetIndex(KoString* name) { return name ? names->GetIndex(name) : -1; }
KoInt64 KoColumnCollection::GetIndex(const char* name) { return name ? names->GetIndex(name) : -1; }
KoInt64 KoColumnCollection::GetIndex(const KoWChar* name) {
    return name ? names->GetIndex(name) : -1;
}

KoInt64 KoColumnCollection::GetElementType(KoInt64 i) {
    return static_cast<KoInt64>(types->GetElement(i));
}

// KoDataRow

KoDataRow::KoDataRow(KoColumnCollection* owner) : columns(owner), cells(new KoCollection()) {}

KoDataRow::~KoDataRow() {
    for (KoInt64 i = 0, n = cells->Count(); i < n; i++) {
        KoData* cell = Pointer<KoData>(cells->GetElement(i));
        // Recycle asserts on null, so unset cells are skipped. The KoData overload finds the pool
        // from the cell's own type id, so the row need not know the column's type.
        if (cell) Quietly([&] { KoDataFactory::Recycle(&cell); });
    }
    delete cells;
}

KoInt64 KoDataRow::GetType() const { return Type; }

bool KoDataRow::Add() {
    cells->Push(0);
    return true;
}

void KoDataRow::DropLast() {
    KoData* cell = Pointer<KoData>(cells->Pop());
    if (cell) Quietly([&] { KoDataFactory::Recycle(&cell); });
}

// The single bounds check for all cell access: the -1 that GetIndex returns for an unknown name
// arrives here and is refused like any other bad index.
KoData* KoDataRow::Cell(KoInt64 i) { return Pointer<KoData>(cells->GetElement(i)); }

KoData* KoDataRow::GetElement(KoInt64 i) { return Cell(i); }
KoData* KoDataRow::GetElement(KoString* name) { return Cell(columns->GetIndex(name)); }
KoData* KoDataRow::GetElement(const char* name) { return Cell(columns->GetIndex(name)); }
KoData* KoDataRow::GetElement(const KoWChar* name) { return Cell(columns->GetIndex(name)); }

bool KoDataRow::SetElement(KoInt64 i, KoData* value) {
    // An existing cell is overwritten in place, so a pointer obtained earlier from GetElement
    // stays valid. Cell also refuses a bad index before anything is created.
    if (KoData* cell = Cell(i)) {
        CopyInto(cell, value);
        return true;
    }
    KoData* made = NewCell(columns->GetElementType(i), value);
    cells->SetElement(i, Word(made));
    return true;
}

bool KoDataRow::SetElement(KoString* name, KoData* value) {
    return SetElement(columns->GetIndex(name), value);
}
bool KoDataRow::SetElement(const char* name, KoData* value) {
    return SetElement(columns->GetIndex(name), value);
}
bool KoDataRow::SetElement(const KoWChar* name, KoData* value) {
    return SetElement(columns->GetIndex(name), value);
}

bool KoDataRow::SetElement(KoInt64 i, KoString* text) {
    KoData* cell = Cell(i);
    KoData* converted = KoConvert::TextToData(text, columns->GetElementType(i));
    if (!cell) {
        // The converted value itself becomes the cell and now belongs to the row, so it is not
        // recycled on this path.
        cells->SetElement(i, Word(converted));
        return true;
    }
    try {
        CopyInto(cell, converted);
    } catch (...) {
        Quietly([&] { KoConvert::Recycle(&converted); });
        throw;
    }
    // The cell has its own copy of the bytes, so the temporary goes back here as it does on
    // failure.
    KoConvert::Recycle(&converted);
    return true;
}

bool KoDataRow::SetElement(KoString* name, KoString* text) {
    return SetElement(columns->GetIndex(name), text);
}

// KoRowCollection

KoRowCollection::KoRowCollection(KoDataTable* owner) : table(owner), rows(new KoCollection()) {}

KoRowCollection::~KoRowCollection() {
    for (KoInt64 i = 0, n = rows->Count(); i < n; i++) {
        KoDataRow* row = Pointer<KoDataRow>(rows->GetElement(i));
        // The lock taken in NewRow is released under the same id before the row is deleted.
        row->SetDisposable(GetObjectID(), true);
        delete row;
    }
    delete rows;
}

KoInt64 KoRowCollection::GetType() const { return Type; }

KoDataRow* KoRowCollection::NewRow() {
    auto* row = new KoDataRow(table->Columns);
    try {
        // The row gets its full width before it is pushed, so GetRow cannot return one with fewer
        // cells than there are columns.
        for (KoInt64 i = 0, n = table->Columns->Count(); i < n; i++) row->Add();
        row->SetDisposable(GetObjectID(), false);
        try {
            rows->Push(Word(row));
        } catch (...) {
            // Unlocked first, because the outer handler deletes the row.
            row->SetDisposable(GetObjectID(), true);
            throw;
        }
    } catch (...) {
        delete row;
        throw;
    }
    return row;
}

KoDataRow* KoRowCollection::GetRow(KoInt64 i) { return Pointer<KoDataRow>(rows->GetElement(i)); }

KoInt64 KoRowCollection::Count() { return rows->Count(); }

void KoRowCollection::Recycle(KoDataRow** row) {
    if (!row || !*row) return KorvaAssert(false);
    // Compares addresses across all rows. Nothing is freed: the row is deleted with the
    // collection, and other pointers to it remain usable until then.
    if (rows->FindElement(Word(*row)) == -1) throw Error(KoExceptionCode::OperationFailed);
    *row = nullptr;
}
