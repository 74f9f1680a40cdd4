#include "korva/net/ko_json_value.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value_internal.h"
#include "korva/net/ko_json_writer_internal.h"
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

// The text word. Low bits 0: the owned string (or 0, the empty text). Tag 1: up to 7 bytes
// in the word itself, the count in the first byte. Tags 2 and 3: a heap run of a 32-bit
// count, then the bytes (2) or UTF-16 units (3). Bytes stand for units below 0x100.
constexpr KoUInt64 TagMask = 7;
constexpr KoUInt64 ShortTag = 1;
constexpr KoUInt64 NarrowTag = 2;
constexpr KoUInt64 WideTag = 3;
constexpr KoInt64 ShortMax = 7;
constexpr KoInt64 RunMax = 0x7FFFFFF0;

bool IsString(KoUInt64 w) { return w != 0 && (w & TagMask) == 0; }
KoString* StringOf(KoUInt64 w) {
    return reinterpret_cast<KoString*>(static_cast<std::uintptr_t>(w));
}
KoUInt64 WordOf(KoString* s) { return static_cast<KoUInt64>(reinterpret_cast<std::uintptr_t>(s)); }
KoByte* RunOf(KoUInt64 w) {
    return reinterpret_cast<KoByte*>(static_cast<std::uintptr_t>(w & ~TagMask));
}

KoUInt32 UnitAt(const TextView& t, KoInt64 i) {
    if (!t.wide) return static_cast<const KoByte*>(t.p)[i];
    KoWChar u;
    std::memcpy(&u, static_cast<const KoByte*>(t.p) + 2 * i, 2);
    return u;
}

TextView ViewOf(const KoUInt64& w) {
    if (w == 0) return {"", 0, false};
    KoUInt64 tag = w & TagMask;
    if (tag == 0) {
        KoString* s = StringOf(w);
        KoInt64 size = s->GetSize();
        const auto* p = reinterpret_cast<const KoByte*>(s->GetPointer());
        return {p, size / 2, true, size % 2 ? static_cast<KoInt32>(p[size - 1]) : -1};
    }
    if (tag == ShortTag) {
        const auto* b = reinterpret_cast<const KoByte*>(&w);
        return {b + 1, static_cast<KoInt64>(b[0] >> 3), false};
    }
    const KoByte* run = RunOf(w);
    KoUInt32 n;
    std::memcpy(&n, run, 4);
    return {run + 4, static_cast<KoInt64>(n), tag == WideTag};
}

TextView ViewOf(KoString* s) {
    KoUInt64 w = WordOf(s);
    return ViewOf(w);
}

// Frees a heap run; the word is then to be overwritten.
void FreeRun(KoUInt64 w) {
    KoUInt64 tag = w & TagMask;
    if (tag == NarrowTag || tag == WideTag) std::free(RunOf(w));
}

// The word for a text (not the owned string); 0 when it is too long for a run.
KoUInt64 MakeWord(const TextView& t) {
    KoInt64 n = t.units;
    if (n == 0) return 0;
    if (n > RunMax) return 0;
    bool narrow = !t.wide;
    if (!narrow) {
        KoUInt32 any = 0;
        for (KoInt64 i = 0; i < n; i++) any |= UnitAt(t, i);
        narrow = any < 0x100;
    }
    if (narrow && n <= ShortMax) {
        KoByte b[8] = {static_cast<KoByte>(ShortTag | static_cast<KoUInt64>(n) << 3)};
        for (KoInt64 i = 0; i < n; i++) b[i + 1] = static_cast<KoByte>(UnitAt(t, i));
        KoUInt64 w;
        std::memcpy(&w, b, 8);
        return w;
    }
    KoInt64 bytes = narrow ? n : 2 * n;
    auto* run = static_cast<KoByte*>(std::malloc(static_cast<std::size_t>(4 + bytes)));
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
    FreeRun(text);
    text = 0;
}

KoJsonValue* KoJsonValue::NewObject() { return new KoJsonValue(); }
void KoJsonValue::DeleteObject(KoJsonValue* v) { delete v; }

// The reader's and writer's way in

TextView Access::Text(const KoJsonValue* v) { return ViewOf(v->text); }

void Access::SetText(KoJsonValue* v, const KoWChar* units, KoInt64 n) {
    SetWord(v->text, TextView{units, n, true}, v->GetObjectID());
}

void Access::SetAscii(KoJsonValue* v, const char* bytes, KoInt64 n) {
    SetWord(v->text, TextView{bytes, n, false}, v->GetObjectID());
}

void Access::Reset(KoJsonValue* v) { DropWord(v->text, v->GetObjectID()); }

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

struct KoJsonObject::Member {
    KoUInt64 name;  // a text word, never empty
    KoJsonValue* value;
};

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
};

namespace {

// Objects up to this many members are searched member by member.
constexpr KoInt32 ScanMax = 8;

KoUInt32 Fold(KoUInt32 u) { return u >= 'A' && u <= 'Z' ? u + 32 : u; }

// Names equal ignoring ASCII case hash alike.
KoUInt64 HashName(const TextView& t) {
    KoUInt64 h = 0xcbf29ce484222325u;
    for (KoInt64 i = 0; i < t.units; i++) h = (h ^ Fold(UnitAt(t, i))) * 0x100000001b3u;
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
            if (x[i] != y[i] && Fold(x[i]) != Fold(y[i])) return false;
        return true;
    }
    for (KoInt64 i = 0; i < a.units; i++) {
        KoUInt32 x = UnitAt(a, i), y = UnitAt(b, i);
        if (x != y && Fold(x) != Fold(y)) return false;
    }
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

TextView Access::Name(const KoJsonObject* o, KoInt64 i) { return ViewOf(o->members[i].name); }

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
        KoJsonObject::Index* made = nullptr;
        try {
            made = new KoJsonObject::Index();
            made->Build(o->members, o->count, size);
        } catch (const std::bad_alloc&) {
            delete made;
            throw Error(KoExceptionCode::OutOfMemory);
        }
        delete o->index;
        o->index = made;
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
    // Places behind i moved: the index is made again in the same size.
    o->index->Build(o->members, o->count, o->index->slots.size());
}

// Allocates nothing: the values go onto a list chained through their own links.
void Access::Empty(KoJsonObject* o, KoContainer* out) {
    KoUInt64 id = o->GetObjectID();
    for (KoInt32 i = o->count - 1; i >= 0; i--) {
        KoJsonObject::Member& m = o->members[i];
        if (m.value) {
            m.value->SetDisposable(id, true);
            if (out) out->Push(m.value);
        }
        DropWord(m.name, id);
    }
    o->count = 0;
    delete o->index;
    o->index = nullptr;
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
    if (!(*value)->IsDisposable()) return;
    KoJsonFactory::Recycle(value);
}

KoJsonObject* KoJsonObject::NewObject() { return new KoJsonObject(); }
void KoJsonObject::DeleteObject(KoJsonObject* v) { delete v; }
