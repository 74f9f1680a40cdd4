#pragma once
// Path text: split a path into drive, directory, name and extension, join two parts, and
// create every directory along a path. "\", "/" and "|" all separate; only "/" is added.
// Every text result is a new factory string that the caller gives back with Recycle; a
// null path reads as empty text.

#include "korva/core/ko_types.h"

class KoString;

class KORVA_API KoPath {
public:
    static const KoInt64 Type;  // 0x81FF900

    // "X:" for an upper-case drive letter and a colon, else empty.
    static KoString* GetDrive(KoString* path);
    // Before the last separator; empty without one (or when it is the first character).
    static KoString* GetDirectory(KoString* path);
    // Before the (n+1)-th separator, a leading one not counted; null when there are fewer.
    static KoString* GetDirectory(KoString* path, KoInt64 n);
    // After the last "." of the last component; empty when it has none or ends with it.
    static KoString* GetExtension(KoString* path);
    // After the last separator; the whole path when it has none or ends with one.
    static KoString* GetName(KoString* path);
    static KoString* GetNameNoExtension(KoString* path);
    // first + second with exactly one separator between them ("/" when neither has one).
    static KoString* Combine(KoString* first, KoString* second);

    // Creates every missing directory along the path and the path itself; true. Failures
    // of the directory operations (KoIOException) pass on; directories made stay. A
    // leading separator (an absolute path) is the root, which is never created.
    static bool Create(KoString* path);

    // A locked string is only let go; the pointer is nulled either way. Null asserts false.
    static void Recycle(KoString** text);

    virtual KoInt64 GetType() const;

private:
    KoPath() = default;
    virtual ~KoPath() = default;
};
