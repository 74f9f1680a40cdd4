#pragma once
// Persistent HTTP clients kept for reuse: every request goes out on an idle client of the
// same IPv4 address and port, or on a new one, so keep-alive connections survive between
// requests. Redirects are returned unchanged. The pool has no upper bound; its lock is
// never held during a request, nor while a client is freed.
//
// A client belongs to one request from the moment SendRequest takes or makes it until the
// pool has dealt with that request's end: no other request takes it, and Collect and
// CloseAll do not free it, meanwhile. A client whose request failed completely leaves the
// pool and is freed. CloseAll, and so the destructor, frees the idle clients and only
// delists the busy ones: each is freed by its own request when that ends, and a good one
// still returns its response. Even so, the pool must not be destroyed while a request runs
// through it: after its request, SendRequest takes the pool's lock and may call
// RecycleClient. In a child made by fork, an idle client of the pool it inherited connects
// anew for the child's request (see KoHttpClient): the pooled connection is the parent's.
//
// SendRequest throws KoHttpException NameNotResolved (545) without a host (in the URL or a
// Host header) or for one that does not resolve, UrlError (544) for an https URL, and what
// KoHttpClient throws.

#include <atomic>

#include "korva/core/ko_object.h"

class KoCriticalSection;
class KoHttpClient;
class KoHttpRequest;
class KoHttpResponse;

class KORVA_API KoHttpClientPool : public KoObject {
public:
    KoHttpClientPool();
    // CloseAll, with this class's RecycleClient: a subclass that frees its clients its own
    // way calls CloseAll in its own destructor.
    ~KoHttpClientPool() override;
    KoHttpClientPool(const KoHttpClientPool&) = delete;
    KoHttpClientPool& operator=(const KoHttpClientPool&) = delete;

    // The response belongs to the caller (KoHttpFactory::Recycle).
    KoHttpResponse* SendRequest(KoHttpRequest* request);
    // Given to every pooled client and to new ones; any thread may call it, also while
    // requests run (a busy client takes it for its next wait at the latest).
    void SetTimeout(KoInt32 milliseconds);
    // The listed clients, busy ones included.
    KoInt64 Count();
    // Frees every idle client and delists the busy ones, which their requests free.
    void CloseAll();
    // Frees every client that no request holds and that is not Working.
    void Collect();
    // Failures counted by SendRequest.
    KoInt64 GetErrorCount();

protected:
    // A subclass may supply its own client class through these.
    virtual KoHttpClient* CreateClient();
    virtual void RecycleClient(KoHttpClient* client);

private:
    // End a request's reservation: the client goes back to the idle ones if still listed,
    // else it is freed; or it leaves the list and is freed.
    void ReturnClient(KoHttpClient*& client);
    void CloseClient(KoHttpClient*& client);

    std::atomic<KoInt64> errorCount{0};
    struct Clients;
    // guards: clients, the list and its reservations; taken before a client's own lock
    KoCriticalSection* clientsLock;
    Clients* clients;
    std::atomic<KoInt32> timeout{60000};
};
