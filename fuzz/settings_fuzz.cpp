// Settings text from outside: any bytes read as settings can be looked up and changed
// without failing outside the library's own exceptions; a value set reads back as set,
// and the other records of the text stay byte for byte.
//
// Input: the settings text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.h"
#include "korva/services/ko_settings_adapter.h"

namespace {

// A key taken from the text itself: its first bytes up to a colon or a record end.
std::u16string KeyFrom(const uint8_t* data, size_t size) {
    std::u16string key;
    for (size_t i = 0; i < size && i < 32; ++i) {
        char16_t c = data[i];
        if (c == 0 || c == ';' || c == '\r' || c == '\n' || c >= 0x80) break;
        key += c;
        if (c == ':') break;
    }
    return key.empty() ? u"K\uff1a" : key;
}

std::string Text(KoSettingsAdapter& settings) {
    std::string out(static_cast<size_t>(settings.GetSettingsSize()), '\0');
    settings.CopySettingsToBuf(out.data());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    KoSettingsAdapter settings(data, static_cast<KoInt64>(size));
    FUZZ_CHECK(Text(settings) == std::string(reinterpret_cast<const char*>(data), size));
    const std::u16string keys[] = {KeyFrom(data, size), u"PORTA HOST\uff1a", u"A\uff1a", u"\uff1a"};
    for (const auto& key : keys) {
        try {
            KoString* value = settings.GetValue(key.c_str());
            KoSettingsAdapter::Recycle(&value);
            bool existed = settings.IsKeyExists(key.c_str());
            std::string before = Text(settings);
            settings.SetValue(key.c_str(), u"fuzz value");
            value = settings.GetValue(key.c_str());
            FUZZ_CHECK(fuzz::Units(value) == u"fuzz value");
            KoSettingsAdapter::Recycle(&value);
            FUZZ_CHECK(settings.IsKeyExists(key.c_str()));
            // A new key only adds at the end: what was there stays in front.
            if (!existed) FUZZ_CHECK(Text(settings).compare(0, before.size(), before) == 0);
        } catch (KoException* e) {
            fuzz::Drop(e);
        }
    }
    return 0;
}
