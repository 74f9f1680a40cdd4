#pragma once
// Bitmap list: a structured node with two bitmap slots and their sizes, an info package
// and a state array. The node layer writes no bitmaps of its own.

#include "korva/db/ko_s_node.h"

class KORVA_API KoNodeBLD : public KoSNode {
public:
    KoNodeBLD(KoChannel* channel, KoInt64 entry) : KoSNode(channel, entry) {}
    KoInt64 GetType() const override;  // LDTYPE::BLDTYPE

    // A new bitmap list at the end of list head hd, created now; -1 when refused.
    static KoInt64 Create(KoChannel* channel, KoInt64 hd);

    KoInt64 GetBitmapDataSize();
    KoInt32 GetBitmapDataType();
    KoInt32 GetWidth();
    KoInt32 GetHeight();
    KoDateTime* GetCreateDate();
    KoDateTime* GetChangeDate();
    // The info slot (recorded ARRAYDATA): a new copy, empty when the slot has another type.
    KoData* GetInfo();
    bool PutInfo(KoData* info);
    using KoSNode::GetState;
    using KoSNode::SetState;
    KoInt32 GetState();
    KoInt32 GetState(KoInt32 i);
    bool SetState(KoInt32 v);
    bool SetState(KoInt32 v, KoInt32 i);
};
