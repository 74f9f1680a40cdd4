#pragma once
// Handle on a record node and its content slots. Slot n (from 1) is the n-th content node
// of the record's slot list; writing slot n creates empty slots up to n. Several slots
// hold an int32 array: 4-byte little-endian elements whose element 0 is the count of the
// elements that follow.
//
// Reads of slot bytes throw a KoDatabaseException with the engine's last error when the
// engine refuses them (a damaged or foreign node). Writes return the engine's result:
// 1 accepted, 0 refused (write protection), -1 not a record node.

#include "korva/db/ko_node.h"

class KoData;

class KORVA_API KoNodeLD : public KoNode {
public:
    static const KoInt64 Type;  // 0x8200003

    KoNodeLD(KoChannel* channel, KoInt64 address) : KoNode(channel, address) {}
    KoInt64 GetType() const override;

    // A new record at the end of tree 4, with its four list heads; -1 when refused.
    static KoInt64 Create(KoChannel* channel);

    KoInt64 GetPrev();
    static KoInt64 GetPrev(KoChannel* channel, KoInt64 address);
    KoInt64 GetNext();
    static KoInt64 GetNext(KoChannel* channel, KoInt64 address);

    // Slots as a list: count, removal (the slots behind move down by one) and moves.
    // FieldDelete and FieldMove: 0 when done, -1 for a missing slot, a stale record or a
    // refused write.
    KoInt64 FieldCount();
    static KoInt64 FieldCount(KoChannel* channel, KoInt64 address);
    KoInt64 FieldDelete(KoInt64 n);
    static KoInt64 FieldDelete(KoChannel* channel, KoInt64 address, KoInt64 n);
    KoInt64 FieldMove(KoInt64 n, KoInt64 delta);
    static KoInt64 FieldMove(KoChannel* channel, KoInt64 address, KoInt64 n, KoInt64 delta);

    // Slot bytes. A slot that does not exist reads as empty.
    KoInt64 PutData(KoInt64 n, KoData* data);
    static KoInt64 PutData(KoChannel* channel, KoInt64 address, KoInt64 n, KoData* data);
    static KoInt64 PutData(KoChannel* channel, KoInt64 address, KoInt64 n, const void* bytes,
                           KoInt64 length);
    KoData* GetData(KoInt64 n);  // a new buffer, freed with Recycle
    // Resizes out to the slot's length and fills it; the slot's length.
    static KoInt64 GetData(KoChannel* channel, KoInt64 address, KoInt64 n, KoData* out);
    // Copies the slot into a buffer the caller sized with GetSize; the engine's result.
    static KoInt64 GetData(KoChannel* channel, KoInt64 address, KoInt64 n, void* buffer);
    KoInt64 GetSize(KoInt64 n);  // 0 for a slot that does not exist
    static KoInt64 GetSize(KoChannel* channel, KoInt64 address, KoInt64 n);
    // Zero a slot's bytes in place; the number of bytes zeroed.
    KoInt64 Erase(KoInt64 n);
    static KoInt64 Erase(KoChannel* channel, KoInt64 address, KoInt64 n);
    KoInt64 EraseAll();
    static KoInt64 EraseAll(KoChannel* channel, KoInt64 address);

    // Deletes the record (unlinks it and the entries that refer back to it); false for a
    // stale record or a refused write.
    static bool Remove(KoChannel* channel, KoInt64 address);

    bool IsLD();
    static bool IsLD(KoChannel* channel, KoInt64 address);
    bool Check();  // the engine's structure check finds no fault
    static bool Check(KoChannel* channel, KoInt64 address);

    // Int32 arrays. Setting element i beyond the count grows the array with zero elements
    // and makes the count i; i = 0 replaces the count. Reading or setting an element the
    // bytes do not hold throws MemoryInaccessible (1024).
    KoInt64 NEW_ARRAYINT32(KoUInt32 n);
    static KoInt64 NEW_ARRAYINT32(KoChannel* channel, KoInt64 address, KoUInt32 n);
    static void PUT_ARRAYINT32(KoData* array, KoInt32 i, KoInt32 v);
    KoInt64 PUT_ARRAYINT32(KoUInt32 n, KoInt32 i, KoInt32 v);
    static KoInt64 PUT_ARRAYINT32(KoChannel* channel, KoInt64 address, KoUInt32 n, KoInt32 i,
                                  KoInt32 v);
    KoInt32 GET_ARRAYINT32(KoUInt32 n, KoInt32 i);
    static KoInt32 GET_ARRAYINT32(KoChannel* channel, KoInt64 address, KoUInt32 n, KoInt32 i);

    static void Recycle(KoData** data);
};
