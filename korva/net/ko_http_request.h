#pragma once
// An HTTP/1.1 request: method ("GET" when new), URL, version "HTTP/1.1", headers, cookies
// (sent as one Cookie line), body, and the client address the server fills in. Made and
// given back through KoHttpFactory; giving a request back clears only its context, so
// method, URL, version, address and handle keep their last values.
//
// SetHead and Set throw KoHttpException BadRequestData (800) for a head without a request
// line of at least two pieces or bytes without a head end.

#include "korva/net/ko_http_context.h"

class KoString;
class KoUrl;
class KoIPAddress;

class KORVA_API KoHttpRequest : public KoHttpContext {
public:
    static const KoInt64 Type;  // 0x8310019

    KoString* GetMethod();
    void SetMethod(KoString* method);
    void SetMethod(const char* method);
    void SetMethod(const KoWChar* method);
    KoUrl* GetUrl();
    void SetUrl(KoString* text);  // the URL parses the text again
    KoString* GetVersion();
    KoIPAddress* GetClientIP();
    KoInt64 GetHandle();
    void SetHandle(KoInt64 handle);

    // The body becomes a copy; unlike the context's forms the headers stay (ToData sets
    // Content-Length).
    using KoHttpContext::SetContent;
    void SetContent(KoData* data);
    void SetContent(const void* bytes, KoInt64 size);

    // Request line (the method upper-cased in place; path and parameters as stored, CR
    // and LF percent-encoded), headers, a Cookie line, the empty line. Give it back with
    // Recycle.
    KoString* GetHead();
    // Reads a head (without its empty line); an optional PROXY line before the request
    // line gives an X-Forwarded-For header unless the head has one.
    void SetHead(KoString* head);
    // Keeps a copy of the bytes and reads head and body.
    void Set(KoData* raw);
    // Content-Length set to the body size, then head and body; give it back with Recycle.
    KoData* ToData();

    using KoHttpContext::Recycle;
    void Recycle(KoData** data) override;
    // A URL other than the request's own is destroyed; its own is only dropped.
    void Recycle(KoUrl** url);
    void Recycle(KoString** text);
    void Recycle(KoIPAddress** address);

    KoInt64 GetType() const override;

protected:
    KoHttpRequest();
    explicit KoHttpRequest(KoData* raw);
    ~KoHttpRequest() override;
    static KoHttpRequest* NewObject();
    static KoHttpRequest* NewObject(KoData* raw);
    static void DeleteObject(KoHttpRequest* request);
    template <class T>
    friend class KoHttpPool;

private:
    KoInt64 handle = 0;
    KoString* method;
    KoUrl* url;
    KoString* version;
    KoIPAddress* clientIP;
};
