/*
 * Turns the text of a reply envelope into three strings and a flag, and turns these back into a
 * JSON object or its text. The flag json records what the data text alone can't show: whether it
 * was a string or some other JSON value. The reading constructor and the value form of SetData set
 * it, ToJson acts on it, and nothing clears it again. ToString serialises what ToJson builds.
 */
#include "kivra/module/ko_api_result.h"

#include "kivra/module/kivra_hold_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"

using kivra::JsonHold;

namespace {

// A member's text: a string's contents, any other value's own text; null when absent.
KoString* MemberText(KoJsonObject* object, const KoWChar* name) {
    KoJsonValue* value = object->GetAttr(name);
    return value ? value->Val() : nullptr;
}

}  // namespace

KoApiResult::KoApiResult()
    : data(kivra::OwnedString(GetObjectID())),
      errorno(kivra::OwnedString(GetObjectID())),
      message(kivra::OwnedString(GetObjectID())) {}

KoApiResult::KoApiResult(KoString* reply) : KoApiResult() {
    try {
        JsonHold root(KoJsonFactory::DeserializeObject(reply));
        if (!root || root->GetType() != KoJsonObject::Type) return;
        auto* object = static_cast<KoJsonObject*>(root.get());
        if (KoJsonValue* value = object->GetAttr(u"data")) {
            if (value->GetType() == KoJsonString::Type) {
                // json stays false here, so a string whose contents are [1] is written back as a
                // string and not as an array.
                data->Set(value->Val());
            } else {
                KoString* text = value->ToString();
                data->Set(text);
                // The text came from value's ToString, so it goes back through the same value
                // while the hold still keeps the tree alive.
                value->Recycle(&text);
                json = true;
            }
        }
        if (KoString* text = MemberText(object, u"message")) message->Set(text);
        if (KoString* text = MemberText(object, u"errorno")) errorno->Set(text);
    } catch (...) {
        kivra::ReleaseString(GetObjectID(), data);
        kivra::ReleaseString(GetObjectID(), errorno);
        kivra::ReleaseString(GetObjectID(), message);
        throw;
    }
}

KoApiResult::~KoApiResult() {
    kivra::ReleaseString(GetObjectID(), data);
    kivra::ReleaseString(GetObjectID(), errorno);
    kivra::ReleaseString(GetObjectID(), message);
}

KoString* KoApiResult::GetData() { return data; }
KoString* KoApiResult::GetErrorNo() { return errorno; }
KoString* KoApiResult::GetMessage() { return message; }

// Because the flag is kept, the text [1] set here leaves ToJson as an array once data has been
// JSON, but as a string on a fresh result.
void KoApiResult::SetData(KoString* text) { data->Set(text); }

void KoApiResult::SetData(KoJsonValue* value) {
    kivra::StringHold text(KoJsonFactory::SerializeObject(value));
    data->Set(text.get());
    json = true;
}

void KoApiResult::SetErrorNo(KoString* text) { errorno->Set(text); }
void KoApiResult::SetMessage(KoString* text) { message->Set(text); }

KoJsonObject* KoApiResult::ToJson() {
    kivra::JsonObjectHold object(KoJsonFactory::CreateObject());
    object->SetAttr(u"errorno", KoJsonFactory::CreateString(errorno));
    object->SetAttr(u"message", KoJsonFactory::CreateString(message));
    data->TrimThis();
    KoJsonValue* value = nullptr;
    if (json && !KoString::IsNullOrWhiteSpace(data)) {
        // Data that reads as no value ("null") or as no object or array (the reader takes
        // only those) goes out as its text, so a scalar reply can still be written back.
        try {
            value = KoJsonFactory::DeserializeObject(data);
        } catch (KoException* e) {
            kivra::Drop(e);
        }
    }
    // With json set and data 5 the reader yields no value, so the member becomes the string "5";
    // for data {"a":1} value is already an object here.
    if (!value) value = KoJsonFactory::CreateString(data);
    object->SetAttr(u"data", value);
    return object.release();
}

KoString* KoApiResult::ToString() {
    kivra::JsonObjectHold object(ToJson());
    return KoJsonFactory::SerializeObject(object.get());
}

void KoApiResult::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    // The lock on the three members makes them not disposable, which is how they are told apart
    // from a text made by ToString.
    if ((*text)->IsDisposable()) {
        KoJsonFactory::Recycle(text);
        return;
    }
    *text = nullptr;
}
