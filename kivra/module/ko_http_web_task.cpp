/*
 * Sends one GET or POST at a time from a reused request object and keeps the reply. Send checks
 * the method, refills the request from the default headers and the stored cookies, drops the
 * previous response, then goes through the connection pool or a one-off connection. TakeResponse
 * stores the reply, adds its cookies to the store and decodes the body into result, before the
 * status is judged. Request returns that same string object, so its contents change with the next
 * call.
 */
#include "kivra/module/ko_http_web_task.h"

#include "kivra/module/kivra_hold_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"
#include "korva/net/ko_http.h"
#include "korva/net/ko_http_client_pool.h"
#include "korva/net/ko_http_cookie.h"
#include "korva/net/ko_http_exception.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_header.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_url.h"

using kivra::StringHold;
using korva::Arg;

namespace {

constexpr const char* Class = "KoHttpWebTask";

// The protocol's own port, which "Host" leaves out.
KoUInt16 DefaultPort(KoUrl& url) { return url.GetProtocol()->Equals(u"https", true) ? 443 : 80; }

// The code's text is the whole message, without the blank a code-only message begins with.
KoHttpException* UnknownMethod() {
    constexpr KoInt64 code = KoHttpExceptionCode::UnknownMethod;
    KoHttpException* e = KoExceptionFactory::CreateHttpException(code);
    e->GetMsg()->Set(KoHttpException::ErrorCodeToMessage(code));
    return e;
}

}  // namespace

KoHttpWebTask::KoHttpWebTask(bool keepAlive)
    : cookies(KoHttpFactory::CreateCookieCollection()),
      headers(nullptr),
      request(nullptr),
      result(kivra::OwnedString(GetObjectID())),
      clients(new KoHttpClientPool()),
      keepAlive(keepAlive) {
    KoString defaults(u"User-Agent: KoHttpWebTask\r\nAccept-Encoding: UTF-8");
    headers = KoHttpFactory::CreateHeaderCollection(&defaults);
    request = KoHttpFactory::CreateRequest();
    // The lock is tied to the task's id, so the destructor has to lift it with the same id before
    // it recycles the request.
    request->SetDisposable(GetObjectID(), false);
    clients->SetTimeout(timeout);
}

KoHttpWebTask::~KoHttpWebTask() {
    KoHttpFactory::Recycle(&cookies);
    KoHttpFactory::Recycle(&headers);
    request->SetDisposable(GetObjectID(), true);
    KoHttpFactory::Recycle(&request);
    // Has to come before result is released, because DropResponse clears result.
    DropResponse();
    kivra::ReleaseString(GetObjectID(), result);
    delete clients;
}

void KoHttpWebTask::SetTimeout(KoInt32 milliseconds) {
    timeout = milliseconds;
    // Both ways of sending need the value: the pool is told here, the one-off call reads the
    // member when it is made.
    clients->SetTimeout(milliseconds);
}

void KoHttpWebTask::SetTries(const KoHttpTries& t) { tries = t; }

void KoHttpWebTask::SetHeader(const KoWChar* name, const KoWChar* value) {
    if (KoHttpHeader* header = headers->GetHeader(name)) {
        KoString kept(header->GetName());  // the first spelling stays
        header->Set(&kept, value);
        return;
    }
    KoHttpHeader* header = KoHttpFactory::CreateHeader();
    header->Set(name, value);
    headers->Push(header);
}

KoString* KoHttpWebTask::Request(KoString* url, KoString* method, KoString* body) {
    return korva::Traced(
        Class, "Request",
        [&] {
            Send(url, method, body);
            return result;
        },
        Arg("KoString*", url), Arg("KoString*", method), Arg("KoString*", body));
}

KoString* KoHttpWebTask::Request(KoString* url, const KoWChar* method, KoString* body) {
    KoString verb(method);
    return korva::Traced(
        Class, "Request", [&] { return Request(url, &verb, body); }, Arg("T1", url),
        Arg("T2", method), Arg("T3", body));
}

KoString* KoHttpWebTask::Request(KoString* url, const KoWChar* method, const KoWChar* body) {
    KoString verb(method);
    KoString text(body);
    // A null body stays null, so a POST without one gets no content and no Content-Length; an
    // empty KoString would count as a body.
    return korva::Traced(
        Class, "Request", [&] { return Request(url, &verb, body ? &text : nullptr); },
        Arg("T1", url), Arg("T2", method), Arg("T3", body));
}

void KoHttpWebTask::Send(KoString* url, KoString* method, KoString* body) {
    if (!url || !method) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    bool get = method->Equals(u"GET", true);
    // Thrown before the request or the last response is touched, so after a refused PUT
    // GetResponse still gives the previous reply.
    if (!get && !method->Equals(u"POST", true)) throw UnknownMethod();
    {
        KoUrl target(url);
        // The request is reused and may still hold the last call's headers and content, so it is
        // emptied before the defaults go in.
        request->Clear();
        request->SetHeader(headers);
        KoString host(target.GetHost());
        // For http on port 8080 the header becomes "host:8080"; for https on 443 it is the bare
        // host.
        if (target.GetPort() != DefaultPort(target)) {
            host.Append(u":");
            host.Append(static_cast<KoInt32>(target.GetPort()));
        }
        request->SetHeader(u"Host", host.GetPointer());
    }
    request->SetMethod(get ? u"GET" : u"POST");
    request->SetUrl(url);
    if (!get && body) {
        kivra::Hold<KoData> bytes(KoEncoding::GetData(KoEncodingType::UTF8, body));
        request->SetContent(bytes.get());
        // Counts the encoded bytes, not the characters: one é adds two.
        request->SetHeader(u"Content-Length", bytes->GetSize());
    }
    KoHttpFactory::CopyTo(cookies, request->GetCookies());
    // Dropped before sending, so a send that throws leaves no response and an empty result instead
    // of those of the call before.
    DropResponse();

    KoHttpResponse* reply = nullptr;
    if (keepAlive) {
        request->SetHeader(u"Connection", u"keep-alive");
        reply = clients->SendRequest(request);
    } else {
        request->SetHeader(u"Connection", u"close");
        reply = KoHttp::Request(request, timeout, tries);
    }
    // Taken before the status check, so after a 404 has thrown, GetResponse still gives the reply
    // and its cookies are kept.
    TakeResponse(reply);
    // A prefix test on the status text: "200 OK" passes, while "204 No Content" and "302 Found"
    // throw with that text.
    if (!response->GetStatus()->StartsWith(u"200"))
        throw KoExceptionFactory::CreateHttpException(response->GetStatus());
}

void KoHttpWebTask::TakeResponse(KoHttpResponse* next) {
    response = next;
    result->Clear();
    if (!response) return;
    response->SetDisposable(GetObjectID(), false);
    KoHttpFactory::CopyTo(response->GetCookies(), cookies);
    // Decodes into the existing string, so the pointer that Request returned earlier stays the
    // same object.
    KoEncoding::GetString(KoEncodingType::UTF8, response->GetContent(), result);
}

void KoHttpWebTask::DropResponse() {
    result->Clear();
    if (!response) return;
    response->Clear();
    // Undoes the lock set in TakeResponse, with the same id, before the response is recycled.
    response->SetDisposable(GetObjectID(), true);
    KoHttpFactory::Recycle(&response);
    response = nullptr;
}

KoHttpResponse* KoHttpWebTask::GetResponse() { return response; }

KoString* KoHttpWebTask::ResponseToString(KoHttpResponse* of) {
    if (!of) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    KoData* bytes = of->ToData();
    KoString* text = nullptr;
    try {
        text = KoEncoding::GetString(KoEncodingType::UTF8, bytes);
    } catch (...) {
        // The bytes belong to the response, so they go back through it on the failing path as well
        // as on the normal one.
        of->Recycle(&bytes);
        throw;
    }
    of->Recycle(&bytes);
    return text;
}

void KoHttpWebTask::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    // result is still in use by the task, and a locked string belongs to someone else; in both
    // cases the caller just loses its pointer.
    if (*text == result || !(*text)->IsDisposable()) {
        *text = nullptr;
        return;
    }
    KoEncoding::Recycle(text);
}

void KoHttpWebTask::Recycle(KoHttpResponse** of) {
    if (!of || !*of) return KorvaAssert(false);
    // The current response stays with the task until DropResponse recycles it.
    if (*of == response || !(*of)->IsDisposable()) {
        *of = nullptr;
        return;
    }
    KoHttpFactory::Recycle(of);
}
