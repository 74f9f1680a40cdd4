#pragma once
// One HTTP header line and the ordered list of them that a message holds. Both are made
// only by KoHttpFactory. Lookups by name ignore ASCII letter case and give the first match.

#include "korva/core/ko_object_collection.h"

class KoString;

class KORVA_API KoHttpHeader : public KoObject {
public:
    static const KoInt64 Type;  // 0x8310015

    KoString* GetName();
    KoString* GetValue();
    // "Name: value": the text around the first colon, trimmed. A line without a colon, or
    // one that begins with it, leaves the header as it was.
    void Set(KoString* line);
    // Name and value as given (an integer in decimal), nothing trimmed.
    void Set(KoString* name, KoString* value);
    void Set(KoString* name, const KoWChar* value);
    void Set(KoString* name, KoInt64 value);
    void Set(const KoWChar* name, const KoWChar* value);
    void Set(const KoWChar* name, KoInt64 value);
    void Clear();
    // The header hands out only its own parts: drops the pointer. Null asserts false.
    static void Recycle(KoString** text);

    KoInt64 GetType() const override;

protected:
    KoHttpHeader();
    ~KoHttpHeader() override;
    static KoHttpHeader* NewObject();
    static void DeleteObject(KoHttpHeader* header);
    template <class T>
    friend class KoHttpPool;

private:
    KoString* name;
    KoString* value;
};

class KORVA_API KoHttpHeaderCollection : public KoObjectCollection {
public:
    static const KoInt64 Type;  // 0x8310016

    KoInt64 GetType() const override;
    KoHttpHeader* GetElement(KoInt64 i) override;
    KoHttpHeader* Pop() override;
    using KoObjectCollection::RemoveElement;
    bool RemoveElement(KoInt64 i) override;
    using KoObjectCollection::Push;
    virtual bool Push(KoHttpHeader* header);

    // Bytes of every name and value in UTF-16.
    KoInt64 GetHeadersSize();
    KoHttpHeader* GetHeader(KoString* name);
    KoHttpHeader* GetHeader(const KoWChar* name);
    bool IsExists(KoString* name);

protected:
    KoHttpHeaderCollection();
    static KoHttpHeaderCollection* NewObject();
    static void DeleteObject(KoHttpHeaderCollection* list);
    template <class T>
    friend class KoHttpPool;
};
