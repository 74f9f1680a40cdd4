#pragma once
// A console command: a name that lines select it by (ASCII case ignored) and an Execute
// that answers one line. Subclasses override Execute.

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoCmdLine;
class KoCmdResult;
class KoString;

class KIVRA_API KoCmdMethod : public KoObject {
public:
    static const KoInt64 Type;  // 0x8300002

    // A null name makes a command with an empty name, which no engine accepts.
    explicit KoCmdMethod(const KoWChar* name);
    ~KoCmdMethod() override;
    KoCmdMethod(const KoCmdMethod&) = delete;
    KoCmdMethod& operator=(const KoCmdMethod&) = delete;
    KoInt64 GetType() const override;

    KoString* GetName();  // owned by the command
    // A new result that the caller deletes; the base answers code -1 with an empty text.
    // Failures of the command language are thrown as KoException pointers.
    virtual KoCmdResult* Execute(KoCmdLine* line);

private:
    KoString* name;  // locked with the command's id
};
