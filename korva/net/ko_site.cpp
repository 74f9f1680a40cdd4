/*
 * Builds site records from JSON objects and keeps them in a list that is searched by host. Parse
 * only borrows the texts of the JSON object; the constructor copies them, so a site outlives the
 * object it was read from. The list holds bare pointers, and its methods take the list's lock
 * before they call the base collection. The calls name the base class explicitly, since the list's
 * own overrides would take the lock again.
 */
#include "korva/net/ko_site.h"

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_json_value.h"

const KoInt64 KoSite::Type = 0x8310021;
const KoInt64 KoSiteList::Type = 0x8310022;

namespace {

// Null becomes an empty string, so a site built from missing texts still has a host that can be
// compared. Trimming is done on the new copy and leaves the caller's string as it was.
KoString* Copy(KoString* text, bool trim) {
    if (!text) return new KoString();
    if (!trim) return new KoString(text);
    KoString* s = new KoString(text);
    s->TrimThis();
    return s;
}

}  // namespace

KoSite::KoSite(KoString* h, KoString* l, KoString* p, KoInt64 s, KoString* i)
    : host(Copy(h, true)),
      location(Copy(l, true)),
      phyLocation(Copy(p, true)),
      status(s),
      indexPage(Copy(i, true)) {}

KoSite::KoSite(const KoWChar* h, const KoWChar* l, const KoWChar* p, KoInt64 s, const KoWChar* i)
    : host(new KoString(h)),
      location(new KoString(l)),
      phyLocation(new KoString(p)),
      status(s),
      indexPage(new KoString(i)) {}

// The strings handed out by the getters end here, so a caller that needs one for longer must copy
// it.
KoSite::~KoSite() {
    delete host;
    delete location;
    delete phyLocation;
    delete indexPage;
}

KoString* KoSite::GetHost() { return host; }
KoString* KoSite::GetLocation() { return location; }
KoString* KoSite::GetPhyLocation() { return phyLocation; }
KoString* KoSite::GetIndex() { return indexPage; }
KoInt64 KoSite::GetStatus() { return status; }
KoInt64 KoSite::GetType() const { return Type; }

// The object must not be null. Names are matched in any letter case, so "Host" and "host" can both
// be present; the later one wins. Nothing is allocated for the site until all members have passed,
// so a throw leaves no half-built site.
KoSite* KoSite::Parse(KoJsonObject* object) {
    KoString* host = nullptr;
    KoString* location = nullptr;
    KoString* phy = nullptr;
    KoString* index = nullptr;
    // Stays in force when "SiteStatus" is absent or its word is not in the table below.
    KoInt64 status = KoSiteStatus::Local;
    for (KoInt64 i = 0, n = object->AttrCount(); i < n; i++) {
        KoJsonValue* v = object->GetAttrValue(i);
        // Checked before the name is looked at, so a number under an otherwise ignored name throws
        // too.
        if (!v || v->GetType() != KoJsonString::Type)
            throw KoExceptionFactory::CreateException(u"传入的Json存在非纯字符串KeyValue", 0u);
        KoString* name = object->GetAttrName(i);
        KoString* text = v->Val();
        if (name->Equals(u"Host", true)) {
            host = text;
        } else if (name->Equals(u"SiteStatus", true)) {
            const struct {
                const KoWChar* word;
                KoInt64 status;
            } words[] = {{u"Local", KoSiteStatus::Local},
                         {u"Remote", KoSiteStatus::Remote},
                         {u"Redirect301", KoSiteStatus::Redirect301},
                         {u"Redirect302", KoSiteStatus::Redirect302}};
            for (auto& w : words)
                if (text->Equals(w.word, true)) status = w.status;
        } else if (name->Equals(u"PhyLocation", true)) {
            phy = text;
        } else if (name->Equals(u"Location", true)) {
            location = text;
        } else if (name->Equals(u"IndexPage", true)) {
            index = text;
        }
    }
    // Texts still null here, from absent members, become empty strings in the constructor.
    return new KoSite(host, location, phy, status, index);
}

// Takes the address of the caller's pointer to clear it after the delete. A site that is still
// listed must be removed from the list first, because the host searches read each listed site.
void KoSite::Recycle(KoSite** site) {
    if (!site || !*site) return KorvaAssert(false);
    delete *site;
    *site = nullptr;
}

KoInt64 KoSiteList::GetType() const { return Type; }

KoInt64 KoSiteList::GetMemorySize() {
    KoLockGuard g(lock);
    return KoObjectCollection::GetMemorySize();
}

KoSite* KoSiteList::GetElement(KoInt64 index) {
    KoLockGuard g(lock);
    return static_cast<KoSite*>(KoObjectCollection::GetElement(index));
}

// The object must be a KoSite or null: GetElement, Pop and the host searches cast without a check.
// Hosts are not compared here.
void KoSiteList::SetElement(KoInt64 index, KoObject* site) {
    KoLockGuard g(lock);
    KoObjectCollection::SetElement(index, site);
}

bool KoSiteList::RemoveElement(KoInt64 index) {
    KoLockGuard g(lock);
    return KoObjectCollection::RemoveElement(index);
}

bool KoSiteList::RemoveElement(KoObject* site) {
    KoLockGuard g(lock);
    return KoObjectCollection::RemoveElement(site);
}

void KoSiteList::Clear() {
    KoLockGuard g(lock);
    KoObjectCollection::Clear();
}

void KoSiteList::Append(KoObjectCollection* other) {
    if (!other || other == this) {
        KoLockGuard g(lock);
        return KoObjectCollection::Append(other);
    }
    // Copied first, so the two lists' locks are never held together.
    KoObjectCollection copy;
    // If two threads append two lists to each other, each holds one lock at a time, so neither can
    // wait for the other forever.
    if (auto* sites = dynamic_cast<KoSiteList*>(other)) {
        KoLockGuard g(sites->lock);
        copy.Append(other);
    } else {
        // No lock is known for another kind of collection; the caller must keep it unchanged
        // during the copy.
        copy.Append(other);
    }
    KoLockGuard g(lock);
    KoObjectCollection::Append(&copy);
}

KoInt64 KoSiteList::Count() {
    KoLockGuard g(lock);
    return KoObjectCollection::Count();
}

bool KoSiteList::Push(KoObject* site) {
    // The cast selects the KoSite overload, which adds a null entry without any host comparison.
    if (!site) return Push(static_cast<KoSite*>(nullptr));
    auto* s = dynamic_cast<KoSite*>(site);
    return s ? Push(s) : false;
}

KoSite* KoSiteList::Pop() {
    KoLockGuard g(lock);
    return static_cast<KoSite*>(KoObjectCollection::Pop());
}

// The search and the insertion share one lock, so two threads pushing the same host cannot both
// find it absent.
bool KoSiteList::Push(KoSite* site) {
    KoLockGuard g(lock);
    if (site) {
        for (KoInt64 i = 0, n = KoObjectCollection::Count(); i < n; i++) {
            auto* s = static_cast<KoSite*>(KoObjectCollection::GetElement(i));
            if (s && s->GetHost()->Equals(site->GetHost())) return false;
        }
    }
    return KoObjectCollection::Push(site);
}

// A null host finds nothing. The lock ends with the return, so the caller must see to it that the
// site is not recycled while in use.
KoSite* KoSiteList::GetSiteByHost(KoString* host) {
    KoLockGuard g(lock);
    for (KoInt64 i = 0, n = KoObjectCollection::Count(); i < n; i++) {
        auto* s = static_cast<KoSite*>(KoObjectCollection::GetElement(i));
        if (s && host && s->GetHost()->Equals(host)) return s;
    }
    return nullptr;
}
