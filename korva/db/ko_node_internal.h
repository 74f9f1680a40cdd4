#pragma once
// Helpers shared by the node handles; not installed.

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"

class KoChannel;

namespace korva::db {

// Some primitives report a refused write only by recording it (MV, MT, D_DATA and the
// link writes inside P_D): a watch notes the errors this thread has recorded before a
// step, so that the step counts as done only when its own calls recorded nothing
// meanwhile. Other threads on the file record errors of their own at any time.
class WriteWatch {
public:
    WriteWatch();
    bool Clean() const;

private:
    KoInt64 errors;
};

// The bytes of a record slot or a node's run in a new pooled buffer. A read the engine
// refuses throws a KoDatabaseException with the engine's last error code.
KoData* ReadContents(KoChannel* channel, KoInt64 address, KoInt64 selector);
// The same into out, resized to fit; returns the length.
KoInt64 ReadContents(KoChannel* channel, KoInt64 address, KoInt64 selector, KoData* out);

// Gives a pooled buffer back on every way out of a scope.
using korva::DataHold;

// Calls visit(node) for every node of list head hd, in list order. The successor is read
// before visit runs (so visit may unlink the node), and the walk stops after as many nodes
// as the list counted at the start, or at a link that leads to no data node, so a damaged
// list cannot keep it going.
template <class F>
void ForEachNode(KoChannel* channel, KoInt64 hd, F&& visit);

// Deletes every node of list head hd: entries with everything below them (deep) or alone
// (shallow), other nodes by unlinking. True when every deletion was done.
bool DeleteNodes(KoChannel* channel, KoInt64 hd, bool deep);

// Throws a KoDatabaseException with the engine's last error (BAD_STRUCT when none).
[[noreturn]] void ThrowEngineError(KoChannel* channel);

}  // namespace korva::db

#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_info.h"

template <class F>
void korva::db::ForEachNode(KoChannel* channel, KoInt64 hd, F&& visit) {
    const KoInt64 head = static_cast<KoInt64>(KoDatabaseInfo::TABLE_HD);
    if (hd <= 0 || channel->G_T(1, hd) != head) return;
    KoInt64 count = channel->G_CN(hd, static_cast<KoInt64>(KoDatabaseInfo::HD_NODE_COUNT), 0);
    KoInt64 node = channel->G_A(hd, static_cast<KoInt64>(KoDatabaseInfo::HD_FIRSTDATA));
    for (KoInt64 k = 0; k < count && node > 0; ++k) {
        KoInt64 kind = channel->G_T(1, node);
        if ((kind & 0x7FF0000) != static_cast<KoInt64>(KoDatabaseInfo::TYPE_DATA)) return;
        KoInt64 next = channel->G_A(node, static_cast<KoInt64>(KoDatabaseInfo::DATA_NEXT));
        visit(node);
        node = next;
    }
}
