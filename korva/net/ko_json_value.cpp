#include "korva/net/ko_json_value.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/core/ko_string_factory_internal.h"
#include "korva/korva.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value_internal.h"
#include "korva/net/ko_json_writer_internal.h"

const KoInt64 KoJsonValue::Type = 0x8010000;
const KoInt64 KoJsonBool::Type = 0x8010010;
const KoInt64 KoJsonDecimal::Type = 0x8010020;
const KoInt64 KoJsonString::Type = 0x8010030;
const KoInt64 KoJsonValueCollection::Type = 0x8010040;
const KoInt64 KoJsonObject::Type = 0x8010050;
const KoInt64 KoJsonNull::Type = 0x8010060;

using korva::json::Access;
using korva::json::TextView;

namespace {

KoException* Error(KoInt64 code) { return KoExceptionFactory::CreateException(code); }

using korva::json::IsString;
using korva::json::NarrowTag;
using korva::json::RunOf;
using korva::json::ShortTag;
using korva::json::StringOf;
using korva::json::TagMask;
using korva::json::WideTag;
using korva::json::WordOf;

constexpr KoInt64 ShortMax = 7;
constexpr KoInt64 RunMax = 0x7FFFFFF0;

KoUInt32 UnitAt(const TextView& t, KoInt64 i) {
    if (!t.wide) return static_cast<const KoByte*>(t.p)[i];
    KoWChar u;
    std::memcpy(&u, static_cast<const KoByte*>(t.p) + 2 * i, 2);
    return u;
}

TextView ViewOf(const KoUInt64& w) { return korva::json::WordView(w); }

TextView ViewOf(KoString* s) {
    KoUInt64 w = WordOf(s);
    return ViewOf(w);
}

// Frees a heap run; the word is then to be overwritten.
void FreeRun(KoUInt64 w) {
    KoUInt64 tag = w & TagMask;
    if (tag == NarrowTag || tag == WideTag) std::free(RunOf(w));
}

// The bytes a run is made with for n bytes of text: its count word and whole 8-byte steps,
// so that a run kept by a pooled value can take any later text that fits them.
std::size_t RunSize(KoInt64 bytes) { return static_cast<std::size_t>((4 + bytes + 7) / 8 * 8); }

// Whether units below 0x100 only.
bool Narrow(const TextView& t) {
    if (!t.wide) return true;
    KoUInt32 any = 0;
    for (KoInt64 i = 0; i < t.units; i++) any |= UnitAt(t, i);
    return any < 0x100;
}

// Writes a text into a run that has room for it; false (nothing changed) when it has not.
bool Reuse(KoUInt64& w, const TextView& t) {
    KoUInt64 tag = w & TagMask;
    if (tag != NarrowTag && tag != WideTag) return false;
    KoByte* run = RunOf(w);
    KoUInt32 old;
    std::memcpy(&old, run, 4);
    bool narrow = Narrow(t);
    KoInt64 bytes = narrow ? t.units : 2 * t.units;
    if (RunSize(bytes) > RunSize(tag == WideTag ? 2 * static_cast<KoInt64>(old) : old))
        return false;
    if (narrow && t.wide)
        for (KoInt64 i = 0; i < t.units; i++) run[4 + i] = static_cast<KoByte>(UnitAt(t, i));
    else
        std::memmove(run + 4, t.p, static_cast<std::size_t>(bytes));
    auto count = static_cast<KoUInt32>(t.units);
    std::memcpy(run, &count, 4);
    w = (w & ~TagMask) | (narrow ? NarrowTag : WideTag);
    return true;
}

// Empties a word; a run stays, with no text, for the next one.
void EmptyWord(KoUInt64& w) {
    KoUInt64 tag = w & TagMask;
    if (tag == NarrowTag || tag == WideTag) {
        KoUInt32 none = 0;
        std::memcpy(RunOf(w), &none, 4);
    } else {
        w = 0;
    }
}

// The word for a text (not the owned string); 0 when it is too long for a run.
KoUInt64 MakeWord(const TextView& t) {
    KoInt64 n = t.units;
    if (n == 0) return 0;
    if (n > RunMax) return 0;
    bool narrow = !t.wide;
    if (n <= ShortMax) {
        // Narrowed while it is tested: a unit from 0x100 up sends the text to a run.
        KoByte b[8] = {static_cast<KoByte>(ShortTag | static_cast<KoUInt64>(n) << 3)};
        KoUInt32 any = 0;
        for (KoInt64 i = 0; i < n; i++) {
            KoUInt32 u = UnitAt(t, i);
            any |= u;
            b[i + 1] = static_cast<KoByte>(u);
        }
        if (any < 0x100) {
            KoUInt64 w;
            std::memcpy(&w, b, 8);
            return w;
        }
    } else if (!narrow) {
        KoUInt32 any = 0;
        for (KoInt64 i = 0; i < n; i++) any |= UnitAt(t, i);
        narrow = any < 0x100;
    }
    KoInt64 bytes = narrow ? n : 2 * n;
    auto* run = static_cast<KoByte*>(std::malloc(RunSize(bytes)));
    if (!run) throw Error(KoExceptionCode::OutOfMemory);
    auto count = static_cast<KoUInt32>(n);
    std::memcpy(run, &count, 4);
    if (narrow) {
        if (!t.wide)
            std::memcpy(run + 4, t.p, static_cast<std::size_t>(n));
        else
            for (KoInt64 i = 0; i < n; i++) run[4 + i] = static_cast<KoByte>(UnitAt(t, i));
    } else {
        std::memcpy(run + 4, t.p, static_cast<std::size_t>(bytes));
    }
    return static_cast<KoUInt64>(reinterpret_cast<std::uintptr_t>(run)) |
           (narrow ? NarrowTag : WideTag);
}

// Sets a string to a kept text.
void Fill(KoString* s, const TextView& t) {
    if (t.units == 0 && t.odd < 0) return s->Clear();
    if (t.wide) return s->Set(static_cast<const KoWChar*>(t.p), 2 * t.units + (t.odd >= 0 ? 1 : 0));
    std::u16string units(static_cast<std::size_t>(t.units), u'\0');
    for (KoInt64 i = 0; i < t.units; i++)
        units[static_cast<std::size_t>(i)] = static_cast<KoWChar>(UnitAt(t, i));
    s->Set(units.data(), 2 * t.units);
}

// The owned string for a word, locked with owner; the word is then the string's.
KoString* Materialize(KoUInt64& w, KoUInt64 owner) {
    if (IsString(w)) return StringOf(w);
    KoString* s = korva::OwnedString(owner);
    try {
        Fill(s, ViewOf(w));
    } catch (...) {
        korva::ReleaseString(owner, s);
        throw;
    }
    FreeRun(w);
    w = WordOf(s);
    return s;
}

// Sets a word to a text: in the owned string once there is one, else as a kept text. A
// text of odd size or too long for a run takes the string.
void SetWord(KoUInt64& w, const TextView& t, KoUInt64 owner) {
    if (!IsString(w) && t.odd < 0) {
        if (t.units <= RunMax && Reuse(w, t)) return;
        KoUInt64 made = t.units ? MakeWord(t) : 0;
        if (made || t.units == 0) {
            FreeRun(w);
            w = made;
            return;
        }
    }
    Fill(Materialize(w, owner), t);
}

// Gives back what a word holds; it is 0 afterwards. Nothing here throws.
void DropWord(KoUInt64& w, KoUInt64 owner) {
    if (IsString(w)) {
        KoString* s = StringOf(w);
        try {
            korva::ReleaseString(owner, s);
        } catch (KoException* e) {
            KoExceptionFactory::Recycle(&e);
        }
    } else {
        FreeRun(w);
    }
    w = 0;
}

}  // namespace

// KoJsonValue

KoJsonValue::KoJsonValue() = default;

KoJsonValue::~KoJsonValue() { DropWord(text, GetObjectID()); }

KoInt64 KoJsonValue::GetType() const { return Type; }

KoString* KoJsonValue::ToString() { return korva::json::WriteText(this); }

void KoJsonValue::Recycle(KoString** s) {
    if (!s || !*s) return KorvaAssert(false);
    if ((*s)->IsDisposable()) KoStringFactory::Recycle(s);
    *s = nullptr;
}

void KoJsonValue::Val(KoString* value) {
    if (IsString(text)) {
        if (value != StringOf(text)) StringOf(text)->Set(value);
        return;
    }
    if (!value) return Clear();
    SetWord(text, ViewOf(value), GetObjectID());
}

KoString* KoJsonValue::Val() { return Materialize(text, GetObjectID()); }

void KoJsonValue::Clear() {
    if (IsString(text)) return StringOf(text)->Clear();
    EmptyWord(text);
}

KoJsonValue* KoJsonValue::NewObject() { return new KoJsonValue(); }
void KoJsonValue::DeleteObject(KoJsonValue* v) { delete v; }

// The reader's and writer's way in

void Access::SetText(KoJsonValue* v, const KoWChar* units, KoInt64 n) {
    SetWord(v->text, TextView{units, n, true}, v->GetObjectID());
}

void Access::SetAscii(KoJsonValue* v, const char* bytes, KoInt64 n) {
    SetWord(v->text, TextView{bytes, n, false}, v->GetObjectID());
}

void Access::Reset(KoJsonValue* v) {
    if (IsString(v->text))
        DropWord(v->text, v->GetObjectID());
    else
        EmptyWord(v->text);
}

// Scalars

KoJsonBool::KoJsonBool() { Val(false); }
KoInt64 KoJsonBool::GetType() const { return Type; }
void KoJsonBool::Val(bool value) {
    if (value)
        Access::SetAscii(this, "true", 4);
    else
        Access::SetAscii(this, "false", 5);
}
KoJsonBool* KoJsonBool::NewObject() { return new KoJsonBool(); }
void KoJsonBool::DeleteObject(KoJsonBool* v) { delete v; }

KoJsonDecimal::KoJsonDecimal() { Access::SetAscii(this, "0", 1); }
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

// Open addressing with linear probing, at most half full; pos -1 marks a free slot.
struct KoJsonObject::Index {
    struct Slot {
        KoUInt64 hash;
        KoInt64 pos;
    };
    std::vector<Slot> slots;

    void Insert(KoUInt64 hash, KoInt64 pos) {
        std::size_t mask = slots.size() - 1;
        std::size_t s = hash & mask;
        while (slots[s].pos >= 0) s = (s + 1) & mask;
        slots[s] = {hash, pos};
    }
    // Every name again, in size slots (a power of two above twice the count).
    void Build(const Member* m, KoInt32 n, std::size_t size);
    // The same entries in size slots, by their kept hashes.
    void Grow(std::size_t size) {
        std::vector<Slot> old(size, Slot{0, -1});
        slots.swap(old);
        for (const Slot& slot : old)
            if (slot.pos >= 0) Insert(slot.hash, slot.pos);
    }
    // Member gone left: its entry goes, the places behind it move one down. Later
    // entries of a probe run move back, so that no probe meets a hole before its name.
    void Remove(KoInt64 gone) {
        std::size_t mask = slots.size() - 1;
        std::size_t hole = slots.size();
        for (std::size_t s = 0; s < slots.size(); s++) {
            if (slots[s].pos == gone) hole = s;
            if (slots[s].pos > gone) slots[s].pos--;
        }
        if (hole == slots.size()) return;
        for (std::size_t s = (hole + 1) & mask; slots[s].pos >= 0; s = (s + 1) & mask) {
            std::size_t home = slots[s].hash & mask;
            bool stays = hole <= s ? hole < home && home <= s : hole < home || home <= s;
            if (!stays) {
                slots[hole] = slots[s];
                hole = s;
            }
        }
        slots[hole].pos = -1;
    }
};

namespace {

// Objects up to this many members are searched member by member.
constexpr KoInt32 ScanMax = 8;

// Names are compared exactly, as JSON has them: "a" and "A" are two members.
KoUInt64 HashName(const TextView& t) {
    KoUInt64 h = 0xcbf29ce484222325u;
    for (KoInt64 i = 0; i < t.units; i++) h = (h ^ UnitAt(t, i)) * 0x100000001b3u;
    if (t.odd >= 0) h = (h ^ (0x10000u | static_cast<KoUInt32>(t.odd))) * 0x100000001b3u;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    return h ^ (h >> 33);
}

bool SameName(const TextView& a, const TextView& b) {
    if (a.units != b.units || a.odd != b.odd) return false;
    if (!a.wide && !b.wide) {
        const auto* x = static_cast<const KoByte*>(a.p);
        const auto* y = static_cast<const KoByte*>(b.p);
        for (KoInt64 i = 0; i < a.units; i++)
            if (x[i] != y[i]) return false;
        return true;
    }
    for (KoInt64 i = 0; i < a.units; i++)
        if (UnitAt(a, i) != UnitAt(b, i)) return false;
    return true;
}

}  // namespace

void KoJsonObject::Index::Build(const Member* m, KoInt32 n, std::size_t size) {
    slots.assign(size, Slot{0, -1});
    for (KoInt32 k = 0; k < n; k++) Insert(HashName(ViewOf(m[k].name)), k);
}

KoJsonObject::KoJsonObject() = default;

KoJsonObject::~KoJsonObject() {
    Access::Empty(this, nullptr);
    delete index;
    std::free(members);
}

KoInt64 KoJsonObject::GetType() const { return Type; }
KoInt64 KoJsonObject::AttrCount() { return count; }

KoString* KoJsonObject::GetAttrName(KoInt64 i) {
    if (i < 0 || i >= count) return nullptr;
    return Materialize(members[i].name, GetObjectID());
}

KoJsonValue* KoJsonObject::GetAttrValue(KoInt64 i) {
    return i >= 0 && i < count ? members[i].value : nullptr;
}

KoJsonValue* KoJsonObject::GetAttr(const KoWChar* name) {
    if (!name) throw Error(KoExceptionCode::NullPointer);
    KoInt64 i = Access::Find(this, TextView{name, KoWStrLen(name), true});
    return i < 0 ? nullptr : members[i].value;
}

void KoJsonObject::TakeMembers(KoContainer& out) { Access::Empty(this, &out); }

void KoJsonObject::SetAttr(const KoWChar* name, KoJsonValue* value) {
    if (!name) throw Error(KoExceptionCode::NullPointer);
    Access::Put(this, TextView{name, KoWStrLen(name), true}, value);
}

void KoJsonObject::SetAttr(KoString* name, KoJsonValue* value) {
    if (!name) throw Error(KoExceptionCode::NullPointer);
    Access::Put(this, ViewOf(name), value);
}

void Access::SetMember(KoJsonObject* o, const KoWChar* name, KoInt64 n, KoJsonValue* value) {
    Put(o, TextView{name, n, true}, value);
}

KoInt64 Access::Find(const KoJsonObject* o, const TextView& name) {
    if (!o->index) {
        for (KoInt32 i = 0; i < o->count; i++)
            if (SameName(ViewOf(o->members[i].name), name)) return i;
        return -1;
    }
    const auto& slots = o->index->slots;
    std::size_t mask = slots.size() - 1;
    KoUInt64 hash = HashName(name);
    for (std::size_t s = hash & mask; slots[s].pos >= 0; s = (s + 1) & mask)
        if (slots[s].hash == hash && SameName(ViewOf(o->members[slots[s].pos].name), name))
            return slots[s].pos;
    return -1;
}

void Access::Put(KoJsonObject* o, const TextView& name, KoJsonValue* value) {
    KoInt64 i = Find(o, name);
    KoUInt64 id = o->GetObjectID();
    if (i >= 0) {
        if (!value) throw Error(KoExceptionCode::NullPointer);
        KoJsonValue* old = o->members[i].value;
        // Setting the member's own value again hands nothing back. The new value is locked
        // first: when it is refused the member keeps its old one.
        if (old == value) return;
        value->SetDisposable(id, false);
        o->members[i].value = value;
        if (old) {
            old->SetDisposable(id, true);
            KoJsonFactory::Recycle(&old);
        }
        return;
    }
    if (name.units == 0) throw Error(KoExceptionCode::KeyIsBad);
    if (!value) throw Error(KoExceptionCode::NullPointer);
    if (o->count == o->room) {
        if (o->room >= 0x3FFFFFFF) throw Error(KoExceptionCode::OutOfMemory);
        KoInt32 room = o->room ? o->room * 2 : 4;
        void* grown =
            std::realloc(o->members, sizeof(KoJsonObject::Member) * static_cast<std::size_t>(room));
        if (!grown) throw Error(KoExceptionCode::OutOfMemory);
        o->members = static_cast<KoJsonObject::Member*>(grown);
        o->room = room;
    }
    // The index is made (or grown) before anything changes, so that a failure leaves the
    // object as it was.
    KoInt64 n = o->count + 1;
    if (n > ScanMax && (!o->index || static_cast<std::size_t>(n) * 2 > o->index->slots.size())) {
        std::size_t size = 16;
        while (static_cast<std::size_t>(n) * 2 > size) size *= 2;
        try {
            if (o->index) {
                o->index->Grow(size);
            } else {
                auto made = std::make_unique<KoJsonObject::Index>();
                made->Build(o->members, o->count, size);
                o->index = made.release();
            }
        } catch (const std::bad_alloc&) {
            throw Error(KoExceptionCode::OutOfMemory);
        }
    }
    KoUInt64 word = 0;
    if (name.odd >= 0 || !(word = MakeWord(name))) {
        KoString* s = korva::OwnedString(id);
        try {
            Fill(s, name);
        } catch (...) {
            korva::ReleaseString(id, s);
            throw;
        }
        word = WordOf(s);
    }
    try {
        value->SetDisposable(id, false);
    } catch (...) {
        DropWord(word, id);
        throw;
    }
    o->members[o->count] = {word, value};
    if (o->index) o->index->Insert(HashName(name), o->count);
    o->count++;
}

void Access::RemoveAt(KoJsonObject* o, KoInt64 i) {
    KoUInt64 id = o->GetObjectID();
    KoJsonObject::Member m = o->members[i];
    if (m.value) m.value->SetDisposable(id, true);
    DropWord(m.name, id);
    std::memmove(o->members + i, o->members + i + 1,
                 sizeof(KoJsonObject::Member) * static_cast<std::size_t>(o->count - 1 - i));
    o->count--;
    if (!o->index) return;
    if (o->count <= ScanMax) {
        delete o->index;
        o->index = nullptr;
        return;
    }
    o->index->Remove(i);
}

// Allocates nothing: the values go onto a list chained through their own links.
void Access::Empty(KoJsonObject* o, KoContainer* out) {
    KoUInt64 id = o->GetObjectID();
    for (KoInt32 i = o->count - 1; i >= 0; i--) {
        if (i >= 2) __builtin_prefetch(o->members[i - 2].value, 1);
        KoJsonObject::Member& m = o->members[i];
        if (m.value) {
            m.value->SetDisposable(id, true);
            if (out) out->Push(m.value);
        }
        DropWord(m.name, id);
    }
    o->count = 0;
    // A small index stays, emptied, for the object's next use from the pool.
    if (o->index && o->index->slots.size() <= 64) {
        for (auto& slot : o->index->slots) slot.pos = -1;
    } else {
        delete o->index;
        o->index = nullptr;
    }
    // A pooled object that once held many members does not keep a large array.
    if (o->room > 64) {
        std::free(o->members);
        o->members = nullptr;
        o->room = 0;
    }
}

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

bool KoJsonObject::RemoveAttr(const char* name) {
    if (!name) throw Error(KoExceptionCode::NullPointer);
    KoString key(name);
    return RemoveAttr(&key);
}

bool KoJsonObject::RemoveAttr(const KoWChar* name) {
    if (!name) throw Error(KoExceptionCode::NullPointer);
    return RemoveAttr(Access::Find(this, TextView{name, KoWStrLen(name), true}));
}

bool KoJsonObject::RemoveAttr(KoString* name) {
    if (!name) throw Error(KoExceptionCode::NullPointer);
    return RemoveAttr(Access::Find(this, ViewOf(name)));
}

bool KoJsonObject::RemoveAttr(KoInt64 i) {
    if (i < 0 || i >= count) return false;
    Access::RemoveAt(this, i);
    return true;
}

void KoJsonObject::Recycle(KoJsonValue** value) {
    if (!value || !*value) return KorvaAssert(false);
    // A member stays where it is held; the caller only lets go of it.
    if (!(*value)->IsDisposable()) {
        *value = nullptr;
        return;
    }
    KoJsonFactory::Recycle(value);
}

KoJsonObject* KoJsonObject::NewObject() { return new KoJsonObject(); }
void KoJsonObject::DeleteObject(KoJsonObject* v) { delete v; }

void korva::json::Access::CopyText(const KoJsonValue* v, KoString* into) {
    Fill(into, WordView(v->text));
}

void korva::json::Access::CopyName(const KoJsonObject* o, KoInt64 i, KoString* into) {
    Fill(into, WordView(o->members[static_cast<std::size_t>(i)].name));
}
