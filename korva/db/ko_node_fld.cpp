/*
 * Keeps an ordered list of typed values in a structured node's record. Reads and writes by value
 * index add 7 to get the slot and go through the entry's record; value writes meet in WriteValue.
 * Creation puts the types of the starting values into the format array before the record is
 * filled. Text passes through KoConvert by the type recorded for the value, so PutString follows
 * the type already there and does not choose one.
 */
#include "korva/db/ko_node_fld.h"

#include <algorithm>

#include "korva/core/ko_convert.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_string.h"
#include "korva/db/ko_s_node_internal.h"

using namespace korva::db;

namespace {

// Takes the larger of the length the record holds and the fixed slot count, so an append cannot
// land among the fixed slots even when the record holds less.
KoInt64 DataLength(KoChannel* channel, KoInt64 record) {
    DataHold format(ReadFormat(channel, record));
    KoInt64 fixed = SNodeCode::ListFixedSlots;
    return std::max(HeldLength(channel, record, format.get(), fixed), fixed);
}

// Null data is written as a null pointer with length 0. The AddData form without data relies on
// this to append a value that has a type but no bytes.
bool WriteValue(KoChannel* channel, KoInt64 entry, KoInt64 slot, KoData* data,
                const SlotType& type) {
    return WriteSlot(channel, RecordOf(channel, entry), slot, data ? data->GetPointer() : nullptr,
                     data ? data->GetSize() : 0, type);
}

}  // namespace

KoInt64 KoNodeFLD::GetType() const { return LDTYPE::FLDTYPE; }

KoInt64 KoNodeFLD::Create(KoChannel* channel, KoInt64 hd) {
    return CreateFieldList(channel, hd, false, {}, nullptr);
}

KoInt64 korva::db::CreateFieldList(KoChannel* channel, KoInt64 hd, bool subList,
                                   const std::vector<KoInt32>& values, const NodeFill& more) {
    DataHold format(
        FormatImage({7, LDTYPE::FLDTYPE, 5, SNodeCode::TextUtf16, SNodeCode::TextUtf16,
                     SNodeCode::ArrayInt32, SNodeCode::ArrayInt32, SNodeCode::ArrayInt32}));
    // The values' types go into the format array at once: it reads as after AddData of
    // each value in turn, written once instead of once per value.
    KoInt64 n = static_cast<KoInt64>(values.size());
    // With n = 2 the array has 10 elements of 4 bytes: element 0 becomes 9, the length element
    // becomes 7, and the types go to elements 8 and 9, the places of values 1 and 2. These numbers
    // must change together.
    if (n > 0) {
        format->NewSize((n + 8) * 4, 0);
        format->SetValueInt32(0, static_cast<KoInt32>(n + 7));
        format->SetValueInt32(SNodeCode::LengthElement, static_cast<KoInt32>(n + 5));
        for (KoInt64 i = 0; i < n; ++i)
            format->SetValueInt32(i + 8, values[static_cast<std::size_t>(i)]);
    }
    return CreateNode(
        channel, format.get(), hd, subList,
        [&](KoInt64 record) {
            bool done = PutNow(channel, record, FLDTYPE::CREATEDATE);
            done = done && PutArray(channel, record, FLDTYPE::STATE, {1, 0});
            // Writing the last value makes the empty slots before it.
            return done && (n == 0 || KoNodeLD::PutData(channel, record, n + 7, nullptr, 0) == 1);
        },
        more);
}

KoUInt32 KoNodeFLD::AddData(KoData* data, KoInt32 type) {
    return AddData(channel, GetAddress(), data, type);
}
KoUInt32 KoNodeFLD::AddData(KoChannel* channel, KoInt64 entry, KoData* data, KoInt32 type) {
    // n is the new DATALEN, not the value's index. With three values DATALEN is 8, so n is 9 and
    // the data goes to slot 11, which is value 4 (4 + 7). The result 9 is that index plus 5,
    // leaving 0 free to mean a refused write.
    KoInt64 n = DataLength(channel, RecordOf(channel, entry)) + 1;
    SlotType slotType{true, type, 0, true};
    return WriteValue(channel, entry, n + 2, data, slotType) ? static_cast<KoUInt32>(n) : 0;
}
KoUInt32 KoNodeFLD::AddData(KoInt32 type) { return AddData(channel, GetAddress(), nullptr, type); }
KoUInt32 KoNodeFLD::AddData(KoChannel* channel, KoInt64 entry, KoInt32 type) {
    return AddData(channel, entry, nullptr, type);
}

bool KoNodeFLD::PutData(KoInt64 i, KoData* data, KoInt32 type) {
    return PutData(channel, GetAddress(), i, data, type);
}
bool KoNodeFLD::PutData(KoChannel* channel, KoInt64 entry, KoInt64 i, KoData* data, KoInt32 type) {
    // Keeps i + 7 within LastSlot. The limit is lowered by 7 instead of raising i, so a huge i
    // cannot overflow the test.
    if (i < 0 || i > SNodeCode::LastSlot - 7) ThrowDatabase(SNodeCode::ArgumentOutOfRange);
    SlotType slotType{true, type, 0, true};
    return WriteValue(channel, entry, i + 7, data, slotType);
}
bool KoNodeFLD::PutData(KoInt32 i, KoData* data) { return PutData(channel, GetAddress(), i, data); }
bool KoNodeFLD::PutData(KoChannel* channel, KoInt64 entry, KoInt32 i, KoData* data) {
    if (i < 0) ThrowDatabase(SNodeCode::ArgumentOutOfRange);
    // The leading false says that no type is supplied, so the value keeps its recorded one. Below,
    // i is widened before 7 is added, so an i near INT32_MAX does not overflow.
    SlotType slotType{false, 0, 0, true};
    return WriteValue(channel, entry, static_cast<KoInt64>(i) + 7, data, slotType);
}

KoData* KoNodeFLD::GetData(KoInt64 i) { return KoSNode::GetData(i + 7); }
KoInt64 KoNodeFLD::GetData(KoChannel* channel, KoInt64 entry, KoInt64 i, KoData* out) {
    return KoNodeLD::GetData(channel, RecordOf(channel, entry), i + 7, out);
}
// The raw buffer carries no size, so the caller must provide enough room; GetDataSize for the same
// i gives the length.
KoInt64 KoNodeFLD::GetData(KoChannel* channel, KoInt64 entry, KoInt64 i, void* buffer) {
    return KoNodeLD::GetData(channel, RecordOf(channel, entry), i + 7, buffer);
}

KoInt32 KoNodeFLD::GetDataType(KoInt64 i) { return KoSNode::GetDataType(i + 7); }
KoInt32 KoNodeFLD::GetDataType(KoChannel* channel, KoInt64 entry, KoInt64 i) {
    return KoSNode::GetDataType(channel, entry, i + 7);
}

KoInt64 KoNodeFLD::GetDataSize(KoInt64 i) { return GetDataSize(channel, GetAddress(), i); }
KoInt64 KoNodeFLD::GetDataSize(KoChannel* channel, KoInt64 entry, KoInt64 i) {
    return KoNodeLD::GetSize(channel, RecordOf(channel, entry), i + 7);
}

KoInt32 KoNodeFLD::DataCount() { return DataCount(channel, GetAddress()); }
KoInt32 KoNodeFLD::DataCount(KoChannel* channel, KoInt64 entry) {
    // HeldLength lies within 0..LastSlot - 2: the count fits.
    return static_cast<KoInt32>(HeldCount(channel, RecordOf(channel, entry)));
}

// Here and in MoveData, i is passed on as the value's own number, without the 7.
bool KoNodeFLD::DeleteData(KoInt32 i) { return DeleteItem(channel, Record(), i); }

bool KoNodeFLD::MoveData(KoInt32 i, KoInt32 delta) { return MoveItem(channel, Record(), i, delta); }

// Only the type comes from value i. The data may come from anywhere, and nothing is written to the
// node.
KoString* KoNodeFLD::ValuesConvert(KoInt64 i, KoData* data) {
    return KoConvert::DataToText(data, GetDataType(i));
}

KoData* KoNodeFLD::ValuesConvert(KoInt64 i, KoString* text) {
    return KoConvert::TextToData(text, GetDataType(i));
}

KoString* KoNodeFLD::GetString(KoInt64 i) {
    DataHold value(GetData(i));
    return ValuesConvert(i, value.get());
}

bool KoNodeFLD::PutString(KoInt64 i, KoString* text) {
    // The range test must precede the narrowing cast below: without it, i = 4294967297 would be
    // cut to 1 and overwrite value 1.
    if (i < 0 || i > SNodeCode::LastSlot - 7) ThrowDatabase(SNodeCode::ArgumentOutOfRange);
    DataHold value(ValuesConvert(i, text));
    return PutData(static_cast<KoInt32>(i), value.get());
}

KoDateTime* KoNodeFLD::GetCreateDate() { return GetDate(FLDTYPE::CREATEDATE); }
KoDateTime* KoNodeFLD::GetChangeDate() { return GetDate(FLDTYPE::CHANGEDATE); }

// The form without an index uses element 1, the single state element that creation sets to 0.
KoInt32 KoNodeFLD::GetState() { return KoSNode::GetState(FLDTYPE::STATE, 1); }
KoInt32 KoNodeFLD::GetState(KoInt32 i) { return KoSNode::GetState(FLDTYPE::STATE, i); }
bool KoNodeFLD::SetState(KoInt32 v) { return KoSNode::SetState(FLDTYPE::STATE, v, 1); }
bool KoNodeFLD::SetState(KoInt32 v, KoInt32 i) { return KoSNode::SetState(FLDTYPE::STATE, v, i); }
