#include "korva/db/ko_node_wld.h"

#include "korva/db/ko_s_node_internal.h"

using namespace korva::db;

KoInt64 KoNodeWLD::GetType() const { return LDTYPE::WLDTYPE; }

KoInt64 KoNodeWLD::Create(KoChannel* channel, KoInt64 hd) {
    DataHold format(
        FormatImage({8, LDTYPE::WLDTYPE, 6, 0, SNodeCode::TextUtf16, SNodeCode::TextUtf16,
                     SNodeCode::ArrayInt32, SNodeCode::ArrayInt32, SNodeCode::ArrayInt32}));
    KoInt64 entry = KoSNode::Create(channel, format.get(), hd);
    if (entry <= 0) return -1;
    KoInt64 record = RecordOf(channel, entry);
    bool done = PutNow(channel, record, WLDTYPE::CREATEDATE);
    done = done && PutArray(channel, record, WLDTYPE::STATE, {1, 0});
    return done ? entry : -1;
}
