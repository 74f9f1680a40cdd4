/*
 * Works on one record and its numbered slots by handing the record's address to the channel's
 * primitives. Slot bytes go straight to the engine by slot number, while deleting or moving a slot
 * first looks up the slot's own node in the record's slot list. Writes that can be refused
 * silently run under a WriteWatch, which turns a recorded error into a failure result. Int32
 * arrays are layered on top: a slot is read whole, changed in memory and written back.
 */
#include "korva/db/ko_node_ld.h"

#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_node_internal.h"
#include "korva/korva.h"

using korva::db::DataHold;
using korva::db::WriteWatch;
using Info = KoDatabaseInfo;

namespace {

constexpr KoInt64 Sel(KoUInt64 selector) { return static_cast<KoInt64>(selector); }

// The content node of slot n, 0 when the record has fewer slots.
KoInt64 SlotNode(KoChannel* channel, KoInt64 record, KoInt64 n) {
    // Zero and negative numbers never reach the engine; FieldDelete and FieldMove then answer -1
    // as for a missing slot.
    if (n < 1) return 0;
    KoInt64 lds = channel->G_A(record, Sel(Info::LD_LDS));
    KoInt64 node = channel->G_CN(lds, Sel(Info::SN_GET_DATA_FROM_HD), n);
    return node > 0 ? node : 0;
}

}  // namespace

const KoInt64 KoNodeLD::Type = 0x8200003;

KoInt64 KoNodeLD::GetType() const { return Type; }

KoInt64 KoNodeLD::Create(KoChannel* channel) {
    WriteWatch watch;
    KoInt64 tree = channel->G_TA(static_cast<KoInt64>(Info::TREELSN));
    KoInt64 record = channel->P_D(tree, Sel(Info::DATA_LD));
    // A positive address is not enough: if P_D returned a node but recorded a refused link write,
    // the result is still -1.
    return record > 0 && watch.Clean() ? record : -1;
}

KoInt64 KoNodeLD::GetPrev() { return KoNode::GetPrev(channel, address); }
KoInt64 KoNodeLD::GetPrev(KoChannel* channel, KoInt64 address) {
    return KoNode::GetPrev(channel, address);
}
KoInt64 KoNodeLD::GetNext() { return GetNext(channel, address); }
KoInt64 KoNodeLD::GetNext(KoChannel* channel, KoInt64 address) {
    return channel->G_A(address, Sel(Info::LD_NEXT));
}

KoInt64 KoNodeLD::FieldCount() { return FieldCount(channel, address); }
KoInt64 KoNodeLD::FieldCount(KoChannel* channel, KoInt64 address) {
    return channel->G_CN(address, Sel(Info::LD_LDS_COUNT), 0);
}

KoInt64 KoNodeLD::FieldDelete(KoInt64 n) { return FieldDelete(channel, address, n); }
KoInt64 KoNodeLD::FieldDelete(KoChannel* channel, KoInt64 address, KoInt64 n) {
    KoInt64 node = SlotNode(channel, address, n);
    if (node == 0) return -1;
    // Started after the lookup, so an error recorded while finding the slot is not charged to the
    // deletion.
    WriteWatch watch;
    bool done = channel->D_DATA(node, Sel(Info::DELETE_DATA)) != 0;
    return done && watch.Clean() ? 0 : -1;
}

KoInt64 KoNodeLD::FieldMove(KoInt64 n, KoInt64 delta) {
    return FieldMove(channel, address, n, delta);
}
KoInt64 KoNodeLD::FieldMove(KoChannel* channel, KoInt64 address, KoInt64 n, KoInt64 delta) {
    KoInt64 node = SlotNode(channel, address, n);
    if (node == 0) return -1;
    WriteWatch watch;
    KoInt64 r = channel->MV(node, delta);
    // MV may return 0 for success; only a negative result or an error recorded meanwhile counts as
    // a failure.
    return r >= 0 && watch.Clean() ? 0 : -1;
}

KoInt64 KoNodeLD::PutData(KoInt64 n, KoData* data) { return PutData(channel, address, n, data); }
KoInt64 KoNodeLD::PutData(KoChannel* channel, KoInt64 address, KoInt64 n, KoData* data) {
    if (!data) return PutData(channel, address, n, nullptr, 0);
    return PutData(channel, address, n, data->GetPointer(), data->GetSize());
}
KoInt64 KoNodeLD::PutData(KoChannel* channel, KoInt64 address, KoInt64 n, const void* bytes,
                          KoInt64 length) {
    // Gives P_C a valid pointer when an empty slot is written from a null pointer; with length 0
    // its value is not part of the slot.
    static const KoByte none = 0;
    // Null bytes are accepted only with length 0, so a null KoData stores an empty slot while a
    // null pointer with a length is refused before anything is written.
    if (n < 1 || length < 0 || (!bytes && length > 0)) return -1;
    WriteWatch watch;
    KoInt64 r = channel->P_C(address, static_cast<KoUInt64>(n), bytes ? bytes : &none,
                             static_cast<KoUInt64>(length));
    // A slot created on the way or a length read back wrong is recorded, not returned.
    if (r == 1 && !watch.Clean()) return 0;
    return r;
}

KoData* KoNodeLD::GetData(KoInt64 n) { return korva::db::ReadContents(channel, address, n); }
KoInt64 KoNodeLD::GetData(KoChannel* channel, KoInt64 address, KoInt64 n, KoData* out) {
    return korva::db::ReadContents(channel, address, n, out);
}
// No length goes with the pointer, so nothing here can stop a copy into a buffer smaller than the
// slot. A refused read shows in the result and is not turned into an exception as in the KoData
// form.
KoInt64 KoNodeLD::GetData(KoChannel* channel, KoInt64 address, KoInt64 n, void* buffer) {
    return channel->G_C(address, static_cast<KoUInt64>(n), buffer);
}

KoInt64 KoNodeLD::GetSize(KoInt64 n) { return GetSize(channel, address, n); }
KoInt64 KoNodeLD::GetSize(KoChannel* channel, KoInt64 address, KoInt64 n) {
    return static_cast<KoInt64>(channel->G_C_L(address, static_cast<KoUInt64>(n)));
}

KoInt64 KoNodeLD::Erase(KoInt64 n) { return Erase(channel, address, n); }
KoInt64 KoNodeLD::Erase(KoChannel* channel, KoInt64 address, KoInt64 n) {
    return channel->E_C(address, n);
}

KoInt64 KoNodeLD::EraseAll() { return EraseAll(channel, address); }
KoInt64 KoNodeLD::EraseAll(KoChannel* channel, KoInt64 address) {
    KoInt64 sum = 0;
    // Goes from the last slot down to the first and adds up the bytes zeroed: slots of 4, 0 and 8
    // bytes give 12. A negative result ends the loop with -1, and the slots behind it stay zeroed.
    for (KoInt64 n = FieldCount(channel, address); n >= 1; --n) {
        KoInt64 r = channel->E_C(address, n);
        if (r < 0) return -1;
        sum += r;
    }
    return sum;
}

bool KoNodeLD::Remove(KoChannel* channel, KoInt64 address) {
    // Deletion unlinks a node without erasing it, so the type test alone would still accept a
    // record that was deleted before; the link test refuses it.
    if (!IsLD(channel, address) || !IsLinked(channel, address)) return false;
    WriteWatch watch;
    bool done = channel->D_DATA(address, Sel(Info::DELETE_LD)) != 0;
    return done && watch.Clean();
}

bool KoNodeLD::IsLD() { return IsLD(channel, address); }
bool KoNodeLD::IsLD(KoChannel* channel, KoInt64 address) {
    return channel && address > 0 && channel->G_T(1, address) == Sel(Info::ISLD);
}

bool KoNodeLD::Check() { return Check(channel, address); }
bool KoNodeLD::Check(KoChannel* channel, KoInt64 address) { return channel->CK(1, address) == 0; }

KoInt64 KoNodeLD::NEW_ARRAYINT32(KoUInt32 n) { return NEW_ARRAYINT32(channel, address, n); }
KoInt64 KoNodeLD::NEW_ARRAYINT32(KoChannel* channel, KoInt64 address, KoUInt32 n) {
    // These four bytes are element 0 with the value 0, an array without elements. PUT_ARRAYINT32
    // needs them: on an empty slot its read of the count throws.
    static const KoByte empty[4] = {0, 0, 0, 0};
    return PutData(channel, address, n, empty, 4);
}

// Element 0 is read as the count, and an index up to it, 0 included, is set in place. Beyond it
// the array grows: for 2, 7, 8 with i = 5 and v = 9 the size becomes 24 bytes and the result is 5,
// 7, 8, 0, 0, 9.
void KoNodeLD::PUT_ARRAYINT32(KoData* array, KoInt32 i, KoInt32 v) {
    KoInt32 count = array->GetValueInt32(0);
    if (i <= count) {
        array->SetValueInt32(i, v);
        return;
    }
    // Widened before adding 1, since i = 2147483647 would overflow in 32 bits; the size is then
    // 8589934592 bytes.
    array->NewSize((static_cast<KoInt64>(i) + 1) * 4, 0);
    array->SetValueInt32(i, v);
    array->SetValueInt32(0, i);
}

KoInt64 KoNodeLD::PUT_ARRAYINT32(KoUInt32 n, KoInt32 i, KoInt32 v) {
    return PUT_ARRAYINT32(channel, address, n, i, v);
}
KoInt64 KoNodeLD::PUT_ARRAYINT32(KoChannel* channel, KoInt64 address, KoUInt32 n, KoInt32 i,
                                 KoInt32 v) {
    // The hold returns the buffer even when the index throws, and in that case the slot is not
    // written.
    DataHold array(korva::db::ReadContents(channel, address, n));
    PUT_ARRAYINT32(array.get(), i, v);
    return PutData(channel, address, n, array.get());
}

KoInt32 KoNodeLD::GET_ARRAYINT32(KoUInt32 n, KoInt32 i) {
    return GET_ARRAYINT32(channel, address, n, i);
}
KoInt32 KoNodeLD::GET_ARRAYINT32(KoChannel* channel, KoInt64 address, KoUInt32 n, KoInt32 i) {
    DataHold array(korva::db::ReadContents(channel, address, n));
    // The index is not compared with the count, so i = 0 returns the count itself.
    return array->GetValueInt32(i);
}

void KoNodeLD::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    KoDataFactory::Recycle(data);
}
