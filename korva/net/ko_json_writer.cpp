#include "korva/net/ko_json_writer_internal.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "korva/core/ko_convert.h"
#include "korva/core/ko_convert_internal.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_json_text.h"
#include "korva/net/ko_json_value.h"

namespace korva::json {

namespace {

void AppendAscii(const char* first, const char* last, std::u16string& out) {
    for (; first < last; first++) out += static_cast<KoWChar>(*first);
}

bool IsContainer(KoJsonValue* v) {
    KoInt64 t = v->GetType();
    return t == KoJsonObject::Type || t == KoJsonValueCollection::Type;
}

// The text of a number or boolean is whatever Val last set; only a literal of its own
// kind is written bare, so that no text set from outside can break the JSON around it.
void AppendScalar(KoJsonValue* v, std::u16string& out) {
    KoInt64 type = v->GetType();
    KoString* text = v->Val();
    const KoWChar* p = text->GetPointer();
    KoInt64 n = text->GetLength();
    if (type == KoJsonString::Type) return AppendQuoted(p, n, out);
    if (type == KoJsonBool::Type || type == KoJsonDecimal::Type) {
        // A number, "true" or "false" is never blank nor "null", so the common literal is
        // tested first.
        if (type == KoJsonDecimal::Type && IsNumberText(p, n)) {
            out.append(p, static_cast<std::size_t>(n));
        } else if (type == KoJsonBool::Type && IsWord(p, n, "true")) {
            out += u"true";
        } else if (type == KoJsonBool::Type && IsWord(p, n, "false")) {
            out += u"false";
        } else if (IsBlankText(p, n) || IsWord(p, n, "null")) {
            out += u"null";
        } else {
            AppendQuoted(p, n, out);
        }
        return;
    }
    // Null, and a plain value (or an unknown kind) inside a container.
    out += u"null";
}

struct Frame {
    KoJsonValue* container;
    bool object;
    KoInt64 count;
    KoInt64 next;
    std::vector<KoJsonValue*> items;  // an array's elements in order
};

void Open(KoJsonValue* v, std::vector<Frame>& stack, std::u16string& out) {
    Frame f{v, v->GetType() == KoJsonObject::Type, 0, 0, {}};
    if (f.object) {
        f.count = static_cast<KoJsonObject*>(v)->AttrCount();
    } else {
        // The list has no step to a member's neighbour; one full turn visits the members
        // in order in linear time and leaves the list as it was.
        auto* array = static_cast<KoJsonValueCollection*>(v);
        f.count = array->Count();
        f.items.reserve(static_cast<std::size_t>(f.count));
        for (KoInt64 i = 0; i < f.count; i++) {
            KoJsonValue* e = array->DeQueue();
            array->EnQueue(e);
            f.items.push_back(e);
        }
    }
    out += f.object ? u'{' : u'[';
    stack.push_back(std::move(f));
}

}  // namespace

void AppendQuoted(const KoWChar* p, KoInt64 n, std::u16string& out) {
    static const char hex[] = "0123456789ABCDEF";
    out.reserve(out.size() + static_cast<std::size_t>(n) + 2);
    out += u'"';
    // Units that need no escape go out in runs: one append per run, not per unit.
    KoInt64 run = 0;
    for (KoInt64 i = 0; i < n; i++) {
        KoWChar c = p[i];
        if (c >= 0x20 && c != u'"' && c != u'\\') continue;
        if (i > run) out.append(p + run, static_cast<std::size_t>(i - run));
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
    if (n > run) out.append(p + run, static_cast<std::size_t>(n - run));
    out += u'"';
}

bool IsNumberText(const KoWChar* p, KoInt64 n) {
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

void AppendNumber(double x, std::u16string& out) {
    if (!std::isfinite(x)) {
        out += u"null";
        return;
    }
    char digits[NumberTextMax];
    // Past the 64-bit integers the shortest digits that read back to the same double,
    // with an exponent (1e+19).
    if (std::fabs(x) >= 9223372036854775808.0) {
        auto r = std::to_chars(digits, digits + sizeof digits, x, std::chars_format::general);
        AppendAscii(digits, r.ptr, out);
        return;
    }
    // Below, the library's own automatic precision.
    AppendAscii(digits, digits + WriteDouble(x, 0, digits), out);
}

void Write(KoJsonValue* v, std::u16string& out) {
    if (!v) return;
    if (!IsContainer(v)) {
        if (v->GetType() != KoJsonValue::Type) AppendScalar(v, out);
        return;
    }
    // Without recursion: a deep tree costs heap, never stack.
    std::vector<Frame> stack;
    Open(v, stack, out);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.count) {
            out += f.object ? u'}' : u']';
            stack.pop_back();
            continue;
        }
        KoInt64 i = f.next++;
        if (i > 0) out += u',';
        KoJsonValue* child;
        if (f.object) {
            auto* o = static_cast<KoJsonObject*>(f.container);
            KoString* name = o->GetAttrName(i);
            AppendQuoted(name->GetPointer(), name->GetLength(), out);
            out += u':';
            child = o->GetAttrValue(i);
        } else {
            child = f.items[static_cast<std::size_t>(i)];
        }
        if (!child)
            out += u"null";
        else if (IsContainer(child))
            Open(child, stack, out);  // f is not used after this
        else
            AppendScalar(child, out);
    }
}

}  // namespace korva::json
