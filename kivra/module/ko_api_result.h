#pragma once
// One reply in the JSON reply envelope: the object with the members "errorno", "message"
// and "data" that the control panel answers every request with (and the vehicle HTTP API
// its clients). Success is errorno equal to the text "0"; anything else is a refusal whose
// reason is message.

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoString;
class KoJsonObject;
class KoJsonValue;

class KIVRA_API KoApiResult : public KoObject {
public:
    // Empty data, errorno and message; data is plain text.
    KoApiResult();
    // Reads an envelope. Empty text, "null" and a top-level value that is no object give an
    // empty result; text that is not JSON throws what the JSON reader throws. Member names
    // are matched exactly.
    explicit KoApiResult(KoString* reply);
    ~KoApiResult() override;
    KoApiResult(const KoApiResult&) = delete;
    KoApiResult& operator=(const KoApiResult&) = delete;

    // The result's own strings: giving one back with Recycle only drops the pointer.
    KoString* GetData();
    KoString* GetErrorNo();
    KoString* GetMessage();

    // A copy of the text; the JSON flag stays as it is.
    void SetData(KoString* text);
    // The value's JSON text; data is JSON from now on.
    void SetData(KoJsonValue* value);
    void SetErrorNo(KoString* text);
    void SetMessage(KoString* text);
    // Whether data holds the JSON text of a value that is not a string.
    bool IsJson() const { return json; }

    // A new object with "errorno", "message" and "data" in this order (give it back with
    // KoJsonFactory::Recycle). Data is trimmed in place first; JSON data is written as its
    // value, plain, blank or unreadable data ("null" included) as a string.
    KoJsonObject* ToJson();
    // The JSON text of ToJson's object; give it back with Recycle.
    KoString* ToString();
    // A disposable string goes back to the JSON factory, the result's own is only dropped;
    // the pointer becomes null. Null asserts false.
    void Recycle(KoString** text);

private:
    KoString* data;  // locked with the result's id, as are the other two
    KoString* errorno;
    KoString* message;
    bool json = false;
};
