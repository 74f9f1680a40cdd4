#pragma once
// Wave list: a structured node with a wave data slot; its other slots are reached through
// the KoSNode operations.

#include "korva/db/ko_s_node.h"

class KORVA_API KoNodeWLD : public KoSNode {
public:
    KoNodeWLD(KoChannel* channel, KoInt64 entry) : KoSNode(channel, entry) {}
    KoInt64 GetType() const override;  // LDTYPE::WLDTYPE

    // A new wave list at the end of list head hd, created now; -1 when refused.
    static KoInt64 Create(KoChannel* channel, KoInt64 hd);
};
