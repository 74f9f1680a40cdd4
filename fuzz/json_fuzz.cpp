// JSON text: the reader takes any text; whatever tree it builds, the writer writes strict
// JSON that reads back to the same tree (the same text again), and formatting then minifying
// gives that text back.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_encoding.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"

namespace {

KoJsonValue* Read(KoString* text) {
    try {
        return KoJsonFactory::DeserializeObject(text);
    } catch (KoException* e) {
        fuzz::Drop(e);
        return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    KoString* text = KoEncoding::GetString(KoEncodingType::UTF8, data, static_cast<KoInt64>(size));
    KoJsonValue* root = Read(text);
    KoEncoding::Recycle(&text);
    if (root == nullptr) return 0;

    KoString* written = KoJsonFactory::SerializeObject(root);
    std::u16string first = fuzz::Units(written);
    FUZZ_CHECK(fuzz::StrictJson(first, true).Valid());

    KoJsonValue* again = Read(written);
    FUZZ_CHECK(again != nullptr);
    KoString* rewritten = KoJsonFactory::SerializeObject(again);
    FUZZ_CHECK(fuzz::Units(rewritten) == first);

    KoString* formatted = KoJsonFactory::Format(written);
    FUZZ_CHECK(fuzz::StrictJson(fuzz::Units(formatted), false).Valid());
    KoString* minified = KoJsonFactory::Minify(formatted);
    FUZZ_CHECK(fuzz::Units(minified) == first);

    KoJsonFactory::Recycle(&minified);
    KoJsonFactory::Recycle(&formatted);
    KoJsonFactory::Recycle(&rewritten);
    KoJsonFactory::Recycle(&written);
    KoJsonFactory::Recycle(&again);
    KoJsonFactory::Recycle(&root);
    return 0;
}
