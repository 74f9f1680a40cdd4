/*
 * Checks path handling as pure text, through tables of inputs and expected results, and then the
 * creation of directories on disk. The slash, the backslash and the vertical bar all count as
 * separators. Results come back as strings that the caller recycles, which Take does for the table
 * tests. Most text cases run twice, the second time with the characters at an odd address.
 */
#include "korva/services/ko_path.h"

#include <gtest/gtest.h>

#include <string>

#include "korva/core/ko_string.h"
#include "korva/services/ko_file_directory.h"
#include "tests/korva/core/string_test_support.h"
#include "tests/korva/services/file_test_support.h"

namespace {

// The text of a path result, given back; "<null>" for no string at all.
std::u16string Take(KoString* s) {
    // Null is turned into a visible text so that a table can tell it from an empty string. The
    // characters are copied out before Recycle, which also has to clear the pointer.
    if (!s) return u"<null>";
    std::u16string out(s->GetPointer(), static_cast<std::size_t>(s->GetLength()));
    KoPath::Recycle(&s);
    EXPECT_EQ(s, nullptr);
    return out;
}

TEST(KoPathTest, SplitsAtEverySeparator) {
    // The extension starts after the last dot of the last piece: "archive.tar.gz" gives "gz", and
    // the dot in "my.dir/file" gives none. With a trailing separator, "dir/" keeps its whole text
    // as the name, while the name without extension is empty.
    struct {
        const char16_t* path;
        const char16_t *drive, *directory, *name, *bare, *extension;
    } cases[] = {
        {u"C:\\data\\x.txt", u"C:", u"C:\\data", u"x.txt", u"x", u"txt"},
        {u"c:\\x", u"", u"c:", u"x", u"x", u""},
        {u"a|b/c\\d", u"", u"a|b/c", u"d", u"d", u""},
        {u"dir/", u"", u"dir", u"dir/", u"", u""},
        {u"archive.tar.gz", u"", u"", u"archive.tar.gz", u"archive.tar", u"gz"},
        {u"my.dir/file", u"", u"my.dir", u"file", u"file", u""},
        {u"file", u"", u"", u"file", u"file", u""},
        {u"/top", u"", u"", u"top", u"top", u""},
        {u"x/.hidden", u"", u"x", u".hidden", u"", u"hidden"},
        {u"x/name.", u"", u"x", u"name.", u"name", u""},
        {u"", u"", u"", u"", u"", u""},
    };
    for (const auto& c : cases) {
        // Also where the text starts at an odd address, as after an odd prepend.
        KoString path(c.path), odd;
        // A fatal assertion inside the helper returns from the helper alone; this wrapper makes it
        // end the test as well.
        ASSERT_NO_FATAL_FAILURE(stringtest::SetAtOddAddress(&odd, c.path));
        SCOPED_TRACE(std::string(path.GetLength(), ' '));
        for (KoString* p : {&path, &odd}) {
            EXPECT_EQ(Take(KoPath::GetDrive(p)), c.drive);
            EXPECT_EQ(Take(KoPath::GetDirectory(p)), c.directory);
            EXPECT_EQ(Take(KoPath::GetName(p)), c.name);
            EXPECT_EQ(Take(KoPath::GetNameNoExtension(p)), c.bare);
            EXPECT_EQ(Take(KoPath::GetExtension(p)), c.extension);
        }
    }
}

TEST(KoPathTest, CountedDirectorySkipsALeadingSeparator) {
    // The number picks a separator, counted from 0, and the result is the text before it. "a/b/c"
    // has two, so 0 gives "a", 1 gives "a/b" and 2 gives null. In "/a/b" the leading one is not
    // counted, so 0 gives "/a".
    struct {
        const char16_t* path;
        KoInt64 n;
        const char16_t* expected;
    } cases[] = {
        {u"a/b/c", 0, u"a"}, {u"a/b/c", 1, u"a/b"},   {u"a/b/c", 2, u"<null>"},
        {u"/a/b", 0, u"/a"}, {u"file", 0, u"<null>"}, {u"a\\b|c", 1, u"a\\b"},
    };
    for (const auto& c : cases) {
        KoString path(c.path);
        EXPECT_EQ(Take(KoPath::GetDirectory(&path, c.n)), c.expected);
    }
}

TEST(KoPathTest, CombineJoinsWithExactlyOneSeparator) {
    // A separator already present is kept in its own style, on either side; of two meeting ones
    // the first stays. A slash is added when neither side has one, even if one side is empty: "a"
    // and "" give "a/".
    struct {
        const char16_t *first, *second, *expected;
    } cases[] = {
        {u"a/", u"/b", u"a/b"}, {u"a", u"b", u"a/b"}, {u"a\\", u"b", u"a\\b"},
        {u"a", u"|b", u"a|b"},  {u"a", u"", u"a/"},   {u"a/", u"", u"a/"},
        {u"", u"b", u"/b"},
    };
    for (const auto& c : cases) {
        KoString a(c.first), b(c.second), oddA, oddB;
        ASSERT_NO_FATAL_FAILURE(stringtest::SetAtOddAddress(&oddA, c.first));
        ASSERT_NO_FATAL_FAILURE(stringtest::SetAtOddAddress(&oddB, c.second));
        EXPECT_EQ(Take(KoPath::Combine(&a, &b)), c.expected);
        EXPECT_EQ(Take(KoPath::Combine(&oddA, &oddB)), c.expected);
    }
}

TEST(KoPathTest, RecycleLeavesALockedStringToItsOwner) {
    // A null path still gives a string object, which serves here as one to lock.
    KoString* text = KoPath::GetName(nullptr);
    KoString* held = text;
    ASSERT_TRUE(text->SetDisposable(42, false));
    KoPath::Recycle(&text);
    EXPECT_EQ(text, nullptr);
    // Reaching the object through the second pointer shows that Recycle only cleared the first.
    // Once unlocked with the same number, it can be recycled for good.
    EXPECT_TRUE(held->SetDisposable(42, true));
    KoPath::Recycle(&held);
}

using KoPathCreateTest = filetest::TempFolder;

TEST_F(KoPathCreateTest, CreatesEveryMissingDirectoryOfAnAbsolutePath) {
    // An absolute path starts with an empty piece: the root is passed over, not created.
    std::string deep = At("a/b\\c|d");
    KoString path(deep.c_str());
    EXPECT_TRUE(KoPath::Create(&path));
    EXPECT_TRUE(filetest::fs::is_directory(root / "a/b/c/d"));
    // All there already: nothing is made and nothing fails.
    EXPECT_TRUE(KoPath::Create(&path));
    std::string trailing = At("e/f/");
    // The trailing separator leaves an empty last piece, which is passed over like the empty first
    // one.
    KoString withSlash(trailing.c_str());
    EXPECT_TRUE(KoPath::Create(&withSlash));
    EXPECT_TRUE(filetest::fs::is_directory(root / "e/f"));
}

TEST_F(KoPathCreateTest, AFileInTheWayFails) {
    filetest::WriteBytes(At("plain"), "x");
    std::string under = At("plain/sub");
    KoString path(under.c_str());
    // The existing "plain" is a file, so no directory can be made under it, and Create throws
    // instead of returning false.
    EXPECT_EQ(filetest::CodeOf([&] { KoPath::Create(&path); }), KoIOExceptionCode::OperationFailed);
}

}  // namespace
