/*
 * Creates, relinks and deletes entries, and reads and writes their marks. An entry ties together
 * three things by address: the list it stands in, the record it names and an optional list head of
 * children. Creation links the node first, then names its record, then writes the mark. Deletions
 * and CutOff first test that the address is an entry still linked into its list, and then combine
 * the engine's result with a WriteWatch, so a refusal that was only recorded also fails the call.
 */
#include "korva/db/ko_node_pd.h"

#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_node_internal.h"
#include "korva/db/ko_node_ld.h"

using korva::db::DataHold;
using korva::db::DeleteNodes;
using korva::db::WriteWatch;
using Info = KoDatabaseInfo;

namespace {

constexpr KoInt64 Sel(KoUInt64 selector) { return static_cast<KoInt64>(selector); }

bool IsHead(KoChannel* channel, KoInt64 address) {
    return address > 0 && channel->G_T(1, address) == Sel(Info::TABLE_HD);
}

}  // namespace

// Picks the command for each node by its type, since a list can hold nodes that are no entries. A
// refused deletion makes the result false but does not stop the walk. The result covers only what
// D_DATA returns, so RemoveHD adds its own watch for recorded errors. An address that is no list
// head deletes nothing and gives true.
bool korva::db::DeleteNodes(KoChannel* channel, KoInt64 hd, bool deep) {
    bool done = true;
    ForEachNode(channel, hd, [&](KoInt64 node) {
        KoInt64 command = Sel(Info::DELETE_DATA);
        if (KoNodePD::IsPD(channel, node))
            command = deep ? Sel(Info::DELETE_PD_ALL) : Sel(Info::DELETE_PD);
        if (channel->D_DATA(node, command) == 0) done = false;
    });
    return done;
}

const KoInt64 KoNodePD::Type = 0x8200004;

KoInt64 KoNodePD::GetType() const { return Type; }

KoInt64 KoNodePD::Create(KoChannel* channel, KoInt64 hd, KoInt64 ld, const void* mark,
                         KoInt64 length) {
    static const KoByte none = 0;
    // Tested before the entry is created, so a bad mark argument leaves no new node in the list.
    if (length < 0 || (!mark && length > 0)) return -1;
    WriteWatch watch;
    KoInt64 entry = Create(channel, hd, ld);
    if (entry <= 0) return -1;
    KoInt64 r = channel->P_C(entry, static_cast<KoUInt64>(Info::PD_DATA), mark ? mark : &none,
                             static_cast<KoUInt64>(length));
    return r == 1 && watch.Clean() ? entry : -1;
}

KoInt64 KoNodePD::Create(KoChannel* channel, KoInt64 hd, KoInt64 ld) {
    WriteWatch watch;
    KoInt64 entry = channel->P_D(hd, Sel(Info::DATA_PD));
    if (entry <= 0) return -1;
    // Must follow P_D at once: until the entry names a record, IsPD does not recognise it.
    if (channel->P_A(entry, Sel(Info::PD_LD_A), ld) != 1) return -1;
    return watch.Clean() ? entry : -1;
}

KoInt64 KoNodePD::GetLD() { return GetLD(channel, address); }
KoInt64 KoNodePD::GetLD(KoChannel* channel, KoInt64 address) {
    return channel->G_A(address, Sel(Info::PD_LD_A));
}
KoInt64 KoNodePD::GetHD() { return GetHD(channel, address); }
KoInt64 KoNodePD::GetHD(KoChannel* channel, KoInt64 address) {
    return channel->G_A(address, Sel(Info::PD_HD_A));
}
KoInt64 KoNodePD::SetHD(KoInt64 hd) { return SetHD(channel, address, hd); }
KoInt64 KoNodePD::SetHD(KoChannel* channel, KoInt64 address, KoInt64 hd) {
    return channel->P_A(address, Sel(Info::PD_HD_A), hd);
}

KoInt64 KoNodePD::SetLD(KoInt64 ld) { return SetLD(channel, address, ld); }
// Walks the old record's back references, points each matching entry at ld and registers it in the
// back reference list of ld. With references to A, B and C where C already names another record,
// calling this on A moves A and B and leaves C's link alone; the old list is then emptied.
KoInt64 KoNodePD::SetLD(KoChannel* channel, KoInt64 address, KoInt64 ld) {
    // An entry without a record is no entry to the engine's recognition.
    if (!IsPD(channel, address)) return -1;
    KoInt64 old = channel->G_A(address, Sel(Info::PD_LD_A));
    // Both records are checked before the first write, so a wrong ld changes nothing.
    if (old == 0 || !KoNodeLD::IsLD(channel, old) || !KoNodeLD::IsLD(channel, ld)) return -1;
    // With the same record the loop would append to the list it is walking, and the reset at the
    // end would then drop the references of entries that still name the record.
    if (old == ld) return 0;
    WriteWatch watch;
    KoInt64 oldRefs = channel->G_A(old, Sel(Info::LD_TREE_S));
    KoInt64 newRefs = channel->G_A(ld, Sel(Info::LD_TREE_S));
    KoInt64 count = channel->G_CN(oldRefs, Sel(Info::HD_NODE_COUNT), 0);
    bool self = false;
    korva::db::ForEachNode(channel, oldRefs, [&](KoInt64 node) {
        if (channel->G_T(1, node) != Sel(Info::DATA_AD)) return;
        KoInt64 entry = channel->G_A(node, Sel(Info::AD_FREE));
        // A reference can outlast its entry or the entry's link to this record; such an entry must
        // not be moved.
        if (!IsPD(channel, entry) || channel->G_A(entry, Sel(Info::PD_LD_A)) != old) return;
        channel->P_A(entry, Sel(Info::PD_LD_A), ld);
        KoInt64 ref = channel->P_D(newRefs, Sel(Info::DATA_AD));
        if (ref > 0) channel->P_A(ref, Sel(Info::AD_FREE), entry);
        self = self || entry == address;
    });
    // Without a back reference in the old list this entry was not met by the loop, so its link is
    // written here.
    if (!self) channel->P_A(address, Sel(Info::PD_LD_A), ld);
    // The moved entries no longer belong to the old record: a later deletion of that
    // record must not delete them with it.
    if (count > 0) channel->D_DATA(oldRefs, Sel(Info::HD_RESET));
    return watch.Clean() ? 0 : -1;
}

KoData* KoNodePD::GetMark() {
    try {
        return korva::db::ReadContents(channel, address, Sel(Info::PD_DATA));
    } catch (KoException* e) {
        // The exception is thrown as a pointer, so the handler has to give it back before
        // answering null.
        KoExceptionFactory::Recycle(&e);
        return nullptr;
    }
}

KoInt64 KoNodePD::PutMark(KoData* data) {
    static const KoByte none = 0;
    WriteWatch watch;
    KoInt64 r = channel->P_C(address, static_cast<KoUInt64>(Info::PD_DATA),
                             data ? data->GetPointer() : &none,
                             static_cast<KoUInt64>(data ? data->GetSize() : 0));
    // An accepted write with an error recorded meanwhile is reported as refused; other results
    // pass through unchanged.
    if (r == 1 && !watch.Clean()) return 0;
    return r;
}

KoInt64 KoNodePD::PutMark(KoData* data, KoInt32 type) {
    DataHold mark(KoDataFactory::CreateData());
    KoByte head[4];
    // Writes the code lowest byte first, the order GetValueInt32 reads back: 0x2000003 becomes 03
    // 00 00 02. The shift is done on the unsigned value.
    for (int k = 0; k < 4; ++k)
        head[k] = static_cast<KoByte>(static_cast<KoUInt32>(type) >> (8 * k));
    mark->Append(head, 4);
    if (data) mark->Append(data);
    return PutMark(mark.get());
}

KoInt32 KoNodePD::GetMarkType() {
    DataHold mark(GetMark());
    // Covers both a refused read, which GetMark gives as null, and a mark too short to hold a
    // code.
    if (!mark.get() || mark->GetSize() < 4) return 0;
    KoInt32 type = mark->GetValueInt32(0);
    // Accepts 0x2000000 to 0x20FFFFF: 0x2000003 divided by 0x100000 is 32, whereas 0x2100000 gives
    // 33 and so 0.
    return type / 0x100000 == 32 ? type : 0;
}

KoInt64 KoNodePD::PutMarkType(KoInt32 type) {
    // Reads without GetMark, so a refused read throws instead of giving null. Only the first four
    // bytes are replaced; the data behind them is written back as it was.
    DataHold mark(korva::db::ReadContents(channel, address, Sel(Info::PD_DATA)));
    mark->SetValueInt32(0, type);
    return PutMark(mark.get());
}

KoInt64 KoNodePD::GetMarkSize() {
    return static_cast<KoInt64>(channel->G_C_L(address, static_cast<KoUInt64>(Info::PD_DATA)));
}

KoInt64 KoNodePD::Erase() { return channel->E_C(address, Sel(Info::PD_DATA)); }

bool KoNodePD::RemovePD() { return RemovePD(channel, address); }
bool KoNodePD::RemovePD(KoChannel* channel, KoInt64 address) {
    if (!IsPD(channel, address) || !IsLinked(channel, address)) return false;
    WriteWatch watch;
    bool done = channel->D_DATA(address, Sel(Info::DELETE_PD)) != 0;
    return done && watch.Clean();
}

bool KoNodePD::RemoveLD() { return RemoveLD(channel, address); }
bool KoNodePD::RemoveLD(KoChannel* channel, KoInt64 address) {
    if (!IsPD(channel, address) || !IsLinked(channel, address)) return false;
    // The entry is tested above and the record inside Remove, so an entry naming an already
    // deleted record gives false.
    return KoNodeLD::Remove(channel, channel->G_A(address, Sel(Info::PD_LD_A)));
}

bool KoNodePD::RemoveAll() {
    if (!IsPD(channel, address) || !IsLinked(channel, address)) return false;
    WriteWatch watch;
    bool done = channel->D_DATA(address, Sel(Info::DELETE_PD_ALL)) != 0;
    return done && watch.Clean();
}

KoInt64 KoNodePD::RemoveHD() { return RemoveHD(channel, address); }
KoInt64 KoNodePD::RemoveHD(KoChannel* channel, KoInt64 address) {
    if (!IsPD(channel, address) || !IsLinked(channel, address)) return -1;
    KoInt64 hd = channel->G_A(address, Sel(Info::PD_HD_A));
    if (hd == 0) return 0;
    WriteWatch watch;
    // A child link that leads to no list head has nothing to delete, but it is still cleared
    // below.
    bool done = !IsHead(channel, hd) || DeleteNodes(channel, hd, true);
    // The write stands before the test of done, so the child list is detached even when a deletion
    // in it was refused.
    done = channel->P_A(address, Sel(Info::PD_HD_A), 0) == 1 && done;
    return done && watch.Clean() ? 0 : -1;
}

KoInt64 KoNodePD::CutOff() {
    if (!IsPD(channel, address) || !IsLinked(channel, address)) return -1;
    KoInt64 prev = channel->G_A(address, Sel(Info::PD_PREV_THIS));
    if (prev == 0) return -1;  // the first entry: nothing stands before it
    KoInt64 end = channel->G_A(address, Sel(Info::PD_PREV));
    KoInt64 hd = channel->G_A(address, Sel(Info::PD_HDA));
    WriteWatch watch;
    // The list's end is moved back first, and the link is cut only if that write was accepted.
    // With an address length of 8 and a PD_PREV value of 1000, HD_END becomes 1016. This entry and
    // those behind it are not deleted, only no longer reached from the list.
    bool done = channel->P_A(hd, Sel(Info::HD_END), end + 2 * channel->GetAddrLength()) == 1;
    done = done && channel->P_A(prev, Sel(Info::DATA_NEXT), 0) == 1;
    return done && watch.Clean() ? 0 : -1;
}

KoInt64 KoNodePD::GetPrevLayer() { return GetPrevLayer(channel, address); }
KoInt64 KoNodePD::GetPrevLayer(KoChannel* channel, KoInt64 address) {
    KoInt64 hd = channel->G_A(address, Sel(Info::DATA_HDA));
    // The root list has no owning entry, so it is recognised by its address before HD_PREV is
    // read.
    if (hd == channel->G_TA(static_cast<KoInt64>(Info::TREESSN))) return 0;
    return channel->G_A(hd, Sel(Info::HD_PREV));
}

bool KoNodePD::IsPD() { return IsPD(channel, address); }
bool KoNodePD::IsPD(KoChannel* channel, KoInt64 address) {
    return channel && address > 0 && channel->G_T(1, address) == Sel(Info::ISPD);
}

bool KoNodePD::Check() { return Check(channel, address); }
bool KoNodePD::Check(KoChannel* channel, KoInt64 address) { return channel->CK(1, address) == 0; }
