/*
 * Creates, deletes, tests and lists directories for narrow, wide and KoString paths. Each form is
 * turned into the system's UTF-8 path by SystemPath and handed to a shared core function, while
 * korva::Traced runs the work with the class, method and arguments at hand for the trace. The
 * listings pass through vectors of UTF-16 names and become a KoStringCollection only at the end.
 * There is no shared state, so what a call finds can change before the next one.
 */
#include "korva/services/ko_file_directory.h"

#include <algorithm>
#include <string>
#include <vector>

#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/os/os_file.h"
#include "korva/services/ko_file_internal.h"
#include "korva/services/ko_path.h"

using korva::Arg;
using korva::SystemPath;
using korva::ThrowIO;

const KoInt64 KoFileDirectory::Type = 0x81FF400;

namespace {

using Names = std::vector<std::u16string>;

bool ExistsCore(const std::string& path) {
    korva::os::PathKind kind;
    // A missing name comes back as a kind and not as an error, so an error number means that the
    // system gave no answer; it throws instead of passing for "not there".
    if (int e = korva::os::PathStat(path, &kind)) ThrowIO(KoIOExceptionCode::OperationFailed, e);
    return kind != korva::os::PathKind::Missing && kind != korva::os::PathKind::File;
}

// A parent that another thread or process made since the walk found it missing is no
// failure; the path itself is always made, so an existing one fails.
void MakeOne(KoString* path, bool parent) {
    std::string system = SystemPath(path);
    int e = korva::os::DirectoryCreate(system);
    if (e != 0 && !(parent && ExistsCore(system))) ThrowIO(KoIOExceptionCode::OperationFailed, e);
}

// Walks up from the path until a parent exists or the text runs out, then makes the missing ones
// from the top down. For a/b/c/d with only a present, parents holds a/b/c and a/b; the reverse
// loop makes a/b, then a/b/c, and the last call makes a/b/c/d.
void CreateCore(KoString* path) {
    SystemPath(path);  // the length and form test before anything is made
    std::vector<KoString*> parents;
    auto giveBack = [&] {
        for (KoString*& s : parents) KoPath::Recycle(&s);
    };
    try {
        KoString* parent = KoPath::GetDirectory(path);
        while (parent->GetLength() > 0 && !ExistsCore(SystemPath(parent))) {
            parents.push_back(parent);
            parent = KoPath::GetDirectory(parent);
        }
        // The parent that ended the walk never entered the list, so giveBack would miss it.
        KoPath::Recycle(&parent);
        for (auto it = parents.rbegin(); it != parents.rend(); ++it) MakeOne(*it, true);
        MakeOne(path, false);
    } catch (KoException*) {
        giveBack();
        throw;
    }
    giveBack();
}

// The entries of one directory joined to it; a directory that cannot be listed has none.
Names List(const std::u16string& directory, bool files, bool directories) {
    KoString text(directory.data(), static_cast<KoInt64>(directory.size() * 2));
    std::string system = SystemPath(&text);
    std::vector<korva::os::DirectoryEntry> entries;
    Names out;
    // Only a refusal by the system gives an empty list; a path over PathMax has already thrown in
    // SystemPath.
    if (korva::os::DirectoryList(system, entries) != 0) return out;
    bool slashed = !directory.empty() && (directory.back() == u'/' || directory.back() == u'\\' ||
                                          directory.back() == u'|');
    for (const auto& entry : entries) {
        // Whatever the system does not report as a directory counts as a file here.
        if (entry.directory ? !directories : !files) continue;
        out.push_back(directory + (slashed ? u"" : u"/") + korva::SystemNameText(entry.name));
    }
    return out;
}

// Moves every name from the end of `from` to the end of `to`: the order reverses.
void MoveReversed(Names& from, Names& to) {
    to.insert(to.end(), from.rbegin(), from.rend());
    from.clear();
}

KoStringCollection* ToCollection(const Names& names) {
    KoStringCollection* out = KoStringFactory::CreateStringCollection();
    // A failure halfway gives the partly filled collection back, so the caller gets the full list
    // or an exception.
    try {
        for (const auto& name : names)
            out->Push(
                KoStringFactory::CreateString(name.data(), static_cast<KoInt64>(name.size() * 2)));
    } catch (KoException*) {
        KoStringFactory::Recycle(&out);
        throw;
    }
    return out;
}

// A null directory is an error, unlike one that cannot be listed, which gives an empty collection.
std::u16string Units(KoString* text) {
    if (!text) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    return std::u16string(text->GetPointer(), static_cast<std::size_t>(text->GetLength()));
}

}  // namespace

KoInt64 KoFileDirectory::GetType() const { return Type; }

void KoFileDirectory::Create(const char* p) {
    korva::Traced(
        "KoFileDirectory", "Create",
        [&] {
            // Tests the caller's own bytes before the conversion, so null is refused first and the
            // limit counts bytes: 200 characters of two bytes each fail here, though CreateCore
            // would accept them as 200 units.
            SystemPath(p);
            KoString text(p);
            CreateCore(&text);
        },
        Arg("KoChar*", p));
}
void KoFileDirectory::Create(const KoWChar* p) {
    korva::Traced(
        "KoFileDirectory", "Create",
        [&] {
            SystemPath(p);
            KoString text(p);
            CreateCore(&text);
        },
        Arg("KoWChar*", p));
}
void KoFileDirectory::Create(KoString* p) {
    korva::Traced(
        "KoFileDirectory", "Create", [&] { CreateCore(p); }, Arg("KoString*", p));
}

// Deleting takes shorter paths than the other operations: callers have always been
// refused from this many code units on (bytes in the narrow form).
constexpr KoInt64 DeletePathMax = 128;

// The length comes separately because path is already UTF-8 and may be longer than the caller's
// text. 127 units pass and 128 are refused; 100 units of three bytes each pass as well, although
// path then has 300 bytes.
static void DeleteCore(KoInt64 units, const std::string& path) {
    if (units >= DeletePathMax) ThrowIO(KoIOExceptionCode::PathIsTooLong, 0);
    if (int e = korva::os::DirectoryDelete(path)) ThrowIO(KoIOExceptionCode::OperationFailed, e);
}

void KoFileDirectory::Delete(const char* p) {
    korva::Traced(
        "KoFileDirectory", "Delete",
        [&] {
            std::string path = SystemPath(p);
            DeleteCore(static_cast<KoInt64>(path.size()), path);
        },
        Arg("KoChar*", p));
}
void KoFileDirectory::Delete(const KoWChar* p) {
    korva::Traced(
        "KoFileDirectory", "Delete", [&] { DeleteCore(KoWStrLen(p), SystemPath(p)); },
        Arg("KoWChar*", p));
}
void KoFileDirectory::Delete(KoString* p) {
    // Null counts as 0 units so that the length is not read through it; SystemPath then throws
    // NullPointer.
    korva::Traced(
        "KoFileDirectory", "Delete", [&] { DeleteCore(p ? p->GetLength() : 0, SystemPath(p)); },
        Arg("KoString*", p));
}

// The narrow form hands a path of any length to the system, as callers have relied on.
bool KoFileDirectory::Exists(const char* p) {
    return korva::Traced(
        "KoFileDirectory", "Exists", [&] { return ExistsCore(SystemPath(p, false)); },
        Arg("KoChar*", p));
}
bool KoFileDirectory::Exists(const KoWChar* p) {
    return korva::Traced(
        "KoFileDirectory", "Exists", [&] { return ExistsCore(SystemPath(p)); }, Arg("KoWChar*", p));
}
bool KoFileDirectory::Exists(KoString* p) {
    return korva::Traced(
        "KoFileDirectory", "Exists", [&] { return ExistsCore(SystemPath(p)); },
        Arg("KoString*", p));
}

KoStringCollection* KoFileDirectory::GetFiles(KoString* directory, bool files, bool directories) {
    return korva::Traced(
        "KoFileDirectory", "GetFiles",
        [&] { return ToCollection(List(Units(directory), files, directories)); },
        Arg("KoString*", directory), Arg("KoBool", files), Arg("KoBool", directories));
}

KoStringCollection* KoFileDirectory::GetFilesAll(KoString* directory, bool files,
                                                 bool directories) {
    return korva::Traced(
        "KoFileDirectory", "GetFilesAll",
        [&] {
            std::u16string top = Units(directory);
            // Two reversals fix the order. If top holds A and B, and A holds A1 and A2, dirs grows
            // to B, A and then A2, A1; the final reversal gives A1, A2, A, B. Each directory
            // therefore comes after the ones inside it, and siblings are sorted again.
            Names dirs, found, result;
            found = List(top, false, true);
            MoveReversed(found, dirs);
            // dirs grows while it is walked, which is how deeper levels are reached. The index
            // stays valid when the vector moves its storage, where an iterator would not; List has
            // finished with dirs[i] before anything is added.
            for (std::size_t i = 0; i < dirs.size(); ++i) {
                found = List(dirs[i], false, true);
                MoveReversed(found, dirs);
            }
            Names allFiles;
            if (files) {
                found = List(top, true, false);
                MoveReversed(found, allFiles);
                for (const auto& d : dirs) {
                    found = List(d, true, false);
                    MoveReversed(found, allFiles);
                }
            }
            if (directories) MoveReversed(dirs, result);
            // The files of top were gathered first, so they come last, after those of the deeper
            // directories.
            if (files) MoveReversed(allFiles, result);
            return ToCollection(result);
        },
        Arg("KoString*", directory), Arg("KoBool", files), Arg("KoBool", directories));
}

void KoFileDirectory::Recycle(KoStringCollection** collection) {
    if (!collection || !*collection) return KorvaAssert(false);
    KoStringFactory::Recycle(collection);
}
