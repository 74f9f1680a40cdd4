#pragma once
// Handle on a content node: a node that holds one byte run.

#include "korva/db/ko_node.h"

class KoData;

class KORVA_API KoNodeCD : public KoNode {
public:
    static const KoInt64 Type;  // 0x8200001

    KoNodeCD(KoChannel* channel, KoInt64 address) : KoNode(channel, address) {}
    KoInt64 GetType() const override;

    // A new buffer with the node's bytes, freed with Recycle; null when the engine refuses
    // the read.
    KoData* GetData();
    static KoData* GetData(KoChannel* channel, KoInt64 address);
    static void Recycle(KoData** data);
};
