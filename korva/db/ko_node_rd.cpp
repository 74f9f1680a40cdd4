/*
 * Reads the three values of a rollback record through the channel's G_A, one selector for each;
 * the instance getters pass their own channel and address to the static ones, which do not test
 * that the address is a rollback record.
 */
#include "korva/db/ko_node_rd.h"

#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_info.h"

const KoInt64 KoNodeRD::Type = 0x8200002;

KoInt64 KoNodeRD::GetType() const { return Type; }

KoInt64 KoNodeRD::GetAddr1() { return GetAddr1(channel, address); }
KoInt64 KoNodeRD::GetAddr1(KoChannel* channel, KoInt64 address) {
    return channel->G_A(address, static_cast<KoInt64>(KoDatabaseInfo::RD_P));
}
KoInt64 KoNodeRD::GetAddr2() { return GetAddr2(channel, address); }
KoInt64 KoNodeRD::GetAddr2(KoChannel* channel, KoInt64 address) {
    return channel->G_A(address, static_cast<KoInt64>(KoDatabaseInfo::RD_O));
}
KoInt64 KoNodeRD::GetAddr3() { return GetAddr3(channel, address); }
KoInt64 KoNodeRD::GetAddr3(KoChannel* channel, KoInt64 address) {
    return channel->G_A(address, static_cast<KoInt64>(KoDatabaseInfo::RD_N));
}
