/*
 * Checks how directories are created, found, deleted and listed, on real entries below a temporary
 * root. std::filesystem sets up and inspects the disk, so the library's calls are measured against
 * something independent. CodeOf turns a thrown exception into its code, with -1 for none. Listings
 * belong to the caller and go back through Recycle; Names does that for the simple cases. Several
 * tests feed listed names back into KoFile and KoFileDirectory, because a listed name has to lead
 * to the very entry it came from, even when its bytes are no UTF-8 or look like separators.
 */
#include "korva/services/ko_file_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/services/ko_file.h"
#include "tests/korva/services/file_test_support.h"

namespace {

using filetest::CodeOf;
namespace fs = filetest::fs;

class KoFileDirectoryTest : public filetest::TempFolder {
protected:
    // The entries of a listing relative to the root, given back.
    std::vector<std::string> Names(KoStringCollection* list) {
        std::vector<std::string> out;
        std::u16string prefix;
        // Widened char by char, which is right only while the root path is ASCII; the names are
        // narrowed the same way below.
        for (char c : root.string() + "/") prefix += static_cast<char16_t>(c);
        for (KoInt64 i = 0; i < list->Count(); ++i) {
            KoString* s = list->GetElement(i);
            std::u16string text(s->GetPointer(), static_cast<std::size_t>(s->GetLength()));
            // Searching backwards from position 0 can match only there, so this tests that the
            // text starts with the root.
            EXPECT_EQ(text.rfind(prefix, 0), 0u);
            std::string rel;
            for (char16_t c : text.substr(prefix.size())) rel += static_cast<char>(c);
            out.push_back(rel);
        }
        // Takes over the caller's list, so a listing passed to Names must not be used or recycled
        // afterwards.
        KoFileDirectory::Recycle(&list);
        EXPECT_EQ(list, nullptr);
        return out;
    }
};

TEST_F(KoFileDirectoryTest, CreateMakesMissingParentsAndRefusesAnExistingOne) {
    // Only "a" exists beforehand, so Create has to make both "b" and "c".
    fs::create_directory(root / "a");
    std::string path = At("a/b/c");
    KoFileDirectory::Create(path.c_str());
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
    EXPECT_EQ(CodeOf([&] { KoFileDirectory::Create(path.c_str()); }),
              KoIOExceptionCode::OperationFailed);
    std::u16string wide;
    // Both "\" and "|" separate directories in a path a caller writes, so this one names x/y/z.
    for (char c : At("x\\y|z")) wide += static_cast<char16_t>(c);
    KoFileDirectory::Create(wide.c_str());
    EXPECT_TRUE(fs::is_directory(root / "x/y/z"));
}

// Threads making leaves under the same missing parents: a parent another thread made
// between the walk and its own make is no failure.
TEST_F(KoFileDirectoryTest, CreateTakesParentsMadeMeanwhile) {
    constexpr int Rounds = 40, Threads = 8;
    std::atomic<int> failed{0};
    // Each round uses a new top directory, so the threads compete again for four missing parents.
    for (int round = 0; round < Rounds; round++) {
        std::atomic<int> ready{0};
        std::vector<std::thread> makers;
        for (int t = 0; t < Threads; t++)
            makers.emplace_back([&, round, t] {
                // Built before the barrier, so that little but the call itself follows it. Leaves
                // differ by thread because Create refuses a directory that exists.
                std::string path =
                    At("r" + std::to_string(round) + "/p/q/s/leaf" + std::to_string(t));
                // Each thread counts itself in and spins until all eight have, so that the calls
                // overlap as far as possible.
                ready++;
                while (ready < Threads) std::this_thread::yield();
                if (CodeOf([&] { KoFileDirectory::Create(path.c_str()); }) != -1) failed++;
            });
        for (auto& m : makers) m.join();
    }
    EXPECT_EQ(failed, 0);
    for (int t = 0; t < Threads; t++)
        EXPECT_TRUE(fs::is_directory(root / ("r0/p/q/s/leaf" + std::to_string(t))));
}

TEST_F(KoFileDirectoryTest, ExistsOnlyForDirectories) {
    fs::create_directory(root / "dir");
    filetest::WriteBytes(At("plain"), "x");
    struct {
        std::string path;
        bool expected;
    } cases[] = {{At("dir"), true},
                 {At("plain"), false},
                 {At("missing"), false},
                 {At("missing/deeper"), false},
                 {At("plain/below"), false}};
    // A path leading through a missing directory or through a plain file answers false as well; it
    // does not throw.
    for (const auto& c : cases) {
        KoString text(c.path.c_str());
        EXPECT_EQ(KoFileDirectory::Exists(&text), c.expected) << c.path;
    }
}

TEST_F(KoFileDirectoryTest, DeleteRemovesOnlyEmptyDirectories) {
    fs::create_directories(root / "full/inner");
    EXPECT_EQ(CodeOf([&] { KoFileDirectory::Delete(At("full").c_str()); }),
              KoIOExceptionCode::OperationFailed);
    // The inner directory is empty and goes, while "full" was refused above because it still held
    // this one.
    KoFileDirectory::Delete(At("full/inner").c_str());
    EXPECT_FALSE(fs::exists(root / "full/inner"));
}

// Deleting refuses a path of 128 code units or more (bytes in the narrow form) before it
// touches the directory; 127 is still taken. Paths relative to the test's folder, so that
// their length does not depend on where the folder is.
TEST_F(KoFileDirectoryTest, DeleteRefusesPathsFrom128CodeUnits) {
    // Changes the current directory of the whole process and puts it back on every way out,
    // including the early return of a failed ASSERT. The old path is stored before the change.
    struct InFolder {
        explicit InFolder(const fs::path& folder) : back(fs::current_path()) {
            fs::current_path(folder);
        }
        ~InFolder() { fs::current_path(back); }
        fs::path back;
    } inRoot(root);
    // The three forms are the overloads for char, char16_t and KoString.
    for (int form = 0; form < 3; ++form) {
        for (std::size_t length : {std::size_t{127}, std::size_t{128}, std::size_t{200}}) {
            // The leading digit keeps the names of the three forms apart. Refused directories stay
            // on disk, so without it the next form could not create its own of 128. The digit
            // counts towards the length: 1 + 127 is 128.
            std::string name = std::to_string(form) + std::string(length - 1, 'd');
            ASSERT_TRUE(fs::create_directory(name));
            std::u16string wide(name.begin(), name.end());
            KoString text(name.c_str());
            KoInt64 code = CodeOf([&] {
                if (form == 0) KoFileDirectory::Delete(name.c_str());
                if (form == 1) KoFileDirectory::Delete(wide.c_str());
                if (form == 2) KoFileDirectory::Delete(&text);
            });
            bool refused = length >= 128;
            EXPECT_EQ(code, refused ? KoIOExceptionCode::PathIsTooLong : -1)
                << form << " " << length;
            // A refused directory must still be there and an accepted one must be gone, so one
            // comparison covers both.
            EXPECT_EQ(fs::exists(name), refused) << form << " " << length;
        }
    }
    // A two-byte character counts two in the narrow form, one code unit in the others.
    std::string accented = std::string(63, 'e') + "\xC3\xA9";  // 65 bytes, 64 units
    accented += accented;                                      // 130 bytes, 128 units
    // The cut falls among the second run of e's, not inside a two-byte character: 65 bytes and 62
    // more make 127.
    std::string shorter = accented.substr(0, 127);             // 127 bytes, 126 units
    ASSERT_TRUE(fs::create_directory(shorter));
    KoFileDirectory::Delete(shorter.c_str());
    EXPECT_FALSE(fs::exists(shorter));
    ASSERT_TRUE(fs::create_directory(accented));
    KoString units(accented.c_str());
    EXPECT_EQ(units.GetLength(), 128);
    EXPECT_EQ(CodeOf([&] { KoFileDirectory::Delete(&units); }), KoIOExceptionCode::PathIsTooLong);
    EXPECT_TRUE(fs::exists(accented));
}

TEST_F(KoFileDirectoryTest, GetFilesListsOneDirectorySorted) {
    fs::create_directories(root / "top/s2");
    // Made in reverse order, as are the files, so that the order of creation cannot pass for
    // sorting.
    fs::create_directories(root / "top/s1");
    filetest::WriteBytes(At("top/f2"), "");
    filetest::WriteBytes(At("top/f1"), "");
    KoString top(At("top").c_str());
    using V = std::vector<std::string>;
    // The first flag asks for files, the second for directories.
    EXPECT_EQ(Names(KoFileDirectory::GetFiles(&top, true, false)), (V{"top/f1", "top/f2"}));
    EXPECT_EQ(Names(KoFileDirectory::GetFiles(&top, false, true)), (V{"top/s1", "top/s2"}));
    EXPECT_EQ(Names(KoFileDirectory::GetFiles(&top, true, true)),
              (V{"top/f1", "top/f2", "top/s1", "top/s2"}));
    KoString missing(At("missing").c_str());
    // A missing directory gives an empty list, neither null nor an exception.
    EXPECT_TRUE(Names(KoFileDirectory::GetFiles(&missing, true, true)).empty());
}

// Bytes that are no UTF-8 are listed as U+FFFD, never dropped: "caf\xE9" must not be
// listed as "caf", the name of another entry.
// Names that are no UTF-8 are never listed as another entry's, and each listed name opens
// its own entry again.
TEST_F(KoFileDirectoryTest, GetFilesNeverListsANameThatIsAnotherEntrys) {
    fs::create_directory(root / "mixed");
    const char* files[] = {"caf", "caf\xE8", "caf\xE9", "caf\xC3\xA9", "caf\xEF\xBF\xBD", "x\xC3"};
    // Each file contains its own name, so its contents later tell which entry was really opened.
    for (const char* name : files) filetest::WriteBytes(At(std::string("mixed/") + name), name);
    KoString mixed(At("mixed").c_str());
    KoStringCollection* list = KoFileDirectory::GetFiles(&mixed, true, false);
    std::vector<std::u16string> names;
    std::vector<std::string> contents;
    for (KoInt64 i = 0; i < list->Count(); ++i) {
        KoString* s = list->GetElement(i);
        std::u16string text(s->GetPointer(), static_cast<std::size_t>(s->GetLength()));
        names.push_back(text.substr(text.rfind(u'/') + 1));
        KoFile* file = KoFile::Open(s, KoFileOptions::Read);
        ASSERT_NE(file, nullptr);
        char bytes[16] = {};
        KoInt64 n = file->Read(0, bytes, sizeof bytes);
        // A negative count would turn into a huge size in the cast, so anything below one counts
        // as empty.
        contents.emplace_back(bytes, static_cast<std::size_t>(n > 0 ? n : 0));
        KoFile::Close(&file);
    }
    KoFileDirectory::Recycle(&list);
    // A byte that is no UTF-8 is listed as the code unit 0xDC00 plus the byte, so E8 gives DCE8
    // and E9 gives DCE9. The two stay distinct, and a real U+FFFD in a name remains itself.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"caf", u"caf\u00e9", u"caf\xDCE8", u"caf\xDCE9",
                                                  u"caf\uFFFD", u"x\xDCC3"}));
    // Each listed name reads its own file.
    EXPECT_EQ(contents, (std::vector<std::string>{"caf", "caf\xC3\xA9", "caf\xE8", "caf\xE9",
                                                  "caf\xEF\xBF\xBD", "x\xC3"}));
}

// "\" and "|" in a name the system gives are bytes of that name, not separators: each
// listed name opens its own entry, and deleting each listed name (as a trimming pass does)
// removes exactly that entry, never "../victim" or "a/b".
TEST_F(KoFileDirectoryTest, ANameWithSeparatorBytesOpensItsOwnEntry) {
    // The directory "a" with its file "b" is what the name "a\b" would reach if its "\" were taken
    // as a separator.
    fs::create_directories(root / "dir/a");
    filetest::WriteBytes(At("victim"), "outside");
    filetest::WriteBytes(At("dir/a/b"), "nested");
    // Rows stand in listing order, which follows the bytes of the names: "." is 2E, "\" is 5C and
    // "a" is 61, although the unit DC5C is larger than "a". Separator bytes are listed as 0xDC00
    // plus the byte too. Some literals are split because a following "b" would be read as another
    // hex digit.
    const struct {
        const char* name;
        std::u16string listed;
    } cases[] = {
        {"..\\victim", u"..\xDC5Cvictim"},
        {"\\", u"\xDC5C"},
        {"a\\b",
         u"a\xDC5C"
         u"b"},
        {"a|b",
         u"a\xDC7C"
         u"b"},
        {"x|\xE9", u"x\xDC7C\xDCE9"},
    };
    for (const auto& c : cases) filetest::WriteBytes(At(std::string("dir/") + c.name), c.name);
    KoString dir(At("dir").c_str());
    KoStringCollection* list = KoFileDirectory::GetFiles(&dir, true, false);
    // Has to stop the test on a mismatch, since the loop uses the list index on cases.
    ASSERT_EQ(list->Count(), static_cast<KoInt64>(std::size(cases)));
    for (KoInt64 i = 0; i < list->Count(); ++i) {
        const auto& c = cases[i];
        KoString* s = list->GetElement(i);
        std::u16string text(s->GetPointer(), static_cast<std::size_t>(s->GetLength()));
        EXPECT_EQ(text.substr(text.rfind(u'/') + 1), c.listed) << c.name;
        EXPECT_TRUE(KoFile::Exists(s)) << c.name;
        KoFile* file = KoFile::Open(s, KoFileOptions::Read);
        ASSERT_NE(file, nullptr);
        char bytes[16] = {};
        KoInt64 n = file->Read(0, bytes, sizeof bytes);
        KoFile::Close(&file);
        EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(n > 0 ? n : 0)), c.name);
    }
    // Deletes by listed name only, so a name resolved wrongly would remove one of the two files
    // checked next.
    for (KoInt64 i = 0; i < list->Count(); ++i) KoFile::Delete(list->GetElement(i));
    KoFileDirectory::Recycle(&list);
    EXPECT_EQ(filetest::ReadBytes(At("victim")), "outside");
    EXPECT_EQ(filetest::ReadBytes(At("dir/a/b")), "nested");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root / "dir"))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"a"});

    // Paths that callers write keep all three separators.
    std::u16string wide;
    for (char ch : At("dir\\a|b")) wide += static_cast<char16_t>(ch);
    // The file named "a|b" is gone by now, so only dir/a/b can answer this.
    EXPECT_TRUE(KoFile::Exists(wide.c_str()));
    KoString byString(wide.c_str());
    KoFile* file = KoFile::Open(&byString, KoFileOptions::Read);
    KoFile::Close(&file);
    EXPECT_TRUE(KoFile::Exists(At("dir|a\\b").c_str()));
}

// A directory whose name holds "\" is walked as itself, not as the path it would spell.
TEST_F(KoFileDirectoryTest, TreeListingWalksADirectoryNamedWithSeparatorBytes) {
    fs::create_directories(root / "top/..\\up");
    fs::create_directories(root / "up");
    filetest::WriteBytes(At("top/..\\up/inside"), "inside");
    filetest::WriteBytes(At("up/outside"), "outside");
    KoString top(At("top").c_str());
    KoStringCollection* list = KoFileDirectory::GetFilesAll(&top, true, true);
    std::vector<std::u16string> names;
    for (KoInt64 i = 0; i < list->Count(); ++i) {
        KoString* s = list->GetElement(i);
        std::u16string text(s->GetPointer(), static_cast<std::size_t>(s->GetLength()));
        names.push_back(text.substr(text.rfind(u"top/") + 4));
    }
    ASSERT_EQ(names, (std::vector<std::u16string>{u"..\xDC5Cup", u"..\xDC5Cup/inside"}));
    EXPECT_TRUE(KoFileDirectory::Exists(list->GetElement(0)));
    // The file goes first, because Delete refuses a directory that is not empty.
    KoFile::Delete(list->GetElement(1));
    KoFileDirectory::Delete(list->GetElement(0));
    KoFileDirectory::Recycle(&list);
    EXPECT_FALSE(fs::exists(root / "top/..\\up"));
    EXPECT_EQ(filetest::ReadBytes(At("up/outside")), "outside");
}

TEST_F(KoFileDirectoryTest, GetFilesAllGivesDirectoriesBreadthFirstThenFiles) {
    fs::create_directories(root / "top/s1/x");
    fs::create_directories(root / "top/s2/y");
    filetest::WriteBytes(At("top/f1"), "");
    filetest::WriteBytes(At("top/s1/g"), "");
    KoString top(At("top").c_str());
    using V = std::vector<std::string>;
    // Deeper levels come before shallower ones, and each level is sorted, so a caller who deletes
    // in list order meets children before their parents.
    EXPECT_EQ(Names(KoFileDirectory::GetFilesAll(&top, false, true)),
              (V{"top/s1/x", "top/s2/y", "top/s1", "top/s2"}));
    // All directories precede all files, and the files also run from the deepest level up: s1/g
    // before f1.
    EXPECT_EQ(Names(KoFileDirectory::GetFilesAll(&top, true, true)),
              (V{"top/s1/x", "top/s2/y", "top/s1", "top/s2", "top/s1/g", "top/f1"}));

    fs::create_directories(root / "flat/s1");
    fs::create_directories(root / "flat/s2");
    filetest::WriteBytes(At("flat/f1"), "");
    filetest::WriteBytes(At("flat/f2"), "");
    KoString flat(At("flat").c_str());
    // By name alone "f1" would come before "s1", so this order shows that directories are put
    // first.
    EXPECT_EQ(Names(KoFileDirectory::GetFilesAll(&flat, true, true)),
              (V{"flat/s1", "flat/s2", "flat/f1", "flat/f2"}));
}

TEST_F(KoFileDirectoryTest, AnOverlongDirectoryInTheTreeFailsTheWholeListing) {
    // Each step adds 41 characters, so the loop stops between 300 and 340. Every single component
    // is short; only the whole path is too long.
    fs::path deep = root / "deep";
    while (deep.string().size() < 300) deep /= std::string(40, 'd');
    fs::create_directories(deep);
    KoString top(At("deep").c_str());
    // The starting directory itself has a short path, yet the caller gets the exception and no
    // partial list.
    EXPECT_EQ(CodeOf([&] { KoFileDirectory::GetFilesAll(&top, true, true); }),
              KoIOExceptionCode::PathIsTooLong);
}

}  // namespace
