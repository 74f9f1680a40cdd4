/*
 * Copies a content node's byte run into a new buffer and takes that buffer back for recycling.
 */
#include "korva/db/ko_node_cd.h"

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_node_internal.h"
#include "korva/korva.h"

const KoInt64 KoNodeCD::Type = 0x8200001;

KoInt64 KoNodeCD::GetType() const { return Type; }

KoData* KoNodeCD::GetData() { return GetData(channel, address); }
KoData* KoNodeCD::GetData(KoChannel* channel, KoInt64 address) {
    // ReadContents recycles its own buffer when it throws, so only the exception is left to
    // release; callers see the failure as null.
    try {
        return korva::db::ReadContents(channel, address,
                                       static_cast<KoInt64>(KoDatabaseInfo::CD_DATA));
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
        return nullptr;
    }
}

void KoNodeCD::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    KoDataFactory::Recycle(data);
}
