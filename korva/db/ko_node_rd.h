#pragma once
// Handle on a rollback record: the position written, the value before and the value after.

#include "korva/db/ko_node.h"

class KORVA_API KoNodeRD : public KoNode {
public:
    static const KoInt64 Type;  // 0x8200002

    KoNodeRD(KoChannel* channel, KoInt64 address) : KoNode(channel, address) {}
    KoInt64 GetType() const override;

    KoInt64 GetAddr1();  // the position written
    static KoInt64 GetAddr1(KoChannel* channel, KoInt64 address);
    KoInt64 GetAddr2();  // the value it held
    static KoInt64 GetAddr2(KoChannel* channel, KoInt64 address);
    KoInt64 GetAddr3();  // the value written
    static KoInt64 GetAddr3(KoChannel* channel, KoInt64 address);
};
