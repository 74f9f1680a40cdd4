#pragma once
// Helpers shared by the structured node kinds; not installed.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_node_internal.h"

namespace korva::db {

struct SNodeCode {
    static constexpr KoInt64 FormatSlot = 2;
    static constexpr KoInt64 KindElement = 1;
    static constexpr KoInt64 LengthElement = 2;
    // Slots are counted by the int32 format array: the highest one its elements can name.
    // DATALEN, the slots in use after slot 2, is then at most LastSlot - 2.
    static constexpr KoInt64 LastSlot = INT32_MAX;
    // The text, name, state and two date slots that come before a text or field list's
    // items: a sound list's DATALEN is never below them.
    static constexpr KoInt64 ListFixedSlots = 5;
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
// DATALEN as far as the file holds it: past the array's own elements or below the kind's
// `fixed` slots (damage) what the array and the record's slots hold, so that a stated length
// costs no memory or file room of its own and an item added never lands on a fixed slot.
// Within 0..LastSlot - 2.
KoInt64 HeldLength(KoChannel* channel, KoInt64 record, KoData* format, KoInt64 fixed = 0);
// The items of a text or field list, past their fixed slots, in 64 bits; never below 0.
KoInt64 HeldCount(KoChannel* channel, KoInt64 record);
bool WriteFormat(KoChannel* channel, KoInt64 record, KoData* format);
KoData* FormatImage(std::initializer_list<KoInt32> elements);

// Writes a slot and then the format array, keeping its count covering DATALEN + 2 and the
// slot. False when a write was refused.
bool WriteSlot(KoChannel* channel, KoInt64 record, KoInt64 slot, const void* bytes, KoInt64 length,
               const SlotType& type);

// Writes into a new node's record before its entry is linked; false when refused.
using NodeFill = std::function<bool(KoInt64 record)>;

// KoSNode::Create: the record made whole first (the format, then what fill and more write,
// when given), and only then its entry, linked at the end of hd in one step, with its own
// empty list head when subList. No other thread meets the node half made, and a refused
// write leaves it in no list. The entry, or -1.
KoInt64 CreateNode(KoChannel* channel, KoData* format, KoInt64 hd, bool subList,
                   const NodeFill& fill, const NodeFill& more = nullptr);
// The kinds' Create, with more (when given) written into the record before the link.
// KoNodeFLD::Create also with the entry's own list head when subList, and with empty
// values of the given types, as AddData of each in turn leaves them.
KoInt64 CreateTextList(KoChannel* channel, KoInt64 hd, const NodeFill& more);
KoInt64 CreateFieldList(KoChannel* channel, KoInt64 hd, bool subList,
                        const std::vector<KoInt32>& values, const NodeFill& more);
KoInt64 CreateBitmapList(KoChannel* channel, KoInt64 hd, const NodeFill& more);
KoInt64 CreateWaveList(KoChannel* channel, KoInt64 hd, const NodeFill& more);
// KoSNode::Create of a kind, named before it is linked when name is not null.
KoInt64 CreateNamed(KoChannel* channel, KoInt32 ldType, KoInt64 hd, KoString* name);

// The name slot of a kind (KoSNode::NameSlot); the name written there, UTF-16LE, into a
// record of that kind.
KoInt64 NameSlotOf(KoInt32 kind);
bool WriteName(KoChannel* channel, KoInt64 record, KoInt32 kind, KoString* name);

bool PutNow(KoChannel* channel, KoInt64 record, KoInt64 slot);
bool PutArray(KoChannel* channel, KoInt64 record, KoInt64 slot, std::initializer_list<KoInt32> v);

// The list items of text and field lists (item i is slot i + 7): delete, and move by delta
// within 1..count. An i outside 1..count throws a KoException ArgumentOutOfRange.
bool DeleteItem(KoChannel* channel, KoInt64 record, KoInt64 i);
bool MoveItem(KoChannel* channel, KoInt64 record, KoInt64 i, KoInt64 delta);

}  // namespace korva::db
