#pragma once
// The only source of HTTP message objects: requests, responses, headers, cookies and their
// two list kinds come from unbounded pools (made by KorvaInit, freed by KorvaDispose) and
// go back to them. Each pool has its own lock, so any thread may call the factory.
//
// Every Recycle asserts false for a null object and throws KoException ObjectIsLocked
// (1280) for one that another owner holds locked (a header a message holds, say); the
// object and the caller's pointer then stay as they were.

// What the factory hands out is complete here.
#include "korva/core/ko_types.h"
#include "korva/net/ko_http_connect.h"
#include "korva/net/ko_http_cookie.h"
#include "korva/net/ko_http_header.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"

class KoString;
class KoData;
class KoJsonObject;

class KORVA_API KoHttpFactory {
public:
    KoHttpFactory() = delete;
    ~KoHttpFactory() = delete;

    static KoHttpHeader* CreateHeader();
    // Filled from a trimmed copy of one "Name: value" line.
    static KoHttpHeader* CreateHeader(KoString* line);
    static void Recycle(KoHttpHeader** header);
    static KoHttpCookie* CreateCookie();
    static KoHttpCookie* CreateCookie(KoString* text);
    static void Recycle(KoHttpCookie** cookie);

    static KoHttpHeaderCollection* CreateHeaderCollection();
    // One header per CR LF-separated line, an empty or colon-less line included.
    static KoHttpHeaderCollection* CreateHeaderCollection(KoString* text);
    static KoHttpCookieCollection* CreateCookieCollection();
    // One cookie per ";"-separated piece, after "Cookie:" is removed (or the text trimmed).
    static KoHttpCookieCollection* CreateCookieCollection(KoString* text);
    // Emptied (elements given back) and returned to the pool.
    static void Recycle(KoHttpHeaderCollection** list);
    static void Recycle(KoHttpCookieCollection** list);
    // Gives back every element, from the last, unlocking what the list held.
    static void Clear(KoHttpHeaderCollection* list);
    static void Clear(KoHttpCookieCollection* list);
    // Set or replace by name (letter case ignored); new elements are not locked.
    static bool CopyTo(KoHttpHeaderCollection* from, KoHttpHeaderCollection* to);
    static bool CopyTo(KoHttpCookieCollection* from, KoHttpCookieCollection* to);

    // Method "GET"; the rest as the request last held it.
    static KoHttpRequest* CreateRequest();
    // Parsed from the bytes; a parse failure gives the request back and passes on.
    static KoHttpRequest* CreateRequest(KoData* raw);
    static void Recycle(KoHttpRequest** request);
    // Status "200 OK".
    static KoHttpResponse* CreateResponse();
    static KoHttpResponse* CreateResponse(KoData* raw);
    static void Recycle(KoHttpResponse** response);

    // A server connection record, freshly reset.
    static KoHttpConnect* CreateConnect();
    static void Recycle(KoHttpConnect** connect);

    // Trims the pools: request, response, header, cookie, header list, cookie list,
    // connection.
    static void Collect(bool smart);
    // A new object with the idle count of each pool: "RequestCache", "ResponseCache",
    // "HeaderCache", "HeaderCollection", "CookieCache", "CookieCollectionCache", "ConnectCache". Give it
    // back with Recycle.
    static KoJsonObject* GetStatus();
    static void Recycle(KoJsonObject** status);
};
