/*
 * Splits and joins path text by scanning for separators and returning new strings; only Create
 * touches the file system. Each method first takes an aligned copy of its input through Of, works
 * on unit indexes into that copy and builds its result with Piece. No state is kept between calls.
 */
#include "korva/services/ko_path.h"

#include <cstring>
#include <string>

#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/services/ko_file_directory.h"

const KoInt64 KoPath::Type = 0x81FF900;

namespace {

bool IsSeparator(KoWChar c) { return c == u'\\' || c == u'/' || c == u'|'; }

// An aligned copy of the path's units (after an odd prepend a string's text sits at an odd
// address); a null path is empty text.
struct Units {
    std::u16string copy;
    KoInt64 n;
    const KoWChar* p() const { return copy.c_str(); }
};
Units Of(KoString* path) {
    KoInt64 n = path ? path->GetLength() : 0;
    Units u{std::u16string(static_cast<std::size_t>(n), u'\0'), n};
    if (n > 0) std::memcpy(u.copy.data(), path->GetPointer(), static_cast<std::size_t>(2 * n));
    return u;
}

KoInt64 LastSeparator(const Units& u) {
    for (KoInt64 i = u.n - 1; i >= 0; --i)
        if (IsSeparator(u.p()[i])) return i;
    return -1;
}

// Lengths here are in UTF-16 units, while the factory call takes bytes.
KoString* Piece(const KoWChar* p, KoInt64 units) {
    return KoStringFactory::CreateString(p, units * static_cast<KoInt64>(sizeof(KoWChar)));
}

}  // namespace

KoInt64 KoPath::GetType() const { return Type; }

KoString* KoPath::GetDrive(KoString* path) {
    Units u = Of(path);
    // The length test must come first, as it guards both reads. A lower-case "c:" gives empty
    // text.
    if (u.n >= 2 && u.p()[1] == u':' && u.p()[0] >= u'A' && u.p()[0] <= u'Z')
        return Piece(u.p(), 2);
    return Piece(u.p(), 0);
}

KoString* KoPath::GetDirectory(KoString* path) {
    Units u = Of(path);
    KoInt64 last = LastSeparator(u);
    // "a/b/c" and "a/b/" give "a/b" and "a", except that the trailing separator of the second
    // counts as the last one, so it also gives "a/b".
    return Piece(u.p(), last > 0 ? last : 0);
}

KoString* KoPath::GetDirectory(KoString* path, KoInt64 n) {
    Units u = Of(path);
    KoInt64 found = 0;
    // Starting at 1 skips a leading separator: for "/usr/lib/x", n = 0 gives "/usr", 1 gives
    // "/usr/lib" and 2 gives null. A negative n matches nothing and gives null too.
    for (KoInt64 i = u.n > 0 && IsSeparator(u.p()[0]) ? 1 : 0; i < u.n; ++i) {
        if (!IsSeparator(u.p()[i])) continue;
        if (found == n) return Piece(u.p(), i);
        ++found;
    }
    return nullptr;
}

KoString* KoPath::GetExtension(KoString* path) {
    Units u = Of(path);
    // Stopping at the last component keeps a dot in a directory name out: "a.b/c" has no
    // extension. A leading dot counts, so ".profile" gives "profile".
    KoInt64 start = LastSeparator(u) + 1;
    for (KoInt64 i = u.n - 1; i >= start; --i)
        if (u.p()[i] == u'.') return Piece(u.p() + i + 1, u.n - i - 1);
    return Piece(u.p(), 0);
}

KoString* KoPath::GetName(KoString* path) {
    Units u = Of(path);
    KoInt64 last = LastSeparator(u);
    if (last < 0 || last == u.n - 1) return Piece(u.p(), u.n);
    return Piece(u.p() + last + 1, u.n - last - 1);
}

KoString* KoPath::GetNameNoExtension(KoString* path) {
    Units u = Of(path);
    // After a trailing separator start equals the length, so "a/b/" gives empty text here, while
    // GetName returns the whole path. Only the last dot cuts: "a.tar.gz" gives "a.tar".
    KoInt64 start = LastSeparator(u) + 1;
    KoInt64 end = u.n;
    for (KoInt64 i = u.n - 1; i >= start; --i) {
        if (u.p()[i] == u'.') {
            end = i;
            break;
        }
    }
    return Piece(u.p() + start, end - start);
}

KoString* KoPath::Combine(KoString* first, KoString* second) {
    Units a = Of(first), b = Of(second);
    bool aEnds = a.n > 0 && IsSeparator(a.p()[a.n - 1]);
    bool bBegins = b.n > 0 && IsSeparator(b.p()[0]);
    std::u16string joined(a.p(), static_cast<std::size_t>(a.n));
    // Of two meeting separators the second part's stays: "a/" and "/b" give "a/b". An empty part
    // has none, so "a" with an empty second part gives "a/".
    if (aEnds && bBegins) joined.pop_back();
    if (!aEnds && !bBegins) joined.push_back(u'/');
    joined.append(b.p(), static_cast<std::size_t>(b.n));
    return Piece(joined.data(), static_cast<KoInt64>(joined.size()));
}

bool KoPath::Create(KoString* path) {
    Units u = Of(path);
    auto ensure = [](const std::u16string& prefix) {
        if (!KoFileDirectory::Exists(prefix.c_str())) KoFileDirectory::Create(prefix.c_str());
    };
    // Prefixes grow from the left, so each parent is ensured before its child: "a/b/c" ensures
    // "a", then "a/b", and the full path after the loop.
    for (KoInt64 i = 1; i < u.n; ++i)
        if (IsSeparator(u.p()[i])) ensure(std::u16string(u.p(), static_cast<std::size_t>(i)));
    // The empty prefix before a leading separator is the root: nothing to make.
    if (u.n > 0) ensure(std::u16string(u.p(), static_cast<std::size_t>(u.n)));
    return true;
}

void KoPath::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    if ((*text)->IsDisposable()) KoStringFactory::Recycle(text);
    *text = nullptr;
}
