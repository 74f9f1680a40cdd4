// Record file: any file is read whole or refused. Its bytes go back through the saving
// table to exactly the file, and the package inside is unpacked exactly when it is sound
// (its every offset and length inside it, no two records sharing a byte); refusals carry
// the structural-failure code.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "kivra/recorder/sg4_record.h"
#include "kivra/recorder/sg4_record_package_internal.h"
#include "korva/core/ko_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivra::recorder;
    fuzz::StartLibrary();
    KoData package, file;
    FromRecordFile(data, static_cast<KoInt64>(size), &package);
    FUZZ_CHECK(package.GetSize() == static_cast<KoInt64>(size));
    const auto* plain = static_cast<const KoByte*>(package.GetPointer());
    for (size_t i = 0; i < size; i++) FUZZ_CHECK(RecordFileSaveMap[plain[i]] == data[i]);
    ToRecordFile(&package, &file);
    FUZZ_CHECK(file.Equals(data, static_cast<KoInt64>(size)));

    try {
        std::vector<SG4_Record*> records = UnpackRecords(plain, package.GetSize());
        FUZZ_CHECK(records.size() == PackageCount(plain, package.GetSize()));
        for (SG4_Record* r : records) {
            FUZZ_CHECK(r->GetSize() % 12 == 0 && r->GetSize() <= 65532);
            delete r;
        }
    } catch (KoException* e) {
        FUZZ_CHECK(e->GetCode() == KoExceptionCode::StructuralFailure);
        fuzz::Drop(e);
    }
    return 0;
}
