/*
 * Reads an address node's link field directly from the channel, with the instance call handing its
 * own address to the static one.
 */
#include "korva/db/ko_node_ad.h"

#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_info.h"

const KoInt64 KoNodeAD::Type = 0x8200000;

KoInt64 KoNodeAD::GetType() const { return Type; }

KoInt64 KoNodeAD::GetADF() { return GetADF(channel, address); }
KoInt64 KoNodeAD::GetADF(KoChannel* channel, KoInt64 address) {
    return channel->G_A(address, static_cast<KoInt64>(KoDatabaseInfo::AD_FREE));
}
