// The journal and the write-back side files from arbitrary bytes. The first byte picks the
// target: even, the bytes overlay the journal lists of a journaled file (from W0 on), which
// is then opened, marked and rolled back to every record and mark; odd, the bytes become
// the pre-image side file (1 and 3 mod 8) or the commit log (5 and 7 mod 8, the log's magic
// in front for 5) beside a valid file, with a correct checksum when the byte is 1 mod 4, so
// the open's recovery parses them. Either way the file must open or be refused cleanly,
// and its walk must stay inside it.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/db_fuzz_common.h"
#include "fuzz/fuzz_common.h"
#include "korva/core/ko_string_factory.h"

namespace {

// A journaled file with a few writes, a mark and a branch, made once.
const std::string& Base() {
    static std::string bytes = [] {
        std::string path = dbfuzz::Folder() + "/base.db";
        KoString* name = KoStringFactory::CreateString(path.c_str());
        FUZZ_CHECK(KoChannel::Create(name, 5, 3, true));
        KoStringFactory::Recycle(&name);
        KoChannel* ch = dbfuzz::Open(path);
        FUZZ_CHECK(ch != nullptr);
        KoInt64 h = ch->P_HD();
        ch->P_A(h, dbfuzz::Info::HD_PREV, 1);
        KoInt64 mark = ch->AD_TS();
        ch->P_A(h, dbfuzz::Info::HD_PREV, 2);
        ch->P_D(ch->G_TA(4), dbfuzz::Info::DATA_LD);
        ch->AB_CB(ch->G_A(mark, dbfuzz::Info::RD_P));
        ch->P_A(h, dbfuzz::Info::HD_PREV, 3);
        KoChannel::Close(&ch);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        std::string out;
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<char>(c));
        std::fclose(f);
        return out;
    }();
    return bytes;
}

std::uint64_t Fnv1a(const std::vector<std::uint8_t>& v) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : v) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::StartLibrary();
    if (size < 1 || size > 1 << 16) return 0;
    std::string path = dbfuzz::Folder() + "/j.db";
    std::string image = Base();
    std::uint8_t pick = data[0];
    ++data;
    --size;
    if (pick % 2 == 0) {
        for (std::size_t i = 0; i < size && 719 + i < image.size(); ++i)
            image[719 + i] = static_cast<char>(data[i]);
        dbfuzz::WriteFile(path, image.data(), image.size());
    } else {
        dbfuzz::WriteFile(path, image.data(), image.size());
        bool log = pick % 8 >= 5;
        std::vector<std::uint8_t> side;
        if (pick % 8 == 5) side = {'K', 'O', 'D', 'B', 'L', 'O', 'G', '1'};
        side.insert(side.end(), data, data + size);
        if (pick % 4 == 1) {
            std::uint64_t sum = Fnv1a(side);
            for (int i = 0; i < 8; ++i) side.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
        }
        std::string folder = dbfuzz::Folder() + "/.kodb";
        mkdir(folder.c_str(), 0777);
        dbfuzz::WriteFile(folder + (log ? "/j.db.log" : "/j.db.pre"), side.data(), side.size());
    }
    KoChannel* ch = dbfuzz::Open(path);
    if (!ch) return 0;
    ch->G_WPS();
    std::vector<KoInt64> marks = dbfuzz::Nodes(ch, dbfuzz::Info::ADDRESSARRAYCOPY_SHNAPSHOTS, 0);
    dbfuzz::Nodes(ch, dbfuzz::Info::ADDRESSARRAYCOPY_ROLLBACKMARKS, 16);
    std::vector<KoInt64> targets;
    for (KoInt64 m : marks)
        if (ch->G_T(1, m) == KoInt64(dbfuzz::Info::DATA_RD))
            targets.push_back(ch->G_A(m, dbfuzz::Info::RD_P));
    KoInt64 w0 = ch->G_TA(5) ? ch->G_CN(ch->G_TA(5), dbfuzz::Info::SN_GET_DATA_FROM_HD, 1) : 0;
    if (w0 > 0 && ch->G_T(1, w0) == KoInt64(dbfuzz::Info::DATA_AD))
        for (KoInt64 x : dbfuzz::Nodes(ch, dbfuzz::Info::ADDRESSARRAYCOPY_PD_FROM_HD,
                                       ch->G_A(w0, dbfuzz::Info::AD_FREE)))
            targets.push_back(x);
    if (targets.size() > 32) targets.resize(32);
    ch->AD_TS();
    for (KoInt64 t : targets) ch->AB_CB(t);
    std::int64_t fileSize = static_cast<std::int64_t>(image.size()) + (1 << 20);
    dbfuzz::Walk(ch, fileSize);
    try {
        KoChannel::Close(&ch);
    } catch (KoException* e) {
        fuzz::Drop(e);
    }
    return 0;
}
