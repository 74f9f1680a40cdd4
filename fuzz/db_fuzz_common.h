#pragma once
// Shared by the database fuzz targets: a private folder, and a walk over every list of an
// open database with checks of what it reads.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_collection.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_info.h"

namespace dbfuzz {

using Info = KoDatabaseInfo;

inline std::string Folder() {
    static std::string folder = [] {
        char pattern[] = "/tmp/korva-dbfuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern) != nullptr);
        return std::string(pattern);
    }();
    return folder;
}

inline void WriteFile(const std::string& path, const void* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    if (size) FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
}

inline KoChannel* Open(const std::string& path) {
    std::u16string wide(path.begin(), path.end());
    try {
        return KoChannel::Open(wide.c_str());
    } catch (KoException* e) {
        fuzz::Drop(e);
        return nullptr;
    }
}

inline std::vector<KoInt64> Nodes(KoChannel* ch, KoInt64 command, KoInt64 head) {
    KoCollection c;
    ch->G_AL(command, head, &c);
    std::vector<KoInt64> out;
    for (KoInt64 i = 0; i < c.Count(); ++i) out.push_back(static_cast<KoInt64>(c.GetElement(i)));
    return out;
}

// Every tree, every list below it, every node checked and its contents read.
inline void Walk(KoChannel* ch, std::int64_t fileSize) {
    ch->CheckParam(true);
    std::vector<KoInt64> heads{31};
    for (KoInt64 t = 1; t <= 5; ++t) heads.push_back(ch->G_TA(t));
    for (KoInt64 head : heads) {
        if (ch->G_T(1, head) != KoInt64(Info::TABLE_HD)) continue;
        ch->CK(1, head);
        ch->G_CN(head, Info::HD_NODE_COUNT, 0);
        std::vector<KoInt64> nodes = Nodes(ch, Info::ADDRESSARRAYCOPY_ALL_PD_FROM_HD, head);
        // The walk is bounded by the file: a node takes 16 bytes at least.
        FUZZ_CHECK(static_cast<std::int64_t>(nodes.size()) <= (fileSize / 16 + 2) * 64);
        for (KoInt64 x : nodes) {
            ch->CK(1, x);
            ch->G_CN(x, Info::HD_NODE_SN, 0);
            KoInt64 kind = ch->G_T(1, x);
            KoUInt64 selector = kind == KoInt64(Info::DATA_PD)   ? Info::PD_DATA
                                : kind == KoInt64(Info::DATA_CD) ? Info::CD_DATA
                                                                 : 1;
            KoUInt64 n = ch->G_C_L(x, selector);
            if (n == static_cast<KoUInt64>(-1)) continue;
            FUZZ_CHECK(n <= static_cast<KoUInt64>(fileSize));
            std::vector<KoByte> buffer(static_cast<std::size_t>(n) + 1);
            ch->G_C(x, static_cast<KoInt64>(selector), buffer.data());
        }
    }
}

inline void OpenAndWalk(const std::string& path, bool write) {
    std::int64_t size = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        size = std::ftell(f);
        std::fclose(f);
    }
    KoChannel* ch = Open(path);
    if (!ch) return;
    Walk(ch, size);
    if (write) {
        // A write into a damaged file may be refused, never run off.
        KoInt64 x = ch->P_D(ch->G_TA(4), Info::DATA_LD);
        if (x > 0) ch->P_C(x, 1, "v", 1);
        ch->SYNC();
    }
    try {
        KoChannel::Close(&ch);
    } catch (KoException* e) {
        fuzz::Drop(e);
    }
}

}  // namespace dbfuzz
