/*
 * Builds and tears down the shared line ends and header names, kept in static pointers that are
 * null until KoHttpConstantInit has run. A table ties each header text to its two pointers, so
 * that one loop makes the names and others delete them. The objects are locked with one key when
 * made and must be unlocked with it before they are deleted.
 */
#include "korva/net/ko_http_constant.h"

#include <cstring>

#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_http_factory_internal.h"

KoData* KoHttpConstant::NewLine = nullptr;
KoData* KoHttpConstant::EmptyLine = nullptr;
KoString* KoHttpConstant::NewLineString = nullptr;
KoData* KoHttpConstant::HeaderNameLocation = nullptr;
KoString* KoHttpConstant::HeaderNameLocationString = nullptr;
KoData* KoHttpConstant::HeaderNameContentType = nullptr;
KoString* KoHttpConstant::HeaderNameContentTypeString = nullptr;
KoData* KoHttpConstant::HeaderNameContentLength = nullptr;
KoString* KoHttpConstant::HeaderNameContentLengthString = nullptr;
KoData* KoHttpConstant::HeaderNameCacheControl = nullptr;
KoString* KoHttpConstant::HeaderNameCacheControlString = nullptr;
KoData* KoHttpConstant::HeaderNameHost = nullptr;
KoString* KoHttpConstant::HeaderNameHostString = nullptr;
KoData* KoHttpConstant::HeaderNameXFF = nullptr;
KoString* KoHttpConstant::HeaderNameXFFString = nullptr;
KoData* KoHttpConstant::HeaderNameTransferEncoding = nullptr;
KoString* KoHttpConstant::HeaderNameTransferEncodingString = nullptr;

namespace {

// Any fixed value serves, as long as locking and unlocking use the same one.
constexpr KoUInt64 LibraryKey = 0x4B6F487474704B79;

// Holds the addresses of the static pointers, not their values, so the table stays constant while
// init fills the pointers and dispose nulls them.
struct Name {
    const char* text;
    KoData** bytes;
    KoString** string;
};

const Name names[] = {
    {"Location", &KoHttpConstant::HeaderNameLocation, &KoHttpConstant::HeaderNameLocationString},
    {"Content-Type", &KoHttpConstant::HeaderNameContentType,
     &KoHttpConstant::HeaderNameContentTypeString},
    {"Content-Length", &KoHttpConstant::HeaderNameContentLength,
     &KoHttpConstant::HeaderNameContentLengthString},
    {"Cache-Control", &KoHttpConstant::HeaderNameCacheControl,
     &KoHttpConstant::HeaderNameCacheControlString},
    {"Host", &KoHttpConstant::HeaderNameHost, &KoHttpConstant::HeaderNameHostString},
    {"X-Forwarded-For", &KoHttpConstant::HeaderNameXFF, &KoHttpConstant::HeaderNameXFFString},
    {"Transfer-Encoding", &KoHttpConstant::HeaderNameTransferEncoding,
     &KoHttpConstant::HeaderNameTransferEncodingString},
};

template <class T>
T* Locked(T* o) {
    o->SetDisposable(LibraryKey, false);
    return o;
}

// Takes the pointer by reference to null it, so a second dispose does nothing and a later init
// builds the set again. The unlock must come before the delete, since Locked barred disposal.
template <class T>
void Drop(T*& o) {
    if (!o) return;
    o->SetDisposable(LibraryKey, true);
    delete o;
    o = nullptr;
}

}  // namespace

void KoHttpConstantInit() {
    // NewLine stands for the whole set: with it in place, a repeated call returns before it could
    // overwrite, and so leak, the objects.
    if (KoHttpConstant::NewLine) return;
    KoHttpConstant::NewLine = Locked(new KoData("\r\n", 2));
    KoHttpConstant::EmptyLine = Locked(new KoData("\r\n\r\n", 4));
    KoHttpConstant::NewLineString = Locked(new KoString(u"\r\n"));
    // strlen leaves the terminator out, so Host becomes 4 bytes.
    for (const Name& n : names) {
        *n.bytes = Locked(new KoData(n.text, static_cast<KoInt64>(std::strlen(n.text))));
        *n.string = Locked(new KoString(n.text));
    }
}

void KoHttpConstantDispose() {
    Drop(KoHttpConstant::NewLine);
    Drop(KoHttpConstant::EmptyLine);
    for (const Name& n : names) Drop(*n.bytes);
    Drop(KoHttpConstant::NewLineString);
    for (const Name& n : names) Drop(*n.string);
}
