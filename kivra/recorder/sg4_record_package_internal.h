#pragma once
// The record package and the record file of the signal recorder (library-internal).
//
// Record package, all integers little-endian, no gaps, no magic, size or checksum:
//   0   4      format word, always 1 (a reader ignores it)
//   4   4      n: the number of records, at most 1023
//   8   4 x n  the offset of each record from the start of the package
//   at each offset: the trigger signal (2), the channel mapping (6, channels A to F),
//   L the name's length in bytes (2, at most 128), D the frame bytes (2, whole frames, at
//   most 65532), the D / 12 frames, the name in UTF-8 without terminator.
// Record file: the package with every byte replaced through the saving table; loading
// replaces them back through its inverse.
//
// Every count, offset and length of a package is checked before use, and no two records
// may share a byte: a malformed package is refused with StructuralFailure (512) and yields
// no record at all.

#include <vector>

#include "korva/core/ko_types.h"

class KoData;
class SG4_Record;

namespace kivra::recorder {

inline constexpr KoInt64 PackageHead = 8;
inline constexpr KoInt64 RecordHead = 12;
inline constexpr KoInt64 MaxRecords = 1023;
inline constexpr KoInt64 MaxNameBytes = 128;
inline constexpr KoInt64 MaxFrameBytes = 65532;
// The largest package the packer can make; no larger record file is read.
inline constexpr KoInt64 MaxPackageSize =
    PackageHead + 4 * MaxRecords + MaxRecords * (RecordHead + MaxFrameBytes + MaxNameBytes);

// The pair of substitution tables of record files, each the other's inverse.
extern const KoByte RecordFileSaveMap[256];
extern const KoByte RecordFileLoadMap[256];

// Packs the records (in order) into the package, replacing what it held; returns its size.
// More than 1023 records throw ArgumentOutOfRange (256) with the package emptied. A record
// whose part to play is longer than 65532 bytes has its offset end moved to fit, and is
// counted in *cut.
KoInt64 PackRecords(const std::vector<SG4_Record*>& records, KoData* package, KoInt32* cut);

// The records of a package, new and owned by the caller; throws StructuralFailure (512)
// for a malformed package, having freed what it made.
std::vector<SG4_Record*> UnpackRecords(const KoByte* bytes, KoInt64 size);

// A record file's bytes for a package: a scrambled copy in file, the package untouched.
void ToRecordFile(KoData* package, KoData* file);
// The package inside a record file's bytes. A file larger than any package the packer
// makes is refused with StructuralFailure (512).
void FromRecordFile(const KoByte* bytes, KoInt64 size, KoData* package);

// The record count a package states (0 for one shorter than its head).
KoUInt32 PackageCount(const KoByte* bytes, KoInt64 size);

}  // namespace kivra::recorder
