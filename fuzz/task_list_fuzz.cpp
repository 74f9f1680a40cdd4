// The task list a control panel sends: any text is either refused with a non-zero code (the
// code a remote caller reads as its "errorno", where 0 would mean success) or read as a list
// whose walk hands on objects only, visits every element once in order, and agrees with the
// same list written out and read again.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "kivra/module/kivra_task_list_internal.h"
#include "korva/core/ko_encoding.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"

namespace {

// What a walk saw: for each element, true for an object handed on, false for another kind.
struct Seen {
    std::vector<bool> kinds;
    bool command = false;
    bool hasList = false;
    bool operator==(const Seen&) const = default;
};

// Reads text as a task list; false when it is refused (with a non-zero code).
bool Read(KoString* text, Seen& seen, KoString** written) {
    try {
        kivra::TaskList list(text);
        seen.command = list.Command() != nullptr;
        seen.hasList = list.Elements() != nullptr;
        FUZZ_CHECK(seen.command || seen.hasList);
        KoInt64 next = 0;
        list.Walk(
            [&](KoJsonObject* element) {
                FUZZ_CHECK(element->GetType() == KoJsonObject::Type);
                seen.kinds.push_back(true);
                next++;
                return true;
            },
            [&](KoInt64 index) {
                FUZZ_CHECK(index == next);
                seen.kinds.push_back(false);
                next++;
            });
        FUZZ_CHECK(!seen.hasList || list.Elements()->Count() == next);
        if (written) {
            KoJsonValue* root = seen.command ? static_cast<KoJsonValue*>(list.Command())
                                             : static_cast<KoJsonValue*>(list.Elements());
            *written = KoJsonFactory::SerializeObject(root);
        }
        return true;
    } catch (KoException* e) {
        FUZZ_CHECK(e->GetCode() != 0);
        fuzz::Drop(e);
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    KoString* text = KoEncoding::GetString(KoEncodingType::UTF8, data, static_cast<KoInt64>(size));
    Seen first;
    KoString* written = nullptr;
    if (Read(text, first, &written)) {
        // The writer's text of the same list is read as the same list.
        Seen again;
        FUZZ_CHECK(Read(written, again, nullptr));
        FUZZ_CHECK(again == first);
        KoJsonFactory::Recycle(&written);
    }
    KoEncoding::Recycle(&text);
    return 0;
}
