// The sensor's queue on a small tmpfs that fills up (ENOSPC), in a child process with a
// mount namespace of its own: skipped where the system lets no test mount one. The same cases
// run on a file-size limit in kivra_sensor_test.cpp.

#include <gtest/gtest.h>

#include "tests/kivra/module/sensor_fixture.h"

using namespace recordtest;
using namespace sensortest;

namespace {

class SensorOnSmallTmpfs : public InTempDir {
protected:
    void Run(int (*body)(FullDisk&)) {
        int code = InChild([&] {
            FullDisk disk(FullDisk::SmallTmpfs);
            return disk.Make() ? body(disk) : FullDisk::NotHere;
        });
        if (code == FullDisk::NotHere) GTEST_SKIP() << "no tmpfs may be mounted here";
        EXPECT_EQ(code, 0);
    }
};

}  // namespace

TEST_F(SensorOnSmallTmpfs, RefusalsCostNoStructureCheck) { Run(&RefusalsCostNoStructureCheck); }

TEST_F(SensorOnSmallTmpfs, RefusedParameterIsNeverSent) { Run(&RefusedParameterIsNeverSent); }
