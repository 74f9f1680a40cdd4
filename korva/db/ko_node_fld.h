#pragma once
// Field list: a structured node holding an ordered list of typed values. Value i (from 1)
// is slot i + 7 with its own recorded type (format element i + 7); the count is
// DATALEN - 5. Writes return true when every write was accepted.

#include "korva/db/ko_s_node.h"

class KORVA_API KoNodeFLD : public KoSNode {
public:
    KoNodeFLD(KoChannel* channel, KoInt64 entry) : KoSNode(channel, entry) {}
    KoInt64 GetType() const override;  // LDTYPE::FLDTYPE

    // A new field list at the end of list head hd, created now; -1 when refused.
    static KoInt64 Create(KoChannel* channel, KoInt64 hd);

    // Appends a value of the given type; the new DATALEN (value index + 5), or 0 when a
    // write was refused.
    KoUInt32 AddData(KoData* data, KoInt32 type);
    static KoUInt32 AddData(KoChannel* channel, KoInt64 entry, KoData* data, KoInt32 type);
    KoUInt32 AddData(KoInt32 type);
    static KoUInt32 AddData(KoChannel* channel, KoInt64 entry, KoInt32 type);

    // Writes value i, with a new type or keeping its type; values skipped on the way are
    // empty with type 0. i < 0 or past INT32_MAX - 7 (slot INT32_MAX) throws
    // ArgumentOutOfRange (256). (KoSNode::PutData writes a slot by its own number.)
    bool PutData(KoInt64 i, KoData* data, KoInt32 type);
    static bool PutData(KoChannel* channel, KoInt64 entry, KoInt64 i, KoData* data, KoInt32 type);
    bool PutData(KoInt32 i, KoData* data);
    static bool PutData(KoChannel* channel, KoInt64 entry, KoInt32 i, KoData* data);

    KoData* GetData(KoInt64 i);  // a new buffer, freed with Recycle
    static KoInt64 GetData(KoChannel* channel, KoInt64 entry, KoInt64 i, KoData* out);
    static KoInt64 GetData(KoChannel* channel, KoInt64 entry, KoInt64 i, void* buffer);
    KoInt32 GetDataType(KoInt64 i);
    static KoInt32 GetDataType(KoChannel* channel, KoInt64 entry, KoInt64 i);
    KoInt64 GetDataSize(KoInt64 i);
    static KoInt64 GetDataSize(KoChannel* channel, KoInt64 entry, KoInt64 i);
    KoInt32 DataCount();
    static KoInt32 DataCount(KoChannel* channel, KoInt64 entry);

    // As the text list's DeleteString and MoveString; i outside 1..DataCount throws
    // ArgumentOutOfRange (256).
    bool DeleteData(KoInt32 i);
    bool MoveData(KoInt32 i, KoInt32 delta);

    // Conversions by value i's type (KoConvert); new objects freed with Recycle.
    KoString* ValuesConvert(KoInt64 i, KoData* data);
    KoData* ValuesConvert(KoInt64 i, KoString* text);
    using KoSNode::GetString;
    using KoSNode::PutString;
    KoString* GetString(KoInt64 i);
    bool PutString(KoInt64 i, KoString* text);

    KoDateTime* GetCreateDate();
    KoDateTime* GetChangeDate();
    using KoSNode::GetState;
    using KoSNode::SetState;
    KoInt32 GetState();
    KoInt32 GetState(KoInt32 i);
    bool SetState(KoInt32 v);
    bool SetState(KoInt32 v, KoInt32 i);
};
