/*
 * Parses the text of one cookie into five strings that the cookie owns, and looks cookies up by
 * name in an ordered list. Both forms of Set empty all five fields before filling them, so a
 * reused cookie keeps nothing of its former content. The getters hand out the field strings
 * themselves, so writing to one changes the cookie; the list's SetValue relies on this.
 */
#include "korva/net/ko_http_cookie.h"

#include <initializer_list>

#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory_internal.h"
#include "korva/korva.h"

using korva::SplitHold;
using korva::StringHold;

const KoInt64 KoHttpCookie::Type = 0x8310013;
const KoInt64 KoHttpCookieCollection::Type = 0x8310014;

KoHttpCookie::KoHttpCookie()
    : domain(korva::OwnedString(GetObjectID())),
      name(korva::OwnedString(GetObjectID())),
      path(korva::OwnedString(GetObjectID())),
      value(korva::OwnedString(GetObjectID())),
      expires(korva::OwnedString(GetObjectID())) {}
// The delegated constructor has finished by the time Set runs, so if Set throws, the destructor
// still releases the five strings.
KoHttpCookie::KoHttpCookie(KoString* text) : KoHttpCookie() { Set(text); }
KoHttpCookie::KoHttpCookie(KoString* n, KoString* v, KoString* p, KoString* d, KoString* e)
    : KoHttpCookie() {
    Set(n, v, p, d, e);
}

KoHttpCookie::~KoHttpCookie() {
    // Goes over the addresses of the fields, so that ReleaseString gets the member itself and not
    // a copy of the pointer.
    for (KoString** s : {&domain, &name, &path, &value, &expires})
        korva::ReleaseString(GetObjectID(), *s);
}

KoHttpCookie* KoHttpCookie::NewObject() { return new KoHttpCookie(); }
KoHttpCookie* KoHttpCookie::NewObject(KoString* text) { return new KoHttpCookie(text); }
KoHttpCookie* KoHttpCookie::NewObject(KoString* n, KoString* v, KoString* p, KoString* d,
                                      KoString* e) {
    return new KoHttpCookie(n, v, p, d, e);
}
void KoHttpCookie::DeleteObject(KoHttpCookie* cookie) { delete cookie; }

KoString* KoHttpCookie::GetDomain() { return domain; }
KoString* KoHttpCookie::GetName() { return name; }
KoString* KoHttpCookie::GetPath() { return path; }
KoString* KoHttpCookie::GetValue() { return value; }
KoString* KoHttpCookie::GetExpries() { return expires; }

// Text "id=a=b; Path=/x; Secure" gives name "id", value "a=b" and path "/x"; "Secure" has no "="
// and is passed over. Null text leaves the cookie empty, since Clear comes first.
void KoHttpCookie::Set(KoString* text) {
    Clear();
    if (!text) return;
    SplitHold pieces(text->Split(u';'));
    for (KoInt64 i = 0; i < pieces->Count(); i++) {
        KoString* piece = pieces->GetElement(i);
        if (!piece->Contains(u'=')) continue;
        SplitHold parts(piece->Split(u'='));
        // Only the piece at index 0 can give the name and value; when it has no "=", both stay
        // empty and later pieces still count as attributes only.
        if (i == 0) {
            StringHold n(parts->GetElement(0)->Trim());
            name->Set(n.get());
            // The value is everything after the first "=", so it may hold "=" itself.
            KoInt64 eq = piece->IndexOf(u'=');
            // For "id=a=b" eq is 2 and the length 6, so the 3 units from index 3 are taken.
            StringHold v(piece->SubString(eq + 1, piece->GetLength() - eq - 1));
            v->TrimThis();
            value->Set(v.get());
            continue;
        }
        // Lower case lets "Path" and "PATH" match the lower-case words tested below.
        StringHold attr(parts->GetElement(0)->ToLower());
        attr->TrimThis();
        StringHold v(parts->GetElement(1)->Trim());
        if (attr->Contains(u"domain"))
            domain->Set(v.get());
        else if (attr->Contains(u"path"))
            path->Set(v.get());
        else if (attr->Contains(u"expires"))
            expires->Set(v.get());
    }
}

// Stores the texts as given, without the trimming that the parsing form does. Clear runs before
// the arguments are read, so none of them may be one of this cookie's own fields. Path comes
// before domain in the argument order.
void KoHttpCookie::Set(KoString* n, KoString* v, KoString* p, KoString* d, KoString* e) {
    Clear();
    name->Append(n);
    value->Append(v);
    path->Append(p);
    domain->Append(d);
    expires->Append(e);
}

void KoHttpCookie::Clear() {
    for (KoString* s : {domain, name, path, value, expires}) s->Clear();
}

void KoHttpCookie::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    if ((*text)->IsDisposable()) return KoStringFactory::Recycle(text);
    *text = nullptr;
}

KoInt64 KoHttpCookie::GetType() const { return Type; }

KoHttpCookieCollection::KoHttpCookieCollection() = default;
KoHttpCookieCollection* KoHttpCookieCollection::NewObject() { return new KoHttpCookieCollection(); }
void KoHttpCookieCollection::DeleteObject(KoHttpCookieCollection* list) { delete list; }

KoInt64 KoHttpCookieCollection::GetType() const { return Type; }
KoHttpCookie* KoHttpCookieCollection::GetElement(KoInt64 i) {
    // The cast is unchecked: the list must hold nothing but cookies.
    return static_cast<KoHttpCookie*>(KoObjectCollection::GetElement(i));
}
KoHttpCookie* KoHttpCookieCollection::Pop() {
    return static_cast<KoHttpCookie*>(KoObjectCollection::Pop());
}
bool KoHttpCookieCollection::RemoveElement(KoInt64 i) {
    return KoObjectCollection::RemoveElement(i);
}
bool KoHttpCookieCollection::Push(KoHttpCookie* cookie) { return KoObjectCollection::Push(cookie); }

// Counts names and values only; path, domain, expiry and separators add nothing.
KoInt64 KoHttpCookieCollection::GetCookiesSize() {
    KoInt64 size = 0;
    for (KoInt64 i = 0; i < Count(); i++) {
        KoHttpCookie* c = GetElement(i);
        if (c) size += c->GetName()->GetSize() + c->GetValue()->GetSize();
    }
    return size;
}

KoHttpCookie* KoHttpCookieCollection::GetCookie(KoString* n) {
    if (!n) return nullptr;
    for (KoInt64 i = 0; i < Count(); i++) {
        KoHttpCookie* c = GetElement(i);
        if (c && c->GetName()->Equals(n, true)) return c;
    }
    return nullptr;
}

// Changes only the first cookie of that name, in place, and leaves its attributes alone. A null
// value empties the cookie's value but keeps the cookie in the list; a null name finds nothing and
// gives false.
bool KoHttpCookieCollection::SetValue(KoString* n, KoString* v) {
    KoHttpCookie* c = GetCookie(n);
    if (!c) return false;
    StringHold trimmed(v ? v->Trim() : KoStringFactory::CreateString());
    c->GetValue()->Set(trimmed.get());
    return true;
}
