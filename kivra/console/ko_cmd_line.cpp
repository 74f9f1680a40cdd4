/*
 * Cuts a console line into a method name and argument spans, then answers questions about the
 * arguments from those spans. The constructor trims a copy of the text and Split notes where each
 * argument lies, so argument text is copied only when GetArg asks for it. Spans are offsets into
 * text, so text and args must change together, which SetArgs does. Offsets and lengths count code
 * units, while string calls that take a pointer and a length want bytes, hence the doubling.
 */
#include "kivra/console/ko_cmd_line.h"

#include "korva/core/ko_convert.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"

const KoInt64 KoCmdLine::Type = 0x8300000;

namespace {

constexpr KoWChar Quote = u'"';

bool IsSeparator(KoWChar c) { return c == u' ' || c == u'/' || c == u'.'; }

// A pooled copy of units, for the line's own strings.
KoString* CopyOf(const KoWChar* units, KoInt64 length) {
    return KoStringFactory::CreateString(units, 2 * length);
}

}  // namespace

KoCmdLine::KoCmdLine(KoString* line) : text(nullptr), method(nullptr) {
    korva::Traced("KoCmdLine", "KoCmdLine", [&] {
        korva::StringHold trimmed(KoStringFactory::CreateString(line));
        trimmed->TrimThis();
        const KoWChar* units = trimmed->GetPointer();
        KoInt64 n = trimmed->GetLength(), end = 0;
        while (end < n && !IsSeparator(units[end])) end++;
        // For "print a.b" end stops at 5 and the name is "print"; a line that begins with a
        // separator, such as "/x", gets an empty name.
        korva::StringHold name(CopyOf(units, end));
        args = korva::MemoryChecked([&] { return Split(trimmed); });
        // The strings are locked only after the split has succeeded. Until release the holds own
        // them, so a failure above gives both back.
        trimmed->SetDisposable(GetObjectID(), false);
        name->SetDisposable(GetObjectID(), false);
        text = trimmed.release();
        method = name.release();
    });
}

KoCmdLine::~KoCmdLine() {
    // Each string is unlocked with the id that locked it before a hold takes it to give it back.
    for (KoString** s : {&text, &method}) {
        (*s)->SetDisposable(GetObjectID(), true);
        korva::StringHold give(*s);
        *s = nullptr;
    }
}

KoInt64 KoCmdLine::GetType() const { return Type; }

KoString* KoCmdLine::GetText() { return text; }

KoString* KoCmdLine::GetMethod() { return method; }

KoInt64 KoCmdLine::GetArgCount() { return static_cast<KoInt64>(args.size()); }

// The walk itself visits every unit once: an argument's text is skipped as a whole, which
// is what a unit-by-unit walk does too, since it holds no quote (quoted: up to the closing
// quote, after which quoting is off again) or no quote and no separator (unquoted).
std::vector<KoCmdLine::Span> KoCmdLine::Split(KoString* line) {
    std::vector<Span> found;
    const KoWChar* t = line->GetPointer();
    KoInt64 n = line->GetLength();
    bool inQuotes = false;
    for (KoInt64 i = 0; i < n; i++) {
        if (t[i] == Quote) {
            inQuotes = !inQuotes;
            continue;
        }
        // In a run of separators only the last one starts an argument. The test of i + 1 against n
        // drops a separator at the end and also guards the read of t[i + 1].
        if (inQuotes || !IsSeparator(t[i]) || i + 1 >= n || IsSeparator(t[i + 1])) continue;
        KoInt64 start = i + 1, end = start;
        if (t[start] == Quote) {
            end = start + 1;
            while (end < n && t[end] != Quote) end++;
            // In `x "a.b"` start is 2 and end stops at 6, so the span starts at 3 with length 3,
            // leaving both quotes out.
            found.push_back({start + 1, end - start - 1, true});
            i = end;  // the closing quote, or the end of the line
        } else {
            while (end < n && !IsSeparator(t[end]) && t[end] != Quote) end++;
            found.push_back({start, end - start, false});
            // In "x a b" the first argument ends at 3, so i becomes 2 and the loop's step lands on
            // the blank at 3, which starts "b".
            i = end - 1;  // the unit that ended it is looked at next
        }
    }
    return found;
}

const KoCmdLine::Span* KoCmdLine::At(KoInt64 index) const {
    // The bounds check that the argument methods share. The pointer returned goes into args, so it
    // must not be kept across SetArgs.
    if (index < 0 || index >= static_cast<KoInt64>(args.size())) return nullptr;
    return &args[static_cast<std::size_t>(index)];
}

KoString* KoCmdLine::GetArg(KoInt64 index) {
    return korva::Traced(
        "KoCmdLine", "GetArg",
        [&] {
            const Span* arg = At(index);
            return arg ? CopyOf(text->GetPointer() + arg->start, arg->length)
                       : KoStringFactory::CreateString();
        },
        korva::Arg("KoInt64", index));
}

KoInt64 KoCmdLine::GetArgInt(KoInt64 index) {
    const Span* arg = At(index);
    KoInt64 value = arg ? KoConvert::StringToInt64(text->GetPointer() + arg->start, 2 * arg->length)
                        : KoConvert::StringToInt64(static_cast<const KoWChar*>(nullptr), 0);
    // The cast keeps the low 32 bits, so 4294967295 comes back as -1.
    return static_cast<KoInt32>(value);
}

bool KoCmdLine::ArgEqualsUnits(KoInt64 index, const KoWChar* units, KoInt64 length) {
    const Span* arg = At(index);
    if (!arg || !units || arg->length != length) return false;
    const KoWChar* mine = text->GetPointer() + arg->start;
    for (KoInt64 i = 0; i < length; i++) {
        KoInt32 d = static_cast<KoInt32>(mine[i]) - static_cast<KoInt32>(units[i]);
        if (d != 0 && d != 32 && d != -32) return false;
    }
    return true;
}

bool KoCmdLine::ArgEquals(KoInt64 index, KoString* other) {
    return other && ArgEqualsUnits(index, other->GetPointer(), other->GetLength());
}

bool KoCmdLine::ArgEquals(KoInt64 index, const KoWChar* other) {
    return other && ArgEqualsUnits(index, other, KoWStrLen(other));
}

bool KoCmdLine::IsArgQuoted(KoInt64 index) {
    const Span* arg = At(index);
    return arg && arg->quoted;
}

void KoCmdLine::SetArg(KoInt64 index, KoString* value) {
    korva::Traced(
        "KoCmdLine", "SetArg",
        [&] {
            SetArgs({{index, value}});
        },
        korva::Arg("KoInt64", index));
}

void KoCmdLine::SetArgs(const std::vector<std::pair<KoInt64, KoString*>>& values) {
    const KoWChar* t = text->GetPointer();
    korva::StringHold rebuilt(KoStringFactory::CreateString());
    KoInt64 done = 0;  // units of the old line already copied
    bool changed = false;
    for (const auto& [index, value] : values) {
        const Span* arg = At(index);
        if (!arg) continue;
        // Copies the untouched stretch before the argument; falling indexes would make its length
        // negative. Replacing argument 1 of "set a b" copies 6 units, appends the value and sets
        // done to 7. A closing quote lies past done, so it follows with the next stretch.
        rebuilt->Append(t + done, 2 * (arg->start - done));
        rebuilt->Append(value);
        done = arg->start + arg->length;
        changed = true;
    }
    if (!changed) return;
    rebuilt->Append(t + done, 2 * (text->GetLength() - done));
    // Splitting comes before any member changes, so a failure here leaves the old line and its
    // spans as they were.
    std::vector<Span> split = korva::MemoryChecked([&] { return Split(rebuilt); });
    rebuilt->SetDisposable(GetObjectID(), false);
    text->SetDisposable(GetObjectID(), true);
    korva::StringHold old(text);
    text = rebuilt.release();
    args.swap(split);
}

void KoCmdLine::Recycle(KoString** s) {
    if (!s || !*s) return KorvaAssert(false);
    if ((*s)->IsDisposable())
        KoStringFactory::Recycle(s);
    else
        *s = nullptr;
}
