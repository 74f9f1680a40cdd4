// Record package: any bytes are unpacked exactly when a reader written here from the
// format finds every count, offset and length inside the package and no two records
// sharing a byte; the records then carry
// the package's fields, and packing them again and unpacking that gives the same records.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "kivra/recorder/sg4_record.h"
#include "kivra/recorder/sg4_record_package_internal.h"
#include "korva/core/ko_data.h"

namespace {

using namespace kivra::recorder;

// Reads little-endian: 01 02 00 80 gives 0x80000201. The top byte is widened to unsigned first,
// because shifting it as an int could reach the sign bit.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Sums are 64-bit, so an offset near the 32-bit limit cannot wrap and look small. With count 1, a
// record at 12 with l = 2 and f = 12 ends at 12 + 12 + 12 + 2 = 38, so n must be at least 38.
bool Valid(const uint8_t* d, size_t n) {
    if (n < 8) return false;
    uint64_t count = U32(d + 4);
    if (count > 1023 || 8 + 4 * count > n) return false;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t at = U32(d + 8 + 4 * i);
        // The fixed 12 bytes must be known to fit before the two lengths at 8 and 10 are read.
        if (at < 8 + 4 * count || at + 12 > n) return false;
        uint64_t l = U16(d + at + 8), f = U16(d + at + 10);
        if (l > 128 || f % 12 != 0 || at + 12 + f + l > n) return false;
        spans.emplace_back(at, at + 12 + f + l);
    }
    std::sort(spans.begin(), spans.end());
    // Once sorted by start, comparing neighbours is enough. Records may touch, as 16 to 40 and 40
    // to 64 do, but a repeated offset fails because a span is at least 12 bytes long.
    for (size_t i = 1; i < spans.size(); i++)
        if (spans[i].first < spans[i - 1].second) return false;
    return true;
}

// Flattens the record into one list, six 16-bit values for each 12-byte step.
std::vector<uint16_t> Samples(SG4_Record* r) {
    std::vector<uint16_t> v;
    for (KoInt32 at = 0; at + 12 <= r->GetSize(); at += 12) {
        uint16_t s[6];
        r->ReadData(at, &s[0], &s[1], &s[2], &s[3], &s[4], &s[5]);
        v.insert(v.end(), s, s + 6);
    }
    return v;
}

std::vector<uint8_t> Mapping(SG4_Record* r) {
    std::vector<uint8_t> m(6);
    r->ReadChMapping(m.data(), 6);
    return m;
}

void Free(std::vector<SG4_Record*>& list) {
    for (SG4_Record* r : list) delete r;
    list.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    const bool valid = Valid(data, size);
    std::vector<SG4_Record*> records;
    try {
        records = UnpackRecords(data, static_cast<KoInt64>(size));
    } catch (KoException* e) {
        FUZZ_CHECK(e->GetCode() == KoExceptionCode::StructuralFailure);
        fuzz::Drop(e);
        // A refusal is right only if Valid also said no; records is still empty here, so nothing
        // needs freeing.
        FUZZ_CHECK(!valid);
        return 0;
    }
    FUZZ_CHECK(valid);
    FUZZ_CHECK(records.size() == U32(data + 4));
    for (size_t i = 0; i < records.size(); i++) {
        // Reading through these offsets relies on the valid check above.
        const uint8_t* p = data + U32(data + 8 + 4 * i);
        SG4_Record* r = records[i];
        FUZZ_CHECK(r->GetTriggerSignalWord() == U16(p));
        FUZZ_CHECK(Mapping(r) == std::vector<uint8_t>(p + 2, p + 8));
        FUZZ_CHECK(r->GetSize() == U16(p + 10) && r->GetOffsetStart() == 0 &&
                   r->GetOffsetEnd() == r->GetSize());
        std::vector<uint16_t> s = Samples(r);
        // Sample k lies 2 * k bytes after the 12-byte header, so sample 7 is at p + 26.
        for (size_t k = 0; k < s.size(); k++) FUZZ_CHECK(s[k] == U16(p + 12 + 2 * k));
    }

    KoData again;
    KoInt32 cut = 0;
    PackRecords(records, &again, &cut);
    FUZZ_CHECK(cut == 0);
    std::vector<SG4_Record*> back =
        UnpackRecords(static_cast<const KoByte*>(again.GetPointer()), again.GetSize());
    FUZZ_CHECK(back.size() == records.size());
    for (size_t i = 0; i < back.size(); i++) {
        // Fields are compared instead of package bytes, since Valid accepts gaps and records in
        // any order, which packing need not reproduce.
        FUZZ_CHECK(back[i]->GetTriggerSignalWord() == records[i]->GetTriggerSignalWord());
        FUZZ_CHECK(Mapping(back[i]) == Mapping(records[i]));
        FUZZ_CHECK(Samples(back[i]) == Samples(records[i]));
    }
    // Each unpacking made its own records, so both lists are freed.
    Free(back);
    Free(records);
    return 0;
}
