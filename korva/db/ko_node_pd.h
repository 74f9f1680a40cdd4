#pragma once
// Handle on an entry node: it names a record, may own a list head of child entries, and
// carries a byte run, its mark. Entries are the nodes of the table directory and of the
// tables below it.
//
// Deletions and link changes refuse a stale entry (one no longer linked into its list)
// and report refused writes by their result.

#include "korva/db/ko_node.h"

class KoData;

class KORVA_API KoNodePD : public KoNode {
public:
    static const KoInt64 Type;  // 0x8200004

    KoNodePD(KoChannel* channel, KoInt64 address) : KoNode(channel, address) {}
    KoInt64 GetType() const override;

    // A new entry at the end of list head hd naming record ld, with the given mark or an
    // empty one; -1 when a write was refused.
    static KoInt64 Create(KoChannel* channel, KoInt64 hd, KoInt64 ld, const void* mark,
                          KoInt64 length);
    static KoInt64 Create(KoChannel* channel, KoInt64 hd, KoInt64 ld);

    KoInt64 GetLD();
    static KoInt64 GetLD(KoChannel* channel, KoInt64 address);
    KoInt64 GetHD();  // 0 for none
    static KoInt64 GetHD(KoChannel* channel, KoInt64 address);
    KoInt64 SetHD(KoInt64 hd);  // 1 accepted, 0 refused
    static KoInt64 SetHD(KoChannel* channel, KoInt64 address, KoInt64 hd);
    // Moves every entry registered with this entry's record (tree 3 back references) over
    // to record ld, and this entry too; children stay with their entries and the old
    // record is kept. -1 when the entry has no record or ld is no record node, else 0.
    KoInt64 SetLD(KoInt64 ld);
    static KoInt64 SetLD(KoChannel* channel, KoInt64 address, KoInt64 ld);

    // The mark. GetMark: a new buffer (freed with KoNodeLD::Recycle), null when the engine
    // refuses the read. The typed form keeps a 4-byte KoDataType code in front of the data.
    KoData* GetMark();
    KoInt64 PutMark(KoData* data);  // 1 accepted, 0 refused
    KoInt64 PutMark(KoData* data, KoInt32 type);
    KoInt32 GetMarkType();              // 0 when the mark does not start with a data type code
    KoInt64 PutMarkType(KoInt32 type);  // a mark under 4 bytes throws MemoryInaccessible
    KoInt64 GetMarkSize();
    KoInt64 Erase();

    // Deletions (nodes are unlinked, never erased): the entry; its record; the entry with
    // everything below it. False for a stale entry or a refused write.
    bool RemovePD();
    static bool RemovePD(KoChannel* channel, KoInt64 address);
    bool RemoveLD();
    static bool RemoveLD(KoChannel* channel, KoInt64 address);
    bool RemoveAll();
    // Deletes every child with everything below it and detaches the child list: 0, or -1
    // for a stale entry or a refused write.
    KoInt64 RemoveHD();
    static KoInt64 RemoveHD(KoChannel* channel, KoInt64 address);
    // Ends the list before this entry: 0, or -1 for the first entry of its list, a stale
    // entry or a refused write.
    KoInt64 CutOff();

    // The entry that owns this entry's list; 0 in the table directory's root.
    KoInt64 GetPrevLayer();
    static KoInt64 GetPrevLayer(KoChannel* channel, KoInt64 address);
    bool IsPD();
    static bool IsPD(KoChannel* channel, KoInt64 address);
    bool Check();
    static bool Check(KoChannel* channel, KoInt64 address);
};
