#include "korva/net/ko_json_factory.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korva/core/ko_convert.h"
#include "korva/core/ko_convert_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_cache.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/net/ko_json_exception.h"
#include "korva/net/ko_json_factory_internal.h"
#include "korva/net/ko_json_reader_internal.h"
#include "korva/net/ko_json_value.h"
#include "korva/net/ko_json_value_internal.h"
#include "korva/net/ko_json_writer_internal.h"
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
    korva::json::Access::Reset(v);
    KoObjectCache* pool = PoolOf(v->GetType());
    if (!pool) {
        delete v;
        return;
    }
    KoObject* o = v;
    pool->In(&o);
}

}  // namespace

void KoJsonTakeMembers(KoJsonObject* o, KoContainer& out) { o->TakeMembers(out); }

namespace {

// Without recursion and without allocating: the values still to go wait in a list chained
// through their own links, so a deep tree costs no stack, and a tree built when memory ran
// out still goes back.
void GiveBackTree(KoJsonValue* root) {
    KoContainer work;
    work.Push(root);
    while (KoObject* o = work.Pop()) {
        auto* v = static_cast<KoJsonValue*>(o);
        KoInt64 type = v->GetType();
        if (type == KoJsonObject::Type) {
            KoJsonTakeMembers(static_cast<KoJsonObject*>(v), work);
        } else if (type == KoJsonValueCollection::Type) {
            auto* a = static_cast<KoJsonValueCollection*>(v);
            while (KoJsonValue* e = a->Pop()) work.Push(e);
        }
        GiveBackOne(v);
    }
}

template <class T>
void RecycleValue(T** value) {
    if (!value || !*value) return KorvaAssert(false);
    KoJsonValue* v = *value;
    if (!IsKind(v->GetType())) throw Error(KoExceptionCode::ArgumentOutOfRange);
    // A member of a container stays whole with it; the caller only lets go of it.
    if (v->IsDisposable()) GiveBackTree(v);
    *value = nullptr;
}

KoString* NewText(const std::u16string& units) {
    return korva::PooledString([&](KoString* s) {
        s->Set(units.data(), static_cast<KoInt64>(units.size() * sizeof(KoWChar)));
    });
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
    return korva::MemoryChecked([&] {
        return Filled(Take<KoJsonDecimal>(pools.decimal), [&](KoJsonDecimal* d) {
            char digits[korva::NumberTextMax];
            korva::json::Access::SetAscii(d, digits, korva::json::NumberChars(value, digits));
        });
    });
}

KoJsonString* KoJsonFactory::CreateString(const char* text) {
    return Filled(Take<KoJsonString>(pools.string), [&](KoJsonString* s) {
        // ASCII is kept as it is; other UTF-8 is decoded by the string.
        KoInt64 n = 0;
        for (; text && text[n]; n++)
            if (static_cast<unsigned char>(text[n]) >= 0x80) return s->Val()->Set(text);
        korva::json::Access::SetAscii(s, text ? text : "", n);
    });
}
KoJsonString* KoJsonFactory::CreateString(const KoWChar* text) {
    return Filled(Take<KoJsonString>(pools.string), [&](KoJsonString* s) {
        korva::json::Access::SetText(s, text ? text : u"", text ? KoWStrLen(text) : 0);
    });
}
KoJsonString* KoJsonFactory::CreateString(KoString* text) {
    return Filled(Take<KoJsonString>(pools.string), [&](KoJsonString* s) { s->Val(text); });
}

// Text

KoString* KoJsonFactory::SerializeObject(KoJsonValue* value) {
    if (!value) return KoStringFactory::CreateString();
    return korva::MemoryChecked([&] { return value->ToString(); });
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

namespace {

KoString* FormatText(KoString* text) {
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

KoString* MinifyText(KoString* text) {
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

}  // namespace

KoString* KoJsonFactory::Format(KoString* text) {
    // The text is built in a standard string: its running out of memory is the library's.
    return korva::MemoryChecked([&] { return FormatText(text); });
}

KoString* KoJsonFactory::Minify(KoString* text) {
    return korva::MemoryChecked([&] { return MinifyText(text); });
}

// Tables

namespace {

// JsonFormatException with the reason after the code's name.
KoJsonException* FormatError(const KoWChar* reason) {
    KoJsonException* e = KoExceptionFactory::CreateJsonException(
        static_cast<KoUInt64>(KoJsonExceptionCode::JsonFormatException));
    e->GetMsg()->Append(reason);
    return e;
}

// Read through the root class, so that a value of another kind handed in as an array is
// only asked for its type.
void RequireArray(KoJsonValueCollection* array) {
    const KoObject* o = array;
    if (!o || o->GetType() != KoJsonValueCollection::Type)
        throw FormatError(u" Argument is not KoJsonValueCollection");
}

// The member value of a set cell, by its column's type, from the cell's text. A DOUBLE or
// FLOAT cell goes out as its value: its text keeps 12 decimals (1e-300 would be 0) and names
// infinities and NaN, which JSON has no number for (null).
KoJsonValue* CellValue(KoData* cell, KoInt64 type) {
    if (type == KoDataType::DOUBLE || type == KoDataType::FLOAT) {
        double x = korva::DataDouble(cell, type);
        return std::isfinite(x) ? static_cast<KoJsonValue*>(KoJsonFactory::CreateDecimal(x))
                                : KoJsonFactory::CreateNull();
    }
    KoString* text = KoConvert::DataToText(cell, type);
    try {
        KoJsonValue* v;
        switch (type) {
            case KoDataType::BOOL:
                v = KoJsonFactory::CreateBool(text->Equals("true", true));
                break;
            case KoDataType::INT8:
            case KoDataType::INT16:
            case KoDataType::INT32:
            case KoDataType::INT64:
            case KoDataType::TIMESTAMP:
            case KoDataType::BYTE: {
                // Written as the integer itself: a double would round values beyond 2^53.
                char digits[korva::NumberTextMax];
                KoInt64 n = korva::WriteDecimal(KoConvert::StringToInt64(text), digits);
                v = Filled(KoJsonFactory::CreateDecimal(0),
                           [&](KoJsonDecimal* d) { d->Val()->Set(digits, n); });
                break;
            }
            default:
                v = KoJsonFactory::CreateString(text);
        }
        KoConvert::Recycle(&text);
        return v;
    } catch (...) {
        KoConvert::Recycle(&text);
        throw;
    }
}

// Unit i of a text as kept (any address).
KoUInt32 UnitAt(const korva::json::TextView& t, KoInt64 i) {
    const auto* p = static_cast<const KoByte*>(t.p);
    if (!t.wide) return p[i];
    return static_cast<KoUInt32>(p[2 * i]) | static_cast<KoUInt32>(p[2 * i + 1]) << 8;
}

// A number's text that an INT64 cell holds: no point, no exponent (the writer's form past
// the int64 range), and digits that fit.
bool FitsInteger(const korva::json::TextView& t) {
    KoInt64 n = t.units;
    for (KoInt64 i = 0; i < n; i++)
        if (KoUInt32 u = UnitAt(t, i); u == u'.' || u == u'e' || u == u'E') return false;
    KoInt64 start = n > 0 && UnitAt(t, 0) == u'-' ? 1 : 0;
    if (start == n) return true;
    char digits[korva::NumberTextMax];
    if (n > korva::NumberTextMax) return false;
    for (KoInt64 i = 0; i < n; i++) {
        KoUInt32 u = UnitAt(t, i);
        if (i >= start && (u < u'0' || u > u'9')) return true;  // read leniently
        digits[i] = static_cast<char>(u);
    }
    KoInt64 value = 0;
    return std::from_chars(digits, digits + n, value).ec == std::errc();
}

// A member name as column names compare (ASCII case ignored), for a set of names.
std::u16string FoldedName(const korva::json::TextView& t) {
    std::u16string key(static_cast<std::size_t>(t.units), u'\0');
    for (KoInt64 i = 0; i < t.units; i++) {
        KoUInt32 u = UnitAt(t, i);
        key[static_cast<std::size_t>(i)] =
            static_cast<char16_t>(u >= u'A' && u <= u'Z' ? u + (u'a' - u'A') : u);
    }
    if (t.odd >= 0) key += static_cast<char16_t>(0xD800 + t.odd);  // the odd last byte
    return key;
}
std::u16string FoldedName(KoString* name) {
    KoInt64 size = name->GetSize();
    const auto* p = reinterpret_cast<const KoByte*>(name->GetPointer());
    return FoldedName({p, size / 2, true, size % 2 ? static_cast<KoInt32>(p[size - 1]) : -1});
}

// The names of the members, in any element, whose number no INT64 cell holds: a new
// column of such a name is DOUBLE even when the row that makes it holds a whole number, so
// that a later row's fraction is read, not refused. A name kept as the one at the same
// member place in the row before is not looked up again.
class FractionalNames {
public:
    explicit FractionalNames(const std::vector<KoJsonValue*>& elements) {
        using korva::json::Access;
        struct Kept {
            bool set = false;
            bool wide = false;
            KoInt32 odd = -1;
            std::string bytes;
        };
        std::vector<Kept> atPlace;  // the name last added at each member place
        for (KoJsonValue* element : elements) {
            if (element->GetType() != KoJsonObject::Type) continue;
            auto* o = static_cast<KoJsonObject*>(element);
            for (KoInt64 m = 0, count = o->AttrCount(); m < count; m++) {
                KoJsonValue* v = Access::Value(o, m);
                if (v->GetType() != KoJsonDecimal::Type || FitsInteger(Access::Text(v))) continue;
                korva::json::TextView name = Access::Name(o, m);
                auto bytes =
                    std::string_view(static_cast<const char*>(name.p),
                                     static_cast<std::size_t>(name.units * (name.wide ? 2 : 1)));
                if (atPlace.size() <= static_cast<std::size_t>(m))
                    atPlace.resize(static_cast<std::size_t>(m) + 1);
                Kept& last = atPlace[static_cast<std::size_t>(m)];
                if (last.set && last.wide == name.wide && last.odd == name.odd &&
                    last.bytes == bytes)
                    continue;
                names.insert(FoldedName(name));
                last = {true, name.wide, name.odd, std::string(bytes)};
            }
        }
    }
    bool Holds(KoString* name) const { return !names.empty() && names.contains(FoldedName(name)); }

private:
    std::unordered_set<std::u16string> names;
};

// The column that member `name` with this value makes in a new table; 0 for none.
KoInt64 ColumnTypeOf(KoJsonValue* value, KoString* name, const FractionalNames& fractional) {
    KoInt64 kind = value->GetType();
    if (kind == KoJsonBool::Type) return KoDataType::BOOL;
    if (kind == KoJsonDecimal::Type) {
        bool whole = FitsInteger(korva::json::Access::Text(value)) && !fractional.Holds(name);
        return whole ? KoDataType::INT64 : KoDataType::DOUBLE;
    }
    if (kind == KoJsonString::Type) return KoDataType::TEXTUTF16LE;
    return 0;
}

// The elements in order, in one turn of the list: it has no step to a member's neighbour,
// and fetching each by index walks it from the head every time. The list is left as it was.
std::vector<KoJsonValue*> Elements(KoJsonValueCollection* array) {
    std::vector<KoJsonValue*> items;
    KoInt64 n = array->Count();
    items.reserve(static_cast<std::size_t>(n));
    for (KoInt64 i = 0; i < n; i++) {
        KoJsonValue* e = array->DeQueue();
        array->EnQueue(e);
        items.push_back(e);
    }
    return items;
}

// A null member stands for a null cell: its empty text would otherwise be read as a value
// of the column's type (or fail as a blank number).
bool IsNull(KoJsonValue* value) { return value->GetType() == KoJsonNull::Type; }

// The column of each member position as the previous row had it: rows of one array
// mostly name the same members in the same order, and a name that equals the one seen
// there goes to the same column without a lookup (nor the owned string a lookup needs).
class MemberColumns {
public:
    explicit MemberColumns(KoColumnCollection* columns) : columns(columns) {}
    // The column of member m of the object (-1: none); on a miss name holds its name.
    KoInt64 Find(KoJsonObject* o, KoInt64 m, KoString* name) {
        using korva::json::Access;
        korva::json::TextView t = Access::Name(o, m);
        if (static_cast<std::size_t>(m) < seen.size()) {
            Seen& s = seen[static_cast<std::size_t>(m)];
            if (s.wide == t.wide && s.odd == t.odd &&
                s.bytes.size() == static_cast<std::size_t>(t.units * (t.wide ? 2 : 1)) &&
                std::memcmp(s.bytes.data(), t.p, s.bytes.size()) == 0)
                return s.column;
        }
        Access::CopyName(o, m, name);
        return columns->GetIndex(name);
    }
    // Remembers member m's column for the next row.
    void Keep(KoJsonObject* o, KoInt64 m, KoInt64 column) {
        korva::json::TextView t = korva::json::Access::Name(o, m);
        if (seen.size() <= static_cast<std::size_t>(m))
            seen.resize(static_cast<std::size_t>(m) + 1);
        Seen& s = seen[static_cast<std::size_t>(m)];
        const auto* p = static_cast<const char*>(t.p);
        s.bytes.assign(p, p + t.units * (t.wide ? 2 : 1));
        s.wide = t.wide;
        s.odd = t.odd;
        s.column = column;
    }

private:
    struct Seen {
        std::string bytes;
        bool wide = false;
        KoInt32 odd = -1;
        KoInt64 column = -1;
    };
    KoColumnCollection* columns;
    std::vector<Seen> seen;
};

}  // namespace

KoJsonValueCollection* KoJsonFactory::DataTable2Json(KoDataTable* table) {
    if (!table) throw Error(KoExceptionCode::NullPointer);
    KoColumnCollection* columns = table->Columns;
    KoRowCollection* rows = table->Rows;
    return Filled(CreateValueCollection(), [&](KoJsonValueCollection* array) {
        for (KoInt64 r = 0, n = rows->Count(); r < n; r++) {
            KoDataRow* row = rows->GetRow(r);
            KoJsonObject* object = CreateObject();
            try {
                array->Push(object);
            } catch (...) {
                Recycle(&object);
                throw;
            }
            for (KoInt64 c = 0, m = columns->Count(); c < m; c++) {
                KoData* cell = row->GetElement(c);
                KoJsonValue* v = cell ? CellValue(cell, columns->GetElementType(c)) : CreateNull();
                try {
                    object->SetAttr(columns->GetColumn(c), v);
                } catch (...) {
                    Recycle(&v);
                    throw;
                }
            }
        }
    });
}

KoDataTable* KoJsonFactory::Json2DataTable(KoJsonValueCollection* array) {
    RequireArray(array);
    std::vector<KoJsonValue*> elements = Elements(array);
    FractionalNames fractional = korva::MemoryChecked([&] { return FractionalNames(elements); });
    auto* table = new KoDataTable();
    KoColumnCollection* columns = table->Columns;
    try {
        // The texts go through two strings of this call: asking each value for its own
        // (Val) would make and keep one per cell in the tree.
        KoString name, text;
        MemberColumns known(columns);
        for (KoInt64 i = 0, n = static_cast<KoInt64>(elements.size()); i < n; i++) {
            KoJsonValue* element = elements[static_cast<std::size_t>(i)];
            if (element->GetType() != KoJsonObject::Type) {
                KoJsonException* e = FormatError(u" Item is not KoJsonObject at row index ");
                e->GetMsg()->Append(i);
                throw e;
            }
            auto* object = static_cast<KoJsonObject*>(element);
            KoDataRow* row = table->Rows->NewRow();
            for (KoInt64 m = 0, count = object->AttrCount(); m < count; m++) {
                KoJsonValue* value = korva::json::Access::Value(object, m);
                KoInt64 c = known.Find(object, m, &name);
                if (c == -1) {
                    KoInt64 type = ColumnTypeOf(value, &name, fractional);
                    if (type == 0) continue;
                    // Every column gives every row a cell: a small text naming ever new
                    // members must not make a table out of all proportion to it.
                    if (columns->Count() >= MaxTableColumns) {
                        KoJsonException* e = FormatError(u" Too many columns at row index ");
                        e->GetMsg()->Append(i);
                        throw e;
                    }
                    columns->Add(&name, type);
                    c = columns->Count() - 1;
                }
                known.Keep(object, m, c);
                if (IsNull(value)) continue;
                korva::json::Access::CopyText(value, &text);
                row->SetElement(c, &text);
            }
        }
    } catch (...) {
        delete table;
        throw;
    }
    return table;
}

void KoJsonFactory::Json2DataTable(KoDataTable* table, KoJsonValueCollection* array) {
    RequireArray(array);
    if (!table) throw Error(KoExceptionCode::NullPointer);
    KoColumnCollection* columns = table->Columns;
    KoString name, text;
    MemberColumns known(columns);
    for (KoJsonValue* element : Elements(array)) {
        KoDataRow* row = table->Rows->NewRow();
        if (element->GetType() != KoJsonObject::Type) continue;
        auto* object = static_cast<KoJsonObject*>(element);
        for (KoInt64 m = 0, count = object->AttrCount(); m < count; m++) {
            KoJsonValue* value = korva::json::Access::Value(object, m);
            KoInt64 c = known.Find(object, m, &name);
            known.Keep(object, m, c);
            if (c == -1 || IsNull(value)) continue;
            korva::json::Access::CopyText(value, &text);
            KoData* data = KoConvert::TextToData(&text, columns->GetElementType(c));
            try {
                row->SetElement(c, data);
            } catch (...) {
                KoConvert::Recycle(&data);
                throw;
            }
            KoConvert::Recycle(&data);
        }
    }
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

void KoJsonFactory::Recycle(KoDataTable** table) {
    if (!table || !*table) return KorvaAssert(false);
    if ((*table)->IsDisposable()) delete *table;
    *table = nullptr;
}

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
