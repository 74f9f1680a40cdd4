/*
 * Builds a bitmap list under a list head and gives access to its sizes, dates, info package and
 * state. Creation hands CreateNode a format array and a callback that fills the starting slots;
 * later calls work on the entry's record, one slot at a time.
 */
#include "korva/db/ko_node_bld.h"

#include "korva/core/ko_date_time.h"
#include "korva/db/ko_s_node_internal.h"

using namespace korva::db;

KoInt64 KoNodeBLD::GetType() const { return LDTYPE::BLDTYPE; }

KoInt64 KoNodeBLD::Create(KoChannel* channel, KoInt64 hd) {
    return CreateBitmapList(channel, hd, nullptr);
}

KoInt64 korva::db::CreateBitmapList(KoChannel* channel, KoInt64 hd, const NodeFill& more) {
    const KoInt32 binary = 0x2000000;
    // Element 0 counts the elements after it (12), and element 2 counts the slot types after it
    // (10). Adding or dropping a slot type means changing both numbers.
    DataHold format(FormatImage({12, LDTYPE::BLDTYPE, 10, binary, SNodeCode::ArrayInt32, binary,
                                 SNodeCode::ArrayInt32, SNodeCode::TextUtf16, SNodeCode::TextUtf16,
                                 SNodeCode::ArrayInt32, SNodeCode::ArrayData, SNodeCode::ArrayInt32,
                                 SNodeCode::ArrayInt32}));
    return CreateNode(
        channel, format.get(), hd, false,
        [&](KoInt64 record) {
            // The leading 2 is the element count, so both sizes start at 0; in BMPDATALEN they are
            // width and height. After the first refused write the chain skips the rest and reports
            // false.
            bool done = PutArray(channel, record, BLDTYPE::BMPDATALEN, {2, 0, 0});
            done = done && PutArray(channel, record, BLDTYPE::TBMPDATALEN, {2, 0, 0});
            done = done && KoNodeLD::PutData(channel, record, BLDTYPE::INFO, nullptr, 0) == 1;
            done = done && PutNow(channel, record, BLDTYPE::CREATEDATE);
            return done && PutArray(channel, record, BLDTYPE::STATE, {1, 0});
        },
        more);
}

KoInt64 KoNodeBLD::GetBitmapDataSize() {
    return KoNodeLD::GetSize(channel, Record(), BLDTYPE::BMPDATA);
}
KoInt32 KoNodeBLD::GetBitmapDataType() { return GetDataType(BLDTYPE::BMPDATA); }
KoInt32 KoNodeBLD::GetWidth() {
    return KoNodeLD::GET_ARRAYINT32(channel, Record(), BLDTYPE::BMPDATALEN, 1);
}
KoInt32 KoNodeBLD::GetHeight() {
    return KoNodeLD::GET_ARRAYINT32(channel, Record(), BLDTYPE::BMPDATALEN, 2);
}
KoDateTime* KoNodeBLD::GetCreateDate() { return GetDate(BLDTYPE::CREATEDATE); }
KoDateTime* KoNodeBLD::GetChangeDate() { return GetDate(BLDTYPE::CHANGEDATE); }

KoData* KoNodeBLD::GetInfo() {
    // A slot recorded with another type gives an empty buffer, not null.
    if (GetDataType(BLDTYPE::INFO) != SNodeCode::ArrayData) return KoDataFactory::CreateData();
    return KoSNode::GetData(BLDTYPE::INFO);
}

bool KoNodeBLD::PutInfo(KoData* info) {
    // The bytes go in before the type, which is written only when it differs. GetInfo returns the
    // bytes only from a slot recorded as ArrayData.
    if (KoNodeLD::PutData(channel, Record(), BLDTYPE::INFO, info) != 1) return false;
    return GetDataType(BLDTYPE::INFO) == SNodeCode::ArrayData ||
           SetDataType(BLDTYPE::INFO, SNodeCode::ArrayData);
}

KoInt32 KoNodeBLD::GetState() { return KoSNode::GetState(BLDTYPE::STATE, 1); }
KoInt32 KoNodeBLD::GetState(KoInt32 i) { return KoSNode::GetState(BLDTYPE::STATE, i); }
bool KoNodeBLD::SetState(KoInt32 v) { return KoSNode::SetState(BLDTYPE::STATE, v, 1); }
bool KoNodeBLD::SetState(KoInt32 v, KoInt32 i) { return KoSNode::SetState(BLDTYPE::STATE, v, i); }
