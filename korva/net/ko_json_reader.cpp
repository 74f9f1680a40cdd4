#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "korva/core/ko_convert_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/net/ko_json_exception.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_reader_internal.h"
#include "korva/net/ko_json_text_internal.h"
#include "korva/net/ko_json_value.h"
#include "korva/net/ko_json_value_internal.h"
#include "korva/net/ko_json_writer_internal.h"

namespace korva::json {

namespace {

KoJsonException* JsonError(KoInt64 code) {
    return KoExceptionFactory::CreateJsonException(static_cast<KoUInt64>(code));
}

// " UnexpectedSymbols at index N".
KoJsonException* UnexpectedAt(KoInt64 position) {
    KoJsonException* e = JsonError(KoJsonExceptionCode::UnexpectedSymbols);
    try {
        e->GetMsg()->Append(u" at index ");
        e->GetMsg()->Append(std::to_string(position).c_str());
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);
    } catch (const std::bad_alloc&) {
        // The message stays short; the failure itself still goes out.
    }
    return e;
}

// A text holding no complete bracket pair, or a member without its colon: the plain
// exception the system has always given there.
KoException* Missing() {
    return KoExceptionFactory::CreateException(KoExceptionCode::MemoryInaccessible);
}

// Gives back a tree that will not be handed out; a failure here must not hide the one
// on its way. Giving back allocates nothing, so it also works when memory ran out.
void GiveBack(KoJsonValue* v) {
    if (!v) return;
    try {
        KoJsonFactory::Recycle(&v);
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);
    } catch (const std::bad_alloc&) {
    }
}

bool IsOpener(KoWChar c) { return c == u'{' || c == u'['; }
// A closing bracket closes whatever was opened last: its kind is not compared.
bool IsCloser(KoWChar c) { return c == u'}' || c == u']'; }
bool IsWordUnit(KoWChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || IsDigit(c) || c == u'_';
}
bool IsNumberUnit(KoWChar c) {
    return IsDigit(c) || c == u'-' || c == u'+' || c == u'.' || c == u'e' || c == u'E';
}

int HexValue(KoWChar c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The number forms read: -?[0-9]+(.[0-9]+)?([eE][+-]?[0-9]+)? (leading zeros allowed).
// Sets the decimal exponent of the first significant digit (saturated) for telling an
// overflow from an underflow.
bool ParseNumberForm(const std::string& t, KoInt64& magnitude) {
    std::size_t i = 0, n = t.size();
    if (i < n && t[i] == '-') i++;
    std::size_t intStart = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') i++;
    if (i == intStart) return false;
    KoInt64 significant = 0;  // integer digits from the first non-zero one
    bool seen = false;
    for (std::size_t k = intStart; k < i; k++) {
        if (t[k] != '0') seen = true;
        if (seen && significant < 1000000000) significant++;
    }
    KoInt64 leadingFractionZeros = 0;
    if (i < n && t[i] == '.') {
        std::size_t fracStart = ++i;
        while (i < n && t[i] >= '0' && t[i] <= '9') i++;
        if (i == fracStart) return false;
        for (std::size_t k = fracStart; k < i && t[k] == '0' && !seen; k++)
            if (leadingFractionZeros < 1000000000) leadingFractionZeros++;
    }
    KoInt64 exponent = 0;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        bool negative = false;
        if (i < n && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
        std::size_t expStart = i;
        while (i < n && t[i] >= '0' && t[i] <= '9') {
            if (exponent < 1000000000) exponent = exponent * 10 + (t[i] - '0');
            i++;
        }
        if (i == expStart) return false;
        if (negative) exponent = -exponent;
    }
    magnitude = (seen ? significant - 1 : -leadingFractionZeros - 1) + exponent;
    return i == n;
}

// An integer written as numbers write themselves: no leading zero, no minus zero, and
// within int64. Its digits are kept as they are: the table writer writes an int64 cell
// digit for digit, and a trip through a double would round it beyond 2^53.
bool IsPlainInteger(const std::string& t) {
    std::size_t i = t[0] == '-' ? 1 : 0, digits = t.size() - i;
    if (digits == 0 || digits > 19 || (t[i] == '0' && (digits > 1 || i == 1))) return false;
    for (; i < t.size(); i++)
        if (t[i] < '0' || t[i] > '9') return false;
    KoInt64 value = 0;
    return std::from_chars(t.data(), t.data() + t.size(), value).ec == std::errc();
}

class Reader {
public:
    // Room for the usual depth at once, so that a short text costs one allocation here.
    Reader(const KoWChar* text, KoInt64 units) : p(text), n(units) { stack.reserve(8); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Every top-level object or array is read; the last one is the root. Text between
    // them is skipped, strings there included, so their brackets count for nothing.
    KoJsonValue* Run() {
        KoJsonValue* root = nullptr;
        try {
            while (pos < n) {
                KoWChar c = p[pos];
                if (IsOpener(c)) {
                    KoJsonValue* next = ReadRoot();
                    GiveBack(root);
                    root = next;
                } else if (IsCloser(c)) {
                    throw UnexpectedAt(pos);
                } else if (c == u'"') {
                    SkipString();
                } else {
                    pos++;
                }
            }
        } catch (...) {
            GiveBack(root);
            throw;
        }
        if (!root) throw Missing();
        return root;
    }

private:
    enum class Step { AfterOpen, Member, Value, AfterValue };
    struct Frame {
        KoJsonValue* container;
        bool object;
    };

    // One pass over the root's text, without recursion: the stack holds the open
    // containers, each already attached to its parent, so a failure gives back the root.
    KoJsonValue* ReadRoot() {
        rootOpen = pos;
        stack.clear();
        try {
            Open(nullptr);
            Step step = Step::AfterOpen;
            for (;;) {
                Frame& f = stack.back();
                switch (step) {
                    case Step::AfterOpen:
                        SkipBlanks();
                        if (IsCloser(p[pos])) {
                            if (Close()) return root;
                            step = Step::AfterValue;
                        } else {
                            step = f.object ? Step::Member : Step::Value;
                        }
                        break;
                    case Step::Member:
                        // Blanks are already skipped.
                        if (p[pos] != u'"')
                            throw JsonError(KoJsonExceptionCode::JsonFormatException);
                        ReadString();
                        // A decoded name must outlive the decoding of the value after it.
                        if (str == scratch.data()) {
                            nameScratch.swap(scratch);
                            str = nameScratch.data();
                        }
                        name = str;
                        nameUnits = strUnits;
                        SkipBlanks();
                        if (p[pos] != u':') throw Missing();
                        pos++;
                        step = Step::Value;
                        break;
                    case Step::Value:
                        SkipBlanks();
                        if (IsOpener(p[pos])) {
                            if (static_cast<KoInt64>(stack.size()) >= MaxDepth)
                                throw UnexpectedAt(pos);
                            Open(&f);  // f is not used after this
                            step = Step::AfterOpen;
                        } else {
                            Attach(f, ReadScalar());
                            step = Step::AfterValue;
                        }
                        break;
                    case Step::AfterValue:
                        SkipBlanks();
                        if (p[pos] == u',') {
                            pos++;
                            step = f.object ? Step::Member : Step::Value;
                            // An object may end after a comma; an array may not.
                            if (f.object) {
                                SkipBlanks();
                                if (IsCloser(p[pos])) {
                                    if (Close()) return root;
                                    step = Step::AfterValue;
                                }
                            }
                        } else if (IsCloser(p[pos])) {
                            if (Close()) return root;
                        } else {
                            throw UnexpectedAt(pos);
                        }
                        break;
                }
            }
        } catch (...) {
            if (!stack.empty()) GiveBack(stack.front().container);
            stack.clear();
            throw;
        }
    }

    // At an opening bracket: a new container, attached to its parent (none for the root).
    void Open(Frame* parent) {
        bool object = p[pos] == u'{';
        // Room on the stack before the container is made: once made, it is always
        // reachable from the root or the stack, to be given back on a failure.
        Frame up = parent ? *parent : Frame{nullptr, false};
        if (stack.size() == stack.capacity()) stack.reserve(stack.capacity() * 2 + 16);
        KoJsonValue* c = object ? static_cast<KoJsonValue*>(KoJsonFactory::CreateObject())
                                : KoJsonFactory::CreateValueCollection();
        if (parent)
            Attach(up, c);
        else
            root = c;
        stack.push_back({c, object});
        pos++;
    }

    // True when the root has closed.
    bool Close() {
        pos++;
        anyClosed = true;
        stack.pop_back();
        return stack.empty();
    }

    // The container takes v; when it refuses (an empty name, say), v goes back.
    void Attach(Frame& f, KoJsonValue* v) {
        try {
            if (f.object)
                Access::SetMember(static_cast<KoJsonObject*>(f.container), name, nameUnits, v);
            else
                static_cast<KoJsonValueCollection*>(f.container)->Push(v);
        } catch (...) {
            GiveBack(v);
            throw;
        }
    }

    KoJsonValue* ReadScalar() {
        KoWChar c = p[pos];
        if (c == u'"') {
            ReadString();
            KoJsonValue* s = KoJsonFactory::CreateString(u"");
            try {
                Access::SetText(s, str, strUnits);
            } catch (...) {
                GiveBack(s);
                throw;
            }
            return s;
        }
        if (IsDigit(c) || (c == u'-' && pos + 1 < n && IsDigit(p[pos + 1]))) return ReadNumber();
        if (IsWordUnit(c)) {
            KoInt64 start = pos;
            while (pos < n && IsWordUnit(p[pos])) pos++;
            const KoWChar* word = p + start;
            KoInt64 length = pos - start;
            if (IsWord(word, length, "true")) return KoJsonFactory::CreateBool(true);
            if (IsWord(word, length, "false")) return KoJsonFactory::CreateBool(false);
            if (IsWord(word, length, "null")) return KoJsonFactory::CreateNull();
        }
        // An empty value (a comma or bracket where a value belongs) lands here too.
        throw JsonError(KoJsonExceptionCode::UnknwonDataType);
    }

    KoJsonValue* ReadNumber() {
        KoInt64 start = pos;
        while (pos < n && IsNumberUnit(p[pos])) pos++;
        // Every unit kept here is ASCII, so narrowing each one loses nothing.
        number.resize(static_cast<std::size_t>(pos - start));
        for (KoInt64 i = start; i < pos; i++)
            number[static_cast<std::size_t>(i - start)] = static_cast<char>(p[i]);
        KoInt64 magnitude = 0;
        if (!ParseNumberForm(number, magnitude))
            throw JsonError(KoJsonExceptionCode::UnknwonDataType);
        if (IsPlainInteger(number)) {
            // The text is what the number would write: no trip through a double.
            KoJsonValue* d = KoJsonFactory::CreateDecimal(0);
            try {
                Access::SetAscii(d, number.data(), static_cast<KoInt64>(number.size()));
            } catch (...) {
                GiveBack(d);
                throw;
            }
            return d;
        }
        double value = 0;
        auto r = std::from_chars(number.data(), number.data() + number.size(), value);
        if (r.ec == std::errc::result_out_of_range) {
            // Too large for a double: no number can stand for it. Too small: zero.
            if (magnitude > 0) throw JsonError(KoJsonExceptionCode::UnknwonDataType);
            value = number[0] == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != number.data() + number.size()) {
            throw JsonError(KoJsonExceptionCode::UnknwonDataType);
        }
        char digits[NumberTextMax];
        KoInt64 count =
            NumberChars(value, digits, number.data(), static_cast<KoInt64>(number.size()));
        KoJsonValue* d = KoJsonFactory::CreateDecimal(0);
        try {
            Access::SetAscii(d, digits, count);
        } catch (...) {
            GiveBack(d);
            throw;
        }
        return d;
    }

    // At an opening quote: the decoded text in str/strUnits (pointing into the text when
    // nothing needed decoding), pos after the closing quote.
    void ReadString() {
        KoInt64 start = ++pos;
        while (pos < n && p[pos] != u'"' && p[pos] != u'\\') pos++;
        if (pos >= n) Unterminated();
        if (p[pos] == u'"') {
            str = p + start;
            strUnits = pos - start;
            pos++;
            return;
        }
        scratch.assign(p + start, static_cast<std::size_t>(pos - start));
        for (;;) {
            if (pos >= n) Unterminated();
            KoWChar c = p[pos];
            if (c == u'"') break;
            if (c != u'\\') {
                scratch += c;
                pos++;
                continue;
            }
            if (pos + 1 >= n) Unterminated();
            KoWChar e = p[pos + 1];
            pos += 2;
            switch (e) {
                case u'"':
                case u'\\':
                case u'/':
                    scratch += e;
                    break;
                case u'b':
                    scratch += u'\b';
                    break;
                case u'f':
                    scratch += u'\f';
                    break;
                case u'n':
                    scratch += u'\n';
                    break;
                case u'r':
                    scratch += u'\r';
                    break;
                case u't':
                    scratch += u'\t';
                    break;
                case u'u':
                    // Each escape is one UTF-16 unit, so a surrogate pair is two escapes.
                    if (ReadHexUnit()) break;
                    [[fallthrough]];
                default:
                    // Peers write backslashes raw (paths): one that starts no escape is
                    // kept, and what follows it is read as it stands.
                    scratch += u'\\';
                    pos -= 1;
                    break;
            }
        }
        str = scratch.data();
        strUnits = static_cast<KoInt64>(scratch.size());
        pos++;
    }

    // After a backslash and a u: four hex digits become one unit in scratch; false leaves pos
    // alone.
    bool ReadHexUnit() {
        if (pos + 4 > n) return false;
        unsigned unit = 0;
        for (int k = 0; k < 4; k++) {
            int h = HexValue(p[pos + k]);
            if (h < 0) return false;
            unit = unit * 16 + static_cast<unsigned>(h);
        }
        scratch += static_cast<KoWChar>(unit);
        pos += 4;
        return true;
    }

    // A string outside every root: skipped, escapes honoured; an unclosed one ends the text.
    void SkipString() {
        for (pos++; pos < n; pos++) {
            if (p[pos] == u'\\') {
                pos++;
            } else if (p[pos] == u'"') {
                pos++;
                return;
            }
        }
        pos = n;
    }

    // Skips blanks; the text must go on after them.
    void SkipBlanks() {
        while (pos < n && IsBlank(p[pos])) pos++;
        if (pos >= n) Unterminated();
    }

    // The text ended inside the root. As when brackets are paired first: with no pair
    // closed anywhere the text holds no value; otherwise the root's bracket is the
    // earliest one never closed.
    [[noreturn]] void Unterminated() {
        if (anyClosed) throw UnexpectedAt(rootOpen);
        throw Missing();
    }

    const KoWChar* p;
    KoInt64 n;
    KoInt64 pos = 0;
    KoInt64 rootOpen = 0;
    bool anyClosed = false;
    KoJsonValue* root = nullptr;
    std::vector<Frame> stack;
    const KoWChar* name = nullptr;  // the member name being read
    KoInt64 nameUnits = 0;
    std::u16string scratch;
    std::u16string nameScratch;
    std::string number;
    const KoWChar* str = nullptr;
    KoInt64 strUnits = 0;
};

}  // namespace

KoJsonValue* Read(KoString* text) {
    if (!text) return nullptr;
    const KoWChar* p = text->GetPointer();
    KoInt64 n = text->GetLength();
    // The reader's own buffers are standard containers: running out of memory there is
    // the same failure as in the library's allocator.
    return MemoryChecked([&]() -> KoJsonValue* {
        // After a prepend of an odd number of bytes the units sit at an odd address: the
        // reader reads an aligned copy then.
        std::u16string aligned;
        if (reinterpret_cast<std::uintptr_t>(p) % alignof(KoWChar) != 0) {
            aligned.resize(static_cast<std::size_t>(n));
            std::memcpy(aligned.data(), p, static_cast<std::size_t>(n) * sizeof(KoWChar));
            p = aligned.data();
        }
        if (IsBlankText(p, n) || IsWord(p, n, "null")) return nullptr;
        Reader reader(p, n);
        return reader.Run();
    });
}

}  // namespace korva::json
