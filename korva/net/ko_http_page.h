#pragma once
// Page routing: a page answers one URL path; a container routes a request to the first
// page whose path equals the request's URL path (ASCII letter case ignored, query not
// part of the path), asking its Verification first. Pages stay with their owner; a page
// is in at most one container at a time. The container takes no lock: pages are added
// and removed only while the server that routes through it is stopped.

#include "korva/core/ko_container.h"

class KoString;
class KoHttpRequest;
class KoHttpResponse;

class KORVA_API KoHttpPage : public KoObject {
public:
    static const KoInt64 Type;  // 0x831001f

    explicit KoHttpPage(KoString* path);
    explicit KoHttpPage(const KoWChar* path);
    ~KoHttpPage() override;
    KoHttpPage(const KoHttpPage&) = delete;
    KoHttpPage& operator=(const KoHttpPage&) = delete;

    KoString* GetPath();  // owned by the page
    // The answer for an allowed request; the base gives null. A response belongs to the
    // caller.
    virtual KoHttpResponse* ToResponse(KoHttpRequest* request);
    // A refusal (a 401 page, say), or null to allow the request.
    virtual KoHttpResponse* Verification(KoHttpRequest* request);

    KoInt64 GetType() const override;

private:
    KoString* path;
};

class KORVA_API KoHttpPageContainer : public KoObject {
public:
    static const KoInt64 Type;  // 0x8310020

    KoHttpPageContainer();
    // Takes the pages off the list; they stay with their owner.
    ~KoHttpPageContainer() override;
    KoHttpPageContainer(const KoHttpPageContainer&) = delete;
    KoHttpPageContainer& operator=(const KoHttpPageContainer&) = delete;

    // Null throws NullPointer, a page listed elsewhere ObjectIsLocked.
    virtual void AddPage(KoHttpPage* page);
    // A page not in this container is left alone.
    virtual void RemovePage(KoHttpPage* page);
    // The chosen page's Verification answer, else its ToResponse answer; null when no
    // page takes the request.
    virtual KoHttpResponse* ToResponse(KoHttpRequest* request);

    KoInt64 GetType() const override;

private:
    KoList<KoHttpPage> pages;
};
