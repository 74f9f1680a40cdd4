#pragma once
// An HTTP/1.1 response: status text ("200 OK" when new or cleared), headers, cookies (sent
// as Set-Cookie lines) and body. Made and given back through KoHttpFactory.
//
// SetHead and Set throw KoHttpException BadResponseData (784) for a head without a status
// line of at least three pieces; bytes without a head end leave the response cleared.

#include "korva/net/ko_http_context.h"

class KoString;

struct KORVA_API KoHttpStatusCode {
    // The reason phrase of a code, or null for a code outside the table.
    static const KoWChar* ToMessage(float code);
};

class KORVA_API KoHttpResponse : public KoHttpContext {
public:
    static const KoInt64 Type;  // 0x8310018

    KoString* GetStatus();
    void SetStatus(KoString* status);
    void SetStatus(const char* status);
    void SetStatus(const KoWChar* status);
    // The code, a blank and its phrase ("418 " for a code without one).
    void SetStatus(KoInt32 code);

    // "HTTP/1.1 status", the headers, the cookies and the empty line; give it back with
    // Recycle.
    KoString* GetHead();
    // Reads a head (without its empty line): status, headers ("Name:value", the blank
    // optional) and Set-Cookie lines.
    void SetHead(KoString* head);
    // Clears, keeps a copy of the bytes and reads head and body.
    void Set(KoData* raw);
    // Content-Length set to the body size, then head and body; give it back with Recycle.
    KoData* ToData();
    // KoHttpContext::Clear, then status "200 OK".
    void Clear();

    void SetHandle(KoInt64 handle);
    KoInt64 GetHandle();

    using KoHttpContext::Recycle;
    // Body and source are only dropped, a locked buffer too; others go back to the pool.
    void Recycle(KoData** data) override;
    // The status or a locked string is only dropped; others go back to the pool.
    void Recycle(KoString** text);

    KoInt64 GetType() const override;

protected:
    KoHttpResponse();
    explicit KoHttpResponse(KoData* raw);
    ~KoHttpResponse() override;
    static KoHttpResponse* NewObject();
    static KoHttpResponse* NewObject(KoData* raw);
    static void DeleteObject(KoHttpResponse* response);
    template <class T>
    friend class KoHttpPool;

private:
    KoString* status;
    KoInt64 handle = 0;
};
