#pragma once
// The value of a script variable: a signed 32-bit integer, 0 when declared.

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoString;

class KIVRA_API KoScriptInnerTypeInteger : public KoObject {
public:
    static const KoInt64 Type;  // 0x8900000, shared with the built-in script commands

    KoScriptInnerTypeInteger();
    KoInt64 GetType() const override;

    KoInt32 GetValue() const;
    // A new pooled string with the value in signed decimal; given back with
    // KoStringFactory::Recycle.
    KoString* ToString() const;
    // The text read as an integer (decimal with an optional "-", or hexadecimal after "0x",
    // other characters read without complaint) and cut to 32 bits, so that a negative
    // value keeps its bits. Null or empty text stores 0.
    void SetValue(KoString* text);

private:
    KoInt32 value = 0;
};
