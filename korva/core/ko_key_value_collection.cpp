/*
 * Keeps an ordered map as two parallel lists, where entry i has its key in keys and its object in
 * values, plus slots, a hash table from a key's case-folded hash to i. Lookups turn a key into a
 * KeyView and probe slots; the text itself is compared only where the hashes match. Every change
 * must leave the three in step, so slots are located before keys move, and additions make room in
 * the table before either list grows. Values are locked with the map's id on entry and unlocked on
 * leaving, while pooled key copies sit in a PooledKey until the map takes them. The pair class at
 * the end simply owns two locked strings.
 */
#include "korva/core/ko_key_value_collection.h"

#include <new>
#include <utility>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"

const KoInt64 KoKeyValueCollection::Type = 0x81f8000;
const KoInt64 KoKeyValue::Type = 0x81f1000;

namespace {
KoException* Error(KoInt64 code) { return KoExceptionFactory::CreateException(code); }

// Gives a pooled key back when it leaves scope, unless it was handed on.
struct PooledKey {
    // Owned while not null; null means there is nothing to give back.
    KoString* text;
    // A destructor must not throw: a key that cannot go back is dropped with its failure.
    ~PooledKey() {
        if (!text) return;
        try {
            KoStringFactory::Recycle(&text);
        } catch (KoException* e) {
            if (e) KoExceptionFactory::Recycle(&e);
        }
    }
    KoString* Release() { return std::exchange(text, nullptr); }
};

// Only A to Z change: 'A' (65) becomes 97, 'a'. Letters outside ASCII stay distinct by case.
KoUInt32 Fold(KoUInt32 u) { return u >= 'A' && u <= 'Z' ? u + 32 : u; }

// Units are read by bytes: a string's text may sit at an odd address.
KoUInt32 UnitAt(const KoByte* p, KoInt64 i) {
    // The low byte comes first: bytes 0x41, 0x00 give the unit 0x0041.
    return static_cast<KoUInt32>(p[2 * i]) | (static_cast<KoUInt32>(p[2 * i + 1]) << 8);
}

// Keys equal ignoring ASCII case hash alike: the map's equality rule, as KoString's.
KoUInt64 HashKey(const KoByte* p, KoInt64 size) {
    KoUInt64 h = 0xcbf29ce484222325u;
    for (KoInt64 i = 0; i < size / 2; i++) h = (h ^ Fold(UnitAt(p, i))) * 0x100000001b3u;
    // An odd last byte is marked with 0x10000, above any 16-bit unit, so a lone 0x41 is not mixed
    // in as the unit 0x0041. It is not folded, just as Find compares that byte exactly.
    if (size % 2) h = (h ^ (0x10000u | p[size - 1])) * 0x100000001b3u;
    // The table takes the low bits: spread the high ones into them.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    return h ^ (h >> 33);
}
}  // namespace

// The value list goes again when the key list cannot be had.
KoKeyValueCollection::KoKeyValueCollection() : values(new KoObjectCollection()), keys(nullptr) {
    try {
        keys = KoStringFactory::CreateStringCollection();
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the list has to be
        // freed here.
        delete values;
        throw;
    }
}

KoKeyValueCollection::~KoKeyValueCollection() {
    // Must come first: it unlocks the values and returns the keys through both lists, which go
    // away next.
    Clear();
    delete values;
    KoStringFactory::Recycle(&keys);
}

KoInt64 KoKeyValueCollection::GetType() const { return Type; }

KoKeyValueCollection::KeyView KoKeyValueCollection::ViewOf(const KoString* key) {
    const auto* p = reinterpret_cast<const KoByte*>(key->GetPointer());
    KoInt64 n = key->GetSize();
    return {p, n, HashKey(p, n)};
}

// The view points into the caller's text and copies nothing, so it holds only while that text
// lives unchanged. The size is in bytes without the terminator: "ab" gives 4.
KoKeyValueCollection::KeyView KoKeyValueCollection::ViewOf(const KoWChar* key) {
    const auto* p = reinterpret_cast<const KoByte*>(key);
    KoInt64 n = 2 * KoWStrLen(key);
    return {p, n, HashKey(p, n)};
}

template <class K>
KoString* KoKeyValueCollection::CopyKey(K key) {
    // Held while Set runs, so a throw there returns the string to the pool.
    PooledKey copy{KoStringFactory::CreateString()};
    copy.text->Set(key);
    return copy.Release();
}

template <class K>
KoInt64 KoKeyValueCollection::IndexOfText(K key) {
    if (!key) throw Error(KoExceptionCode::NullPointer);
    PooledKey copy{CopyKey(key)};
    return Find(copy.text, -1);
}

// Probes from the hash's home slot onwards, wrapping at the end. The mask works because Reserve
// makes table sizes powers of two: with 8 slots it is 7, and a probe after slot 7 goes to slot 0.
KoInt64 KoKeyValueCollection::Find(const KeyView& key, KoInt64 except) {
    // Without a table the mask would wrap round to a huge value and the probe would read out of
    // bounds.
    if (slots.empty()) return -1;
    std::size_t mask = slots.size() - 1;
    for (std::size_t s = key.hash & mask;; s = (s + 1) & mask) {
        const Slot& slot = slots[s];
        // A free slot proves the key absent, since insertion would have used it and IndexErase
        // leaves no gaps in a run. Reserve keeps a quarter of the table free, so the loop ends.
        if (slot.pos < 0) return -1;
        // Different hashes rule a key out without reading its text; equal ones prove nothing, so
        // the comparison below still decides.
        if (slot.hash != key.hash || slot.pos == except) continue;
        KoString* stored = keys->GetElement(slot.pos);
        if (stored->GetSize() != key.size) continue;
        const auto* p = reinterpret_cast<const KoByte*>(stored->GetPointer());
        bool same = true;
        for (KoInt64 i = 0; same && i < key.size / 2; i++) {
            KoUInt32 x = UnitAt(p, i), y = UnitAt(key.bytes, i);
            same = x == y || Fold(x) == Fold(y);
        }
        if (same && key.size % 2) same = p[key.size - 1] == key.bytes[key.size - 1];
        if (same) return slot.pos;
    }
}

KoInt64 KoKeyValueCollection::Find(KoString* key, KoInt64 except) {
    return Find(ViewOf(key), except);
}

bool KoKeyValueCollection::InRange(KoInt64 i) { return i >= 0 && i < values->Count(); }

// The index

void KoKeyValueCollection::Reserve(KoInt64 entries) {
    std::size_t size = slots.size();
    // The 3/4 limit in whole numbers: 8 slots take 6 entries (24 <= 24), while a seventh (28 > 24)
    // doubles the table to 16. An empty table starts at 8.
    if (static_cast<std::size_t>(entries) * 4 <= size * 3) return;
    std::size_t grown = size ? size * 2 : 8;
    while (static_cast<std::size_t>(entries) * 4 > grown * 3) grown *= 2;
    std::vector<Slot> old;
    try {
        // The new table is built aside, so running out of memory leaves the current index intact.
        old.assign(grown, Slot{0, -1});
    } catch (const std::bad_alloc&) {
        throw Error(KoExceptionCode::OutOfMemory);
    }
    slots.swap(old);
    // The stored hashes are reused, so growing reads no key text.
    for (const Slot& slot : old)
        if (slot.pos >= 0) IndexInsert(slot.hash, slot.pos);
}

// Checks neither for duplicates nor for room: the caller has ruled out an equal key and ensured a
// free slot, without which the search would not end.
void KoKeyValueCollection::IndexInsert(KoUInt64 hash, KoInt64 pos) {
    std::size_t mask = slots.size() - 1;
    std::size_t s = hash & mask;
    while (slots[s].pos >= 0) s = (s + 1) & mask;
    slots[s] = {hash, pos};
}

// Finds the slot by hashing the key now stored at pos, so it must be called before that key is
// replaced, moved or removed.
KoInt64 KoKeyValueCollection::SlotOf(KoInt64 pos) {
    if (slots.empty()) return -1;
    std::size_t mask = slots.size() - 1;
    for (std::size_t s = ViewOf(keys->GetElement(pos)).hash & mask; slots[s].pos >= 0;
         s = (s + 1) & mask)
        if (slots[s].pos == pos) return static_cast<KoInt64>(s);
    return -1;
}

// Later slots of the same run move back, so that no probe meets a hole before its key.
void KoKeyValueCollection::IndexErase(KoInt64 slot) {
    if (slot < 0) return;
    std::size_t mask = slots.size() - 1;
    auto hole = static_cast<std::size_t>(slot);
    for (std::size_t s = (hole + 1) & mask; slots[s].pos >= 0; s = (s + 1) & mask) {
        std::size_t home = slots[s].hash & mask;
        // An entry stays if its home lies after the hole, up to its own slot, going round the
        // table. With 8 slots, a hole at 7 and an entry in slot 0: home 0 stays, but home 7 moves
        // into the hole, or a probe from 7 would stop before reaching it.
        bool stays = hole <= s ? hole < home && home <= s : hole < home || home <= s;
        if (!stays) {
            slots[hole] = slots[s];
            hole = s;
        }
    }
    // The hole may have travelled: the slot freed is the last one vacated, not necessarily the one
    // passed in.
    slots[hole].pos = -1;
}

void KoKeyValueCollection::IndexClear() {
    // A pooled map that once held many entries does not keep a large table.
    if (slots.size() > 1024) {
        // Swapping with an empty vector releases the memory, which clear() would not. The next
        // Reserve starts again at 8 slots.
        std::vector<Slot>().swap(slots);
        return;
    }
    // The old hash may remain, as pos alone marks a slot free.
    for (Slot& slot : slots) slot.pos = -1;
}

// Add

void KoKeyValueCollection::AddCopy(KoString*& copy, KoObject* value) {
    // The key is checked before the value, so an empty or duplicate key is reported even when the
    // value is null too.
    if (copy->GetLength() == 0) throw Error(KoExceptionCode::KeyIsBad);
    KeyView key = ViewOf(copy);
    if (Find(key, -1) != -1) throw Error(KoExceptionCode::KeyIsExists);
    AddAbsent(copy, key.hash, value);
}

void KoKeyValueCollection::AddAbsent(KoString*& copy, KoUInt64 hash, KoObject* value) {
    if (!value) throw Error(KoExceptionCode::NullPointer);
    // Done before anything is locked or pushed: if the table cannot grow, there is nothing to
    // undo.
    Reserve(values->Count() + 1);
    // A refused lock throws here, outside the try, so the handler below never unlocks a value this
    // call did not lock.
    value->SetDisposable(GetObjectID(), false);
    try {
        values->Push(value);
        try {
            keys->Push(copy);
        } catch (...) {
            // Takes the value back out so that both lists keep the same length.
            values->Pop();
            throw;
        }
    } catch (...) {
        value->SetDisposable(GetObjectID(), true);
        throw;
    }
    // Last, as it cannot fail: the room was reserved above. The new entry's position is the count
    // less one.
    IndexInsert(hash, values->Count() - 1);
    // This is the caller's PooledKey field; clearing it stops that holder from recycling a key the
    // map now owns.
    copy = nullptr;
}

bool KoKeyValueCollection::Add(KoString* key, KoObject* value) {
    // If AddCopy throws, the holder returns the copy to the pool; on success its text is already
    // null.
    PooledKey copy{CopyKey(key)};
    AddCopy(copy.text, value);
    return true;
}

bool KoKeyValueCollection::Add(const char* key, KoObject* value) {
    PooledKey copy{CopyKey(key)};
    AddCopy(copy.text, value);
    return true;
}

bool KoKeyValueCollection::Add(const KoWChar* key, KoObject* value) {
    PooledKey copy{CopyKey(key)};
    AddCopy(copy.text, value);
    return true;
}

// Lookups

KoInt64 KoKeyValueCollection::GetIndex(KoString* key) {
    if (!key) throw Error(KoExceptionCode::NullPointer);
    return Find(key, -1);
}
KoInt64 KoKeyValueCollection::GetIndex(const char* key) { return IndexOfText(key); }
KoInt64 KoKeyValueCollection::GetIndex(const KoWChar* key) {
    if (!key) throw Error(KoExceptionCode::NullPointer);
    // UTF-16 text is hashed and compared where it lies; only the char form needs a converted copy.
    return Find(ViewOf(key), -1);
}

bool KoKeyValueCollection::IsExists(KoString* key) { return GetIndex(key) != -1; }

// An absent key becomes index -1, which the index form turns into null.
KoObject* KoKeyValueCollection::GetElement(KoString* key) { return GetElement(GetIndex(key)); }
KoObject* KoKeyValueCollection::GetElement(const char* key) { return GetElement(GetIndex(key)); }
KoObject* KoKeyValueCollection::GetElement(const KoWChar* key) { return GetElement(GetIndex(key)); }

KoObject* KoKeyValueCollection::GetElement(KoInt64 i) {
    return InRange(i) ? values->GetElement(i) : nullptr;
}

KoString* KoKeyValueCollection::ToKey(KoInt64 i) {
    return InRange(i) ? keys->GetElement(i) : nullptr;
}

KoString* KoKeyValueCollection::ToKey(KoObject* value) {
    for (KoInt64 i = 0, n = values->Count(); i < n; i++)
        if (values->GetElement(i) == value) return keys->GetElement(i);
    return nullptr;
}

KoInt64 KoKeyValueCollection::GetElementType(KoString* key) {
    KoObject* value = GetElement(key);
    return value ? value->GetType() : 0;
}

KoInt64 KoKeyValueCollection::GetElementType(KoInt64 i) {
    KoObject* value = values->GetElement(i);
    return value ? value->GetType() : 0;
}

// Changes

void KoKeyValueCollection::Replace(KoInt64 i, KoObject* value) {
    if (!value) throw Error(KoExceptionCode::NullPointer);
    KoObject* old = values->GetElement(i);
    // The map already holds the lock on this object, and locking it a second time would be
    // refused.
    if (old == value) return;
    // Lock the new value first: when it is refused the entry keeps its locked old value.
    value->SetDisposable(GetObjectID(), false);
    values->SetElement(i, value);
    if (old) old->SetDisposable(GetObjectID(), true);
}

// One lookup: a present key is replaced in place, an absent one copied once and appended.
template <class K>
KoObject* KoKeyValueCollection::PutKey(K key, KoObject* value) {
    if (!key) throw Error(KoExceptionCode::NullPointer);
    // The hash taken here also serves the stored copy below, since both hold the same text.
    KeyView view = ViewOf(key);
    KoInt64 i = Find(view, -1);
    if (i == -1) {
        PooledKey copy{CopyKey(key)};
        if (copy.text->GetLength() == 0) throw Error(KoExceptionCode::KeyIsBad);
        AddAbsent(copy.text, view.hash, value);
        return nullptr;
    }
    KoObject* old = values->GetElement(i);
    Replace(i, value);
    // Null for an unchanged value, so that the caller does not take an object the map still holds
    // for a released one.
    return old == value ? nullptr : old;
}

KoObject* KoKeyValueCollection::Put(KoString* key, KoObject* value) { return PutKey(key, value); }
KoObject* KoKeyValueCollection::Put(const KoWChar* key, KoObject* value) {
    return PutKey(key, value);
}

bool KoKeyValueCollection::SetElement(KoString* key, KoObject* value) {
    PutKey(key, value);
    return true;
}

bool KoKeyValueCollection::SetElement(const char* key, KoObject* value) {
    if (!key) throw Error(KoExceptionCode::NullPointer);
    // Converted first because ViewOf has no char form. PutKey makes its own copy when it adds, so
    // this one goes back to the pool either way.
    PooledKey copy{CopyKey(key)};
    PutKey(copy.text, value);
    return true;
}

bool KoKeyValueCollection::SetElement(const KoWChar* key, KoObject* value) {
    PutKey(key, value);
    return true;
}

bool KoKeyValueCollection::SetElement(KoInt64 i, KoObject* value) {
    if (!InRange(i)) return false;
    Replace(i, value);
    return true;
}

bool KoKeyValueCollection::SetElementKey(KoInt64 i, KoString* key) {
    if (!InRange(i)) return false;
    PooledKey copy{CopyKey(key)};
    if (copy.text->GetLength() == 0) throw Error(KoExceptionCode::KeyIsBad);
    KeyView view = ViewOf(copy.text);
    // Skipping entry i lets "name" become "Name", which would otherwise clash with itself.
    if (Find(view, i) != -1) throw Error(KoExceptionCode::KeyIsExists);
    // Taken while the old key is still stored, because SlotOf hashes it.
    KoInt64 slot = SlotOf(i);
    KoString* old = keys->GetElement(i);
    keys->SetElement(i, copy.text);
    // The list holds the new key now; the old one passes to the holder below and is recycled at
    // return.
    copy.Release();
    PooledKey gone{old};
    IndexErase(slot);
    // Needs no Reserve: the entry count is unchanged.
    IndexInsert(view.hash, i);
    return true;
}

// Removal and order

bool KoKeyValueCollection::RemoveElement(KoString* key) { return RemoveElement(GetIndex(key)); }
bool KoKeyValueCollection::RemoveElement(const char* key) { return RemoveElement(GetIndex(key)); }
bool KoKeyValueCollection::RemoveElement(const KoWChar* key) {
    return RemoveElement(GetIndex(key));
}

bool KoKeyValueCollection::RemoveElement(KoObject* value) {
    for (KoInt64 i = 0, n = values->Count(); i < n; i++)
        if (values->GetElement(i) == value) return RemoveElement(i);
    return false;
}

// Takes the entry out of both lists and the index, then renumbers: removing 1 from entries 0 to 3
// turns positions 2 and 3 into 1 and 2. This walks the whole table unless the entry was last.
bool KoKeyValueCollection::RemoveElement(KoInt64 i) {
    KoInt64 n = values->Count();
    // -1 is what GetIndex gives for an absent key, so removal by key simply returns false.
    if (i == -1 || i >= n) return false;
    KoObject* value = values->GetElement(i);  // other negative indexes throw here
    // Found before the lists change, while position i still leads to its own key.
    KoInt64 slot = SlotOf(i);
    if (value) value->SetDisposable(GetObjectID(), true);
    values->RemoveElement(i);
    // Keeps the key alive until return, after the list has let go of it.
    PooledKey key{keys->GetElement(i)};
    keys->RemoveElement(i);
    IndexErase(slot);
    // Entries after it moved up one place; the last one leaves nothing to shift.
    if (i < n - 1)
        for (Slot& s : slots)
            if (s.pos > i) s.pos--;
    return true;
}

void KoKeyValueCollection::Exchange(KoInt64 i, KoInt64 j) {
    if (i == j) return;
    // Both slots are found before the keys swap. Afterwards only the positions change, since a
    // key's hash, and so its slot, does not depend on its place.
    KoInt64 si = SlotOf(i), sj = SlotOf(j);
    KoObject* value = values->GetElement(i);
    values->SetElement(i, values->GetElement(j));
    values->SetElement(j, value);
    KoString* key = keys->GetElement(i);
    keys->SetElement(i, keys->GetElement(j));
    keys->SetElement(j, key);
    if (si >= 0) slots[si].pos = j;
    if (sj >= 0) slots[sj].pos = i;
}

bool KoKeyValueCollection::MoveElement(KoInt64 i, KoInt64 steps) {
    if (!InRange(i)) return false;
    KoInt64 last = values->Count() - 1;
    // Neighbouring swaps keep the other entries in order: moving a by 2 in a, b, c, d gives b, c,
    // a, d. Larger steps stop at the end.
    for (; steps > 0 && i < last; steps--, i++) Exchange(i, i + 1);
    for (; steps < 0 && i > 0; steps++, i--) Exchange(i - 1, i);
    return true;
}

bool KoKeyValueCollection::MoveElement(KoString* key, KoInt64 steps) {
    KoInt64 i = GetIndex(key);
    return i != -1 && MoveElement(i, steps);
}

bool KoKeyValueCollection::ChangeElementIndex(KoInt64 i, KoInt64 j) {
    if (!InRange(i) || !InRange(j)) return false;
    Exchange(i, j);
    return true;
}

KoInt64 KoKeyValueCollection::Count() { return values->Count(); }
KoInt64 KoKeyValueCollection::GetLength() { return values->Count(); }
KoStringCollection* KoKeyValueCollection::GetKeyCollection() { return keys; }
KoObjectCollection* KoKeyValueCollection::GetObjectCollection() { return values; }

// Each entry goes once, from the end, so nothing shifts.
void KoKeyValueCollection::Clear() {
    IndexClear();
    while (keys->Count() > 0) {
        // The empty body is enough: the holder recycles each key as it leaves scope.
        PooledKey key{keys->Pop()};
    }
    while (values->Count() > 0) {
        if (KoObject* value = values->Pop()) value->SetDisposable(GetObjectID(), true);
    }
}

// Compares place by place, so the same keys in another order do not match.
bool KoKeyValueCollection::KeyComparer(KoKeyValueCollection* other) {
    if (!other || other->Count() != Count()) return false;
    for (KoInt64 i = 0, n = Count(); i < n; i++)
        if (!keys->GetElement(i)->Equals(other->keys->GetElement(i), false)) return false;
    return true;
}

// KoKeyValue

KoKeyValue::KoKeyValue() : key(new KoString()), value(nullptr) {
    try {
        value = new KoString();
    } catch (KoException*) {
        // The destructor will not run after a throw here, so the first string is freed by hand.
        delete key;
        throw;
    }
    key->SetDisposable(GetObjectID(), false);
    value->SetDisposable(GetObjectID(), false);
}

KoKeyValue::~KoKeyValue() {
    // Lifts the constructor's locks with the same id before the strings are deleted.
    key->SetDisposable(GetObjectID(), true);
    value->SetDisposable(GetObjectID(), true);
    delete key;
    delete value;
}

KoInt64 KoKeyValue::GetType() const { return Type; }
KoString* KoKeyValue::GetKey() { return key; }
KoString* KoKeyValue::GetValue() { return value; }
// The setters change the text inside the owned string, so a pointer from GetKey or GetValue stays
// valid and shows the new text.
void KoKeyValue::SetKey(KoString* text) { key->Set(text); }
void KoKeyValue::SetKey(const char* text) { key->Set(text); }
void KoKeyValue::SetKey(const KoWChar* text) { key->Set(text); }
void KoKeyValue::SetValue(KoString* text) { value->Set(text); }
void KoKeyValue::SetValue(const char* text) { value->Set(text); }
void KoKeyValue::SetValue(const KoWChar* text) { value->Set(text); }
