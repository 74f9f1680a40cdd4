#pragma once
// One cookie (name, value and the domain, path and expiry attributes) and the ordered list
// of them that a message holds. Both are made only by KoHttpFactory. Lookups by name
// ignore ASCII letter case and give the first match.

#include "korva/core/ko_object_collection.h"

class KoString;

class KORVA_API KoHttpCookie : public KoObject {
public:
    static const KoInt64 Type;  // 0x8310013

    KoString* GetDomain();
    KoString* GetName();
    KoString* GetPath();
    KoString* GetValue();
    KoString* GetExpries();  // the system's own spelling
    // "name=value; Attr=x; ...": the value may hold "="; domain, path and expires are taken
    // (by containment, a later one winning), every other piece is ignored.
    void Set(KoString* text);
    void Set(KoString* name, KoString* value, KoString* path, KoString* domain, KoString* expires);
    void Clear();
    // Gives back a disposable string; the cookie's own fields are only dropped.
    static void Recycle(KoString** text);

    KoInt64 GetType() const override;

protected:
    KoHttpCookie();
    explicit KoHttpCookie(KoString* text);
    KoHttpCookie(KoString* name, KoString* value, KoString* path, KoString* domain,
                 KoString* expires);
    ~KoHttpCookie() override;
    static KoHttpCookie* NewObject();
    static KoHttpCookie* NewObject(KoString* text);
    static KoHttpCookie* NewObject(KoString* name, KoString* value, KoString* path,
                                   KoString* domain, KoString* expires);
    static void DeleteObject(KoHttpCookie* cookie);
    template <class T>
    friend class KoHttpPool;

private:
    KoString* domain;
    KoString* name;
    KoString* path;
    KoString* value;
    KoString* expires;
};

class KORVA_API KoHttpCookieCollection : public KoObjectCollection {
public:
    static const KoInt64 Type;  // 0x8310014

    KoInt64 GetType() const override;
    KoHttpCookie* GetElement(KoInt64 i) override;
    KoHttpCookie* Pop() override;
    using KoObjectCollection::RemoveElement;
    bool RemoveElement(KoInt64 i) override;
    using KoObjectCollection::Push;
    virtual bool Push(KoHttpCookie* cookie);

    // Bytes of every name and value in UTF-16.
    KoInt64 GetCookiesSize();
    KoHttpCookie* GetCookie(KoString* name);
    // Replaces the value (trimmed) of the named cookie; false when there is none.
    bool SetValue(KoString* name, KoString* value);

protected:
    KoHttpCookieCollection();
    static KoHttpCookieCollection* NewObject();
    static void DeleteObject(KoHttpCookieCollection* list);
    template <class T>
    friend class KoHttpPool;
};
