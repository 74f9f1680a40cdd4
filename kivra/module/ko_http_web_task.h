#pragma once
// One HTTP/1.1 client conversation: a request that is reused, the last response, cookies
// kept from every response, and default headers that go into every request. Every call a
// module makes to the control panel makes its own task, sets the time-out and the agent,
// makes one request and deletes the task. One thread uses a task at a time.

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"
#include "korva/net/ko_http_client.h"

class KoString;
class KoHttpClientPool;
class KoHttpCookieCollection;
class KoHttpHeaderCollection;
class KoHttpRequest;
class KoHttpResponse;

class KIVRA_API KoHttpWebTask : public KoObject {
public:
    // keepAlive: requests go over the task's pooled connections instead of one new
    // connection each. Default headers "User-Agent: KoHttpWebTask" and
    // "Accept-Encoding: UTF-8"; time-out 60000 ms.
    explicit KoHttpWebTask(bool keepAlive);
    ~KoHttpWebTask() override;
    KoHttpWebTask(const KoHttpWebTask&) = delete;
    KoHttpWebTask& operator=(const KoHttpWebTask&) = delete;

    void SetTimeout(KoInt32 milliseconds);
    // How the requests without keep-alive are tried (KoHttp::Request with these tries; at
    // first the client's four attempts for every failure). Keep-alive requests keep the
    // pool's own.
    void SetTries(const KoHttpTries& tries);
    // Replaces the default header of that name (ASCII case ignored) or adds it.
    void SetHeader(const KoWChar* name, const KoWChar* value);

    // Sends a GET or POST (method in any letter case; a body is UTF-8 and only sent with
    // POST) and returns the reply body decoded as UTF-8: the task's own string, valid until
    // the next request. "Host" names the URL's host, with its port when that is not the
    // protocol's default. Throws KoHttpException UnknownMethod (548) for another method
    // before anything is sent, a KoHttpException whose message is the status text for a
    // status that does not begin with "200" (no redirect is followed), and what the client
    // throws; the task stays usable.
    KoString* Request(KoString* url, KoString* method, KoString* body);
    KoString* Request(KoString* url, const KoWChar* method, KoString* body);
    KoString* Request(KoString* url, const KoWChar* method, const KoWChar* body);

    // The last response (the task's own), or null.
    KoHttpResponse* GetResponse();
    // The response's whole message as text; give it back with Recycle.
    virtual KoString* ResponseToString(KoHttpResponse* response);

    // What the task handed out: its own objects are only dropped, others given back; the
    // pointer becomes null. Null asserts false.
    void Recycle(KoString** text);
    void Recycle(KoHttpResponse** response);

private:
    void Send(KoString* url, KoString* method, KoString* body);
    void TakeResponse(KoHttpResponse* next);
    void DropResponse();

    KoHttpCookieCollection* cookies;
    KoHttpHeaderCollection* headers;
    KoInt32 timeout = 60000;
    KoHttpTries tries;
    KoHttpRequest* request;  // locked with the task's id, as are response and result
    KoHttpResponse* response = nullptr;
    KoString* result;
    KoHttpClientPool* clients;
    bool keepAlive;
};
