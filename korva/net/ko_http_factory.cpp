/*
 * Hands out requests, responses, headers, cookies, their lists and connection records from one
 * pool per class, and takes them back. A Create call takes an object from its Slot and then fills
 * it; Recycle tests the lock, clears the object and gives it to the Slot. The slots sit together
 * in pools, which KoHttpFactoryInit fills and KoHttpFactoryDispose empties. Outside that span the
 * same calls make and delete objects directly.
 */
#include "korva/net/ko_http_factory.h"

#include <atomic>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_object_cache.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_http_connect.h"
#include "korva/net/ko_http_cookie.h"
#include "korva/net/ko_http_factory_internal.h"
#include "korva/net/ko_http_header.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"

using korva::SplitHold;
using korva::StringHold;

// The pool of one class: it reaches the class's protected makers.
template <class T>
class KoHttpPool : public KoObjectCache {
public:
    KoHttpPool() : KoObjectCache(-1, -1) {}
    // Collect runs here while the DeleteObject override below still applies; from the base class's
    // destructor a virtual call would no longer reach it.
    ~KoHttpPool() override { Collect(false); }
    // Without a pool: before the library starts or after it stops.
    static T* MakeDirect() { return T::NewObject(); }
    static void DeleteDirect(T* o) { T::DeleteObject(o); }

protected:
    KoObject* NewObject() override { return T::NewObject(); }
    void DeleteObject(KoObject* o) override { T::DeleteObject(static_cast<T*>(o)); }
};

class KoHttpRequestCache final : public KoHttpPool<KoHttpRequest> {};
class KoHttpResponseCache final : public KoHttpPool<KoHttpResponse> {};
class KoHttpHeaderCache final : public KoHttpPool<KoHttpHeader> {};
class KoHttpCookieCache final : public KoHttpPool<KoHttpCookie> {};
class KoHttpHeaderCollectionCache final : public KoHttpPool<KoHttpHeaderCollection> {};
class KoHttpCookieCollectionCache final : public KoHttpPool<KoHttpCookieCollection> {};
class KoHttpConnectCache final : public KoHttpPool<KoHttpConnect> {};

namespace {

KoException* Locked() {
    return KoExceptionFactory::CreateException(KoExceptionCode::ObjectIsLocked);
}

// One class's pool pointer, null before Make and after Drop. Take, Give, Trim and Idle load it
// once and work from that copy, so the test and the use see the same pool.
template <class T, class Pool>
struct Slot {
    std::atomic<Pool*> pool{nullptr};

    void Make() {
        if (!pool.load()) pool.store(new Pool());
    }
    void Drop() {
        // The pointer becomes null before the pool is deleted, so a later Take or Give goes the
        // direct way and does not reach a deleted pool.
        Pool* p = pool.exchange(nullptr);
        if (!p) return;
        p->Collect(false);
        delete p;
    }
    void Trim(bool smart) {
        if (Pool* p = pool.load()) p->Collect(smart);
    }
    KoInt64 Idle() const {
        Pool* p = pool.load();
        return p ? p->Count() : 0;
    }
    // Never returns null: running out of memory throws, so the Create methods use the result
    // without a test.
    T* Take() {
        Pool* p = pool.load();
        T* o = p ? static_cast<T*>(p->Out()) : Pool::MakeDirect();
        if (!o) throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
        return o;
    }
    // The caller has tested the lock and cleared the object.
    void Give(T** o) {
        if (Pool* p = pool.load()) {
            // A T** does not convert to KoObject**, so In gets the address of a local, and what it
            // leaves there is copied back to the caller's pointer.
            KoObject* object = *o;
            p->In(&object);
            *o = static_cast<T*>(object);
            return;
        }
        // Also takes an object that came from a pool since dropped; pool and direct way both end
        // in T::DeleteObject.
        Pool::DeleteDirect(*o);
        *o = nullptr;
    }
};

struct Pools {
    Slot<KoHttpHeader, KoHttpHeaderCache> header;
    Slot<KoHttpCookie, KoHttpCookieCache> cookie;
    Slot<KoHttpHeaderCollection, KoHttpHeaderCollectionCache> headerList;
    Slot<KoHttpCookieCollection, KoHttpCookieCollectionCache> cookieList;
    Slot<KoHttpRequest, KoHttpRequestCache> request;
    Slot<KoHttpResponse, KoHttpResponseCache> response;
    Slot<KoHttpConnect, KoHttpConnectCache> connect;
    std::atomic<bool> started{false};
} pools;

// Fills an object just taken; when that fails it goes back.
template <class T, class F>
T* Filled(T* o, F&& fill) {
    // Filling may throw, for instance while parsing. The type of o picks the Recycle overload,
    // which clears the half-filled object before it is pooled, and the caller gets the first
    // exception.
    try {
        fill(o);
    } catch (...) {
        KoHttpFactory::Recycle(&o);
        throw;
    }
    return o;
}

// True means the object may be given back. A null pointer asserts and gives false, and a locked
// object throws before its content is touched, so every Recycle calls this first.
template <class T>
bool Refusable(T** o) {
    if (!o || !*o) {
        KorvaAssert(false);
        return false;
    }
    if (!(*o)->IsDisposable()) throw Locked();
    return true;
}

}  // namespace

KoHttpHeader* KoHttpFactory::CreateHeader() { return pools.header.Take(); }

// A null line gives an empty header. The trimming works on a copy, so the caller's line stays as
// it was.
KoHttpHeader* KoHttpFactory::CreateHeader(KoString* line) {
    return Filled(pools.header.Take(), [&](KoHttpHeader* h) {
        if (!line) return;
        StringHold trimmed(line->Trim());
        h->Set(trimmed.get());
    });
}

void KoHttpFactory::Recycle(KoHttpHeader** header) {
    if (!Refusable(header)) return;
    (*header)->Clear();
    pools.header.Give(header);
}

KoHttpCookie* KoHttpFactory::CreateCookie() { return pools.cookie.Take(); }

KoHttpCookie* KoHttpFactory::CreateCookie(KoString* text) {
    return Filled(pools.cookie.Take(), [&](KoHttpCookie* c) {
        if (text) c->Set(text);
    });
}

void KoHttpFactory::Recycle(KoHttpCookie** cookie) {
    if (!Refusable(cookie)) return;
    (*cookie)->Clear();
    pools.cookie.Give(cookie);
}

KoHttpHeaderCollection* KoHttpFactory::CreateHeaderCollection() { return pools.headerList.Take(); }

// Each piece between CR LF pairs becomes one header, in the order of the text; null text gives an
// empty list.
KoHttpHeaderCollection* KoHttpFactory::CreateHeaderCollection(KoString* text) {
    return Filled(pools.headerList.Take(), [&](KoHttpHeaderCollection* list) {
        if (!text) return;
        SplitHold lines(text->Split(u"\r\n"));
        for (KoInt64 i = 0; i < lines->Count(); i++) {
            KoHttpHeader* h = pools.header.Take();
            h->Set(lines->GetElement(i));
            list->Push(h);
        }
    });
}

KoHttpCookieCollection* KoHttpFactory::CreateCookieCollection() { return pools.cookieList.Take(); }

// From "Cookie: a=1; b=2" the prefix is removed and the rest cut into " a=1" and " b=2", which
// become two cookies. Each piece is parsed alone and so is the first piece of its own text:
// "path=/" here makes a cookie named "path", not an attribute.
KoHttpCookieCollection* KoHttpFactory::CreateCookieCollection(KoString* text) {
    return Filled(pools.cookieList.Take(), [&](KoHttpCookieCollection* list) {
        if (!text) return;
        StringHold cleaned(text->Contains(u"Cookie") ? text->Replace(u"Cookie:", nullptr)
                                                     : text->Trim());
        SplitHold pieces(cleaned->Split(u';'));
        for (KoInt64 i = 0; i < pieces->Count(); i++)
            list->Push(CreateCookie(pieces->GetElement(i)));
    });
}

void KoHttpFactory::Recycle(KoHttpHeaderCollection** list) {
    if (!Refusable(list)) return;
    // The elements go back to their own pools first, so a list is empty when it is pooled.
    Clear(*list);
    pools.headerList.Give(list);
}

void KoHttpFactory::Recycle(KoHttpCookieCollection** list) {
    if (!Refusable(list)) return;
    Clear(*list);
    pools.cookieList.Give(list);
}

void KoHttpFactory::Clear(KoHttpHeaderCollection* list) {
    if (!list) return;
    while (list->Count() > 0) {
        KoHttpHeader* h = list->Pop();
        if (!h) continue;
        // Unlocks the header with the ID of the list that held it; while it is locked, Recycle
        // would throw.
        h->SetDisposable(list->GetObjectID(), true);
        Recycle(&h);
    }
}

void KoHttpFactory::Clear(KoHttpCookieCollection* list) {
    if (!list) return;
    while (list->Count() > 0) {
        KoHttpCookie* c = list->Pop();
        if (!c) continue;
        c->SetDisposable(list->GetObjectID(), true);
        Recycle(&c);
    }
}

// Merges by name and leaves from unchanged: A=1, B=2 copied onto A=9 gives A=1, B=2. As to is
// searched again for each header, a name that occurs twice in from ends with its last value. A
// null list on either side copies nothing and still gives true.
bool KoHttpFactory::CopyTo(KoHttpHeaderCollection* from, KoHttpHeaderCollection* to) {
    if (!from || !to) return true;
    for (KoInt64 i = 0; i < from->Count(); i++) {
        KoHttpHeader* h = from->GetElement(i);
        if (!h) continue;
        if (KoHttpHeader* same = to->GetHeader(h->GetName())) {
            same->GetValue()->Set(h->GetValue());
            continue;
        }
        KoHttpHeader* copy = CreateHeader();
        copy->Set(h->GetName(), h->GetValue());
        to->Push(copy);
    }
    return true;
}

bool KoHttpFactory::CopyTo(KoHttpCookieCollection* from, KoHttpCookieCollection* to) {
    if (!from || !to) return true;
    for (KoInt64 i = 0; i < from->Count(); i++) {
        KoHttpCookie* c = from->GetElement(i);
        // SetValue does both the search and the update. A cookie already in the target gets only
        // the new value and keeps its own path, domain and expiry; only a missing one is copied
        // whole.
        if (!c || to->SetValue(c->GetName(), c->GetValue())) continue;
        KoHttpCookie* copy = CreateCookie();
        copy->Set(c->GetName(), c->GetValue(), c->GetPath(), c->GetDomain(), c->GetExpries());
        to->Push(copy);
    }
    return true;
}

KoHttpRequest* KoHttpFactory::CreateRequest() {
    // Set on every take, so a request from the pool starts as GET whatever method it had before.
    return Filled(pools.request.Take(), [](KoHttpRequest* r) { r->SetMethod(u"GET"); });
}

KoHttpRequest* KoHttpFactory::CreateRequest(KoData* raw) {
    return Filled(pools.request.Take(), [&](KoHttpRequest* r) { r->Set(raw); });
}

void KoHttpFactory::Recycle(KoHttpRequest** request) {
    // The lock is tested before anything is cleared, so a refused request keeps its content.
    if (!Refusable(request)) return;
    (*request)->KoHttpContext::Clear();
    pools.request.Give(request);
}

KoHttpResponse* KoHttpFactory::CreateResponse() {
    return Filled(pools.response.Take(), [](KoHttpResponse* r) { r->SetStatus(200); });
}

KoHttpResponse* KoHttpFactory::CreateResponse(KoData* raw) {
    return Filled(pools.response.Take(), [&](KoHttpResponse* r) {
        // The status is set before the raw bytes are read, so a response from the pool does not
        // start with its former status.
        r->SetStatus(200);
        r->Set(raw);
    });
}

void KoHttpFactory::Recycle(KoHttpResponse** response) {
    if (!Refusable(response)) return;
    (*response)->Clear();
    pools.response.Give(response);
}

// Hands smart on to each pool; a slot without a pool is passed over.
void KoHttpFactory::Collect(bool smart) {
    korva::Traced(
        "KoHttpFactory", "Collect",
        [&] {
            pools.request.Trim(smart);
            pools.response.Trim(smart);
            pools.header.Trim(smart);
            pools.cookie.Trim(smart);
            pools.headerList.Trim(smart);
            pools.cookieList.Trim(smart);
            pools.connect.Trim(smart);
        },
        korva::Arg("KoBool", smart));
}

KoHttpConnect* KoHttpFactory::CreateConnect() {
    KoHttpConnect* c = pools.connect.Take();
    // A record is reset on its way out as well as cleared on its way back.
    c->Reset();
    return c;
}

void KoHttpFactory::Recycle(KoHttpConnect** connect) {
    if (!Refusable(connect)) return;
    (*connect)->Clear();
    pools.connect.Give(connect);
}

// The caller owns the result and gives it back with Recycle. The counts are read one after
// another, so they need not belong to the same moment; a class without a pool shows 0.
KoJsonObject* KoHttpFactory::GetStatus() {
    KoJsonObject* status = KoJsonFactory::CreateObject();
    try {
        status->SetAttr(u"RequestCache", pools.request.Idle());
        status->SetAttr(u"ResponseCache", pools.response.Idle());
        status->SetAttr(u"HeaderCache", pools.header.Idle());
        // This key has no "Cache" ending, unlike the other six; whoever reads the status must use
        // it as it stands.
        status->SetAttr(u"HeaderCollection", pools.headerList.Idle());
        status->SetAttr(u"CookieCache", pools.cookie.Idle());
        status->SetAttr(u"CookieCollectionCache", pools.cookieList.Idle());
        status->SetAttr(u"ConnectCache", pools.connect.Idle());
    } catch (KoException*) {
        KoJsonFactory::Recycle(&status);
        throw;
    }
    return status;
}

void KoHttpFactory::Recycle(KoJsonObject** status) { KoJsonFactory::Recycle(status); }

void KoHttpFactoryInit() {
    // A second call changes nothing until Dispose has run.
    if (pools.started.load()) return;
    pools.header.Make();
    pools.cookie.Make();
    pools.headerList.Make();
    pools.cookieList.Make();
    pools.request.Make();
    pools.response.Make();
    pools.connect.Make();
    // Set last, once every pool exists, since Dispose takes it as the sign that there is something
    // to drop.
    pools.started.store(true);
}

void KoHttpFactoryDispose() {
    if (!pools.started.load()) return;
    KoHttpFactory::Collect(false);
    // Records hold requests, messages hold lists and headers: drop them first.
    pools.connect.Drop();
    pools.request.Drop();
    pools.response.Drop();
    // The lists were emptied before they were pooled, so the pools of headers and cookies can go
    // ahead of the list pools.
    pools.header.Drop();
    pools.cookie.Drop();
    pools.headerList.Drop();
    pools.cookieList.Drop();
    // With the pointers null and the flag down, KoHttpFactoryInit can build the pools again.
    pools.started.store(false);
}

void KoHttpFactoryCollect(bool smart) { KoHttpFactory::Collect(smart); }
