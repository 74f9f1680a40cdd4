/*
 * Works on a list head: creates one, reaches and counts its nodes, collects their addresses,
 * searches them by slot contents and empties the list. Plain reads hand the engine's answer on
 * unchanged. Calls that change the database start a WriteWatch before the engine call and succeed
 * only if this thread's error count has not moved by the end. Returned collections belong to the
 * caller and go back through Recycle.
 */
#include "korva/db/ko_node_hd.h"

#include "korva/core/ko_collection.h"
#include "korva/db/ko_node_internal.h"
#include "korva/db/ko_node_ld.h"
#include "korva/db/ko_node_pd.h"
#include "korva/korva.h"

using korva::db::DataHold;
using korva::db::WriteWatch;
using Info = KoDatabaseInfo;

namespace {

constexpr KoInt64 Sel(KoUInt64 selector) { return static_cast<KoInt64>(selector); }

// The entry's record slot holds exactly these bytes. A damaged row is no match.
bool SlotHolds(KoChannel* channel, KoInt64 entry, KoInt64 slot, const void* bytes, KoInt64 length) {
    // The tests go from entry to record to length, and the bytes are read only when all of these
    // fit, so a search does not load contents of the wrong size.
    if (!KoNodePD::IsPD(channel, entry)) return false;
    KoInt64 record = channel->G_A(entry, Sel(Info::PD_LD_A));
    if (!KoNodeLD::IsLD(channel, record)) return false;
    // A failed length read comes back negative and so cannot equal a real size.
    if (static_cast<KoInt64>(channel->G_C_L(record, static_cast<KoUInt64>(slot))) != length)
        return false;
    // Two empty values match without a read, which also keeps a null bytes pointer away from
    // Equals.
    if (length == 0) return true;
    try {
        DataHold contents(korva::db::ReadContents(channel, record, slot));
        return contents->Equals(bytes, length);
    } catch (KoException* e) {
        // An unreadable slot counts as no match, so one bad node does not end the whole search.
        KoExceptionFactory::Recycle(&e);
        return false;
    }
}

}  // namespace

const KoInt64 KoNodeHD::Type = 0x8200005;

KoNodeHD::KoNodeHD(KoChannel* channel, KoInt64 address) : channel(channel), address(address) {}

KoNodeHD::~KoNodeHD() {
    channel = nullptr;
    address = 0;
}

KoInt64 KoNodeHD::GetType() const { return Type; }

KoInt64 KoNodeHD::Create(KoChannel* channel, KoInt64 pd) {
    // The watch must exist before P_HD runs, since it remembers the error count at its
    // construction. A positive address alone is not enough: an error counted meanwhile still gives
    // -1.
    WriteWatch watch;
    KoInt64 hd = channel->P_HD(static_cast<KoUInt64>(pd));
    return hd > 0 && watch.Clean() ? hd : -1;
}

KoInt64 KoNodeHD::GetFirst() { return GetFirst(channel, address); }
KoInt64 KoNodeHD::GetFirst(KoChannel* channel, KoInt64 address) {
    return channel->G_A(address, Sel(Info::HD_FIRSTDATA));
}
KoInt64 KoNodeHD::GetLast() { return GetLast(channel, address); }
KoInt64 KoNodeHD::GetLast(KoChannel* channel, KoInt64 address) {
    return channel->G_A(address, Sel(Info::HD_LASTDATA_THIS));
}
KoInt64 KoNodeHD::GetPrev() { return GetPrev(channel, address); }
KoInt64 KoNodeHD::GetPrev(KoChannel* channel, KoInt64 address) {
    return channel->G_A(address, Sel(Info::HD_PREV));
}
KoInt64 KoNodeHD::Get(KoInt64 n) { return Get(channel, address, n); }
KoInt64 KoNodeHD::Get(KoChannel* channel, KoInt64 address, KoInt64 n) {
    return channel->G_CN(address, Sel(Info::SN_GET_DATA_FROM_HD), n);
}
KoInt64 KoNodeHD::Count(bool all) { return Count(channel, address, all); }
KoInt64 KoNodeHD::Count(KoChannel* channel, KoInt64 address, bool all) {
    return channel->G_CN(address, all ? Sel(Info::HD_NODE_COUNT_ALL) : Sel(Info::HD_NODE_COUNT), 0);
}

KoCollection* KoNodeHD::GetAddrCollection(bool all) {
    KoCollection* collection = new KoCollection();
    channel->G_AL(
        all ? Sel(Info::ADDRESSARRAYCOPY_ALL_PD_FROM_HD) : Sel(Info::ADDRESSARRAYCOPY_PD_FROM_HD),
        address, collection);
    return collection;
}

KoCollection* KoNodeHD::GetTargetsAddrCollection(KoInt64 slot, KoData* value) {
    KoCollection* found = new KoCollection();
    // A null value searches for entries whose slot is empty. A slot below 1 gives an empty
    // collection without walking the list.
    const void* bytes = value ? value->GetPointer() : nullptr;
    KoInt64 length = value ? value->GetSize() : 0;
    if (slot < 1) return found;
    korva::db::ForEachNode(channel, address, [&](KoInt64 node) {
        if (SlotHolds(channel, node, slot, bytes, length)) found->Push(static_cast<KoUInt64>(node));
    });
    return found;
}

// Differs from Clear only in the true passed to DeleteNodes. An address that is no list head is
// refused before anything is deleted.
bool KoNodeHD::ClearAll() {
    if (!IsHD()) return false;
    WriteWatch watch;
    return korva::db::DeleteNodes(channel, address, true) && watch.Clean();
}

bool KoNodeHD::Clear() {
    if (!IsHD()) return false;
    WriteWatch watch;
    return korva::db::DeleteNodes(channel, address, false) && watch.Clean();
}

// Nodes left behind by a reset keep their own links but no longer chain to the head, so
// KoNode::IsLinked rejects old handles on them.
bool KoNodeHD::Reset() {
    if (!IsHD()) return false;
    WriteWatch watch;
    return channel->D_DATA(address, Sel(Info::HD_RESET)) != 0 && watch.Clean();
}

void KoNodeHD::Recycle(KoCollection** collection) {
    // The pointer is set to null after the delete, so recycling the same variable twice meets this
    // assertion instead of freeing twice.
    if (!collection || !*collection) return KorvaAssert(false);
    delete *collection;
    *collection = nullptr;
}

bool KoNodeHD::IsHD() { return IsHD(channel, address); }
bool KoNodeHD::IsHD(KoChannel* channel, KoInt64 address) {
    // A null channel or an address of 0 or less is answered here, without asking the engine.
    return channel && address > 0 && channel->G_T(1, address) == Sel(Info::ISHD);
}

bool KoNodeHD::Check() { return Check(channel, address); }
// The engine reports a sound list head as 0. Unlike IsHD, this needs a non-null channel.
bool KoNodeHD::Check(KoChannel* channel, KoInt64 address) { return channel->CK(1, address) == 0; }
