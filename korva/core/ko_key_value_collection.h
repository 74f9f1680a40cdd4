#pragma once
// An ordered map from non-empty text keys, unique ignoring ASCII letter case, to objects.
// The map owns its keys (pooled strings) and locks every value with its own id while it
// holds it; it never deletes a value. Keys are given as UTF-8, UTF-16 or KoString.

#include <vector>

#include "korva/core/ko_object.h"

class KoJsonObject;
class KoObjectCollection;
class KoString;
class KoStringCollection;

class KORVA_API KoKeyValueCollection : public KoObject {
public:
    static const KoInt64 Type;  // 0x81f8000

    KoKeyValueCollection();
    // Clears the map (unlocking every value) and gives its keys back.
    ~KoKeyValueCollection() override;
    KoKeyValueCollection(const KoKeyValueCollection&) = delete;
    KoKeyValueCollection& operator=(const KoKeyValueCollection&) = delete;

    KoInt64 GetType() const override;

    // A new entry at the end. An empty key throws KeyIsBad, a present one KeyIsExists, a
    // null value NullPointer, a value locked by any owner (this map included)
    // ObjectIsLocked; the map is unchanged then.
    bool Add(KoString* key, KoObject* value);
    bool Add(const char* key, KoObject* value);
    bool Add(const KoWChar* key, KoObject* value);

    // Lookups. A null key throws NullPointer; an absent one gives -1 or null.
    KoInt64 GetIndex(KoString* key);
    KoInt64 GetIndex(const char* key);
    KoInt64 GetIndex(const KoWChar* key);
    bool IsExists(KoString* key);
    KoObject* GetElement(KoString* key);
    KoObject* GetElement(const char* key);
    KoObject* GetElement(const KoWChar* key);
    KoObject* GetElement(KoInt64 i);  // null outside the range
    // The stored key (owned by the map), or null.
    KoString* ToKey(KoInt64 i);
    KoString* ToKey(KoObject* value);  // the first entry holding that very object
    // GetType of the value: 0 for an absent key or a null value; an invalid index throws
    // MemoryInaccessible.
    KoInt64 GetElementType(KoString* key);
    KoInt64 GetElementType(KoInt64 i);

    // Replaces the value of a present key (the new one locked before the old one is
    // released, so a refused value leaves the entry as it was); an absent key is added.
    bool SetElement(KoString* key, KoObject* value);
    bool SetElement(const char* key, KoObject* value);
    bool SetElement(const KoWChar* key, KoObject* value);
    bool SetElement(KoInt64 i, KoObject* value);  // false outside the range
    // Renames entry i with the checks of Add (a key equal to another entry's throws
    // KeyIsExists; the entry's own key in other letter case is allowed). False outside
    // the range.
    bool SetElementKey(KoInt64 i, KoString* key);

    // False when there is no such entry. The index form also gives false for -1 and for
    // an index at or beyond the count; any other negative index throws MemoryInaccessible.
    // A KoString* is taken as a key: to remove a string value, pass it as KoObject*.
    bool RemoveElement(KoString* key);
    bool RemoveElement(const char* key);
    bool RemoveElement(const KoWChar* key);
    bool RemoveElement(KoObject* value);
    bool RemoveElement(KoInt64 i);

    // Moves an entry by steps places (towards the end when positive), stopping at either
    // end; false when there is no such entry.
    bool MoveElement(KoInt64 i, KoInt64 steps);
    bool MoveElement(KoString* key, KoInt64 steps);
    // Exchanges two entries; false unless both exist.
    bool ChangeElementIndex(KoInt64 i, KoInt64 j);

    KoInt64 Count();
    KoInt64 GetLength();
    // Owned by the map; a caller that changes them breaks its rules.
    KoStringCollection* GetKeyCollection();
    KoObjectCollection* GetObjectCollection();

    // Gives every key back and unlocks every value, from the last entry to the first.
    void Clear();
    // Same count and the same keys, letter case included, at every place; values are
    // not compared.
    bool KeyComparer(KoKeyValueCollection* other);

    // A literal 0 is an index, and a character is no index at all.
    KoObject* GetElement(int i) { return GetElement(static_cast<KoInt64>(i)); }
    KoObject* GetElement(char) = delete;
    KoObject* GetElement(char16_t) = delete;
    KoString* ToKey(int i) { return ToKey(static_cast<KoInt64>(i)); }
    KoString* ToKey(char) = delete;
    KoString* ToKey(char16_t) = delete;
    KoInt64 GetElementType(int i) { return GetElementType(static_cast<KoInt64>(i)); }
    KoInt64 GetElementType(char) = delete;
    KoInt64 GetElementType(char16_t) = delete;
    bool SetElement(int i, KoObject* value) { return SetElement(static_cast<KoInt64>(i), value); }
    bool SetElement(char, KoObject*) = delete;
    bool SetElement(char16_t, KoObject*) = delete;
    bool RemoveElement(int i) { return RemoveElement(static_cast<KoInt64>(i)); }
    bool RemoveElement(char) = delete;
    bool RemoveElement(char16_t) = delete;
    bool MoveElement(int i, KoInt64 steps) { return MoveElement(static_cast<KoInt64>(i), steps); }
    bool MoveElement(char, KoInt64) = delete;
    bool MoveElement(char16_t, KoInt64) = delete;

private:
    // The JSON object sets a member with one lookup.
    friend class KoJsonObject;

    // A key's bytes as stored (UTF-16; a size may be odd) and their case-folded hash.
    struct KeyView {
        const KoByte* bytes;
        KoInt64 size;
        KoUInt64 hash;
    };
    // Position of an entry by key hash; pos -1 marks a free slot.
    struct Slot {
        KoUInt64 hash;
        KoInt64 pos;
    };

    static KeyView ViewOf(const KoString* key);
    static KeyView ViewOf(const KoWChar* key);
    // A pooled copy of a key given in any form; the caller gives it back.
    template <class K>
    static KoString* CopyKey(K key);
    // Lookups for keys given as text: the key is copied once and looked up as KoString.
    template <class K>
    KoInt64 IndexOfText(K key);
    // The entry holding key, ignoring case; except is an index to skip (-1 for none).
    KoInt64 Find(const KeyView& key, KoInt64 except);
    KoInt64 Find(KoString* key, KoInt64 except);
    // Add's checks on a pooled copy of the key, which the map takes on success (copy is
    // then null).
    void AddCopy(KoString*& copy, KoObject* value);
    // Appends a pooled key known to be absent and not empty, as AddCopy.
    void AddAbsent(KoString*& copy, KoUInt64 hash, KoObject* value);
    // SetElement by key, handing out the value it replaced (null when it added or the
    // value was already there).
    template <class K>
    KoObject* PutKey(K key, KoObject* value);
    KoObject* Put(KoString* key, KoObject* value);
    KoObject* Put(const KoWChar* key, KoObject* value);
    bool InRange(KoInt64 i);
    void Replace(KoInt64 i, KoObject* value);
    void Exchange(KoInt64 i, KoInt64 j);

    // The index by key: open addressing with linear probing, at most 3/4 full.
    void Reserve(KoInt64 entries);
    void IndexInsert(KoUInt64 hash, KoInt64 pos);
    KoInt64 SlotOf(KoInt64 pos);
    void IndexErase(KoInt64 slot);
    void IndexClear();

    KoObjectCollection* values;
    KoStringCollection* keys;
    std::vector<Slot> slots;
};

// A pair of owned texts, locked with the pair's id while it lives.
class KORVA_API KoKeyValue : public KoObject {
public:
    static const KoInt64 Type;  // 0x81f1000

    KoKeyValue();
    ~KoKeyValue() override;
    KoKeyValue(const KoKeyValue&) = delete;
    KoKeyValue& operator=(const KoKeyValue&) = delete;

    KoInt64 GetType() const override;
    KoString* GetKey();
    KoString* GetValue();
    // Replace the text; null leaves it empty.
    void SetKey(KoString* text);
    void SetKey(const char* text);
    void SetKey(const KoWChar* text);
    void SetValue(KoString* text);
    void SetValue(const char* text);
    void SetValue(const KoWChar* text);

private:
    KoString* key;
    KoString* value;
};
