#pragma once
// What a pooled object keeps of its buffer (internal). A pool keeps objects for speed, not
// the largest buffer one of them was ever made to grow: a grown one goes back to the
// system when its object goes back to the pool, and ordinary ones stay for the next user.

#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"
#include "korva/os/os_system.h"

namespace korva {

// Blocks from this size on have pages of their own, which a free gives back at once.
constexpr KoInt64 PooledBlockMax = static_cast<KoInt64>(os::HeapMappedFrom);

// Gives the object a fresh empty block when its own has grown past `keep` bytes; the
// object keeps its identity and its locks, and only its base part changes (a collection's
// Clear then makes it whole again).
inline void GiveBackGrown(KoData* data, KoInt64 keep = PooledBlockMax) {
    if (data->GetMemorySize() > keep) *data = KoData();
}
inline void GiveBackGrown(KoString* text, KoInt64 keep = PooledBlockMax) {
    if (text->GetMemorySize() > keep) *text = KoString();
}

// Exchanges the bytes of two buffers, blocks and all, without copying them: a buffer filled
// by one owner is handed to another, which gives its own (an empty one) in return.
void SwapBytes(KoData* a, KoData* b);

}  // namespace korva
