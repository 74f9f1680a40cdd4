#pragma once
// Static directory operations: create with every missing parent, delete an empty one, test,
// and list one directory or a whole tree. Paths as KoFile takes them; the same failures
// (PathIsTooLong 4864, OperationFailed 5888 with the system's error).

#include "korva/core/ko_object.h"

class KoString;
class KoStringCollection;

class KORVA_API KoFileDirectory : public KoObject {
public:
    static const KoInt64 Type;  // 0x81FF400

    // Creates the missing parents, then the path itself: an existing directory fails.
    static void Create(const char* path);
    static void Create(const KoWChar* path);
    static void Create(KoString* path);
    static void Delete(const char* path);
    static void Delete(const KoWChar* path);
    static void Delete(KoString* path);
    // True for an existing name that is not a regular file.
    static bool Exists(const char* path);
    static bool Exists(const KoWChar* path);
    static bool Exists(KoString* path);

    // The entries right inside the directory, sorted, as directory + "/" + name; files,
    // sub-directories or both. A directory that cannot be listed gives an empty
    // collection. Given back with Recycle. A name's bytes that are no UTF-8, and its "\"
    // and "|" (separators only in paths callers write), are listed as the lone units
    // U+DC00 + byte, which the wide and KoString path operations turn back into that byte:
    // a listed name opens, and deletes, exactly its own entry.
    static KoStringCollection* GetFiles(KoString* directory, bool files, bool directories);
    // The whole tree: its directories, then its files, in the order of the walk (each
    // level's listing is moved over from its end, which callers have come to rely on).
    // Links are not followed into.
    static KoStringCollection* GetFilesAll(KoString* directory, bool files, bool directories);
    static void Recycle(KoStringCollection** collection);

    KoInt64 GetType() const override;
};
