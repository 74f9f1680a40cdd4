/*
 * Keeps a list of UTF-16 strings in the slots of one record, behind fixed slots for dates and
 * state. String i lives in slot i + 7, and the getters and setters apply that shift before calling
 * the shared slot functions. The count is taken from the record on each call, so adding a string
 * means writing one past it.
 */
#include "korva/db/ko_node_tld.h"

#include "korva/core/ko_date_time.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_string.h"
#include "korva/db/ko_s_node_internal.h"

using namespace korva::db;

KoInt64 KoNodeTLD::GetType() const { return LDTYPE::TLDTYPE; }

KoInt64 KoNodeTLD::Create(KoChannel* channel, KoInt64 hd) {
    return CreateTextList(channel, hd, nullptr);
}

KoInt64 korva::db::CreateTextList(KoChannel* channel, KoInt64 hd, const NodeFill& more) {
    // The leading 7 counts the values after it: the type, the number 5 and the five slot types.
    DataHold format(
        FormatImage({7, LDTYPE::TLDTYPE, 5, SNodeCode::TextUtf16, SNodeCode::TextUtf16,
                     SNodeCode::ArrayInt32, SNodeCode::ArrayInt32, SNodeCode::ArrayInt32}));
    return CreateNode(
        channel, format.get(), hd, false,
        [&](KoInt64 record) { return PutNow(channel, record, TLDTYPE::CREATEDATE); }, more);
}

KoInt64 KoNodeTLD::AddString(KoString* value) {
    if (!value) ThrowPlain(KoExceptionCode::ArgumentOutOfRange);
    // With three strings held the new one gets index 4 and goes to slot 11.
    KoInt64 index = HeldCount(channel, Record()) + 1;
    return PutString(index, value) ? index : -1;
}

KoString* KoNodeTLD::GetString(KoInt64 i) { return KoSNode::GetString(i + 7); }

bool KoNodeTLD::PutString(KoInt64 i, KoString* value) {
    // The limit is lowered by 7 instead of raising i, so a huge index cannot overflow before it is
    // refused. Index 0 is allowed and means slot 7.
    if (i < 0 || i > SNodeCode::LastSlot - 7 || !value)
        ThrowPlain(KoExceptionCode::ArgumentOutOfRange);
    DataHold bytes(KoDataFactory::CreateData());
    KoEncoding::GetData(SNodeCode::TextUtf16, value, bytes.get());
    // Strings skipped on the way are empty text, not slots of no type that fail to read.
    SlotType type{true, SNodeCode::TextUtf16, SNodeCode::TextUtf16, true};
    return WriteSlot(channel, Record(), i + 7, bytes->GetPointer(), bytes->GetSize(), type);
}

KoInt32 KoNodeTLD::Count() {
    // HeldLength lies within 0..LastSlot - 2: the count fits.
    return static_cast<KoInt32>(HeldCount(channel, Record()));
}

bool KoNodeTLD::DeleteString(KoUInt32 i) { return DeleteItem(channel, Record(), i); }

bool KoNodeTLD::MoveString(KoInt32 i, KoInt32 delta) {
    return MoveItem(channel, Record(), i, delta);
}

KoDateTime* KoNodeTLD::GetCreateDate() {
    // The slot's type is tested first, so a date slot of another type gives null and is not read
    // as a date.
    if (GetDataType(TLDTYPE::CREATEDATE) != SNodeCode::ArrayInt32) return nullptr;
    return GetDate(TLDTYPE::CREATEDATE);
}

KoDateTime* KoNodeTLD::GetChangeDate() {
    if (GetDataType(TLDTYPE::CHANGEDATE) != SNodeCode::ArrayInt32) return nullptr;
    return GetDate(TLDTYPE::CHANGEDATE);
}

// The state is element 1 because element 0 of an int32 array is its count.
KoInt32 KoNodeTLD::GetState() { return KoSNode::GetState(TLDTYPE::STATE, 1); }
KoInt32 KoNodeTLD::GetState(KoInt32 i) { return KoSNode::GetState(TLDTYPE::STATE, i); }
bool KoNodeTLD::SetState(KoInt32 v) { return KoSNode::SetState(TLDTYPE::STATE, v, 1); }
bool KoNodeTLD::SetState(KoInt32 v, KoInt32 i) { return KoSNode::SetState(TLDTYPE::STATE, v, i); }
