#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "korva/core/ko_convert.h"
#include "korva/core/ko_convert_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/net/ko_json_text_internal.h"
#include "korva/net/ko_json_value.h"
#include "korva/net/ko_json_value_internal.h"
#include "korva/net/ko_json_writer_internal.h"

namespace korva::json {

namespace {

// A thread's last writing room, kept for the next text while it is not large.
struct Spare {
    KoWChar* units = nullptr;
    std::size_t room = 0;
    ~Spare() { std::free(units); }
};
thread_local Spare spare;
constexpr std::size_t SpareMax = 65536;

// The text being written: units go straight into a room that grows by doubling and is
// neither zeroed nor copied until the text is complete.
class Sink {
public:
    Sink() : units(std::exchange(spare.units, nullptr)), room(std::exchange(spare.room, 0)) {}
    ~Sink() {
        if (room <= SpareMax && !spare.units) {
            spare.units = units;
            spare.room = room;
        } else {
            std::free(units);
        }
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    KoWChar* Room(std::size_t k) {
        if (used + k > room) Grow(k);
        return units + used;
    }
    void Advance(std::size_t k) { used += k; }
    Sink& operator+=(KoWChar c) {
        *Room(1) = c;
        used++;
        return *this;
    }
    template <std::size_t N>
    Sink& operator+=(const char16_t (&literal)[N]) {
        KoWChar* d = Room(N - 1);
        for (std::size_t i = 0; i + 1 < N; i++) d[i] = literal[i];
        used += N - 1;
        return *this;
    }
    const KoWChar* Units() const { return units; }
    std::size_t Count() const { return used; }

private:
    void Grow(std::size_t k) {
        std::size_t grown = std::max(room * 2, used + k + 256);
        void* p = std::realloc(units, grown * sizeof(KoWChar));
        if (!p) throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
        units = static_cast<KoWChar*>(p);
        room = grown;
    }

    KoWChar* units;
    std::size_t room;
    std::size_t used = 0;
};

bool IsContainer(KoJsonValue* v) {
    KoInt64 t = v->GetType();
    return t == KoJsonObject::Type || t == KoJsonValueCollection::Type;
}

// Appends n units; bytes are widened in place, without a temporary string.
template <class U>
void AppendUnits(const U* p, KoInt64 n, Sink& out) {
    KoWChar* d = out.Room(static_cast<std::size_t>(n));
    if constexpr (sizeof(U) == sizeof(KoWChar)) {
        std::memcpy(d, p, static_cast<std::size_t>(n) * sizeof(KoWChar));
    } else {
        for (KoInt64 i = 0; i < n; i++) d[i] = static_cast<KoWChar>(p[i]);
    }
    out.Advance(static_cast<std::size_t>(n));
}

template <class U>
void Quoted(const U* p, KoInt64 n, Sink& out);
template <class U>
bool NumberText(const U* p, KoInt64 n);

// The text of a number or boolean is whatever Val last set; only a literal of its own
// kind is written bare, so that no text set from outside can break the JSON around it.
template <class U>
void AppendScalarText(KoInt64 type, const U* p, KoInt64 n, Sink& out) {
    if (type == KoJsonString::Type) return Quoted(p, n, out);
    if (type == KoJsonBool::Type || type == KoJsonDecimal::Type) {
        // A number, "true" or "false" is never blank nor "null", so the common literal is
        // tested first.
        if (type == KoJsonDecimal::Type && NumberText(p, n)) {
            AppendUnits(p, n, out);
        } else if (type == KoJsonBool::Type && IsWord(p, n, "true")) {
            out += u"true";
        } else if (type == KoJsonBool::Type && IsWord(p, n, "false")) {
            out += u"false";
        } else if (IsBlankText(p, n) || IsWord(p, n, "null")) {
            out += u"null";
        } else {
            Quoted(p, n, out);
        }
        return;
    }
    // Null, and a plain value (or an unknown kind) inside a container.
    out += u"null";
}

// A text as kept: bytes, or UTF-16 units that may lie at an odd address (read as the
// string reads them); the odd last byte of a string is not a unit and is not written.
template <class F>
void WithUnits(const TextView& t, F&& f) {
    if (!t.wide) return f(static_cast<const KoByte*>(t.p), t.units);
    if (reinterpret_cast<std::uintptr_t>(t.p) % alignof(KoWChar) == 0)
        return f(static_cast<const KoWChar*>(t.p), t.units);
    std::u16string aligned(static_cast<std::size_t>(t.units), u'\0');
    std::memcpy(aligned.data(), t.p, static_cast<std::size_t>(2 * t.units));
    f(aligned.data(), t.units);
}

void AppendScalar(KoJsonValue* v, KoInt64 type, Sink& out) {
    WithUnits(Access::Text(v),
              [&](const auto* p, KoInt64 n) { AppendScalarText(type, p, n, out); });
}

struct Frame {
    KoJsonValue* container;
    bool object;
    KoInt64 count;
    KoInt64 next;
    std::size_t first;  // an array's elements: items[first .. first + count)
};

// The open containers and the arrays' elements in order, kept by the thread for its next
// text while they are not large.
struct Walk {
    std::vector<Frame> stack;
    std::vector<KoJsonValue*> items;
};
thread_local Walk walk;
constexpr std::size_t WalkMax = 4096;

void Open(KoJsonValue* v, Sink& out) {
    Frame f{v, v->GetType() == KoJsonObject::Type, 0, 0, walk.items.size()};
    if (f.object) {
        f.count = static_cast<KoJsonObject*>(v)->AttrCount();
    } else {
        // The list has no step to a member's neighbour; one full turn visits the members
        // in order in linear time and leaves the list as it was.
        auto* array = static_cast<KoJsonValueCollection*>(v);
        f.count = array->Count();
        for (KoInt64 i = 0; i < f.count; i++) {
            KoJsonValue* e = array->DeQueue();
            array->EnQueue(e);
            walk.items.push_back(e);
        }
    }
    out += f.object ? u'{' : u'[';
    walk.stack.push_back(f);
}

// Byte units that a quoted text escapes: the controls, the quote and the backslash.
struct EscapeTable {
    bool needs[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; c++) needs[c] = true;
        needs[static_cast<int>('"')] = needs[static_cast<int>('\\')] = true;
    }
};
constexpr EscapeTable escapes;

template <class U>
bool NeedsEscape(U c) {
    if constexpr (sizeof(U) == 1)
        return escapes.needs[c];
    else
        return c < 0x20 || c == u'"' || c == u'\\';
}

}  // namespace

namespace {

template <class U>
void Quoted(const U* p, KoInt64 n, Sink& out) {
    static const char hex[] = "0123456789ABCDEF";
    // Most texts need no escape: they are copied in one pass into room for all of them.
    KoWChar* d = out.Room(static_cast<std::size_t>(n) + 2);
    *d++ = u'"';
    KoInt64 plain = 0;
    for (; plain < n && !NeedsEscape(p[plain]); plain++) d[plain] = static_cast<KoWChar>(p[plain]);
    if (plain == n) {
        d[n] = u'"';
        out.Advance(static_cast<std::size_t>(n) + 2);
        return;
    }
    out.Advance(static_cast<std::size_t>(plain) + 1);
    // From the first escape on, units that need none go out in runs.
    KoInt64 run = plain;
    for (KoInt64 i = plain; i < n; i++) {
        KoWChar c = static_cast<KoWChar>(p[i]);
        if (c >= 0x20 && c != u'"' && c != u'\\') continue;
        if (i > run) AppendUnits(p + run, i - run, out);
        run = i + 1;
        out += u'\\';
        switch (c) {
            case u'"':
            case u'\\':
                out += c;
                break;
            case u'\b':
                out += u'b';
                break;
            case u'\f':
                out += u'f';
                break;
            case u'\n':
                out += u'n';
                break;
            case u'\r':
                out += u'r';
                break;
            case u'\t':
                out += u't';
                break;
            default:
                out += u"u00";
                out += static_cast<KoWChar>(hex[c >> 4]);
                out += static_cast<KoWChar>(hex[c & 15]);
        }
    }
    if (n > run) AppendUnits(p + run, n - run, out);
    out += u'"';
}

template <class U>
bool NumberText(const U* p, KoInt64 n) {
    KoInt64 i = 0;
    if (i < n && p[i] == u'-') i++;
    if (i >= n || !IsDigit(p[i])) return false;
    if (p[i] == u'0') {
        i++;
    } else {
        while (i < n && IsDigit(p[i])) i++;
    }
    if (i < n && p[i] == u'.') {
        i++;
        if (i >= n || !IsDigit(p[i])) return false;
        while (i < n && IsDigit(p[i])) i++;
    }
    if (i < n && (p[i] == u'e' || p[i] == u'E')) {
        i++;
        if (i < n && (p[i] == u'+' || p[i] == u'-')) i++;
        if (i >= n || !IsDigit(p[i])) return false;
        while (i < n && IsDigit(p[i])) i++;
    }
    return i == n;
}

}  // namespace

void AppendQuoted(const KoWChar* p, KoInt64 n, std::u16string& text) {
    Sink out;
    Quoted(p, n, out);
    text.append(out.Units(), out.Count());
}
bool IsNumberText(const KoWChar* p, KoInt64 n) { return NumberText(p, n); }

namespace {

// The library's automatic precision without the zeros that a rounding carry or the cut at
// 12 decimals leaves at the end (1.000000000000 is 1): a text with them would read back to
// a double that writes without them.
KoInt64 AutomaticChars(double x, char* out) {
    KoInt64 n = WriteDouble(x, 0, out);
    if (!std::memchr(out, '.', static_cast<std::size_t>(n))) return n;
    while (out[n - 1] == '0') n--;
    if (out[n - 1] == '.') n--;
    return n;
}

double ReadBack(const char* p, KoInt64 n) {
    double value = 0;
    std::from_chars(p, p + n, value);
    return value;
}

}  // namespace

KoInt64 NumberChars(double x, char* out, const char* readFrom, KoInt64 readUnits) {
    if (!std::isfinite(x)) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    // Past the 64-bit integers the shortest digits that read back to the same double,
    // with an exponent (1e+19).
    if (std::fabs(x) >= 9223372036854775808.0) {
        auto r = std::to_chars(out, out + NumberTextMax, x, std::chars_format::general);
        return r.ptr - out;
    }
    // Below, the library's own automatic precision, as long as the text is stable: the
    // double it reads back as must write the same text again, or a tree read from written
    // text would write differently.
    KoInt64 n = AutomaticChars(x, out);
    // A whole number's digits are exact, and read back to a double that writes them again.
    // A number below the twelfth decimal is not zero: its shortest digits in exponent
    // form (1.5e-13).
    if (!std::memchr(out, '.', static_cast<std::size_t>(n))) {
        bool zero = out[n - 1] == '0' && (n == 1 || (n == 2 && out[0] == '-'));
        if (!zero || x == 0) return n;
        return std::to_chars(out, out + NumberTextMax, x, std::chars_format::scientific).ptr - out;
    }
    // The text x was read from reads back to x: no need to read it again.
    if (readFrom && readUnits == n && std::memcmp(readFrom, out, static_cast<std::size_t>(n)) == 0)
        return n;
    double back = ReadBack(out, n);
    if (back == x) return n;
    char again[NumberTextMax];
    if (AutomaticChars(back, again) == n &&
        std::memcmp(again, out, static_cast<std::size_t>(n)) == 0)
        return n;
    // Where 12 decimals go past what the double holds, its shortest text that reads back to
    // the very same double.
    return std::to_chars(out, out + NumberTextMax, x, std::chars_format::fixed).ptr - out;
}

void AppendNumber(double x, std::u16string& text) {
    char digits[NumberTextMax];
    KoInt64 n = NumberChars(x, digits);
    for (KoInt64 i = 0; i < n; i++) text += static_cast<KoWChar>(digits[i]);
}

namespace {

// A large walk is not kept for the thread's next text.
void TrimWalk() {
    if (walk.items.capacity() > WalkMax) std::vector<KoJsonValue*>().swap(walk.items);
    if (walk.stack.capacity() > WalkMax) std::vector<Frame>().swap(walk.stack);
}

void Write(KoJsonValue* v, Sink& out) {
    if (!IsContainer(v)) {
        KoInt64 type = v->GetType();
        if (type != KoJsonValue::Type) AppendScalar(v, type, out);
        return;
    }
    // Without recursion: a deep tree costs heap, never stack.
    walk.stack.clear();
    walk.items.clear();
    Open(v, out);
    while (!walk.stack.empty()) {
        Frame& f = walk.stack.back();
        if (f.next == f.count) {
            out += f.object ? u'}' : u']';
            walk.items.resize(f.first);
            walk.stack.pop_back();
            continue;
        }
        KoInt64 i = f.next++;
        if (i > 0) out += u',';
        KoJsonValue* child;
        if (f.object) {
            auto* o = static_cast<KoJsonObject*>(f.container);
            WithUnits(Access::Name(o, i), [&](const auto* p, KoInt64 n) { Quoted(p, n, out); });
            out += u':';
            child = Access::Value(o, i);
        } else {
            child = walk.items[f.first + static_cast<std::size_t>(i)];
        }
        if (!child) {
            out += u"null";
            continue;
        }
        KoInt64 type = child->GetType();
        if (type == KoJsonObject::Type || type == KoJsonValueCollection::Type)
            Open(child, out);  // f is not used after this
        else
            AppendScalar(child, type, out);
    }
}

}  // namespace

void Write(KoJsonValue* v, std::u16string& text) {
    if (!v) return;
    Sink out;
    Write(v, out);
    TrimWalk();
    text.append(out.Units(), out.Count());
}

KoString* WriteText(KoJsonValue* v) {
    Sink out;
    if (v) Write(v, out);
    TrimWalk();
    return PooledString([&](KoString* s) {
        const KoWChar* units = out.Count() ? out.Units() : u"";
        s->Set(units, static_cast<KoInt64>(out.Count() * sizeof(KoWChar)));
    });
}

}  // namespace korva::json
