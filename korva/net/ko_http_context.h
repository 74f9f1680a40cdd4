#pragma once
// What requests and responses share: the body, the raw bytes a message was parsed from,
// its headers and cookies, and five time fields (milliseconds as
// KoEnvironment::GetCurrentTimestamp gives them; the server engine fills them, the message
// only zeroes them). Heads are UTF-16 text here and UTF-8 on the wire. A message owns its
// parts: getters hand them out, never copies. A body may still lie in its file (a served
// file): the server sends it from there, and GetContent reads it in when asked.

#include "korva/core/ko_object.h"

class KoData;
class KoString;
class KoHttpHeader;
class KoHttpHeaderCollection;
class KoHttpCookie;
class KoHttpCookieCollection;
namespace korva {
struct HttpFileBody;
}

class KORVA_API KoHttpContext : public KoObject {
public:
    static const KoInt64 Type;  // 0x8310017

    KoData* GetContent();
    KoHttpHeaderCollection* GetHeaders();
    KoHttpCookieCollection* GetCookies();
    KoData* GetSource();

    // The body becomes a copy; Content-Length is set to its size.
    void SetContent(KoData* data);
    void SetContent(const void* bytes, KoInt64 size);
    // The body becomes the UTF-8 text; Content-Type "text/html; charset=utf-8" and
    // Content-Length are set.
    void SetContent(KoString* text);
    // The body decoded as UTF-8; give it back with KoStringFactory::Recycle.
    KoString* GetContentString();

    // Set or replace by name (letter case ignored); an integer is written in decimal.
    bool SetHeader(KoHttpHeaderCollection* list);
    bool SetHeader(KoString* name, KoString* value);
    bool SetHeader(KoString* name, const KoWChar* value);
    bool SetHeader(KoString* name, KoInt64 value);
    bool SetHeader(const KoWChar* name, const KoWChar* value);
    bool SetHeader(const KoWChar* name, KoInt64 value);
    // The first header of that name (letter case ignored), or null.
    KoHttpHeader* GetHeader(KoString* name);
    KoHttpHeader* GetHeader(const KoWChar* name);
    // That header's value, owned by the message (not given back), or null.
    KoString* GetHeaderValue(KoString* name);
    KoString* GetHeaderValue(const KoWChar* name);

    // Time field i (0 to 4).
    KoInt64 GetTime(KoInt64 i) const;
    void SetTime(KoInt64 i, KoInt64 milliseconds);

    // Gives every header and cookie back, empties body and source, zeroes the times and
    // leaves the one header Content-Length: 0.
    void Clear();

    // The message hands out only its own parts: these drop the pointer. Null asserts false.
    void Recycle(KoHttpHeader** header);
    void Recycle(KoHttpHeaderCollection** list);
    void Recycle(KoHttpCookie** cookie);
    void Recycle(KoHttpCookieCollection** list);
    // The body is only dropped; any other buffer goes back to the data pool.
    virtual void Recycle(KoData** data);

    KoInt64 GetType() const override;

protected:
    KoHttpContext();
    ~KoHttpContext() override;
    KoHttpContext(const KoHttpContext&) = delete;
    KoHttpContext& operator=(const KoHttpContext&) = delete;

    // The source becomes a copy of the raw bytes.
    void Set(KoData* raw);
    // Locks and appends a header or cookie the message made.
    void Adopt(KoHttpHeader* header);
    void Adopt(KoHttpCookie* cookie);
    // Gives back every header and cookie.
    void ClearLists();
    // The head as UTF-8 followed by the body; Content-Length is set first.
    KoData* Serialize(KoString* head);
    // Whether data is the body's own buffer (a file body stays in its file).
    bool IsContent(const KoData* data) const { return data == content; }

private:
    friend struct korva::HttpFileBody;
    template <class N, class V>
    bool SetOneHeader(N name, V value);
    // Reads a body still in its file into the content, and closes the file.
    void LoadFileBody();
    void DropFileBody();

    KoInt64 times[5] = {};
    KoData* content;
    KoHttpHeaderCollection* headers;
    KoHttpCookieCollection* cookies;
    KoData* source;
    KoInt64 bodyFile = -1;  // an open served file holding the body, or -1
    KoInt64 bodyFileSize = 0;
};
