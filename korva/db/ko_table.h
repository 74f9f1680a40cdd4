#pragma once
// The table directory: the tree of named structured nodes kept in tree 3 of a database.
// A KoTable is a view of one directory entry and the entries directly below it; its static
// operations find, create and list entries by name or by a path of names ("A/B/T").
// Names are not unique: lookups take the first entry, in list order, with the exact name.

#include "korva/core/ko_object.h"

class KoChannel;
class KoCollection;
class KoNodeHD;
class KoObjectCollection;
class KoSNode;
class KoString;

class KORVA_API KoTable : public KoObject {
public:
    // A zero handle or a null channel throws ArgumentOutOfRange (256). An entry without a
    // list head gets one, found or made in one step, so views built at once share it.
    KoTable(KoChannel* channel, KoInt64 handle);
    ~KoTable() override;
    KoTable(const KoTable&) = delete;
    KoTable& operator=(const KoTable&) = delete;

    // Builds the view again, so that it follows changes made through other objects.
    void Refersh();

    KoUInt64 GetHandle() const;
    // The entry's name as read when the view was built; owned by the table.
    KoString* GetName();
    // Only the table's own name is accepted (the pointer is nulled); anything else asserts.
    void Recycle(KoString** name);

    // The entries directly below.
    KoInt64 Count();
    KoCollection* GetHandles();  // given back with Recycle(KoCollection**)
    void Recycle(KoCollection** handles);
    KoInt64 GetFirst();
    KoInt64 GetLast();
    // The entries before and after the table's own entry in its parent's list; the
    // argument is not used.
    KoInt64 GetPrev(KoUInt64 unused);
    KoInt64 GetNext(KoUInt64 unused);
    // Deletes every entry below with everything under it.
    void ClearAll();
    void Clear();

    // A new named entry of the kind appended below; duplicate names are allowed.
    KoInt64 CreateTLD(KoString* name);
    KoInt64 CreateFLD(KoString* name);
    KoInt64 CreateBLD(KoString* name);
    KoInt64 CreateWLD(KoString* name);

    // The first entry directly below with exactly this name (read from the file), or 0.
    KoInt64 Find(KoString* name);

    // The entry a path names, 0 when a part is missing; with create, missing parts are
    // made as structured nodes of ldType (directory parts named by the whole prefix), the
    // whole walk as one step for other threads on the file, so that no part is made
    // twice. Errors of the node layer pass on with this frame; entries made stay. Walks
    // pass over an entry a cut-off Create left without a name.
    static KoInt64 Access(KoChannel* channel, KoString* path);
    static KoInt64 Access(KoChannel* channel, KoString* path, bool create, KoInt32 ldType);
    // A path that exists throws ArgumentOutOfRange (256) and creates nothing (the test and
    // the making are one step for other threads).
    static KoInt64 Create(KoChannel* channel, KoString* path, KoInt32 ldType);
    static bool Exists(KoChannel* channel, const KoWChar* name);

    // A new view per entry, in list order; given back with Recycle(KoObjectCollection**).
    static KoObjectCollection* GetTablesFromRoot(KoChannel* channel);
    // An entry without a list head throws KoDatabaseException BAD_STRUCT while parameter
    // checking is on (an empty list while it is off).
    static KoObjectCollection* GetTables(KoChannel* channel, KoInt64 handle);
    static void Recycle(KoObjectCollection** tables);

private:
    void Init(KoChannel* channel, KoInt64 handle);
    void Release();
    KoInt64 CreateEntry(KoInt32 ldType, KoString* name);
    static KoInt64 GetNodeHandleByName(KoChannel* channel, KoInt64 parent, KoString* name,
                                       KoString* buffer);
    static KoObjectCollection* ViewsOf(KoChannel* channel, KoInt64 listHead);

    KoChannel* channel = nullptr;
    KoSNode* entry = nullptr;
    KoNodeHD* listHead = nullptr;
    KoString* name = nullptr;
    KoInt64 listAddress = 0;
    KoUInt64 handle = 0;
};
