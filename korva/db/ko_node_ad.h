#pragma once
// Handle on an address node: a node whose one field leads to another node.

#include "korva/db/ko_node.h"

class KORVA_API KoNodeAD : public KoNode {
public:
    static const KoInt64 Type;  // 0x8200000

    KoNodeAD(KoChannel* channel, KoInt64 address) : KoNode(channel, address) {}
    KoInt64 GetType() const override;

    KoInt64 GetADF();  // the node this one leads to
    static KoInt64 GetADF(KoChannel* channel, KoInt64 address);
};
