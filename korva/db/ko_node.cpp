#include "korva/db/ko_node.h"

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_db_access_internal.h"
#include "korva/db/ko_node_internal.h"

namespace korva::db {

WriteWatch::WriteWatch() : errors(KoDbAccess::ThreadErrors()) {}

bool WriteWatch::Clean() const { return KoDbAccess::ThreadErrors() == errors; }

void ThrowEngineError(KoChannel* channel) {
    // This thread's own: the file's last error may be another thread's.
    KoInt64 code = KoDbAccess::LastError(channel);
    if (code == 0) code = static_cast<KoInt64>(KoDatabaseInfo::BAD_STRUCT);
    throw KoExceptionFactory::CreateDatabaseException(static_cast<KoUInt64>(code));
}

KoInt64 ReadContents(KoChannel* channel, KoInt64 address, KoInt64 selector, KoData* out) {
    // One step when the file is read as it should be; the two public calls otherwise.
    KoInt64 done = KoDbAccess::ReadContents(channel, address, selector, out);
    if (done >= 0) return done;
    KoInt64 length = static_cast<KoInt64>(channel->G_C_L(address, static_cast<KoUInt64>(selector)));
    if (length < 0) ThrowEngineError(channel);
    out->NewSize(length);
    if (out->GetSize() != length)
        throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
    if (length > 0 && channel->G_C(address, selector, out->GetPointer()) < 0)
        ThrowEngineError(channel);
    return length;
}

KoData* ReadContents(KoChannel* channel, KoInt64 address, KoInt64 selector) {
    KoData* data = KoDataFactory::CreateData();
    try {
        ReadContents(channel, address, selector, data);
    } catch (KoException*) {
        KoDataFactory::Recycle(&data);
        throw;
    }
    return data;
}

}  // namespace korva::db

namespace {

using korva::db::WriteWatch;
using Info = KoDatabaseInfo;

bool IsDataKind(KoInt64 kind) {
    return kind == static_cast<KoInt64>(Info::DATA_LD) ||
           kind == static_cast<KoInt64>(Info::DATA_PD) ||
           kind == static_cast<KoInt64>(Info::DATA_AD) ||
           kind == static_cast<KoInt64>(Info::DATA_CD) ||
           kind == static_cast<KoInt64>(Info::DATA_RD);
}

// Reads a field; a damaged or foreign node reads as -1 instead of throwing, so the link
// test below never throws.
KoInt64 Field(KoChannel* channel, KoInt64 address, KoUInt64 selector) {
    try {
        return channel->G_A(address, static_cast<KoInt64>(selector));
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        return -1;
    }
}

bool IsData(KoChannel* channel, KoInt64 address) {
    return address > 0 && IsDataKind(channel->G_T(1, address));
}

// The node is reachable from its list head: its links agree with its neighbours' all the
// way to one end of the list (the head's first node, or its last). A node unlinked by a
// deletion, cut off, or left behind by a reset keeps its own links, but the chain from it
// no longer meets the head. The walk goes both ways at once and stops at the nearer end;
// it is bounded by the list's length, so a cycle cannot keep it going.
bool Joined(KoChannel* channel, KoInt64 x, KoInt64 hd) {
    // The same walk inside the engine, in one step, for lists that end nearby.
    KoInt64 quick = KoDbAccess::Joined(channel, x, hd);
    if (quick >= 0) return quick == 1;
    if (!IsData(channel, x)) return false;
    if (channel->G_T(1, hd) != static_cast<KoInt64>(Info::TABLE_HD)) return false;
    KoInt64 back = x, ahead = x;
    KoInt64 bound = -1;
    for (KoInt64 step = 0;; ++step) {
        if (step == 4096) bound = channel->G_CN(hd, static_cast<KoInt64>(Info::HD_NODE_COUNT), 0);
        if (bound >= 0 && step > bound) return false;
        KoInt64 prev = Field(channel, back, Info::DATA_PREV_THIS);
        if (prev < 0) return false;
        if (prev == 0)
            return Field(channel, back, Info::DATA_PREV) == hd &&
                   Field(channel, hd, Info::HD_FIRSTDATA) == back;
        if (!IsData(channel, prev) || Field(channel, prev, Info::DATA_NEXT) != back ||
            Field(channel, prev, Info::DATA_HDA) != hd)
            return false;
        back = prev;
        KoInt64 next = Field(channel, ahead, Info::DATA_NEXT);
        if (next < 0) return false;
        if (next == 0) return Field(channel, hd, Info::HD_LASTDATA_THIS) == ahead;
        if (!IsData(channel, next) ||
            Field(channel, next, Info::DATA_PREV) != Field(channel, ahead, Info::DATA_END) ||
            Field(channel, next, Info::DATA_HDA) != hd)
            return false;
        ahead = next;
    }
}

}  // namespace

KoNode::KoNode(KoChannel* channel, KoInt64 address) : address(address), channel(channel) {}

KoNode::~KoNode() {
    address = 0;
    channel = nullptr;
}

bool KoNode::IsLinked(KoChannel* channel, KoInt64 address) {
    if (!channel || address <= 0 || !IsDataKind(channel->G_T(1, address))) return false;
    return Joined(channel, address, Field(channel, address, Info::DATA_HDA));
}

bool KoNode::IsLinked(KoChannel* channel, KoInt64 address, KoInt64 hd) {
    if (!channel || address <= 0 || hd <= 0) return false;
    return Joined(channel, address, hd) && Field(channel, address, Info::DATA_HDA) == hd;
}

KoInt64 KoNode::GetPrev() { return GetPrev(channel, address); }
KoInt64 KoNode::GetPrev(KoChannel* channel, KoInt64 address) {
    return channel->G_A(address, static_cast<KoInt64>(Info::DATA_PREV_THIS));
}

KoInt64 KoNode::GetNext() { return GetNext(channel, address); }
KoInt64 KoNode::GetNext(KoChannel* channel, KoInt64 address) {
    return channel->G_A(address, static_cast<KoInt64>(Info::DATA_NEXT));
}

KoInt64 KoNode::MoveUp(KoInt64 n) { return MoveUp(channel, address, n); }
KoInt64 KoNode::MoveUp(KoChannel* channel, KoInt64 address, KoInt64 n) {
    // Moving a stale node would join the neighbours it no longer has.
    if (!IsLinked(channel, address)) return -1;
    WriteWatch watch;
    KoInt64 r = channel->MV(address, n);
    return watch.Clean() ? r : -1;
}

KoInt64 KoNode::MoveDown(KoInt64 n) { return MoveDown(channel, address, n); }
KoInt64 KoNode::MoveDown(KoChannel* channel, KoInt64 address, KoInt64 n) {
    return MoveUp(channel, address, n);
}

KoInt64 KoNode::MoveFirst() { return MoveFirst(channel, address); }
KoInt64 KoNode::MoveFirst(KoChannel* channel, KoInt64 address) {
    if (!IsLinked(channel, address)) return -1;
    KoInt64 before = GetSN(channel, address) - 1;
    if (before <= 0) return 0;
    WriteWatch watch;
    KoInt64 r = channel->MV(address, -before);
    return watch.Clean() ? r : -1;
}

KoInt64 KoNode::MoveLast() { return MoveLast(channel, address); }
KoInt64 KoNode::MoveLast(KoChannel* channel, KoInt64 address) {
    if (!IsLinked(channel, address)) return -1;
    KoInt64 count =
        channel->G_CN(GetHDA(channel, address), static_cast<KoInt64>(Info::HD_NODE_COUNT), 0);
    if (count <= 0) return -1;
    WriteWatch watch;
    KoInt64 r = channel->MV(address, count);
    return watch.Clean() ? r : -1;
}

KoInt64 KoNode::MoveTo(KoInt64 hd) { return MoveTo(channel, address, hd); }
KoInt64 KoNode::MoveTo(KoChannel* channel, KoInt64 address, KoInt64 hd) {
    if (!IsLinked(channel, address)) return -1;
    if (channel->G_T(1, hd) != static_cast<KoInt64>(Info::TABLE_HD)) return -1;
    WriteWatch watch;
    KoInt64 r = channel->MT(address, hd);
    return watch.Clean() ? r : -1;
}

KoInt64 KoNode::GetHDA() { return GetHDA(channel, address); }
KoInt64 KoNode::GetHDA(KoChannel* channel, KoInt64 address) {
    return channel->G_A(address, static_cast<KoInt64>(Info::DATA_HDA));
}

KoInt64 KoNode::GetSN() { return GetSN(channel, address); }
KoInt64 KoNode::GetSN(KoChannel* channel, KoInt64 address) {
    return channel->G_CN(address, static_cast<KoInt64>(Info::HD_NODE_SN), 0);
}

KoInt64 KoNode::GetNodeType() { return GetNodeType(channel, address); }
KoInt64 KoNode::GetNodeType(KoChannel* channel, KoInt64 address) {
    return channel->G_T(1, address);
}
