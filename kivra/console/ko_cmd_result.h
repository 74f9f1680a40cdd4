#pragma once
// What a console command answers: a code (0 success, -1 for the engine's own failures,
// anything else as the command chooses) and a text that the console prints.

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoString;

class KIVRA_API KoCmdResult : public KoObject {
public:
    static const KoInt64 Type;  // 0x8300001

    // The result keeps its own copy of the text; null gives an empty text.
    KoCmdResult(KoInt32 code, const KoWChar* text);
    KoCmdResult(KoInt32 code, KoString* text);
    ~KoCmdResult() override;
    KoCmdResult(const KoCmdResult&) = delete;
    KoCmdResult& operator=(const KoCmdResult&) = delete;
    KoInt64 GetType() const override;

    KoInt32 GetCode() const;
    KoString* GetText();  // owned by the result

private:
    KoInt32 code;
    KoString* text;  // locked with the result's id
};
