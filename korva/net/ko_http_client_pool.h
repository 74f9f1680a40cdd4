#pragma once
// Persistent HTTP clients kept for reuse: every request goes out on an idle client of the
// same IPv4 address and port, or on a new one, so keep-alive connections survive between
// requests. Redirects are returned unchanged. The pool's lock is held only while clients
// are searched, reserved, added or removed, never during a request; the pool has no upper
// bound. Destroy it only when no request runs through it.
//
// SendRequest throws KoHttpException NameNotResolved (545) without a host (in the URL or a
// Host header) or for one that does not resolve, UrlError (544) for an https URL, and what
// KoHttpClient throws; a client whose request failed completely leaves the pool.

#include <atomic>

#include "korva/core/ko_object.h"

class KoCriticalSection;
class KoHttpClient;
class KoHttpRequest;
class KoHttpResponse;

class KORVA_API KoHttpClientPool : public KoObject {
public:
    KoHttpClientPool();
    ~KoHttpClientPool() override;  // CloseAll
    KoHttpClientPool(const KoHttpClientPool&) = delete;
    KoHttpClientPool& operator=(const KoHttpClientPool&) = delete;

    // The response belongs to the caller (KoHttpFactory::Recycle).
    KoHttpResponse* SendRequest(KoHttpRequest* request);
    // Given to every pooled client and to new ones.
    void SetTimeout(KoInt32 milliseconds);
    KoInt64 Count();
    // Frees every client, busy ones included.
    void CloseAll();
    // Frees every idle client.
    void Collect();
    // Failures counted by SendRequest.
    KoInt64 GetErrorCount();

protected:
    // A subclass may supply its own client class through these.
    virtual KoHttpClient* CreateClient();
    virtual void RecycleClient(KoHttpClient* client);

private:
    void CloseClient(KoHttpClient*& client);

    std::atomic<KoInt64> errorCount{0};
    struct Clients;
    Clients* clients;
    KoCriticalSection* lock;
    KoInt32 timeout = 60000;
};
