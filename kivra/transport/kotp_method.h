#pragma once
// A remote method: a name that requests select it by ("method", ASCII case ignored) and an
// Execute that answers one request. Execute runs on the engine's worker threads, several
// calls at a time: it must be safe to run concurrently with itself and with other methods.

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoString;
class KotpRequest;
class KotpResponse;

class KIVRA_API KotpMethod : public KoObject {
public:
    static const KoInt64 Type;  // 0x831000D

    // A null name makes a method with an empty name, which no engine accepts.
    explicit KotpMethod(const KoWChar* name);
    ~KotpMethod() override;
    KotpMethod(const KotpMethod&) = delete;
    KotpMethod& operator=(const KotpMethod&) = delete;
    KoInt64 GetType() const override;

    KoString* GetName();  // owned by the method
    // Returns a new response (the engine sends and deletes it); the base answers with an
    // empty one. May throw a KoException: the caller then gets no answer.
    virtual KotpResponse* Execute(KotpRequest* request);

private:
    KoString* name;
};
