#include "korva/services/ko_settings_adapter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "tests/korva/services/file_test_support.h"

namespace {

using filetest::CodeOf;
using filetest::ReadBytes;
using filetest::WriteBytes;

std::string TextOf(KoSettingsAdapter& settings) {
    std::string out(static_cast<std::size_t>(settings.GetSettingsSize()), '\0');
    EXPECT_EQ(settings.CopySettingsToBuf(out.data()), static_cast<KoInt64>(out.size()));
    return out;
}

std::u16string ValueOf(KoSettingsAdapter& settings, const char16_t* key) {
    KoString* value = settings.GetValue(key);
    std::u16string out(value->GetPointer(), static_cast<std::size_t>(value->GetLength()));
    KoSettingsAdapter::Recycle(&value);
    EXPECT_EQ(value, nullptr);
    return out;
}

KoSettingsAdapter* FromText(const std::string& text) {
    return new KoSettingsAdapter(text.data(), static_cast<KoInt64>(text.size()));
}

TEST(KoSettingsAdapterTest, RecordsAreKeyValueSemicolonCrLf) {
    KoSettingsAdapter settings;
    EXPECT_FALSE(settings.IsKeyExists(u"A："));
    EXPECT_EQ(ValueOf(settings, u"A："), u"");
    settings.SetValue(u"A：", u"1");
    EXPECT_EQ(TextOf(settings),
              "A\xEF\xBC\x9A"
              "1;\r\n");
    EXPECT_EQ(ValueOf(settings, u"A："), u"1");
    KoString key(u"A：");
    EXPECT_EQ(settings.GetLength(&key), 1);
    settings.SetValue(u"B：", u"two");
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
    EXPECT_EQ(TextOf(*settings),
              "A\xEF\xBC\x9A"
              "1;\r\n");
}

TEST(KoSettingsAdapterTest, ANonNumberFailsGetValueInt64WithItsKey) {
    std::unique_ptr<KoSettingsAdapter> settings(FromText("A\xEF\xBC\x9A;\r\n"));
    try {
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
    small.rlim_cur = 64;
    auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::u16string big(200, u'v');
    KoInt64 code = CodeOf([&] { settings.SetValue(u"A：", big.c_str()); });
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(code, KoIOExceptionCode::OperationFailed);
    EXPECT_EQ(ReadBytes(path), old);
    EXPECT_EQ(ValueOf(settings, u"A："), big);  // the text in memory holds the change
    EXPECT_EQ(
        std::distance(filetest::fs::directory_iterator(root), filetest::fs::directory_iterator()),
        1);
}

TEST_F(KoSettingsFileTest, LoadingFromMemoryOrAMissingFile) {
    std::string path = At("missing.txt");
    KoSettingsAdapter settings;
    EXPECT_EQ(CodeOf([&] { settings.Load(path.c_str()); }), KoIOExceptionCode::OperationFailed);
    EXPECT_EQ(settings.GetSettingsSize(), 0);
    std::string text =
        "A\xEF\xBC\x9A"
        "1;\r\n";
    settings.Load(text.data(), static_cast<KoInt64>(text.size()));
    settings.SetValue(u"A：", u"2");
    EXPECT_EQ(TextOf(settings),
              "A\xEF\xBC\x9A"
              "2;\r\n");
    EXPECT_FALSE(filetest::fs::exists(path));
}

}  // namespace
