#pragma once
// The parsed form of a URL or of a request line's target: protocol ("http", "https" or
// empty), host, port (80, 443 for https, or the one given; 0 when the text given is not a
// number up to 65535), path (at least "/") and the query parameters, names unique ignoring
// letter case, the first occurrence winning, values as written (not percent-decoded).
// Parsing never fails. The getters hand out parts that stay owned by the URL.
//
// Encode and Decode are the library's percent coding of texts in UTF-8.

#include "korva/core/ko_object.h"

class KoString;
class KoKeyValueCollection;

class KORVA_API KoUrl : public KoObject {
public:
    static const KoInt64 Type;  // 0x8310010

    explicit KoUrl(KoString* text);
    explicit KoUrl(const KoWChar* text);
    explicit KoUrl(const char* text);
    ~KoUrl() override;
    KoUrl(const KoUrl&) = delete;
    KoUrl& operator=(const KoUrl&) = delete;

    // Replaces the text and parses it again; nothing of the earlier text survives.
    void Set(KoString* text);

    KoString* GetUrl();
    KoString* GetPath();
    KoString* GetHost();
    KoString* GetProtocol();
    KoUInt16 GetPort();

    // The parameter's value, or null.
    KoString* GetParam(const char* name);
    KoString* GetParam(const KoWChar* name);
    KoString* GetParam(KoString* name);
    // name=value pairs joined by "&", in order; give it back with Recycle.
    KoString* GetParamString();

    // Letters, digits and !()*-._ stay, a blank becomes "+", every other UTF-8 byte "%XX".
    static KoString* Encode(KoString* text);
    // "%XX" gives the byte, "+" a blank; an escape without two hex digits stays as written.
    static KoString* Decode(KoString* text);
    // Gives back a string from GetParamString, Encode or Decode; a getter's (locked)
    // string is only dropped. Null asserts false.
    static void Recycle(KoString** text);

    KoInt64 GetType() const override;

private:
    KoKeyValueCollection* GetParam();
    void Init();
    static void ParseParam(KoString* text, KoKeyValueCollection* params);
    void ClearParams();

    KoString* text;
    KoString* path;
    KoString* host;
    KoUInt16 port = 80;
    KoString* protocol;
    KoKeyValueCollection* params;
};
