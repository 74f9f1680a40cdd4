/*
 * Checks the file class against the real file system: names and paths, positioned reads and
 * writes, line and encoding detection, copying, renaming and whole-file replacement. Make puts
 * known bytes in a temporary folder and opens them, and the results are compared with what the
 * plain helpers read from disk. Expected failures go through CodeOf, which turns a thrown
 * exception into its code and gives -1 when nothing was thrown. Failures that ordinary files do
 * not give are provoked with tmpfs, /dev/full and a lowered file-size limit. Handles end with
 * Close and returned buffers with Recycle.
 */
#include "korva/services/ko_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_string.h"
#include "tests/korva/services/file_test_support.h"

namespace {

using filetest::CodeOf;
using filetest::ReadBytes;
using filetest::WriteBytes;

class KoFileTest : public filetest::TempFolder {
protected:
    // The file at name holding bytes, opened read-write.
    KoFile* Make(const std::string& name, const std::string& bytes) {
        // Tests that reuse one name count on this replacing the old content, so a short case keeps
        // nothing of a longer one before it.
        WriteBytes(At(name), bytes);
        return KoFile::Open(At(name).c_str());
    }
};

TEST_F(KoFileTest, CreateOpenExistsAndDeleteANameInEveryForm) {
    std::string path = At("new.bin");
    EXPECT_FALSE(KoFile::Exists(path.c_str()));
    // Open does not make a missing file; only Create does, and Create in turn refuses a name that
    // exists, with a code of its own.
    EXPECT_EQ(CodeOf([&] { KoFile::Open(path.c_str()); }), KoIOExceptionCode::OperationFailed);
    KoFile::Create(path.c_str());
    EXPECT_EQ(CodeOf([&] { KoFile::Create(path.c_str()); }),
              KoIOExceptionCode::FileExistsCreateFailed);
    KoString text(path.c_str());
    EXPECT_TRUE(KoFile::Exists(&text));
    EXPECT_TRUE(KoFile::Exists(text.GetPointer()));
    KoFile* file = KoFile::Open(&text);
    EXPECT_EQ(file->GetSize(), 0);
    EXPECT_TRUE(file->GetPath()->Equals(&text));
    KoFile::Close(&file);
    EXPECT_EQ(file, nullptr);
    // Close cleared the pointer, and closing a null handle is an error, not a silent no-op.
    EXPECT_EQ(CodeOf([&] { KoFile::Close(&file); }), KoExceptionCode::InvalidArgument);
    KoFile::Delete(text.GetPointer());
    EXPECT_FALSE(KoFile::Exists(path.c_str()));
    EXPECT_EQ(CodeOf([&] { KoFile::Delete(path.c_str()); }), KoIOExceptionCode::OperationFailed);
}

TEST_F(KoFileTest, ExistsAnswersFalseInsideAMissingDirectory) {
    filetest::fs::create_directory(root / "dir");
    WriteBytes(At("plain"), "x");
    struct {
        std::string path;
        bool expected;
    } cases[] = {
        {At("missing/file"), false}, {At("missing"), false},   {At("dir"), true},
        {At("plain"), true},         {At("plain/sub"), false},
    };
    // Below a plain file the system reports "not a directory" instead of "no such file"; both have
    // to come out as false, not as an exception.
    for (const auto& c : cases) EXPECT_EQ(KoFile::Exists(c.path.c_str()), c.expected) << c.path;
}

TEST_F(KoFileTest, EverySeparatorReachesTheSystemAsASlash) {
    filetest::fs::create_directories(root / "a/b");
    WriteBytes(At("a/b/c.txt"), "abc");
    std::string mixed = root.string() + "\\a|b\\c.txt";
    KoFile* file = KoFile::Open(mixed.c_str());
    // Size 3 shows that the mixed path led to a/b/c.txt and not to a new name containing the odd
    // characters.
    EXPECT_EQ(file->GetSize(), 3);
    KoFile::Close(&file);
}

TEST_F(KoFileTest, OverlongPathsAreRefusedBeforeTheSystemSeesThem) {
    // Each part has 150 characters, which the system would accept as a name, so it is the total
    // length that is refused.
    std::string longName = At(std::string(150, 'n') + "/" + std::string(150, 'n'));
    std::u16string wide(256, u'w');
    KoString text(wide.c_str());
    EXPECT_EQ(CodeOf([&] { KoFile::Create(longName.c_str()); }), KoIOExceptionCode::PathIsTooLong);
    EXPECT_EQ(CodeOf([&] { KoFile::Open(&text); }), KoIOExceptionCode::PathIsTooLong);
    // Exists throws here instead of answering false, so a caller can tell a path that is too long
    // from a missing file.
    EXPECT_EQ(CodeOf([&] { KoFile::Exists(wide.c_str()); }), KoIOExceptionCode::PathIsTooLong);
    EXPECT_FALSE(filetest::fs::exists(root / std::string(150, 'n')));
}

TEST_F(KoFileTest, PositionedTransfers) {
    KoFile* file = Make("data.bin", "0123456789");
    char buffer[16] = {};
    EXPECT_EQ(file->Read(3, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    // Only two of the ten bytes lie at or after position 8. A read that meets the end returns what
    // it got, and one that starts past it returns 0.
    EXPECT_EQ(file->Read(8, buffer, 10), 2);
    EXPECT_EQ(file->Read(50, buffer, 10), 0);
    KoData* past = file->Read(50, 6);
    EXPECT_EQ(past->GetSize(), 6);  // the asked length, though nothing was read
    KoFile::Recycle(&past);
    // The file ends at 10, so bytes 10 and 11 become zeros and the size becomes 14; Append then
    // puts "Z" at 14, which makes 15.
    EXPECT_EQ(file->Write(12, "ab", 2), 2);  // leaves a zero-filled hole
    EXPECT_EQ(file->Append("Z", 1), 1);
    EXPECT_EQ(ReadBytes(At("data.bin")), std::string("0123456789\0\0abZ", 15));
    // All 15 bytes come back after reads at 3, 8 and 50, so the earlier positions do not move
    // where this starts.
    KoData* all = file->ReadToEnd();
    EXPECT_EQ(all->GetSize(), 15);
    KoFile::Recycle(&all);
    file->NewSize(0);
    EXPECT_EQ(file->GetSize(), 0);
    file->Sync();
    // A negative position is reported as a bad argument, not as a failed read or write.
    EXPECT_EQ(CodeOf([&] { file->Read(-1, buffer, 1); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { file->Write(-5, "x", 1); }), KoExceptionCode::ArgumentOutOfRange);
    KoFile::Close(&file);
}

// A length no buffer can hold is refused before any memory is asked for.
TEST_F(KoFileTest, ReadingALengthNoBufferCanHoldIsRefused) {
    KoFile* file = Make("data.bin", "0123456789");
    // So close to the largest 64-bit number, adding even a small extra to the length can overflow,
    // so the refusal has to come before such a sum is used.
    for (KoInt64 n : {INT64_MAX, INT64_MAX - 1, INT64_MAX - 118})
        EXPECT_EQ(CodeOf([&] { file->Read(0, n); }), KoExceptionCode::OutOfMemory) << n;
    KoFile::Close(&file);
}

// A sparse file may claim nearly 2^63 bytes where its file system allows it (tmpfs): the
// whole-file operations refuse it as a size no buffer can hold.
TEST_F(KoFileTest, WholeFileOperationsRefuseAFileNoBufferCanHold) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir[] = "/dev/shm/korva-XXXXXX";
    if (!mkdtemp(dir)) GTEST_SKIP() << "no tmpfs at /dev/shm";
    // GTEST_SKIP returns from the test, so the folder, which lies outside the fixture's own, is
    // removed by a destructor on each way out.
    struct Removed {
        std::string dir;
        ~Removed() { std::filesystem::remove_all(dir); }
    } removed{dir};
    std::string path = removed.dir + "/huge.txt";
    WriteBytes(path, "x");
    KoFile* file = KoFile::Open(path.c_str());
    // Any code other than -1 means the file system refused the size, and the test is skipped
    // instead of failing.
    if (CodeOf([&] { file->NewSize(INT64_MAX); }) != -1) {
        KoFile::Close(&file);
        GTEST_SKIP() << "the file system holds no such size";
    }
    char text[64] = {};
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"LineCount", [&] { file->LineCount(); }},
        {"ReadLine", [&] { file->ReadLine(nullptr); }},
        {"GetVersion", [&] { file->GetVersion(text); }},
        {"GetTextFileEncodingType", [&] { file->GetTextFileEncodingType(); }},
        {"ReadToEnd", [&] { file->ReadToEnd(); }},
    };
    for (const auto& c : cases) EXPECT_EQ(CodeOf(c.call), KoExceptionCode::OutOfMemory) << c.name;
    KoFile::Close(&file);
}

TEST_F(KoFileTest, TheModeDecidesWhatTheHandleMayDo) {
    WriteBytes(At("m.bin"), "abc");
    struct {
        KoUInt32 mode;
        bool reads, writes;
    } cases[] = {
        {KoFileOptions::Read, true, false},
        {KoFileOptions::ReadWrite, true, false},  // read plus shared reading
        {KoFileOptions::Write, false, true},
        {KoFileOptions::ShareReadWrite, true, true},
    };
    for (const auto& c : cases) {
        KoFile* file = KoFile::Open(At("m.bin").c_str(), c.mode);
        char b = 0;
        // Opening succeeds in each mode; what the mode forbids shows only at the transfer.
        EXPECT_EQ(CodeOf([&] { file->Read(0, &b, 1); }),
                  c.reads ? -1 : KoIOExceptionCode::ReadFailed)
            << c.mode;
        // Writing "a" over the "a" already there leaves "abc" unchanged for the next mode.
        EXPECT_EQ(CodeOf([&] { file->Write(0, "a", 1); }),
                  c.writes ? -1 : KoIOExceptionCode::WriteFailed)
            << c.mode;
        KoFile::Close(&file);
    }
}

TEST_F(KoFileTest, ALengthOver4GiBIsNotCutTo32Bits) {
    // Only the first page of this reservation is ever touched.
    const KoInt64 huge = (KoInt64{1} << 32) + 5;
    // MAP_NORESERVE asks for address space without setting swap aside, so more than 4 GiB can be
    // mapped on a small machine.
    void* area = mmap(nullptr, static_cast<std::size_t>(huge), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    KoFile* file = Make("small.bin", "0123456789");
    EXPECT_EQ(file->Read(0, area, huge), 10);  // cut to 5 bytes it would read 5

    // Writing it is stopped by a file-size limit: a short write fails instead of passing
    // as 5 bytes written.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered, to 1 MiB, so the old value can be set again afterwards.
    small.rlim_cur = 1 << 20;
    // Going over the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
    // the write call returns an error instead.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    KoInt64 code = CodeOf([&] { file->Write(0, area, huge); });
    // The limit and the signal are put back before the code is checked, so that later writes of
    // the process are not cut short.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(code, KoIOExceptionCode::WriteFailed);
    // A failed write is not undone: the bytes that fitted under the limit stay in the file.
    EXPECT_EQ(file->GetSize(), 1 << 20);
    KoFile::Close(&file);
    munmap(area, static_cast<std::size_t>(huge));
}

TEST_F(KoFileTest, AFullDiskFailsTheWrite) {
    KoFile* full = KoFile::Open("/dev/full");
    EXPECT_EQ(CodeOf([&] { full->Write(0, "abc", 3); }), KoIOExceptionCode::WriteFailed);
    KoFile::Close(&full);
}

TEST_F(KoFileTest, LinesAreCountedAndSplitAtCrLf) {
    // LineCount is one more than the number of CR LF pairs, while ReadLine does not count the
    // empty rest after a closing pair. "a\r\nb\r\n" has two pairs, so the results are 3 and 2; an
    // empty file gives 1 and 0. A lone CR or LF splits nothing.
    struct {
        std::string bytes;
        KoInt64 count, lines;
    } cases[] = {
        {"", 1, 0},    {"a\r\nb", 2, 2}, {"a\r\nb\r\n", 3, 2},
        {"a\r", 1, 1}, {"a\nb\n", 1, 1}, {"\r\n", 2, 1},
    };
    for (const auto& c : cases) {
        KoFile* file = Make("lines.txt", c.bytes);
        EXPECT_EQ(file->LineCount(), c.count);
        // Without an array, ReadLine only counts.
        EXPECT_EQ(file->ReadLine(nullptr), c.lines);
        KoFile::Close(&file);
    }
    KoFile* file = Make("lines.txt", "one\r\n\r\nthree\r\n");
    char a[8] = {}, c[8] = {};
    // A null slot skips its line but the line still counts. No sizes are passed, so each buffer
    // must hold its line and the terminator; "three" needs 6 of the 8 bytes.
    char* lines[] = {a, nullptr, c};
    EXPECT_EQ(file->ReadLine(lines), 3);
    EXPECT_STREQ(a, "one");
    EXPECT_STREQ(c, "three");
    KoFile::Close(&file);
}

TEST_F(KoFileTest, VersionTextComesFromTheVersionResource) {
    std::string bytes = "MZ....";
    // A version resource stores its text as UTF-16 little-endian, so each ASCII letter is followed
    // by a zero byte.
    for (char ch : std::string("FileVersion")) bytes += {ch, '\0'};
    bytes += std::string(4, '\0');  // terminator and padding
    for (char ch : std::string("2, 5, 1, 11")) bytes += {ch, '\0'};
    bytes += std::string("\0\0\0\0", 4);            // terminator and padding
    bytes += std::string("\x40\0\x10\0\x01\0", 6);  // the next entry: length, value length, type 1
    bytes += "trailing";
    KoFile* file = Make("prog.exe", bytes);
    char text[64];
    // Filling the buffer first means the comparison below passes only if GetVersion writes its own
    // terminator.
    std::memset(text, 'x', sizeof text);
    // Commas become dots and spaces are dropped, so "2, 5, 1, 11" shrinks to 8 characters. The
    // terminator is not counted, and the next entry's bytes must not be taken into the text.
    EXPECT_EQ(file->GetVersion(text), 8);
    EXPECT_STREQ(text, "2.5.1.11");
    KoFile::Close(&file);

    file = Make("plain.exe", "no resource here");
    std::strcpy(text, "kept");
    // When no version is found the result is 0 and the caller's buffer stays untouched.
    EXPECT_EQ(file->GetVersion(text), 0);
    EXPECT_STREQ(text, "kept");
    KoFile::Close(&file);
}

TEST_F(KoFileTest, EncodingFromMarkOrContent) {
    // The UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, so the longer one has to win.
    // Without a mark the content decides: plain ASCII and an empty file count as UTF-8, while E9
    // followed by "c" is no valid UTF-8 sequence and gives ANSI.
    struct {
        std::string bytes;
        KoInt64 expected;
    } cases[] = {
        {std::string("\xFF\xFE\0\0", 4), KoEncodingType::UTF32LE},
        {std::string("\xFF\xFE\x41\0", 4), KoEncodingType::UTF16LE},
        {"\xFE\xFF", KoEncodingType::UTF16BE},
        {std::string("\0\0\xFE\xFF", 4), KoEncodingType::UTF32BE},
        {"\xEF\xBB\xBFx", KoEncodingType::UTF8},
        {"plain ascii", KoEncodingType::UTF8},
        {"", KoEncodingType::UTF8},
        {"ab\xE9"
         "cd",
         KoEncodingType::ANSI},
    };
    for (const auto& c : cases) {
        KoFile* file = Make("text.txt", c.bytes);
        EXPECT_EQ(file->GetTextFileEncodingType(), c.expected);
        KoFile::Close(&file);
    }
}

TEST_F(KoFileTest, EqualsComparesSizeAndEveryPiece) {
    std::string bytes(8193, 'q');
    KoFile* a = Make("a.bin", bytes);
    KoFile* b = Make("b.bin", bytes);
    EXPECT_TRUE(a->Equals(b));
    // Byte 8192 is the last one, so the difference is found only if the comparison runs to the
    // very end.
    b->Write(8192, "r", 1);
    EXPECT_FALSE(a->Equals(b));
    // This cuts off the changed byte. What is left matches the start of the other file, so only
    // the size tells them apart.
    b->NewSize(8192);
    EXPECT_FALSE(a->Equals(b));
    KoFile::Close(&a);
    KoFile::Close(&b);
}

TEST_F(KoFileTest, CopyMovesFullChunksAndTheRest) {
    std::string bytes;
    for (int i = 0; i < 10000; ++i) bytes += static_cast<char>('a' + i % 26);
    KoFile* source = Make("src.bin", bytes);
    KoFile* target = Make("dst.bin", "");
    // The order is target, its position, source, its position, length and chunk size. 10000 bytes
    // make two chunks of 4096 and a rest of 1808.
    EXPECT_EQ(KoFile::Copy(target, 0, source, 0, 10000, 4096, nullptr), 10000);
    EXPECT_EQ(ReadBytes(At("dst.bin")), bytes);
    KoInt64 copied = 0;
    // 50 bytes in chunks of 7 make seven full ones and a single byte. The target held "k" at 10
    // and the source has "w" at 100, so a copy from the wrong place would show.
    EXPECT_EQ(KoFile::Copy(target, 10, source, 100, 50, 7, &copied), 50);
    EXPECT_EQ(copied, 50);
    EXPECT_EQ(ReadBytes(At("dst.bin")).substr(10, 50), bytes.substr(100, 50));
    // Past the end of the source there is nothing to copy.
    EXPECT_EQ(CodeOf([&] { KoFile::Copy(target, 0, source, 9990, 20, 8, nullptr); }),
              KoIOExceptionCode::OperationFailed);
    // A chunk size of 0 could never move the copy forward, so it is refused as an argument.
    EXPECT_EQ(CodeOf([&] { KoFile::Copy(target, 0, source, 0, 20, 0, nullptr); }),
              KoExceptionCode::ArgumentOutOfRange);
    KoFile::Close(&source);
    KoFile::Close(&target);
}

TEST_F(KoFileTest, RenameNeverReplaces) {
    WriteBytes(At("one"), "1");
    WriteBytes(At("two"), "2");
    // The plain POSIX rename would silently replace "two", so the refusal cannot be left to it.
    EXPECT_EQ(CodeOf([&] { KoFile::Rename(At("one").c_str(), At("two").c_str()); }),
              KoIOExceptionCode::OperationFailed);
    EXPECT_EQ(ReadBytes(At("one")), "1");
    EXPECT_EQ(ReadBytes(At("two")), "2");
    std::string tooLong = At(std::string(150, 'z') + "/" + std::string(150, 'z'));
    EXPECT_EQ(CodeOf([&] { KoFile::Rename(At("one").c_str(), tooLong.c_str()); }),
              KoIOExceptionCode::PathIsTooLong);
    EXPECT_EQ(ReadBytes(At("one")), "1");
    KoFile::Rename(At("one").c_str(), At("three").c_str());
    EXPECT_FALSE(filetest::fs::exists(At("one")));
    EXPECT_EQ(ReadBytes(At("three")), "1");
    filetest::fs::create_directory(root / "dir");
    // Folders can be renamed as well, here through the string form of the call.
    KoString from(At("dir").c_str()), to(At("moved").c_str());
    KoFile::Rename(&from, &to);
    EXPECT_TRUE(filetest::fs::is_directory(root / "moved"));
}

// A whole-file rewrite gives the old bytes or the new ones, never a part, and leaves
// nothing beside the file.
TEST_F(KoFileTest, ReplaceWritesTheWholeFileOrNothing) {
    struct {
        const char* what;
        bool exists;
        std::string before, after;
    } cases[] = {
        {"missing", false, "", "made"},
        {"longer", true, "old", "new and longer"},
        {"shorter", true, "old and longer", "new"},
        {"emptied", true, "old", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = At("whole.bin");
        // The file of the case before has to go, or the "missing" state would not be real.
        filetest::fs::remove(path);
        if (c.exists) WriteBytes(path, c.before);
        KoString name(path.c_str());
        KoFile::Replace(&name, c.after.data(), static_cast<KoInt64>(c.after.size()));
        EXPECT_EQ(ReadBytes(path), c.after);
        // The target is the only entry left in the folder, so no temporary file stays behind.
        EXPECT_EQ(std::distance(filetest::fs::directory_iterator(root),
                                filetest::fs::directory_iterator()),
                  1);
    }

    // More than the disk holds: refused, with the old file as it was.
    std::string path = At("whole.bin");
    const std::string old(4096, 'o'), bigger(8192, 'n');
    WriteBytes(path, old);
    KoString name(path.c_str());
    KoInt64 code = 0;
    {
        // The limit of 1024 bytes is below the new size, so the new bytes cannot be written in
        // full. It applies only while this object lives, which is why the code is kept and checked
        // after the block.
        filetest::FileSizeLimit full(1024);
        ASSERT_TRUE(full.ok);
        code = CodeOf([&] { KoFile::Replace(&name, bigger.data(), 8192); });
    }
    EXPECT_EQ(code, KoIOExceptionCode::OperationFailed);
    EXPECT_TRUE(ReadBytes(path) == old);
    EXPECT_EQ(
        std::distance(filetest::fs::directory_iterator(root), filetest::fs::directory_iterator()),
        1);
    // The negative length is refused as an argument, and the next call shows that a missing folder
    // is not created.
    EXPECT_EQ(CodeOf([&] { KoFile::Replace(&name, nullptr, -1); }),
              KoExceptionCode::ArgumentOutOfRange);
    KoString inMissing(At("missing/whole.bin").c_str());
    EXPECT_EQ(CodeOf([&] { KoFile::Replace(&inMissing, "x", 1); }),
              KoIOExceptionCode::OperationFailed);
}

// A save through a symbolic link reaches the file it leads to and keeps the link.
TEST_F(KoFileTest, ReplaceWritesTheFileALinkLeadsTo) {
    filetest::fs::create_directory(root / "sub");
    struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // name, what it names
    } cases[] = {
        {"absolute", {{"sub/link", At("target.bin")}}},
        {"relative from another folder", {{"sub/link", "../target.bin"}}},
        {"through a second link", {{"sub/link", "hop"}, {"sub/hop", At("target.bin")}}},
    };
    // A relative link is resolved from the folder it lies in: "../target.bin" starts at sub, and
    // "hop" means sub/hop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(At("target.bin"), "old");
        for (const auto& [name, to] : c.links) {
            // Removing a link leaves the file it names in place, so the target written above
            // survives.
            filetest::fs::remove(root / name);
            filetest::fs::create_symlink(to, root / name);
        }
        KoString link(At("sub/link").c_str());
        KoFile::Replace(&link, "new", 3);
        EXPECT_EQ(ReadBytes(At("target.bin")), "new");
        for (const auto& [name, to] : c.links) {
            EXPECT_TRUE(filetest::fs::is_symlink(root / name)) << name;
            // The stored link text must be the same as before; a link rewritten to a resolved path
            // would fail here.
            EXPECT_EQ(filetest::fs::read_symlink(root / name), to) << name;
        }
        // The search goes through subfolders because a temporary file could be left beside the
        // link as well as beside the target.
        for (const auto& entry : filetest::fs::recursive_directory_iterator(root))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
    }
}

// The temporary file needs no room beyond the target's own name. Paths are short enough
// only relative to the folder, which the test works in.
TEST_F(KoFileTest, ReplaceSavesANameOfTheLongestLength) {
    const auto before = filetest::fs::current_path();
    // With the folder in front, these names would be over the class's path limit, so they are used
    // relative to it.
    filetest::fs::current_path(root);
    // 255 bytes is the usual longest file name on Linux, so a temporary name made by adding to the
    // target's own would be refused by the system.
    for (std::size_t length : {250, 255}) {
        for (bool exists : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + (exists ? " over a file" : " made"));
            const std::string path(length, 'n');
            filetest::fs::remove(path);
            if (exists) WriteBytes(path, "old");
            KoString name(path.c_str());
            // CodeOf also keeps an exception from leaving the test before the working folder is
            // restored.
            EXPECT_EQ(CodeOf([&] { KoFile::Replace(&name, "saved", 5); }), -1);
            EXPECT_EQ(ReadBytes(At(path)), "saved");
        }
    }
    // The working folder belongs to the whole process, so later tests would otherwise run inside
    // this test's temporary folder.
    filetest::fs::current_path(before);
}

TEST_F(KoFileTest, FailuresCarryTheMethodFrame) {
    std::string missing = At("missing.bin");
    try {
        KoFile::Open(missing.c_str());
        FAIL();
    } catch (KoException* e) {
        // Exceptions are thrown as pointers and handed back to the factory, so the trace is read
        // before Recycle.
        KoString* trace = e->GetStackTrace();
        // The parameter type in the frame tells this overload of Open from the one that takes a
        // string object.
        EXPECT_TRUE(trace->Contains("KoFile::Open(KoChar*"));
        KoExceptionFactory::Recycle(&e);
    }
}

}  // namespace
