/*
 * Checks that files are served from under a root directory only, judged by where a path really
 * leads and not by how it is spelled. The fixture builds a small tree with links that stay inside,
 * leave it, dangle or loop, and the tests send the same names through Locate, Read and Size.
 * Locate tells the kind of a path, Read returns the content or a refusal, and Size gives a byte
 * count or -1. Data that Read returns belongs to the caller, who hands it back through
 * KoServedFile::Recycle.
 */
#include "korva/services/ko_served_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"
#include "tests/korva/services/file_test_support.h"

namespace {

namespace fs = std::filesystem;
using filetest::CodeOf;
using filetest::WriteBytes;

// A served directory "wd" beside a secret file, with every kind of name a peer might try.
class KoServedFileTest : public filetest::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        fs::create_directories(root / "wd" / "sub");
        fs::create_directories(root / "wd" / "empty");
        WriteBytes(At("secret.txt"), "secret");
        WriteBytes(At("wd/a.txt"), "alpha");
        WriteBytes(At("wd/sub/b.txt"), "beta");
        // Link targets are relative to the link's own folder: "../secret.txt" leads from wd to the
        // secret beside it, and ".." makes out_dir another name for the parent of wd. The link
        // named loop points at itself and can never be resolved.
        fs::create_symlink("a.txt", root / "wd" / "in_link");
        fs::create_symlink("../secret.txt", root / "wd" / "out_link");
        fs::create_symlink("..", root / "wd" / "out_dir");
        fs::create_symlink(At("secret.txt"), root / "wd" / "abs_link");
        fs::create_symlink("/dev/zero", root / "wd" / "dev_link");
        fs::create_symlink("nowhere", root / "wd" / "dangling");
        fs::create_symlink("loop", root / "wd" / "loop");
        ASSERT_EQ(mkfifo(At("wd/fifo").c_str(), 0600), 0);
        Utf16(At("wd"), wd);
    }

    static void Utf16(const std::string& text, KoString& out) { out.Set(text.c_str()); }
    KoString Path(const std::string& name) {
        KoString p;
        Utf16(At("wd") + "/" + name, p);
        return p;
    }

    KoString wd;
};

// Being outside is decided before existence or file type: out_dir/not-there is Outside and not
// Missing, so the answer does not tell what exists beyond the root, and dev_link is Outside and
// not Other. A backslash counts as a separator, though Linux allows it in a file name; otherwise
// "..\secret.txt" would just be Missing. ".." is fine as long as the result stays inside, as in
// sub/../a.txt.
TEST_F(KoServedFileTest, LocateResolvesLinksAndJudgesTheRealPath) {
    struct {
        const char* name;
        KoServedKind kind;
    } cases[] = {
        {"a.txt", KoServedKind::File},
        {"", KoServedKind::Directory},
        {"sub", KoServedKind::Directory},
        {"sub/../a.txt", KoServedKind::File},
        {"missing", KoServedKind::Missing},
        {"sub/missing/deeper", KoServedKind::Missing},
        {"in_link", KoServedKind::File},
        {"fifo", KoServedKind::Other},
        {"dangling", KoServedKind::Missing},
        {"loop", KoServedKind::Missing},
        {"out_link", KoServedKind::Outside},
        {"abs_link", KoServedKind::Outside},
        {"out_dir", KoServedKind::Outside},
        {"out_dir/secret.txt", KoServedKind::Outside},
        {"out_dir/not-there", KoServedKind::Outside},
        {"dev_link", KoServedKind::Outside},
        {"../secret.txt", KoServedKind::Outside},
        {"sub/../../secret.txt", KoServedKind::Outside},
        {"..\\secret.txt", KoServedKind::Outside},
    };
    for (const auto& c : cases) {
        KoString path = Path(c.name);
        EXPECT_EQ(KoServedFile::Locate(&wd, &path), c.kind) << c.name;
    }
    // A root that does not exist has nothing inside.
    KoString none;
    Utf16(At("no-root"), none);
    KoString a = Path("a.txt");
    EXPECT_EQ(KoServedFile::Locate(&none, &a), KoServedKind::Missing);
}

TEST_F(KoServedFileTest, ReadServesOnlyRegularFilesInside) {
    struct {
        const char* name;
        KoServedRefusal refusal;
        const char* bytes;
    } cases[] = {
        {"a.txt", KoServedRefusal::None, "alpha"},
        {"in_link", KoServedRefusal::None, "alpha"},
        {"sub/b.txt", KoServedRefusal::None, "beta"},
        {"out_link", KoServedRefusal::Outside, nullptr},
        {"abs_link", KoServedRefusal::Outside, nullptr},
        {"out_dir/secret.txt", KoServedRefusal::Outside, nullptr},
        {"dev_link", KoServedRefusal::Outside, nullptr},
        {"fifo", KoServedRefusal::NotRegularFile, nullptr},  // never waits for a writer
        {"sub", KoServedRefusal::NotRegularFile, nullptr},
    };
    for (const auto& c : cases) {
        KoString path = Path(c.name);
        // Starts as a value that no case expects, so Read has to write None on success too.
        KoServedRefusal refused = KoServedRefusal::OverLimit;
        KoData* data = KoServedFile::Read(&wd, &path, 1 << 20, &refused);
        EXPECT_EQ(refused, c.refusal) << c.name;
        // A null in the bytes column marks a refusal: Read then returns null and gives the reason
        // through the last argument, without throwing.
        if (!c.bytes) {
            EXPECT_EQ(data, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(data, nullptr) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data->GetPointer()),
                              static_cast<std::size_t>(data->GetSize())),
                  c.bytes);
        KoServedFile::Recycle(&data);
    }
    // A missing file fails as opening it fails: OperationFailed with ENOENT.
    KoString missing = Path("missing");
    // Unlike a refusal, a missing file throws. The refusal pointer may be null, here and in the
    // next call.
    EXPECT_EQ(CodeOf([&] { KoServedFile::Read(&wd, &missing, 10, nullptr); }),
              KoIOExceptionCode::OperationFailed);
    KoString a = Path("a.txt");
    EXPECT_EQ(CodeOf([&] { KoServedFile::Read(&wd, &a, -1, nullptr); }),
              KoExceptionCode::ArgumentOutOfRange);
}

TEST_F(KoServedFileTest, ReadKeepsToTheLimit) {
    WriteBytes(At("wd/hundred"), std::string(100, 'h'));
    KoString path = Path("hundred");
    KoServedRefusal refused;
    // The limit is inclusive: 100 bytes are refused at 99 and served at 100.
    EXPECT_EQ(KoServedFile::Read(&wd, &path, 99, &refused), nullptr);
    EXPECT_EQ(refused, KoServedRefusal::OverLimit);
    // Up to the largest limit there is, which leaves no room for one byte more.
    for (KoInt64 limit : {KoInt64{100}, std::numeric_limits<KoInt64>::max()}) {
        KoData* data = KoServedFile::Read(&wd, &path, limit, &refused);
        ASSERT_NE(data, nullptr) << limit;
        EXPECT_EQ(refused, KoServedRefusal::None);
        EXPECT_EQ(data->GetSize(), 100);
        KoServedFile::Recycle(&data);
    }
}

// A file whose content differs from the size seen at opening (a file being written; here a
// process file, which stat gives as empty) comes back as read to its end, never padded or
// cut at the earlier size.
TEST(KoServedFile, ReadGoesToTheEndOfTheFileNotTheSizeAtOpening) {
    // /proc/self is itself a link to the folder of the running process, so root and path agree
    // only if both are resolved.
    KoString root(u"/proc/self");
    KoString path(u"/proc/self/status");
    struct stat st;
    ASSERT_EQ(stat("/proc/self/status", &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    // The test proves something only while stat reports 0 bytes for a file that has content.
    ASSERT_EQ(st.st_size, 0);
    KoServedRefusal refused;
    KoData* data = KoServedFile::Read(&root, &path, 1 << 20, &refused);
    ASSERT_NE(data, nullptr);
    std::string text(reinterpret_cast<char*>(data->GetPointer()),
                     static_cast<std::size_t>(data->GetSize()));
    // With start position 0, rfind matches at the very beginning or not at all. A NUL in the text
    // would show a buffer longer than what was read.
    EXPECT_EQ(text.rfind("Name:", 0), 0u) << text;
    EXPECT_EQ(text.find('\0'), std::string::npos);
    KoServedFile::Recycle(&data);
}

// Size answers -1 for whatever Read would refuse, and also for a missing file, where Read throws.
TEST_F(KoServedFileTest, SizeOnlyOfRegularFilesInside) {
    struct {
        const char* name;
        KoInt64 size;
    } cases[] = {{"a.txt", 5}, {"in_link", 5}, {"out_link", -1}, {"dev_link", -1},
                 {"fifo", -1}, {"sub", -1},    {"missing", -1},  {"loop", -1}};
    for (const auto& c : cases) {
        KoString path = Path(c.name);
        EXPECT_EQ(KoServedFile::Size(&wd, &path), c.size) << c.name;
    }
}

}  // namespace
