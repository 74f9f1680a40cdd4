#include "korva/core/ko_key_value_collection.h"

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
}  // namespace

KoKeyValueCollection::KoKeyValueCollection()
    : values(new KoObjectCollection()), keys(KoStringFactory::CreateStringCollection()) {}

KoKeyValueCollection::~KoKeyValueCollection() {
    Clear();
    delete values;
    KoStringFactory::Recycle(&keys);
}

KoInt64 KoKeyValueCollection::GetType() const { return Type; }

template <class K>
KoString* KoKeyValueCollection::CopyKey(K key) {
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

KoInt64 KoKeyValueCollection::Find(KoString* key, KoInt64 except) {
    for (KoInt64 i = 0, n = keys->Count(); i < n; i++)
        if (i != except && keys->GetElement(i)->Equals(key, true)) return i;
    return -1;
}

bool KoKeyValueCollection::InRange(KoInt64 i) { return i >= 0 && i < values->Count(); }

// Add

bool KoKeyValueCollection::Add(KoString* key, KoObject* value) {
    PooledKey copy{CopyKey(key)};
    if (copy.text->GetLength() == 0) throw Error(KoExceptionCode::KeyIsBad);
    if (Find(copy.text, -1) != -1) throw Error(KoExceptionCode::KeyIsExists);
    if (!value) throw Error(KoExceptionCode::NullPointer);
    value->SetDisposable(GetObjectID(), false);
    try {
        values->Push(value);
        try {
            keys->Push(copy.text);
        } catch (...) {
            values->Pop();
            throw;
        }
    } catch (...) {
        value->SetDisposable(GetObjectID(), true);
        throw;
    }
    copy.Release();
    return true;
}

bool KoKeyValueCollection::Add(const char* key, KoObject* value) {
    PooledKey copy{CopyKey(key)};
    return Add(copy.text, value);
}

bool KoKeyValueCollection::Add(const KoWChar* key, KoObject* value) {
    PooledKey copy{CopyKey(key)};
    return Add(copy.text, value);
}

// Lookups

KoInt64 KoKeyValueCollection::GetIndex(KoString* key) {
    if (!key) throw Error(KoExceptionCode::NullPointer);
    return Find(key, -1);
}
KoInt64 KoKeyValueCollection::GetIndex(const char* key) { return IndexOfText(key); }
KoInt64 KoKeyValueCollection::GetIndex(const KoWChar* key) { return IndexOfText(key); }

bool KoKeyValueCollection::IsExists(KoString* key) { return GetIndex(key) != -1; }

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
    if (old == value) return;
    // Lock the new value first: when it is refused the entry keeps its locked old value.
    value->SetDisposable(GetObjectID(), false);
    values->SetElement(i, value);
    if (old) old->SetDisposable(GetObjectID(), true);
}

bool KoKeyValueCollection::SetElement(KoString* key, KoObject* value) {
    KoInt64 i = GetIndex(key);
    if (i == -1) return Add(key, value);
    Replace(i, value);
    return true;
}

bool KoKeyValueCollection::SetElement(const char* key, KoObject* value) {
    if (!key) throw Error(KoExceptionCode::NullPointer);
    PooledKey copy{CopyKey(key)};
    return SetElement(copy.text, value);
}

bool KoKeyValueCollection::SetElement(const KoWChar* key, KoObject* value) {
    if (!key) throw Error(KoExceptionCode::NullPointer);
    PooledKey copy{CopyKey(key)};
    return SetElement(copy.text, value);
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
    if (Find(copy.text, i) != -1) throw Error(KoExceptionCode::KeyIsExists);
    PooledKey old{keys->GetElement(i)};
    keys->SetElement(i, copy.Release());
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

bool KoKeyValueCollection::RemoveElement(KoInt64 i) {
    if (i == -1 || i >= values->Count()) return false;
    KoObject* value = values->GetElement(i);  // other negative indexes throw here
    if (value) value->SetDisposable(GetObjectID(), true);
    values->RemoveElement(i);
    PooledKey key{keys->GetElement(i)};
    keys->RemoveElement(i);
    return true;
}

void KoKeyValueCollection::Exchange(KoInt64 i, KoInt64 j) {
    KoObject* value = values->GetElement(i);
    values->SetElement(i, values->GetElement(j));
    values->SetElement(j, value);
    KoString* key = keys->GetElement(i);
    keys->SetElement(i, keys->GetElement(j));
    keys->SetElement(j, key);
}

bool KoKeyValueCollection::MoveElement(KoInt64 i, KoInt64 steps) {
    if (!InRange(i)) return false;
    KoInt64 last = values->Count() - 1;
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

void KoKeyValueCollection::Clear() {
    while (keys->Count() > 0) {
        PooledKey key{keys->Pop()};
    }
    while (values->Count() > 0) {
        if (KoObject* value = values->Pop()) value->SetDisposable(GetObjectID(), true);
    }
}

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
        delete key;
        throw;
    }
    key->SetDisposable(GetObjectID(), false);
    value->SetDisposable(GetObjectID(), false);
}

KoKeyValue::~KoKeyValue() {
    key->SetDisposable(GetObjectID(), true);
    value->SetDisposable(GetObjectID(), true);
    delete key;
    delete value;
}

KoInt64 KoKeyValue::GetType() const { return Type; }
KoString* KoKeyValue::GetKey() { return key; }
KoString* KoKeyValue::GetValue() { return value; }
void KoKeyValue::SetKey(KoString* text) { key->Set(text); }
void KoKeyValue::SetKey(const char* text) { key->Set(text); }
void KoKeyValue::SetKey(const KoWChar* text) { key->Set(text); }
void KoKeyValue::SetValue(KoString* text) { value->Set(text); }
void KoKeyValue::SetValue(const char* text) { value->Set(text); }
void KoKeyValue::SetValue(const KoWChar* text) { value->Set(text); }
