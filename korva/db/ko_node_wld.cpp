/*
 * Builds wave lists from three parts: a format array, a creation date and a state array, all given
 * to CreateNode, which links the finished record.
 */
#include "korva/db/ko_node_wld.h"

#include "korva/db/ko_s_node_internal.h"

using namespace korva::db;

KoInt64 KoNodeWLD::GetType() const { return LDTYPE::WLDTYPE; }

KoInt64 KoNodeWLD::Create(KoChannel* channel, KoInt64 hd) {
    return CreateWaveList(channel, hd, nullptr);
}

KoInt64 korva::db::CreateWaveList(KoChannel* channel, KoInt64 hd, const NodeFill& more) {
    // Element 0 counts the eight after it; DATALEN 6 covers slots 3 to 8.
    DataHold format(
        FormatImage({8, LDTYPE::WLDTYPE, 6, 0, SNodeCode::TextUtf16, SNodeCode::TextUtf16,
                     SNodeCode::ArrayInt32, SNodeCode::ArrayInt32, SNodeCode::ArrayInt32}));
    return CreateNode(
        channel, format.get(), hd, false,
        [&](KoInt64 record) {
            bool done = PutNow(channel, record, WLDTYPE::CREATEDATE);
            return done && PutArray(channel, record, WLDTYPE::STATE, {1, 0});
        },
        more);
}
