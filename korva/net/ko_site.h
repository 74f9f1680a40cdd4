#pragma once
// Web sites served by host name (a local directory, a remote location or a redirect),
// read from JSON, and the locked list of them.

#include "korva/core/ko_object_collection.h"
#include "korva/services/ko_critical_section.h"

class KoString;
class KoJsonObject;

struct KORVA_API KoSiteStatus {
    static constexpr KoInt64 Local = 1;
    static constexpr KoInt64 Remote = 2;
    static constexpr KoInt64 Redirect301 = 3;
    static constexpr KoInt64 Redirect302 = 4;
};

class KORVA_API KoSite : public KoObject {
public:
    static const KoInt64 Type;  // 0x8310021

    // Copies of the texts, trimmed at both ends (null: empty).
    KoSite(KoString* host, KoString* location, KoString* phyLocation, KoInt64 status,
           KoString* indexPage);
    // Copies as given.
    KoSite(const KoWChar* host, const KoWChar* location, const KoWChar* phyLocation, KoInt64 status,
           const KoWChar* indexPage);
    ~KoSite() override;
    KoSite(const KoSite&) = delete;
    KoSite& operator=(const KoSite&) = delete;

    // Owned by the site.
    KoString* GetHost();
    KoString* GetLocation();
    KoString* GetPhyLocation();
    KoString* GetIndex();
    KoInt64 GetStatus();

    // Members "Host", "SiteStatus" ("Local", "Remote", "Redirect301", "Redirect302"),
    // "PhyLocation", "Location", "IndexPage", names and status words in any letter case;
    // other members are ignored. A member whose value is not a JSON string throws
    // KoException "传入的Json存在非纯字符串KeyValue" (code 0). Give the site back with Recycle.
    static KoSite* Parse(KoJsonObject* object);
    static void Recycle(KoSite** site);  // null asserts false

    KoInt64 GetType() const override;

private:
    KoString* host;
    KoString* location;
    KoString* phyLocation;
    KoInt64 status;
    KoString* indexPage;
};

// Sites are neither owned nor locked by the list. Every read and change takes the list's
// lock, so lookups may run beside changes on other threads.
class KORVA_API KoSiteList : public KoObjectCollection {
public:
    static const KoInt64 Type;  // 0x8310022

    KoSiteList() = default;
    ~KoSiteList() override = default;

    KoInt64 GetMemorySize() override;
    KoSite* GetElement(KoInt64 index) override;
    void SetElement(KoInt64 index, KoObject* site) override;
    KoSite* Pop() override;
    using KoObjectCollection::RemoveElement;
    bool RemoveElement(KoInt64 index) override;
    bool RemoveElement(KoObject* site) override;
    void Clear() override;
    // The other list's members as they were when it was read (taken under its lock when
    // it is a site list); hosts are not compared.
    void Append(KoObjectCollection* other) override;
    KoInt64 Count() override;
    // As Push (KoSite*) for a site; anything else is refused (false).
    bool Push(KoObject* site) override;
    // False when a listed site has exactly the same host text (letter case counts).
    virtual bool Push(KoSite* site);
    // The first site whose host equals the text exactly, or null.
    virtual KoSite* GetSiteByHost(KoString* host);

    KoInt64 GetType() const override;

private:
    KoCriticalSection lock;
};
