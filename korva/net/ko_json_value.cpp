#include "korva/net/ko_json_value.h"

#include <string>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_key_value_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_writer.h"

const KoInt64 KoJsonValue::Type = 0x8010000;
const KoInt64 KoJsonBool::Type = 0x8010010;
const KoInt64 KoJsonDecimal::Type = 0x8010020;
const KoInt64 KoJsonString::Type = 0x8010030;
const KoInt64 KoJsonValueCollection::Type = 0x8010040;
const KoInt64 KoJsonObject::Type = 0x8010050;
const KoInt64 KoJsonNull::Type = 0x8010060;

// KoJsonValue

KoJsonValue::KoJsonValue() : text(KoStringFactory::CreateString()) {
    text->SetDisposable(GetObjectID(), false);
}

KoJsonValue::~KoJsonValue() {
    text->SetDisposable(GetObjectID(), true);
    KoStringFactory::Recycle(&text);
}

KoInt64 KoJsonValue::GetType() const { return Type; }

KoString* KoJsonValue::ToString() {
    std::u16string out;
    korva::json::Write(this, out);
    return korva::PooledString([&](KoString* s) {
        s->Set(out.data(), static_cast<KoInt64>(out.size() * sizeof(KoWChar)));
    });
}

void KoJsonValue::Recycle(KoString** s) {
    if (!s || !*s) return KorvaAssert(false);
    if ((*s)->IsDisposable()) KoStringFactory::Recycle(s);
    *s = nullptr;
}

void KoJsonValue::Val(KoString* value) {
    if (value != text) text->Set(value);
}

KoString* KoJsonValue::Val() { return text; }
void KoJsonValue::Clear() { text->Clear(); }

KoJsonValue* KoJsonValue::NewObject() { return new KoJsonValue(); }
void KoJsonValue::DeleteObject(KoJsonValue* v) { delete v; }

// Scalars

KoJsonBool::KoJsonBool() { Val(false); }
KoInt64 KoJsonBool::GetType() const { return Type; }
void KoJsonBool::Val(bool value) { text->Set(value ? u"true" : u"false"); }
KoJsonBool* KoJsonBool::NewObject() { return new KoJsonBool(); }
void KoJsonBool::DeleteObject(KoJsonBool* v) { delete v; }

KoJsonDecimal::KoJsonDecimal() { text->Set(u"0"); }
KoInt64 KoJsonDecimal::GetType() const { return Type; }
KoJsonDecimal* KoJsonDecimal::NewObject() { return new KoJsonDecimal(); }
void KoJsonDecimal::DeleteObject(KoJsonDecimal* v) { delete v; }

KoJsonString::KoJsonString() = default;
KoInt64 KoJsonString::GetType() const { return Type; }
KoJsonString* KoJsonString::NewObject() { return new KoJsonString(); }
void KoJsonString::DeleteObject(KoJsonString* v) { delete v; }

KoJsonNull::KoJsonNull() = default;
KoInt64 KoJsonNull::GetType() const { return Type; }
KoJsonNull* KoJsonNull::NewObject() { return new KoJsonNull(); }
void KoJsonNull::DeleteObject(KoJsonNull* v) { delete v; }

// KoJsonValueCollection

KoJsonValueCollection::KoJsonValueCollection() : elements(new KoList<KoJsonValue>()) {}
KoJsonValueCollection::~KoJsonValueCollection() { delete elements; }

KoInt64 KoJsonValueCollection::GetType() const { return Type; }
KoJsonValue* KoJsonValueCollection::Pop() { return elements->Pop(); }
KoJsonValue* KoJsonValueCollection::DeQueue() { return elements->DeQueue(); }
KoJsonValue* KoJsonValueCollection::GetElement(KoInt64 i) { return elements->GetElement(i); }
void KoJsonValueCollection::Push(KoJsonValue* v) { elements->Push(v); }
KoInt64 KoJsonValueCollection::Count() { return elements->Count(); }
void KoJsonValueCollection::EnQueue(KoJsonValue* v) { elements->EnQueue(v); }
void KoJsonValueCollection::AddFirst(KoJsonValue* v) { elements->AddFirst(v); }
void KoJsonValueCollection::AddLast(KoJsonValue* v) { elements->AddLast(v); }
KoJsonValue* KoJsonValueCollection::GetFirst() { return elements->GetFirst(); }
KoJsonValue* KoJsonValueCollection::GetLast() { return elements->GetLast(); }

KoJsonValueCollection* KoJsonValueCollection::NewObject() { return new KoJsonValueCollection(); }
void KoJsonValueCollection::DeleteObject(KoJsonValueCollection* v) { delete v; }

// KoJsonObject

KoJsonObject::KoJsonObject() : members(new KoKeyValueCollection()) {}
KoJsonObject::~KoJsonObject() { delete members; }

KoInt64 KoJsonObject::GetType() const { return Type; }
KoInt64 KoJsonObject::AttrCount() { return members->Count(); }
KoString* KoJsonObject::GetAttrName(KoInt64 i) { return members->ToKey(i); }

KoJsonValue* KoJsonObject::GetAttrValue(KoInt64 i) {
    return static_cast<KoJsonValue*>(members->GetElement(i));
}

KoJsonValue* KoJsonObject::GetAttr(const KoWChar* name) {
    return static_cast<KoJsonValue*>(members->GetElement(name));
}

template <class N>
void KoJsonObject::SetMember(N name, KoJsonValue* value) {
    // Setting the member's own value again hands nothing back.
    auto* old = static_cast<KoJsonValue*>(members->Put(name, value));
    if (old) KoJsonFactory::Recycle(&old);
}

void KoJsonObject::TakeMembers(KoContainer& out) {
    // The last member leaves without shifting the others; its value comes back unlocked.
    for (KoInt64 i = members->Count() - 1; i >= 0; i--) {
        KoObject* v = members->GetElement(i);
        members->RemoveElement(i);
        if (v) out.Push(v);
    }
}

void KoJsonObject::SetAttr(const KoWChar* name, KoJsonValue* value) { SetMember(name, value); }
void KoJsonObject::SetAttr(KoString* name, KoJsonValue* value) { SetMember(name, value); }

namespace {
// Stores a value made for the call; when the object refuses it, it goes back at once.
template <class N, class V>
void SetMade(KoJsonObject* o, N name, V* made) {
    try {
        o->SetAttr(name, static_cast<KoJsonValue*>(made));
    } catch (...) {
        KoJsonFactory::Recycle(&made);
        throw;
    }
}
}  // namespace

void KoJsonObject::SetAttr(const KoWChar* name, const KoWChar* value) {
    SetMade(this, name, KoJsonFactory::CreateString(value));
}
void KoJsonObject::SetAttr(const KoWChar* name, KoString* value) {
    SetMade(this, name, KoJsonFactory::CreateString(value));
}
void KoJsonObject::SetAttr(KoString* name, const KoWChar* value) {
    SetMade(this, name, KoJsonFactory::CreateString(value));
}
void KoJsonObject::SetAttr(KoString* name, KoString* value) {
    SetMade(this, name, KoJsonFactory::CreateString(value));
}
void KoJsonObject::SetAttr(const KoWChar* name, KoInt64 value) {
    SetMade(this, name, KoJsonFactory::CreateDecimal(static_cast<double>(value)));
}
void KoJsonObject::SetAttr(KoString* name, KoInt64 value) {
    SetMade(this, name, KoJsonFactory::CreateDecimal(static_cast<double>(value)));
}

template <class N>
bool KoJsonObject::RemoveMember(N name) {
    return members->RemoveElement(name);
}

bool KoJsonObject::RemoveAttr(const char* name) { return RemoveMember(name); }
bool KoJsonObject::RemoveAttr(const KoWChar* name) { return RemoveMember(name); }
bool KoJsonObject::RemoveAttr(KoString* name) { return RemoveMember(name); }

bool KoJsonObject::RemoveAttr(KoInt64 i) {
    if (i < 0 || i >= members->Count()) return false;
    return members->RemoveElement(i);
}

void KoJsonObject::Recycle(KoJsonValue** value) {
    if (!value || !*value) return KorvaAssert(false);
    if (!(*value)->IsDisposable()) return;
    KoJsonFactory::Recycle(value);
}

KoJsonObject* KoJsonObject::NewObject() { return new KoJsonObject(); }
void KoJsonObject::DeleteObject(KoJsonObject* v) { delete v; }
