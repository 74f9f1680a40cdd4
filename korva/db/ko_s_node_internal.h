#pragma once
// Helpers shared by the structured node kinds; not installed.

#include <initializer_list>
#include <vector>

#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_node_internal.h"

namespace korva::db {

struct SNodeCode {
    static constexpr KoInt64 FormatSlot = 2;
    static constexpr KoInt64 KindElement = 1;
    static constexpr KoInt64 LengthElement = 2;
    static constexpr KoInt64 ArgumentOutOfRange = KoDatabaseExceptionCode::ArgumentOutOfRange;
    static constexpr KoInt64 UnknownNodeType = KoDatabaseExceptionCode::UnknownNodeType;
    static constexpr KoInt64 UnknownStringEncoding = KoDatabaseExceptionCode::UnknownStringEncoding;
    static constexpr KoInt64 DataTypeException = KoDatabaseExceptionCode::DataTypeException;
    static constexpr KoInt32 TextAnsi = 0x2010100;
    static constexpr KoInt32 TextUtf16 = 0x2010200;
    static constexpr KoInt32 ArrayInt32 = 0x2040100;
    static constexpr KoInt32 ArrayData = 0x2060100;
};

// How a slot write treats the format array: set records code as the slot's type; raise
// lifts DATALEN to slot - 2; fill (when not 0) is given to the types of the slots skipped
// between the old DATALEN and the slot.
struct SlotType {
    bool set;
    KoInt32 code;
    KoInt32 fill;
    bool raise;
};

KoInt64 RecordOf(KoChannel* channel, KoInt64 entry);
[[noreturn]] void ThrowDatabase(KoInt64 code);
[[noreturn]] void ThrowPlain(KoInt64 code);

// The format array: element k, 0 where the bytes do not reach; DATALEN.
KoData* ReadFormat(KoChannel* channel, KoInt64 record);
KoInt32 Element(KoData* format, KoInt64 k);
KoInt32 Length(KoData* format);
bool WriteFormat(KoChannel* channel, KoInt64 record, KoData* format);
KoData* FormatImage(std::initializer_list<KoInt32> elements);

// Writes a slot and then the format array, keeping its count covering DATALEN + 2 and the
// slot. False when a write was refused.
bool WriteSlot(KoChannel* channel, KoInt64 record, KoInt64 slot, const void* bytes, KoInt64 length,
               const SlotType& type);

// KoSNode::Create, and with subList the entry's own empty list head made right after the
// entry (before any slot is written, so that nothing kept is disturbed by it).
KoInt64 CreateNode(KoChannel* channel, KoData* format, KoInt64 hd, bool subList);
// KoNodeFLD::Create, with the entry's own list head as above when subList, and with
// empty values of the given types, as AddData of each in turn leaves them.
KoInt64 CreateFieldList(KoChannel* channel, KoInt64 hd, bool subList,
                        const std::vector<KoInt32>& values);

bool PutNow(KoChannel* channel, KoInt64 record, KoInt64 slot);
bool PutArray(KoChannel* channel, KoInt64 record, KoInt64 slot, std::initializer_list<KoInt32> v);

// The list items of text and field lists (item i is slot i + 7): delete, and move by delta
// within 1..count. An i outside 1..count throws a KoException ArgumentOutOfRange.
bool DeleteItem(KoChannel* channel, KoInt64 record, KoInt64 i);
bool MoveItem(KoChannel* channel, KoInt64 record, KoInt64 i, KoInt64 delta);

}  // namespace korva::db
