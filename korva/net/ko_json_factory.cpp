#include "korva/net/ko_json_factory.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_cache.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/net/ko_json_reader.h"
#include "korva/net/ko_json_value.h"
#include "korva/net/ko_json_writer.h"
#include "korva/services/ko_critical_section.h"

// The pool of one kind: it reaches the kind's protected makers.
template <class T>
class KoJsonPool : public KoObjectCache {
public:
    KoJsonPool() : KoObjectCache(-1, -1) {}
    ~KoJsonPool() override { Collect(false); }

protected:
    KoObject* NewObject() override { return T::NewObject(); }
    void DeleteObject(KoObject* o) override { T::DeleteObject(static_cast<T*>(o)); }
};

class KoJsonValueCache final : public KoJsonPool<KoJsonValue> {};
class KoJsonDecimalCache final : public KoJsonPool<KoJsonDecimal> {};
class KoJsonBoolCache final : public KoJsonPool<KoJsonBool> {};
class KoJsonStringCache final : public KoJsonPool<KoJsonString> {};
class KoJsonObjectCache final : public KoJsonPool<KoJsonObject> {};
class KoJsonNullCache final : public KoJsonPool<KoJsonNull> {};
class KoJsonValueCollectionCache final : public KoJsonPool<KoJsonValueCollection> {};

namespace {

struct Pools {
    std::atomic<bool> started{false};
    KoCriticalSection* lock = nullptr;  // made with the pools; no operation takes it
    KoJsonValueCache* value = nullptr;
    KoJsonDecimalCache* decimal = nullptr;
    KoJsonBoolCache* boolean = nullptr;
    KoJsonObjectCache* object = nullptr;
    KoJsonNullCache* null = nullptr;
    KoJsonStringCache* string = nullptr;
    KoJsonValueCollectionCache* array = nullptr;
} pools;

KoException* Error(KoInt64 code) { return KoExceptionFactory::CreateException(code); }

template <class T, class P>
T* Take(P* pool) {
    if (!pool) throw Error(KoExceptionCode::InitFailed);
    KoObject* o = pool->Out();
    if (!o) throw Error(KoExceptionCode::OutOfMemory);
    return static_cast<T*>(o);
}

// Fills a value just taken; when that fails the value goes back.
template <class T, class F>
T* Filled(T* v, F&& fill) {
    try {
        fill(v);
    } catch (...) {
        KoJsonFactory::Recycle(&v);
        throw;
    }
    return v;
}

KoObjectCache* PoolOf(KoInt64 type) {
    if (type == KoJsonValue::Type) return pools.value;
    if (type == KoJsonDecimal::Type) return pools.decimal;
    if (type == KoJsonBool::Type) return pools.boolean;
    if (type == KoJsonString::Type) return pools.string;
    if (type == KoJsonObject::Type) return pools.object;
    if (type == KoJsonNull::Type) return pools.null;
    if (type == KoJsonValueCollection::Type) return pools.array;
    return nullptr;
}

bool IsKind(KoInt64 type) {
    return type == KoJsonValue::Type || type == KoJsonDecimal::Type || type == KoJsonBool::Type ||
           type == KoJsonString::Type || type == KoJsonObject::Type || type == KoJsonNull::Type ||
           type == KoJsonValueCollection::Type;
}

// Empty, then into its pool; with the factory stopped there is no pool to keep it.
void GiveBackOne(KoJsonValue* v) {
    v->Clear();
    KoObjectCache* pool = PoolOf(v->GetType());
    if (!pool) {
        delete v;
        return;
    }
    KoObject* o = v;
    pool->In(&o);
}

// Without recursion: a deep tree costs heap, never stack. Members are taken from the
// end, which keeps each removal cheap.
void GiveBackTree(KoJsonValue* root) {
    std::vector<KoJsonValue*> work{root};
    while (!work.empty()) {
        KoJsonValue* v = work.back();
        work.pop_back();
        KoInt64 type = v->GetType();
        if (type == KoJsonObject::Type) {
            auto* o = static_cast<KoJsonObject*>(v);
            for (KoInt64 i = o->AttrCount() - 1; i >= 0; i--) {
                KoJsonValue* member = o->GetAttrValue(i);
                o->RemoveAttr(i);
                if (member) work.push_back(member);
            }
        } else if (type == KoJsonValueCollection::Type) {
            auto* a = static_cast<KoJsonValueCollection*>(v);
            while (KoJsonValue* e = a->Pop()) work.push_back(e);
        }
        GiveBackOne(v);
    }
}

template <class T>
void RecycleValue(T** value) {
    if (!value || !*value) return KorvaAssert(false);
    KoJsonValue* v = *value;
    if (!IsKind(v->GetType())) throw Error(KoExceptionCode::ArgumentOutOfRange);
    // A member of a container is refused before anything changes, so that the
    // container keeps it whole.
    if (!v->IsDisposable()) throw Error(KoExceptionCode::ObjectIsLocked);
    GiveBackTree(v);
    *value = nullptr;
}

KoString* NewText(const std::u16string& units) {
    KoString* s = KoStringFactory::CreateString();
    try {
        s->Set(units.data(), static_cast<KoInt64>(units.size() * sizeof(KoWChar)));
    } catch (...) {
        KoStringFactory::Recycle(&s);
        throw;
    }
    return s;
}

}  // namespace

// Making values

KoJsonValue* KoJsonFactory::CreateValue() { return Take<KoJsonValue>(pools.value); }
KoJsonObject* KoJsonFactory::CreateObject() { return Take<KoJsonObject>(pools.object); }
KoJsonNull* KoJsonFactory::CreateNull() { return Take<KoJsonNull>(pools.null); }
KoJsonValueCollection* KoJsonFactory::CreateValueCollection() {
    return Take<KoJsonValueCollection>(pools.array);
}

KoJsonBool* KoJsonFactory::CreateBool(bool value) {
    return Filled(Take<KoJsonBool>(pools.boolean), [&](KoJsonBool* b) { b->Val(value); });
}

KoJsonDecimal* KoJsonFactory::CreateDecimal(double value) {
    return Filled(Take<KoJsonDecimal>(pools.decimal), [&](KoJsonDecimal* d) {
        std::u16string text;
        korva::json::AppendNumber(value, text);
        d->Val()->Set(text.data(), static_cast<KoInt64>(text.size() * sizeof(KoWChar)));
    });
}

KoJsonString* KoJsonFactory::CreateString(const char* text) {
    return Filled(Take<KoJsonString>(pools.string), [&](KoJsonString* s) { s->Val()->Set(text); });
}
KoJsonString* KoJsonFactory::CreateString(const KoWChar* text) {
    return Filled(Take<KoJsonString>(pools.string), [&](KoJsonString* s) { s->Val()->Set(text); });
}
KoJsonString* KoJsonFactory::CreateString(KoString* text) {
    return Filled(Take<KoJsonString>(pools.string), [&](KoJsonString* s) { s->Val(text); });
}

// Text

KoString* KoJsonFactory::SerializeObject(KoJsonValue* value) {
    if (!value) return KoStringFactory::CreateString();
    return value->ToString();
}

KoJsonValue* KoJsonFactory::DeserializeObject(KoString* text) { return korva::json::Read(text); }

KoJsonValue* KoJsonFactory::Clone(KoJsonValue* value) {
    if (!value) return nullptr;
    KoString* text = SerializeObject(value);
    KoJsonValue* copy;
    try {
        copy = DeserializeObject(text);
    } catch (...) {
        Recycle(&text);
        throw;
    }
    Recycle(&text);
    return copy;
}

KoString* KoJsonFactory::Format(KoString* text) {
    std::u16string out;
    const KoWChar* p = text ? text->GetPointer() : nullptr;
    KoInt64 n = text ? text->GetLength() : 0;
    KoInt64 depth = 1;
    // Indents stop growing at the reader's depth limit, so that a text of brackets
    // cannot grow quadratically.
    auto indent = [&] {
        KoInt64 tabs = std::min(depth - 1, korva::json::MaxDepth);
        if (tabs > 0) out.append(static_cast<std::size_t>(tabs), u'\t');
    };
    auto lineBreak = [&](bool closerFollows) {
        out += u"\r\n";
        if (closerFollows) depth--;
        indent();
    };
    bool inString = false;
    for (KoInt64 i = 0; i < n; i++) {
        KoWChar c = p[i];
        if (inString) {
            out += c;
            if (c == u'\\' && i + 1 < n)
                out += p[++i];
            else if (c == u'"')
                inString = false;
            continue;
        }
        KoWChar next = i + 1 < n ? p[i + 1] : 0;
        switch (c) {
            case u'"':
                inString = true;
                out += c;
                break;
            case u'{':
                depth++;
                out += c;
                lineBreak(false);
                break;
            case u'[':
                depth++;
                out += c;
                // "[]" and "[{" stay together; "[" directly before "]" closes at once.
                if (next == u']')
                    depth--;
                else if (next != u'{')
                    lineBreak(false);
                break;
            case u',':
                out += c;
                if (next != u'{') lineBreak(false);
                break;
            case u'}':
            case u']':
                if (!(c == u']' && i > 0 && p[i - 1] == u'[')) lineBreak(true);
                out += c;
                break;
            case u'\n':
                // A line break already there is indented like the others.
                out += c;
                indent();
                break;
            default:
                out += c;
        }
    }
    return NewText(out);
}

KoString* KoJsonFactory::Minify(KoString* text) {
    std::u16string out;
    const KoWChar* p = text ? text->GetPointer() : nullptr;
    KoInt64 n = text ? text->GetLength() : 0;
    // Blanks survive only before the first bracket, comma or line break outside strings.
    bool dropBlanks = false;
    bool inString = false;
    for (KoInt64 i = 0; i < n; i++) {
        KoWChar c = p[i];
        if (inString) {
            out += c;
            if (c == u'\\' && i + 1 < n)
                out += p[++i];
            else if (c == u'"')
                inString = false;
            continue;
        }
        switch (c) {
            case u'"':
                inString = true;
                out += c;
                break;
            case u'\r':
            case u'\n':
                dropBlanks = true;
                break;
            case u'{':
            case u'}':
            case u'[':
            case u']':
            case u',':
                out += c;
                dropBlanks = true;
                break;
            case u' ':
            case u'\t':
                if (!dropBlanks) out += c;
                break;
            default:
                out += c;
        }
    }
    return NewText(out);
}

// Giving back

void KoJsonFactory::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    if ((*text)->IsDisposable()) KoStringFactory::Recycle(text);
    *text = nullptr;
}

void KoJsonFactory::Recycle(KoJsonValue** value) { RecycleValue(value); }
void KoJsonFactory::Recycle(KoJsonBool** value) { RecycleValue(value); }
void KoJsonFactory::Recycle(KoJsonDecimal** value) { RecycleValue(value); }
void KoJsonFactory::Recycle(KoJsonString** value) { RecycleValue(value); }
void KoJsonFactory::Recycle(KoJsonNull** value) { RecycleValue(value); }
void KoJsonFactory::Recycle(KoJsonObject** value) { RecycleValue(value); }
void KoJsonFactory::Recycle(KoJsonValueCollection** value) { RecycleValue(value); }

// Pools

void KoJsonFactory::Collect(bool smart) {
    if (!pools.started) return;
    pools.value->Collect(smart);
    pools.decimal->Collect(smart);
    pools.boolean->Collect(smart);
    pools.object->Collect(smart);
    pools.null->Collect(smart);
    pools.array->Collect(smart);
    pools.string->Collect(smart);
}

KoJsonObject* KoJsonFactory::GetStatus() {
    return Filled(CreateObject(), [](KoJsonObject* o) {
        o->SetAttr(u"JsonValueCache", pools.value->Count());
        o->SetAttr(u"JsonDecimalCache", pools.decimal->Count());
        o->SetAttr(u"JsonBoolCache", pools.boolean->Count());
        o->SetAttr(u"JsonStringCache", pools.string->Count());
        o->SetAttr(u"JsonObjectCache", pools.object->Count());
        o->SetAttr(u"JsonNullCache", pools.null->Count());
        o->SetAttr(u"JsonValueCollectionCache", pools.array->Count());
    });
}

void KoJsonFactoryInit() {
    if (pools.started) return;
    pools.lock = new KoCriticalSection();
    pools.value = new KoJsonValueCache();
    pools.decimal = new KoJsonDecimalCache();
    pools.boolean = new KoJsonBoolCache();
    pools.object = new KoJsonObjectCache();
    pools.null = new KoJsonNullCache();
    pools.string = new KoJsonStringCache();
    pools.array = new KoJsonValueCollectionCache();
    pools.started = true;
}

void KoJsonFactoryDispose() {
    if (!pools.started) return;
    KoJsonFactory::Collect(false);
    pools.started = false;
    delete std::exchange(pools.value, nullptr);
    delete std::exchange(pools.decimal, nullptr);
    delete std::exchange(pools.boolean, nullptr);
    delete std::exchange(pools.object, nullptr);
    delete std::exchange(pools.null, nullptr);
    delete std::exchange(pools.array, nullptr);
    delete std::exchange(pools.string, nullptr);
    delete std::exchange(pools.lock, nullptr);
}

void KoJsonFactoryCollect(bool smart) { KoJsonFactory::Collect(smart); }
