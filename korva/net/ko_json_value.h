#pragma once
// The JSON value tree: a plain value and six kinds, each holding its text. A short text is
// kept in the value itself and a longer one in one run of its own; the owned string that
// Val() gives is made when first asked for and holds the text from then on. Values come only from
// KoJsonFactory and go back to it with KoJsonFactory::Recycle, which gives back a whole tree. A
// container locks what it holds, so a value is a member of at most one container. Values take no
// locks: one thread works on one tree at a time.

#include <vector>

#include "korva/core/ko_container.h"

class KoString;
template <class T>
class KoJsonPool;
namespace korva::json {
struct Access;
}

class KORVA_API KoJsonValue : public KoObject {
public:
    static const KoInt64 Type;  // 0x8010000

    // Unlocks and gives back the value's own text. Members of a container are not freed.
    ~KoJsonValue() override;
    KoJsonValue(const KoJsonValue&) = delete;
    KoJsonValue& operator=(const KoJsonValue&) = delete;

    KoInt64 GetType() const override;
    // A new string with the value's JSON text (a plain value writes nothing); give it back
    // with Recycle.
    virtual KoString* ToString();
    // Deletes a string this value handed out and nulls the pointer; a locked string (the
    // value's own text) is only dropped. Null asserts false.
    virtual void Recycle(KoString** text);
    // Replaces the text with a copy (null: empty), for every kind alike.
    virtual void Val(KoString* text);
    // The value's own text, owned by the value.
    virtual KoString* Val();
    void Clear();  // empties the text

protected:
    KoJsonValue();
    static KoJsonValue* NewObject();
    static void DeleteObject(KoJsonValue* v);  // null is ignored
    template <class T>
    friend class KoJsonPool;
    friend struct korva::json::Access;

private:
    // The text word: 0 (empty), the owned string, or a tagged short or heap text.
    KoUInt64 text = 0;
};

class KORVA_API KoJsonBool : public KoJsonValue {
public:
    static const KoInt64 Type;  // 0x8010010

    KoInt64 GetType() const override;
    using KoJsonValue::Val;
    void Val(bool value);  // "true" or "false"
    // Text would otherwise turn silently into a bool.
    void Val(const KoWChar*) = delete;
    void Val(const char*) = delete;

protected:
    KoJsonBool();  // starts false
    static KoJsonBool* NewObject();
    static void DeleteObject(KoJsonBool* v);
    template <class T>
    friend class KoJsonPool;
};

class KORVA_API KoJsonDecimal : public KoJsonValue {
public:
    static const KoInt64 Type;  // 0x8010020
    KoInt64 GetType() const override;

protected:
    KoJsonDecimal();  // starts 0
    static KoJsonDecimal* NewObject();
    static void DeleteObject(KoJsonDecimal* v);
    template <class T>
    friend class KoJsonPool;
};

class KORVA_API KoJsonString : public KoJsonValue {
public:
    static const KoInt64 Type;  // 0x8010030
    KoInt64 GetType() const override;

protected:
    KoJsonString();
    static KoJsonString* NewObject();
    static void DeleteObject(KoJsonString* v);
    template <class T>
    friend class KoJsonPool;
};

class KORVA_API KoJsonNull : public KoJsonValue {
public:
    static const KoInt64 Type;  // 0x8010060
    KoInt64 GetType() const override;

protected:
    KoJsonNull();
    static KoJsonNull* NewObject();
    static void DeleteObject(KoJsonNull* v);
    template <class T>
    friend class KoJsonPool;
};

// The array: elements in list order from head to tail, each locked by the list.
class KORVA_API KoJsonValueCollection : public KoJsonValue {
public:
    static const KoInt64 Type;  // 0x8010040

    // Frees neither the elements nor their locks: give a tree back with the factory.
    ~KoJsonValueCollection() override;
    KoInt64 GetType() const override;

    // Taking off unlocks the element and hands it to the caller; null when empty.
    virtual KoJsonValue* Pop();      // the tail
    virtual KoJsonValue* DeQueue();  // the head
    // From the head; outside 0 <= i < Count throws ArgumentOutOfRange.
    virtual KoJsonValue* GetElement(KoInt64 i);
    // Adding locks the element: null throws NullPointer, a locked one ObjectIsLocked.
    virtual void Push(KoJsonValue* v);  // at the tail, as EnQueue and AddLast
    virtual KoInt64 Count();
    virtual void EnQueue(KoJsonValue* v);
    virtual void AddFirst(KoJsonValue* v);
    virtual void AddLast(KoJsonValue* v);
    KoJsonValue* GetFirst();  // null when empty
    KoJsonValue* GetLast();

    // A literal 0 is an index, and a character is no index at all.
    KoJsonValue* GetElement(int i) { return GetElement(static_cast<KoInt64>(i)); }
    KoJsonValue* GetElement(char) = delete;
    KoJsonValue* GetElement(char16_t) = delete;

protected:
    KoJsonValueCollection();
    static KoJsonValueCollection* NewObject();
    static void DeleteObject(KoJsonValueCollection* v);
    template <class T>
    friend class KoJsonPool;

private:
    KoList<KoJsonValue>* elements;
};

// The object: members in insertion order, names unique and never empty. Names compare
// exactly, as JSON has them ("a" and "A" are two members); setting a present name keeps
// its place.
class KORVA_API KoJsonObject : public KoJsonValue {
public:
    static const KoInt64 Type;  // 0x8010050

    // Unlocks the members but frees none of them: give a tree back with the factory.
    ~KoJsonObject() override;
    KoInt64 GetType() const override;

    virtual KoInt64 AttrCount();
    // Owned by the object; null outside the range.
    KoString* GetAttrName(KoInt64 i);
    KoJsonValue* GetAttrValue(KoInt64 i);
    // By exact name; null when absent.
    KoJsonValue* GetAttr(const KoWChar* name);

    // The object takes the value. A present name keeps its place, and its old value goes
    // back to the factory; an absent one is appended. An empty name
    // throws KeyIsBad, a locked value ObjectIsLocked; the object is unchanged then. Text
    // is stored as a new string value, an integer as a new number.
    void SetAttr(const KoWChar* name, KoJsonValue* value);
    void SetAttr(KoString* name, KoJsonValue* value);
    void SetAttr(const KoWChar* name, const KoWChar* text);
    void SetAttr(const KoWChar* name, KoString* text);
    void SetAttr(KoString* name, const KoWChar* text);
    void SetAttr(KoString* name, KoString* text);
    void SetAttr(const KoWChar* name, KoInt64 value);
    void SetAttr(KoString* name, KoInt64 value);
    // A literal number is a number; a character or a bool is none.
    void SetAttr(const KoWChar* name, int value) { SetAttr(name, static_cast<KoInt64>(value)); }
    void SetAttr(KoString* name, int value) { SetAttr(name, static_cast<KoInt64>(value)); }
    void SetAttr(const KoWChar*, char) = delete;
    void SetAttr(const KoWChar*, char16_t) = delete;
    void SetAttr(const KoWChar*, bool) = delete;
    void SetAttr(KoString*, char) = delete;
    void SetAttr(KoString*, char16_t) = delete;
    void SetAttr(KoString*, bool) = delete;

    // Takes the member out and unlocks its value, which the caller then owns; false when
    // there is no such member.
    bool RemoveAttr(const char* name);
    bool RemoveAttr(const KoWChar* name);
    bool RemoveAttr(KoString* name);
    bool RemoveAttr(KoInt64 i);
    bool RemoveAttr(int i) { return RemoveAttr(static_cast<KoInt64>(i)); }
    bool RemoveAttr(char) = delete;
    bool RemoveAttr(char16_t) = delete;

    using KoJsonValue::Recycle;
    // Gives back a value the caller holds. A member of a container (a locked value) stays
    // where it is held and only the caller's pointer is cleared. Null asserts false.
    virtual void Recycle(KoJsonValue** value);

protected:
    KoJsonObject();
    static KoJsonObject* NewObject();
    static void DeleteObject(KoJsonObject* v);
    template <class T>
    friend class KoJsonPool;

private:
    // The factory gives a whole tree back without allocating, through the values' own
    // list links: every member leaves at once, not one by one.
    friend void KoJsonTakeMembers(KoJsonObject* o, KoContainer& out);
    friend struct korva::json::Access;
    // Moves the members' values, last first, onto out and empties the object (names
    // given back). Allocates nothing: it also runs when memory is gone.
    void TakeMembers(KoContainer& out);

    struct Member {  // a name word (never empty) and its value, locked with the object's id
        KoUInt64 name;
        KoJsonValue* value;
    };
    struct Index;  // names by hash, made once an object has more than a few members
    Member* members = nullptr;
    KoInt32 count = 0;
    KoInt32 room = 0;
    Index* index = nullptr;
};
