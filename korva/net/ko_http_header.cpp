/*
 * Holds one name and value pair per header and searches a list of them by walking it from the
 * front. A header creates its two strings once and the setters overwrite them in place, so a
 * pointer from GetName or GetValue shows later changes and is valid only while the header lives.
 * The list adds typed access over the general object collection; its lookups and size count go
 * through GetElement and skip null entries.
 */
#include "korva/net/ko_http_header.h"

#include <new>

#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/core/ko_string_factory_internal.h"
#include "korva/korva.h"

const KoInt64 KoHttpHeader::Type = 0x8310015;
const KoInt64 KoHttpHeaderCollection::Type = 0x8310016;

KoHttpHeader::KoHttpHeader()
    : name(korva::OwnedString(GetObjectID())), value(korva::OwnedString(GetObjectID())) {}

// The strings were taken under this object's ID, and the same ID has to be passed to release them.
KoHttpHeader::~KoHttpHeader() {
    korva::ReleaseString(GetObjectID(), name);
    korva::ReleaseString(GetObjectID(), value);
}

KoHttpHeader* KoHttpHeader::NewObject() { return new KoHttpHeader(); }
void KoHttpHeader::DeleteObject(KoHttpHeader* header) { delete header; }

KoString* KoHttpHeader::GetName() { return name; }
KoString* KoHttpHeader::GetValue() { return value; }

void KoHttpHeader::Set(KoString* line) {
    if (!line) return;
    // The first colon splits the line, so a value may hold more of them: in "Host: a:80" colon is
    // 4, the name is the 4 units before it and the value the 5 units from index 5, which trim to
    // "a:80".
    KoInt64 colon = line->IndexOf(u':');
    if (colon < 1) return;
    korva::StringHold n(line->SubString(0, colon));
    korva::StringHold v(line->SubString(colon + 1, line->GetLength() - colon - 1));
    n->TrimThis();
    v->TrimThis();
    name->Set(n.get());
    value->Set(v.get());
}

void KoHttpHeader::Set(KoString* n, KoString* v) {
    name->Set(n);
    value->Set(v);
}
void KoHttpHeader::Set(KoString* n, const KoWChar* v) {
    name->Set(n);
    value->Set(v);
}
void KoHttpHeader::Set(KoString* n, KoInt64 v) {
    name->Set(n);
    // Append adds to what is there, so the old value has to go first.
    value->Clear();
    value->Append(v);
}
void KoHttpHeader::Set(const KoWChar* n, const KoWChar* v) {
    name->Set(n);
    value->Set(v);
}
void KoHttpHeader::Set(const KoWChar* n, KoInt64 v) {
    name->Set(n);
    value->Clear();
    value->Append(v);
}

void KoHttpHeader::Clear() {
    name->Clear();
    value->Clear();
}

void KoHttpHeader::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    *text = nullptr;
}

KoInt64 KoHttpHeader::GetType() const { return Type; }

KoHttpHeaderCollection::KoHttpHeaderCollection() = default;
KoHttpHeaderCollection* KoHttpHeaderCollection::NewObject() { return new KoHttpHeaderCollection(); }
void KoHttpHeaderCollection::DeleteObject(KoHttpHeaderCollection* list) { delete list; }

KoInt64 KoHttpHeaderCollection::GetType() const { return Type; }
KoHttpHeader* KoHttpHeaderCollection::GetElement(KoInt64 i) {
    // The cast is unchecked: the list must hold headers and nothing else.
    return static_cast<KoHttpHeader*>(KoObjectCollection::GetElement(i));
}
KoHttpHeader* KoHttpHeaderCollection::Pop() {
    return static_cast<KoHttpHeader*>(KoObjectCollection::Pop());
}
bool KoHttpHeaderCollection::RemoveElement(KoInt64 i) {
    return KoObjectCollection::RemoveElement(i);
}
bool KoHttpHeaderCollection::Push(KoHttpHeader* header) { return KoObjectCollection::Push(header); }

// Separators and line ends are not counted: "Age" with "5" gives 6 + 2 = 8 bytes.
KoInt64 KoHttpHeaderCollection::GetHeadersSize() {
    KoInt64 size = 0;
    for (KoInt64 i = 0; i < Count(); i++) {
        KoHttpHeader* h = GetElement(i);
        if (h) size += h->GetName()->GetSize() + h->GetValue()->GetSize();
    }
    return size;
}

KoHttpHeader* KoHttpHeaderCollection::GetHeader(KoString* name) {
    if (!name) return nullptr;
    for (KoInt64 i = 0; i < Count(); i++) {
        KoHttpHeader* h = GetElement(i);
        if (h && h->GetName()->Equals(name, true)) return h;
    }
    return nullptr;
}

KoHttpHeader* KoHttpHeaderCollection::GetHeader(const KoWChar* name) {
    if (!name) return nullptr;
    for (KoInt64 i = 0; i < Count(); i++) {
        KoHttpHeader* h = GetElement(i);
        if (h && h->GetName()->Equals(name, true)) return h;
    }
    return nullptr;
}

bool KoHttpHeaderCollection::IsExists(KoString* name) { return GetHeader(name) != nullptr; }
