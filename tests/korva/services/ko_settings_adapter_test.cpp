/*
 * Checks a settings store that keeps its records as one UTF-8 text, in memory and, after a
 * successful Load from a path, in a file. A record is a key, its value and an end, and the
 * full-width colon belongs to the key. SetValue edits the text and saves it at once, so tests
 * compare the file's bytes right after a change. Loading from a buffer, or failing to load, leaves
 * no path, and later changes then stay in memory. The file tests cover saves that fail, missing
 * permissions and paths that are not regular files.
 */
#include "korva/services/ko_settings_adapter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "tests/child_support.h"
#include "tests/korva/services/file_test_support.h"
#include "tests/korva/services/other_user.h"

namespace {

using filetest::CodeOf;
using filetest::ReadBytes;
using filetest::WriteBytes;

// The size is in bytes of UTF-8, and CopySettingsToBuf returns how many it wrote, so the buffer is
// made exactly that long.
std::string TextOf(KoSettingsAdapter& settings) {
    std::string out(static_cast<std::size_t>(settings.GetSettingsSize()), '\0');
    EXPECT_EQ(settings.CopySettingsToBuf(out.data()), static_cast<KoInt64>(out.size()));
    return out;
}

// GetValue hands out a KoString that the caller must give back, also for an absent key, which
// yields an empty string and not null. The text is copied out first because Recycle takes the
// object and clears the pointer.
std::u16string ValueOf(KoSettingsAdapter& settings, const char16_t* key) {
    KoString* value = settings.GetValue(key);
    std::u16string out(value->GetPointer(), static_cast<std::size_t>(value->GetLength()));
    KoSettingsAdapter::Recycle(&value);
    EXPECT_EQ(value, nullptr);
    return out;
}

// The length argument selects the constructor that takes text; with a lone char pointer the string
// would be a path to load. The caller owns the result.
KoSettingsAdapter* FromText(const std::string& text) {
    return new KoSettingsAdapter(text.data(), static_cast<KoInt64>(text.size()));
}

TEST(KoSettingsAdapterTest, RecordsAreKeyValueSemicolonCrLf) {
    KoSettingsAdapter settings;
    EXPECT_FALSE(settings.IsKeyExists(u"A："));
    EXPECT_EQ(ValueOf(settings, u"A："), u"");
    // In the expected texts \xEF\xBC\x9A is the full-width colon in UTF-8. Literals are split
    // after it where a digit follows, because a hex escape takes in all the hex digits after it,
    // and \x9A1 would be a single escape.
    settings.SetValue(u"A：", u"1");
    EXPECT_EQ(TextOf(settings),
              "A\xEF\xBC\x9A"
              "1;\r\n");
    EXPECT_EQ(ValueOf(settings, u"A："), u"1");
    KoString key(u"A：");
    EXPECT_EQ(settings.GetLength(&key), 1);
    settings.SetValue(u"B：", u"two");
    // Changing a key keeps its record in place: A stays ahead of B although it was written last.
    settings.SetValue(u"A：", u"longer");
    EXPECT_EQ(TextOf(settings), "A\xEF\xBC\x9Alonger;\r\nB\xEF\xBC\x9Atwo;\r\n");
    settings.SetValue(u"N：", 42u);
    EXPECT_EQ(settings.GetValueInt64(u"N："), 42);
}

TEST(KoSettingsAdapterTest, KeysMatchOnlyAtTheStartOfARecord) {
    std::unique_ptr<KoSettingsAdapter> settings(
        FromText("ServerPort\xEF\xBC\x9A"
                 "9000;\r\nPort\xEF\xBC\x9A"
                 "80;\r\n"));
    // A plain search for the key would hit the tail of "ServerPort：" first and return 9000.
    EXPECT_EQ(ValueOf(*settings, u"Port："), u"80");
    EXPECT_EQ(ValueOf(*settings, u"ServerPort："), u"9000");
    settings->SetValue(u"Port：", u"81");
    EXPECT_EQ(TextOf(*settings),
              "ServerPort\xEF\xBC\x9A"
              "9000;\r\nPort\xEF\xBC\x9A"
              "81;\r\n");
    // A key inside a value is no record either.
    std::unique_ptr<KoSettingsAdapter> inValue(
        FromText("A\xEF\xBC\x9Ax Q\xEF\xBC\x9A"
                 "5;\r\n"));
    EXPECT_FALSE(inValue->IsKeyExists(u"Q："));
}

// Just the missing part of the end is added: "1" gains ";", CR and LF, while "1;" and CR gain only
// LF. Without that, the new key would run on from the old value and could not be found. An empty
// text has no record to end, so nothing goes before B.
TEST(KoSettingsAdapterTest, ALastRecordWithoutItsEndIsEndedBeforeAnAppend) {
    struct {
        std::string before, after;
    } cases[] = {
        {"A\xEF\xBC\x9A"
         "1",
         "A\xEF\xBC\x9A"
         "1;\r\nB\xEF\xBC\x9A"
         "2;\r\n"},
        {"A\xEF\xBC\x9A"
         "1;",
         "A\xEF\xBC\x9A"
         "1;\r\nB\xEF\xBC\x9A"
         "2;\r\n"},
        {"A\xEF\xBC\x9A"
         "1;\r",
         "A\xEF\xBC\x9A"
         "1;\r\nB\xEF\xBC\x9A"
         "2;\r\n"},
        {"",
         "B\xEF\xBC\x9A"
         "2;\r\n"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<KoSettingsAdapter> settings(FromText(c.before));
        EXPECT_EQ(ValueOf(*settings, u"A："), c.before.empty() ? u"" : u"1");
        settings->SetValue(u"B：", u"2");
        EXPECT_EQ(TextOf(*settings), c.after);
        EXPECT_EQ(ValueOf(*settings, u"A："), c.before.empty() ? u"" : u"1");
        EXPECT_EQ(ValueOf(*settings, u"B："), u"2");
    }
}

// With a value such as "1;B：2" accepted, the text would later read as two records. Keys are held
// to the same rule, and an empty key is refused as well.
TEST(KoSettingsAdapterTest, KeysAndValuesThatWouldEndARecordAreRefused) {
    std::unique_ptr<KoSettingsAdapter> settings(
        FromText("A\xEF\xBC\x9A"
                 "1;\r\n"));
    struct {
        const char16_t *key, *value;
    } cases[] = {{u"A：", u"1;B：2"}, {u"A：", u"x\r\nB：2"}, {u"A：", u"x\ny"},
                 {u"K;：", u"1"},     {u"K\r：", u"1"},       {u"", u"1"}};
    for (const auto& c : cases)
        EXPECT_EQ(CodeOf([&] { settings->SetValue(c.key, c.value); }),
                  KoExceptionCode::InvalidArgument);
    // All six refusals leave the text as it was, so the check has to come before any edit.
    EXPECT_EQ(TextOf(*settings),
              "A\xEF\xBC\x9A"
              "1;\r\n");
}

// A value SetValue writes reads back the same from the text it leaves, also in a new
// adapter; a number SetValue writes reads back through GetValueInt64.
TEST(KoSettingsAdapterTest, ValuesReadBackFromTheTextTheyWereWrittenTo) {
    // The values hold what is most likely to upset the parsing: nothing at all, outer blanks, the
    // colon, another record's key, and a character that takes two UTF-16 units and four UTF-8
    // bytes.
    const struct {
        const char16_t *key, *value;
    } cases[] = {
        {u"Empty：", u""},
        {u"Blanks：", u"  two  "},
        {u"Signs：", u"a=b：c,d\"e'f\\g"},
        {u"Wide：", u"\u00e9\u4e2d\U0001F600"},
        {u"KeyText：", u"Empty：x"},
        {u"Long：", u"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz"},
    };
    KoSettingsAdapter settings;
    for (const auto& c : cases) settings.SetValue(c.key, c.value);
    // This is the largest unsigned 32-bit value; read back as a signed 32-bit number it would come
    // out as -1.
    settings.SetValue(u"Number：", 4294967295u);
    std::unique_ptr<KoSettingsAdapter> reread(FromText(TextOf(settings)));
    for (KoSettingsAdapter* s : {&settings, reread.get()}) {
        for (const auto& c : cases) EXPECT_EQ(ValueOf(*s, c.key), c.value);
        EXPECT_EQ(s->GetValueInt64(u"Number："), 4294967295);
    }
}

TEST(KoSettingsAdapterTest, ANonNumberFailsGetValueInt64WithItsKey) {
    // The key exists but its value is empty, which is not taken as 0.
    std::unique_ptr<KoSettingsAdapter> settings(FromText("A\xEF\xBC\x9A;\r\n"));
    try {
        // GetValueInt64 throws a pointer, so the handler has to recycle the exception itself.
        settings->GetValueInt64(u"A：");
        FAIL();
    } catch (KoException* e) {
        EXPECT_TRUE(e->GetStackTrace()->Contains("KoSettingsAdapter::GetValueInt64(T"));
        KoExceptionFactory::Recycle(&e);
    }
}

using KoSettingsFileTest = filetest::TempFolder;

TEST_F(KoSettingsFileTest, EveryChangeRewritesTheWholeFile) {
    std::string path = At("PV-TD7.config");
    WriteBytes(path,
               "A\xEF\xBC\x9Along value;\r\nB\xEF\xBC\x9A"
               "2;\r\n");
    KoSettingsAdapter settings(path.c_str());
    EXPECT_EQ(ValueOf(settings, u"A："), u"long value");
    // The new value is shorter on purpose: writing over the old file in place, without cutting it,
    // would leave old bytes at the end.
    settings.SetValue(u"A：", u"s");
    EXPECT_EQ(ReadBytes(path),
              "A\xEF\xBC\x9As;\r\nB\xEF\xBC\x9A"
              "2;\r\n");
    EXPECT_EQ(ReadBytes(path), TextOf(settings));
    // Only the file itself is left: the temporary one was renamed into place.
    EXPECT_EQ(
        std::distance(filetest::fs::directory_iterator(root), filetest::fs::directory_iterator()),
        1);
}

TEST_F(KoSettingsFileTest, AFailedSaveLeavesTheOldFileWhole) {
    std::string path = At("settings.txt");
    std::string old =
        "A\xEF\xBC\x9A"
        "1;\r\n";
    WriteBytes(path, old);
    KoSettingsAdapter settings(path.c_str());
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, since a process without privileges can raise that again but
    // not the hard one. The new text needs 207 bytes: 4 for the key, 200 for the value and 3 for
    // the end.
    small.rlim_cur = 64;
    // Going over the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
    // the write fails with an error that Save can report.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::u16string big(200, u'v');
    KoInt64 code = CodeOf([&] { settings.SetValue(u"A：", big.c_str()); });
    // Limit and handler are put back before the checks, so that a failing one cannot leave them in
    // force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(code, KoIOExceptionCode::OperationFailed);
    EXPECT_EQ(ReadBytes(path), old);
    EXPECT_EQ(ValueOf(settings, u"A："), big);  // the text in memory holds the change
    // The temporary file must be gone after a failed save too.
    EXPECT_EQ(
        std::distance(filetest::fs::directory_iterator(root), filetest::fs::directory_iterator()),
        1);
}

// Some editors start a UTF-8 file with a byte-order mark: it stays in the file and is no
// part of the first key.
TEST_F(KoSettingsFileTest, AByteOrderMarkIsNoPartOfTheFirstKey) {
    const std::string mark = "\xEF\xBB\xBF";
    // The last two cases mark limits of the repair. Changing a final record that has no end does
    // not add one, so "1" becomes "22" and nothing more. A file holding just the mark counts as
    // empty, so the first record follows the mark directly.
    struct {
        std::string before;
        const char16_t *key, *value;
        std::string after;
    } cases[] = {
        {mark + "A：1;\r\nB：2;\r\n", u"A：", u"5", mark + "A：5;\r\nB：2;\r\n"},
        {mark + "A：1;\r\n", u"C：", u"3", mark + "A：1;\r\nC：3;\r\n"},
        {mark + "A：1", u"A：", u"22", mark + "A：22"},
        {mark, u"A：", u"1", mark + "A：1;\r\n"},
    };
    std::string path = At("PV-TD7.config");
    for (const auto& c : cases) {
        WriteBytes(path, c.before);
        KoSettingsAdapter settings(path.c_str());
        // The text with just the mark has no record to read before the change.
        if (c.before.size() > mark.size()) {
            EXPECT_TRUE(settings.IsKeyExists(u"A：")) << c.before;
            EXPECT_EQ(ValueOf(settings, u"A："), u"1") << c.before;
        }
        settings.SetValue(c.key, c.value);
        EXPECT_EQ(ReadBytes(path), c.after);
        EXPECT_EQ(ValueOf(settings, c.key), c.value);
    }
}

// A value ends at ";", CR or LF, so a file saved with any of these line ends reads record
// by record, and a change rewrites its own record only: the other lines keep their ends.
TEST_F(KoSettingsFileTest, AChangeRewritesItsOwnRecordWhateverTheLineEnds) {
    struct {
        const char* ends;
        std::string text;  // the three records below
    } cases[] = {
        {"CR LF", "A：1;\r\nB：2;\r\nC：3;\r\n"},
        {"LF", "A：1\nB：2\nC：3\n"},
        {"LF after \";\"", "A：1;\nB：2;\nC：3;\n"},
        {"CR LF without \";\"", "A：1\r\nB：2\r\nC：3"},
        {"mixed", "A：1\nB：2;\r\nC：3;\n"},
        {"mixed, the last without its end", "A：1;\r\nB：2\nC：3;"},
    };
    const struct {
        const char16_t *key, *value;
        std::string record;  // the key and value as the text holds them
    } records[] = {{u"A：", u"1", "A：1"}, {u"B：", u"2", "B：2"}, {u"C：", u"3", "C：3"}};
    std::string path = At("PV-TD7.config");
    for (const auto& c : cases) {
        for (const auto& changed : records) {
            SCOPED_TRACE(std::string(c.ends) + ", changing " + changed.record);
            WriteBytes(path, c.text);
            KoSettingsAdapter settings(path.c_str());
            for (const auto& r : records) EXPECT_EQ(ValueOf(settings, r.key), r.value);
            settings.SetValue(changed.key, u"new");
            std::string after = c.text;
            // Builds the expected text by hand: the record's last byte, its one-digit value, gives
            // way to "new". For LF ends and B, "A：1\nB：2\nC：3\n" becomes "A：1\nB：new\nC：3\n".
            after.replace(after.find(changed.record), changed.record.size(),
                          changed.record.substr(0, changed.record.size() - 1) + "new");
            EXPECT_EQ(ReadBytes(path), after);
            // The keys are compared as pointers, which works because both loops walk the same
            // array.
            for (const auto& r : records)
                EXPECT_EQ(ValueOf(settings, r.key), r.key == changed.key ? u"new" : r.value);
        }
    }
}

// Load refuses at once what is no regular file, as a file that cannot be read: a FIFO
// without a writer would block it for good, and a device is no settings file (nor one to
// write over). In a child, so that a Load that blocks fails at the deadline.
TEST_F(KoSettingsFileTest, WhatIsNoRegularFileIsRefusedAtOnce) {
    std::string fifo = At("PV-TD7.config");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* path : {fifo.c_str(), "/dev/null"}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            KoSettingsAdapter settings;
            KoInt64 code = CodeOf([&] { settings.Load(path); });
            // The child reports by exit code: 0 for the expected failure, 1 if Load succeeded, 2
            // for another error. _exit leaves without running the fixture's teardown or the test
            // program's exit handlers in the child.
            _exit(code == KoIOExceptionCode::OperationFailed ? 0 : code == -1 ? 1 : 2);
        }
        EXPECT_EQ(childtest::EndOf(child), 0) << path << " (1: loaded, -1: still blocked)";
    }
}

// A Load that fails leaves the adapter in memory only: no later change writes the path
// it failed on, nor the file of an earlier Load.
TEST_F(KoSettingsFileTest, AFailedLoadLeavesTheAdapterInMemoryOnly) {
    std::string earlier = At("earlier.txt"), missing = At("missing.txt");
    const std::string text = "A：1;\r\n";
    WriteBytes(earlier, text);
    KoSettingsAdapter settings(earlier.c_str());
    EXPECT_EQ(CodeOf([&] { settings.Load(missing.c_str()); }), KoIOExceptionCode::OperationFailed);
    // The failed Load has also dropped the text of the earlier one, so B does not end up among old
    // records.
    EXPECT_EQ(settings.GetSettingsSize(), 0);
    settings.SetValue(u"B：", u"2");
    // With no path to write to, Save does nothing and does not throw.
    settings.Save();
    EXPECT_EQ(ValueOf(settings, u"B："), u"2");
    EXPECT_FALSE(filetest::fs::exists(missing));
    EXPECT_EQ(ReadBytes(earlier), text);
}

// A file left by a run as another user, that this one may not read, in a folder it may
// write: Load fails, and nothing the adapter does afterwards writes over the file.
TEST_F(KoSettingsFileTest, AFileThatCannotBeReadIsNeverWritten) {
    auto nobody = otheruser::Nobody();
    if (!nobody) GTEST_SKIP() << "needs root to act as another user";
    const std::string user = "HOST ATTIVATO：si;\r\nPORTA HOST：9123;\r\nMY OWN KEY：mine;\r\n";
    std::string path = At("PV-TD7.config");
    WriteBytes(path, user);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // Replacing a file by rename needs write permission on the folder, not on the file. This mode
    // therefore lets the other user overwrite a file it cannot read, and only the adapter's own
    // rule prevents it.
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);
    std::string failed = otheruser::RunAs(*nobody, root.string(), [] {
        KoSettingsAdapter settings;
        if (CodeOf([&] { settings.Load("PV-TD7.config"); }) != KoIOExceptionCode::OperationFailed)
            return std::string("Load did not fail");
        // CodeOf gives -1 when nothing was thrown, so the constructor has to fail just as Load
        // does.
        if (CodeOf([] { KoSettingsAdapter made("PV-TD7.config"); }) == -1)
            return std::string("the constructor did not fail");
        settings.SetValue(u"HOST ATTIVATO：", u"no");
        settings.SetValue(u"VOLANTE ATTIVATO：", u"si");
        settings.Save();
        return std::string();
    });
    EXPECT_EQ(failed, "");
    EXPECT_EQ(ReadBytes(path), user);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Equal bytes alone would not rule out a replacement: a file renamed into place by the other
    // user would carry that user's id.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(
        std::distance(filetest::fs::directory_iterator(root), filetest::fs::directory_iterator()),
        1);
}

// A file this user may read but not write (read-only, or another user's), in a folder it
// may write: Load reads it, and a change is refused with the file as it was.
TEST_F(KoSettingsFileTest, AFileThatCannotBeWrittenIsReadAndKept) {
    auto nobody = otheruser::Nobody();
    if (!nobody) GTEST_SKIP() << "needs root to act as another user";
    const std::string user = "HOST ATTIVATO：si;\r\nPORTA HOST：9123;\r\n";
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);
    struct {
        const char* name;
        mode_t mode;
    } cases[] = {{"read-only", 0444}, {"another user's", 0644}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = At("PV-TD7.config");
        // Each case starts from a new file, not from the one whose mode the previous case changed.
        filetest::fs::remove(path);
        WriteBytes(path, user);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        std::string failed = otheruser::RunAs(*nobody, root.string(), [] {
            KoSettingsAdapter settings("PV-TD7.config");
            KoString* port = settings.GetValue(u"PORTA HOST：");
            bool read = port->Equals(u"9123");
            // The string goes back before the early return below, so it is released on both paths.
            KoSettingsAdapter::Recycle(&port);
            if (!read) return std::string("the file was not read");
            if (CodeOf([&] { settings.SetValue(u"PORTA HOST：", u"80"); }) !=
                KoIOExceptionCode::OperationFailed)
                return std::string("a change was not refused");
            if (CodeOf([&] { settings.SetValue(u"NEW：", u"1"); }) !=
                KoIOExceptionCode::OperationFailed)
                return std::string("a new key was not refused");
            // Here Load succeeded and the path is kept, so Save must report that it cannot write;
            // after a failed Load the same call does nothing.
            if (CodeOf([&] { settings.Save(); }) != KoIOExceptionCode::OperationFailed)
                return std::string("Save did not fail");
            return std::string();
        });
        EXPECT_EQ(failed, "");
        EXPECT_EQ(ReadBytes(path), user);
        EXPECT_EQ(std::distance(filetest::fs::directory_iterator(root),
                                filetest::fs::directory_iterator()),
                  1);
    }
}

TEST_F(KoSettingsFileTest, LoadingFromMemoryOrAMissingFile) {
    std::string path = At("missing.txt");
    KoSettingsAdapter settings;
    EXPECT_EQ(CodeOf([&] { settings.Load(path.c_str()); }), KoIOExceptionCode::OperationFailed);
    EXPECT_EQ(settings.GetSettingsSize(), 0);
    std::string text =
        "A\xEF\xBC\x9A"
        "1;\r\n";
    // Loading from a buffer sets no path and does not bring back the one that failed, so the
    // change below creates no file.
    settings.Load(text.data(), static_cast<KoInt64>(text.size()));
    settings.SetValue(u"A：", u"2");
    EXPECT_EQ(TextOf(settings),
              "A\xEF\xBC\x9A"
              "2;\r\n");
    EXPECT_FALSE(filetest::fs::exists(path));
}

}  // namespace
