/*
 * Chooses the page that answers a request by comparing paths in list order, and lets that page
 * refuse before it answers. A page holds its own locked copy of the path; the container holds only
 * pointers, so a page has to outlive its stay in the list.
 */
#include "korva/net/ko_http_page.h"

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_url.h"

const KoInt64 KoHttpPage::Type = 0x831001f;
const KoInt64 KoHttpPageContainer::Type = 0x8310020;

namespace {

KoString* OwnedCopy(KoObject* owner, KoString* text) {
    KoString* s = text ? new KoString(text) : new KoString();
    s->SetDisposable(owner->GetObjectID(), false);
    return s;
}

}  // namespace

KoHttpPage::KoHttpPage(KoString* p) : path(OwnedCopy(this, p)) {}

KoHttpPage::KoHttpPage(const KoWChar* p) : path(nullptr) {
    KoString text(p);
    path = OwnedCopy(this, &text);
}

KoHttpPage::~KoHttpPage() {
    // The string was locked under this page's ID and is unlocked with it before the delete.
    path->SetDisposable(GetObjectID(), true);
    delete path;
}

KoString* KoHttpPage::GetPath() { return path; }
KoHttpResponse* KoHttpPage::ToResponse(KoHttpRequest*) { return nullptr; }
KoHttpResponse* KoHttpPage::Verification(KoHttpRequest*) { return nullptr; }
KoInt64 KoHttpPage::GetType() const { return Type; }

KoHttpPageContainer::KoHttpPageContainer() = default;

KoHttpPageContainer::~KoHttpPageContainer() {
    while (pages.Count() > 0) pages.Pop();
}

KoInt64 KoHttpPageContainer::GetType() const { return Type; }

void KoHttpPageContainer::AddPage(KoHttpPage* page) {
    korva::Traced("KoHttpPageContainer", "AddPage", [&] { pages.Push(page); });
}

void KoHttpPageContainer::RemovePage(KoHttpPage* page) {
    if (!page) return;
    for (KoInt64 i = 0, n = pages.Count(); i < n; i++) {
        // Membership is checked first, so RemoveElement only gets a page that is listed here.
        if (pages.GetElement(i) == page) {
            pages.RemoveElement(page);
            return;
        }
    }
}

KoHttpResponse* KoHttpPageContainer::ToResponse(KoHttpRequest* request) {
    KoString* path = request->GetUrl()->GetPath();
    for (KoInt64 i = 0, n = pages.Count(); i < n; i++) {
        KoHttpPage* page = pages.GetElement(i);
        if (!page->GetPath()->Equals(path, true)) continue;
        // The first path match settles the request: a null from ToResponse is returned as it is,
        // and a later page with the same path is not tried.
        if (KoHttpResponse* refusal = page->Verification(request)) return refusal;
        return page->ToResponse(request);
    }
    return nullptr;
}
