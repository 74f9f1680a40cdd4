#pragma once
// Handle on a list head: the start of one list of nodes (mostly entries).

#include "korva/core/ko_object.h"

class KoChannel;
class KoCollection;
class KoData;

class KORVA_API KoNodeHD : public KoObject {
public:
    static const KoInt64 Type;  // 0x8200005

    KoNodeHD(KoChannel* channel, KoInt64 address);
    ~KoNodeHD() override;
    KoInt64 GetType() const override;
    KoInt64 GetAddress() const { return address; }
    KoChannel* GetChannel() const { return channel; }

    // A new empty list head owned by entry pd, which becomes pd's child list (a list it had
    // before stays unlinked in the file); -1 when refused.
    static KoInt64 Create(KoChannel* channel, KoInt64 pd);

    KoInt64 GetFirst();  // 0 for an empty list
    static KoInt64 GetFirst(KoChannel* channel, KoInt64 address);
    KoInt64 GetLast();
    static KoInt64 GetLast(KoChannel* channel, KoInt64 address);
    KoInt64 GetPrev();  // the list's owner
    static KoInt64 GetPrev(KoChannel* channel, KoInt64 address);
    KoInt64 Get(KoInt64 n);  // the n-th node (from 1), 0 when there are fewer
    static KoInt64 Get(KoChannel* channel, KoInt64 address, KoInt64 n);
    // The nodes of this list, or with all every entry below the head, nested lists included.
    KoInt64 Count(bool all);
    static KoInt64 Count(KoChannel* channel, KoInt64 address, bool all);

    // New collections, freed with Recycle: the addresses as Count counts them, in list
    // order; and the entries of this list whose record's content slot holds exactly the
    // bytes of value.
    KoCollection* GetAddrCollection(bool all);
    KoCollection* GetTargetsAddrCollection(KoInt64 slot, KoData* value);

    // ClearAll deletes every entry of the list with everything below it; Clear deletes
    // every node of the list (its own nodes only); Reset empties the list without deleting.
    // False when the handle is no list head or a write was refused.
    bool ClearAll();
    bool Clear();
    bool Reset();

    void Recycle(KoCollection** collection);

    bool IsHD();
    static bool IsHD(KoChannel* channel, KoInt64 address);
    bool Check();
    static bool Check(KoChannel* channel, KoInt64 address);

private:
    KoChannel* channel;
    KoInt64 address;
};
