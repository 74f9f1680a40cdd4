/*
 * Reads and writes nodes whose record describes itself: an int32 array in slot 2 gives the kind,
 * the number of slots in use and the type of a slot. Text goes in through EncodeSlot and
 * WriteSlot, which store the bytes and then bring the array into line, and comes back through
 * DecodeSlot, which picks the decoder by the recorded type. Calls that take an entry find its
 * record with RecordOf and then share the record-based path. New nodes are filled first, and
 * CreateNode links them last. The array is not cached: operations read it from the record when
 * they need it.
 */
#include "korva/db/ko_s_node.h"

#include <algorithm>
#include <cstdint>

#include "korva/core/ko_date_time.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_db_access_internal.h"
#include "korva/db/ko_s_node_internal.h"
#include "korva/korva.h"
#include "korva/services/ko_package.h"

using korva::Arg;
using korva::db::DataHold;
using korva::db::WriteWatch;
using Info = KoDatabaseInfo;

const KoInt32 LDTYPE::LDTYPEVALUE = 0x1000000;
const KoInt32 LDTYPE::TLDTYPE = 0x1000100;
const KoInt32 LDTYPE::BLDTYPE = 0x1000200;
const KoInt32 LDTYPE::FLDTYPE = 0x1000300;
const KoInt32 LDTYPE::WLDTYPE = 0x1000400;

const KoInt32 LDSLOTS::DATAFORMAT = 2;
const KoInt32 LDSLOTS::LDFORMAT = 1;
const KoInt32 LDSLOTS::DATALEN = 2;

// These numbers describe stored records, so changing one makes existing nodes read the wrong slot.
// NameSlotOf and TextSlot repeat the name and text numbers as literals and have to change with
// them.
const KoInt32 TLDTYPE::TEXT = 3, TLDTYPE::NAME = 4, TLDTYPE::STATE = 5, TLDTYPE::CREATEDATE = 6,
              TLDTYPE::CHANGEDATE = 7;
const KoInt32 FLDTYPE::TEXT = 3, FLDTYPE::NAME = 4, FLDTYPE::STATE = 5, FLDTYPE::CREATEDATE = 6,
              FLDTYPE::CHANGEDATE = 7;
const KoInt32 BLDTYPE::BMPDATA = 3, BLDTYPE::BMPDATALEN = 4, BLDTYPE::TBMPDATA = 5,
              BLDTYPE::TBMPDATALEN = 6, BLDTYPE::NAME = 7, BLDTYPE::TEXT = 8, BLDTYPE::STATE = 9,
              BLDTYPE::INFO = 10, BLDTYPE::CREATEDATE = 11, BLDTYPE::CHANGEDATE = 12;
const KoInt32 WLDTYPE::WAVWDATA = 3, WLDTYPE::NAME = 4, WLDTYPE::TEXT = 5, WLDTYPE::STATE = 6,
              WLDTYPE::CREATEDATE = 7, WLDTYPE::CHANGEDATE = 8;
const KoInt32 BLDSTATE::DEFAULT = 0;
const KoInt32 BLDSTATE::EMPTY = 1;

namespace korva::db {

KoInt64 RecordOf(KoChannel* channel, KoInt64 entry) {
    return channel->G_A(entry, static_cast<KoInt64>(Info::PD_LD_A));
}

// Throws a pointer, so handlers catch KoException*. NameSlotOf and TextSlot end on this call
// without a return value, so it must never come back.
void ThrowDatabase(KoInt64 code) {
    throw KoExceptionFactory::CreateDatabaseException(static_cast<KoUInt64>(code));
}

void ThrowPlain(KoInt64 code) { throw KoExceptionFactory::CreateException(code); }

KoData* ReadFormat(KoChannel* channel, KoInt64 record) {
    return ReadContents(channel, record, SNodeCode::FormatSlot);
}

// Bounds k by the bytes the buffer has, not by the count in element 0, which may be damaged. A
// 36-byte array holds elements 0 to 8, so k = 9 gives 0, the same answer as a slot without a
// recorded type.
KoInt32 Element(KoData* format, KoInt64 k) {
    if (k < 0 || (k + 1) * 4 > format->GetSize()) return 0;
    return format->GetValueInt32(k);
}

KoInt32 Length(KoData* format) { return Element(format, SNodeCode::LengthElement); }

// Gives the number of slots in use after slot 2, accepting DATALEN only as far as the array or the
// record backs it. Take fixed 0, an array with elements up to 8 (six slots covered) and a record
// of 12 slots: a DATALEN of 6 is returned at once, 8 is kept because the record holds ten slots
// after slot 2, 50 is cut to 10, and -1 becomes 10.
KoInt64 HeldLength(KoChannel* channel, KoInt64 record, KoData* format, KoInt64 fixed) {
    KoInt64 length = Length(format);
    // A sound array holds an element for every slot in use (DATALEN + 2 of them).
    KoInt64 covered = std::min<KoInt64>(Element(format, 0), format->GetSize() / 4 - 1) - 2;
    if (length >= fixed && length <= covered) return length;
    // Past its own elements, DATALEN names no more slots than the record holds; one below
    // the kind's fixed slots (a negative one) names none at all, and what the array and the
    // record hold stands for it.
    KoInt64 slots = KoNodeLD::FieldCount(channel, record) - 2;
    // The upper limit leaves room for slots 1 and 2: length + 2 is the highest slot in use and
    // must still be one the array can name.
    KoInt64 held = std::clamp<KoInt64>(std::max(covered, slots), 0, SNodeCode::LastSlot - 2);
    return length < fixed ? held : std::min(length, held);
}

// Passing fixed on makes a DATALEN below it count as damaged. A record with fewer slots than that
// gives 0 rather than a negative count.
KoInt64 HeldCount(KoChannel* channel, KoInt64 record) {
    DataHold format(ReadFormat(channel, record));
    KoInt64 fixed = SNodeCode::ListFixedSlots;
    return std::max<KoInt64>(HeldLength(channel, record, format.get(), fixed) - fixed, 0);
}

bool WriteFormat(KoChannel* channel, KoInt64 record, KoData* format) {
    return KoNodeLD::PutData(channel, record, SNodeCode::FormatSlot, format) == 1;
}

// Lays the values out as given, so the caller supplies element 0, the count of those that follow:
// {1, 0} is one word of value 0. The caller owns the buffer.
KoData* FormatImage(std::initializer_list<KoInt32> elements) {
    KoData* image = KoDataFactory::CreateData();
    image->NewSize(static_cast<KoInt64>(elements.size()) * 4);
    KoInt64 k = 0;
    for (KoInt32 v : elements) image->SetValueInt32(k++, v);
    return image;
}

namespace {

// Makes the array hold elements up to last: zero elements added, the count raised to
// last, and a count that claims more elements than the bytes hold cut down to them.
void Cover(KoData* format, KoInt64 last) {
    if (last > SNodeCode::LastSlot) ThrowDatabase(SNodeCode::ArgumentOutOfRange);
    // For last = 9 and a 36-byte array whose count is 8, the buffer grows to 40 bytes and the
    // count becomes 9. A count of 500 would be cut to 9 as well, the last element those bytes
    // hold.
    KoInt64 count = Element(format, 0);
    if (format->GetSize() < (last + 1) * 4) format->NewSize((last + 1) * 4, 0);
    if (format->GetSize() < (last + 1) * 4)
        throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
    KoInt64 elements = std::min(format->GetSize() / 4 - 1, SNodeCode::LastSlot);
    if (count < last) count = last;
    if (count > elements) count = elements;
    format->SetValueInt32(0, static_cast<KoInt32>(count));
}

}  // namespace

bool WriteSlot(KoChannel* channel, KoInt64 record, KoInt64 slot, const void* bytes, KoInt64 length,
               const SlotType& type) {
    // The bytes go first: a refused write leaves the format array as it was. The format
    // array then covers every slot in use with an element, so that a later delete or move
    // never reads an element that is not there; a slot it cannot name is refused first.
    if (slot > SNodeCode::LastSlot) ThrowDatabase(SNodeCode::ArgumentOutOfRange);
    if (KoNodeLD::PutData(channel, record, slot, bytes, length) != 1) return false;
    DataHold format(ReadFormat(channel, record));
    KoInt64 oldLength = HeldLength(channel, record, format.get());
    // Writing slot 12 while six slots are in use gives 12 - 2 = 10. A slot inside the present
    // length leaves it alone, so rewriting an early slot never shortens the list.
    KoInt64 newLength = type.raise && slot - 2 > oldLength ? slot - 2 : oldLength;
    bool covered = Element(format.get(), 0) >= newLength + 2 &&
                   format->GetSize() >= (newLength + 3) * 4 &&
                   (!type.set ||
                    (Element(format.get(), 0) >= slot && Element(format.get(), slot) == type.code));
    // Comparing with the stored DATALEN, not the corrected one, makes a damaged length fail this
    // test and get rewritten below. Rewriting a slot whose type is already recorded ends here
    // without a second write.
    if (newLength == Length(format.get()) && covered) return true;
    Cover(format.get(), newLength + 2);
    // Matters when the length is not raised: the slot may then lie past newLength + 2 and still
    // needs an element for its code.
    if (type.set) Cover(format.get(), slot);
    // With an old length of 6 and slot 12 this visits elements 9 to 11, the skipped slots, and
    // keeps codes already recorded there.
    if (type.fill != 0)
        for (KoInt64 k = oldLength + 3; k < slot; ++k)
            if (Element(format.get(), k) == 0) format->SetValueInt32(k, type.fill);
    if (type.set) format->SetValueInt32(slot, type.code);
    format->SetValueInt32(SNodeCode::LengthElement, static_cast<KoInt32>(newLength));
    return WriteFormat(channel, record, format.get());
}

// Writes the bytes only. GetDate reads them back, but it needs the slot's type to be recorded as
// ARRAYINT32 by other means, such as the format array a node is created with.
bool PutNow(KoChannel* channel, KoInt64 record, KoInt64 slot) {
    KoDateTime now(KoEnvironment::GetCurrentTimestamp());
    DataHold image(KoDataFactory::CreateData());
    now.ToData(image.get());
    return KoNodeLD::PutData(channel, record, slot, image.get()) == 1;
}

bool PutArray(KoChannel* channel, KoInt64 record, KoInt64 slot, std::initializer_list<KoInt32> v) {
    DataHold image(FormatImage(v));
    return KoNodeLD::PutData(channel, record, slot, image.get()) == 1;
}

// Removes item i, kept in slot i + 7, together with its type element. With DATALEN 8 there are
// three items; deleting item 2 drops element 9, moves element 10 to 9 and leaves DATALEN 7.
bool DeleteItem(KoChannel* channel, KoInt64 record, KoInt64 i) {
    DataHold format(ReadFormat(channel, record));
    KoInt64 length = HeldLength(channel, record, format.get());
    if (i < 1 || i > length - 5) ThrowPlain(KoExceptionCode::ArgumentOutOfRange);
    Cover(format.get(), length + 2);
    KoInt64 total = Element(format.get(), 0);
    DataHold shorter(KoDataFactory::CreateData());
    shorter->NewSize(total * 4);
    for (KoInt64 k = 0, to = 0; k <= total; ++k)
        if (k != i + 7) shorter->SetValueInt32(to++, Element(format.get(), k));
    shorter->SetValueInt32(0, static_cast<KoInt32>(total - 1));
    shorter->SetValueInt32(SNodeCode::LengthElement, static_cast<KoInt32>(length - 1));
    // The array is written before the slot is removed, so a refusal here leaves the slots as they
    // were.
    if (!WriteFormat(channel, record, shorter.get())) return false;
    return KoNodeLD::FieldDelete(channel, record, i + 7) == 0;
}

// Moves item i and its type code together, keeping the target inside the list: of five items,
// moving item 4 by 3 becomes a move by 1, and moving item 2 by -4 becomes a move by -1.
bool MoveItem(KoChannel* channel, KoInt64 record, KoInt64 i, KoInt64 delta) {
    DataHold format(ReadFormat(channel, record));
    KoInt64 count = HeldLength(channel, record, format.get()) - 5;
    if (i < 1 || i > count) ThrowPlain(KoExceptionCode::ArgumentOutOfRange);
    if (delta < 1 && i + delta < 1) delta = 1 - i;
    if (delta >= 1 && i + delta > count) delta = count - i;
    if (delta == 0) return true;
    Cover(format.get(), count + 7);
    // Stores the length that count came from, so a damaged DATALEN is put right by the same write.
    format->SetValueInt32(SNodeCode::LengthElement, static_cast<KoInt32>(count + 5));
    KoInt64 step = delta > 0 ? 1 : -1;
    // Swaps neighbours, so the item's code travels to its new place and the codes it passes shift
    // by one. For i = 2 and delta = 2 it swaps elements 9 and 10, then 10 and 11. The codes must
    // end in the order the slots have after FieldMove.
    for (KoInt64 k = i + 7; k != i + delta + 7; k += step) {
        KoInt32 a = Element(format.get(), k), b = Element(format.get(), k + step);
        format->SetValueInt32(k, b);
        format->SetValueInt32(k + step, a);
    }
    if (!WriteFormat(channel, record, format.get())) return false;
    return KoNodeLD::FieldMove(channel, record, i + 7, delta) == 0;
}

}  // namespace korva::db

using namespace korva::db;

namespace {

KoString* NewString() { return KoStringFactory::CreateString(); }

KoInt64 ChannelValue(KoChannel* channel) {
    return static_cast<KoInt64>(reinterpret_cast<std::uintptr_t>(channel));
}

// The recorded type picks the decoder, so a slot with no recorded type (0) throws
// UnknownStringEncoding even when it is empty.
void DecodeSlot(KoChannel* channel, KoInt64 record, KoInt64 slot, KoString* out) {
    if (slot < 0) ThrowPlain(KoExceptionCode::ArgumentOutOfRange);
    if (!out) ThrowPlain(KoExceptionCode::NullPointer);
    KoInt64 type = KoSNode::GetDataTypeByLD(channel, record, slot);
    if (type != SNodeCode::TextAnsi && type != SNodeCode::TextUtf16)
        ThrowDatabase(SNodeCode::UnknownStringEncoding);
    DataHold bytes(ReadContents(channel, record, slot));
    KoEncoding::GetString(type, bytes.get(), out);
}

bool EncodeSlot(KoChannel* channel, KoInt64 record, KoInt64 slot, KoString* text,
                KoInt64 encoding) {
    // Slots 1 and 2 are the record's head and its format array: text never goes there.
    if (slot < 3) ThrowDatabase(SNodeCode::ArgumentOutOfRange);
    if (encoding != SNodeCode::TextAnsi && encoding != SNodeCode::TextUtf16)
        ThrowDatabase(SNodeCode::UnknownStringEncoding);
    DataHold bytes(KoDataFactory::CreateData());
    // A null text stores an empty slot that is still recorded with the encoding, so DecodeSlot
    // accepts it later.
    if (text) KoEncoding::GetData(encoding, text, bytes.get());
    // Records the encoding and raises DATALEN, but gives skipped slots no type (fill 0).
    SlotType type{true, static_cast<KoInt32>(encoding), 0, true};
    return WriteSlot(channel, record, slot, bytes->GetPointer(), bytes->GetSize(), type);
}

// The int32 array of state words: the slot itself, or element 0 of the package image that
// an ARRAYDATA slot holds, read and written alike in the 32-bit package layout.
KoData* ReadStateArray(KoChannel* channel, KoInt64 record, KoInt64 slot, KoInt32 type) {
    KoData* image = ReadContents(channel, record, slot);
    if (type == SNodeCode::ArrayInt32) return image;
    // From here the image is only a source, freed by hold. The array is copied out because the
    // result has to outlive the package.
    DataHold hold(image);
    KoData* copy = KoDataFactory::CreateData();
    if (image->GetSize() == 0) return copy;
    KoPackage32* package = nullptr;
    try {
        package = KoPackage32::Deserialize(image);
        if (package->Count() > 0) {
            KoData* array = package->GetElement(0);
            copy->Set(array);
            package->Recycle(&array);
        }
    } catch (KoException*) {
        // Frees both before passing the exception on, since copy has no holder of its own.
        if (package) KoPackage32::Recycle(&package);
        KoDataFactory::Recycle(&copy);
        throw;
    }
    KoPackage32::Recycle(&package);
    return copy;
}

bool WriteStateArray(KoChannel* channel, KoInt64 record, KoInt64 slot, KoInt32 type,
                     KoData* array) {
    if (type == SNodeCode::ArrayInt32) return KoNodeLD::PutData(channel, record, slot, array) == 1;
    // The stored package is read first so that replacing element 0 keeps its other elements; an
    // empty slot starts a new package.
    DataHold old(ReadContents(channel, record, slot));
    DataHold image(KoDataFactory::CreateData());
    KoPackage32* package = nullptr;
    try {
        package = old->GetSize() > 0 ? KoPackage32::Deserialize(old.get()) : new KoPackage32();
        if (package->Count() > 0)
            package->SetElement(0, array);
        else
            package->Add(0, array, static_cast<KoUInt64>(SNodeCode::ArrayInt32));
        KoPackage32::Serialize(package, image.get());
    } catch (KoException*) {
        if (package) KoPackage32::Recycle(&package);
        throw;
    }
    KoPackage32::Recycle(&package);
    return KoNodeLD::PutData(channel, record, slot, image.get()) == 1;
}

KoInt32 StateType(KoChannel* channel, KoInt64 record, KoInt64 slot) {
    KoInt32 type = KoSNode::GetDataTypeByLD(channel, record, slot);
    if (type != SNodeCode::ArrayInt32 && type != SNodeCode::ArrayData)
        ThrowDatabase(SNodeCode::DataTypeException);
    return type;
}

}  // namespace

// Opens the node and reads its name and text, so the record's kind must be one of the four and
// both slots must be recorded as text; otherwise construction throws. The four pointers start as
// null so that the handler can free whatever had been made by then.
KoSNode::KoSNode(KoChannel* channel, KoInt64 entry)
    : KoNodePD(channel, entry), ld(nullptr), pd(nullptr), name(nullptr), text(nullptr) {
    try {
        ld = new KoNodeLD(channel, RecordOf(channel, entry));
        pd = new KoNodePD(channel, entry);
        name = NewString();
        text = NewString();
        GetNameByLD(channel, ld->GetAddress(), name);
        GetStringByLD(channel, ld->GetAddress(),
                      TextSlot(GetNodeTypeByLD(channel, ld->GetAddress())), text);
        // Locks both strings under this object's id, which makes the static Recycle leave them to
        // the node; the destructor unlocks them with the same id.
        name->SetDisposable(GetObjectID(), false);
        text->SetDisposable(GetObjectID(), false);
    } catch (KoException*) {
        delete ld;
        delete pd;
        if (name) KoStringFactory::Recycle(&name);
        if (text) KoStringFactory::Recycle(&text);
        throw;
    }
}

KoSNode::~KoSNode() {
    delete ld;
    delete pd;
    name->SetDisposable(GetObjectID(), true);
    text->SetDisposable(GetObjectID(), true);
    KoStringFactory::Recycle(&name);
    KoStringFactory::Recycle(&text);
}

KoInt64 KoSNode::GetType() const { return LDTYPE::LDTYPEVALUE; }

KoInt64 KoSNode::Record() const { return ld->GetAddress(); }

// Bitmap lists have the name in slot 7 because four data slots (3 to 6) come first. A kind of 0,
// from an array too short to hold one, throws like other unknown codes.
KoInt64 korva::db::NameSlotOf(KoInt32 kind) {
    if (kind == LDTYPE::TLDTYPE || kind == LDTYPE::FLDTYPE || kind == LDTYPE::WLDTYPE) return 4;
    if (kind == LDTYPE::BLDTYPE) return 7;
    ThrowDatabase(SNodeCode::UnknownNodeType);
}

KoInt64 KoSNode::NameSlot(KoInt32 kind) { return NameSlotOf(kind); }

bool korva::db::WriteName(KoChannel* channel, KoInt64 record, KoInt32 kind, KoString* name) {
    return EncodeSlot(channel, record, NameSlotOf(kind), name, SNodeCode::TextUtf16);
}

// The text comes before the name in text and field lists (3, then 4) and right after it in bitmap
// lists (8) and wave lists (5), so neither slot can be worked out from the other.
KoInt64 KoSNode::TextSlot(KoInt32 kind) {
    if (kind == LDTYPE::TLDTYPE || kind == LDTYPE::FLDTYPE) return 3;
    if (kind == LDTYPE::BLDTYPE) return 8;
    if (kind == LDTYPE::WLDTYPE) return 5;
    ThrowDatabase(SNodeCode::UnknownNodeType);
}

// Runs each step only if the one before was accepted: record, format array, the kind's fill, the
// caller's more, then the entry. AppendEntry comes last because it makes the record reachable from
// the list.
KoInt64 korva::db::CreateNode(KoChannel* channel, KoData* format, KoInt64 hd, bool subList,
                              const NodeFill& fill, const NodeFill& more) {
    KoInt64 record = KoNodeLD::Create(channel);
    if (record <= 0) return -1;
    // The array goes in before the fills because WriteSlot, where WriteName ends, reads it back
    // from the record.
    if (KoNodeLD::PutData(channel, record, SNodeCode::FormatSlot, format) != 1) return -1;
    if (fill && !fill(record)) return -1;
    if (more && !more(record)) return -1;
    KoInt64 entry = KoDbAccess::AppendEntry(channel, hd, record, subList);
    return entry > 0 ? entry : -1;
}

KoInt64 KoSNode::Create(KoChannel* channel, KoData* format, KoInt64 hd) {
    return CreateNode(channel, format, hd, false, nullptr);
}

KoInt64 korva::db::CreateNamed(KoChannel* channel, KoInt32 ldType, KoInt64 hd, KoString* name) {
    return korva::Traced(
        "KoSNode", "Create",
        [&]() -> KoInt64 {
            // A name travels as a fill step, so it is stored before the node is linked; CreateNode
            // skips an empty step. The lambda refers to variables of this call, so the creators
            // must run it before they return.
            NodeFill named;
            if (name)
                named = [&](KoInt64 record) { return WriteName(channel, record, ldType, name); };
            if (ldType == LDTYPE::TLDTYPE) return CreateTextList(channel, hd, named);
            if (ldType == LDTYPE::BLDTYPE) return CreateBitmapList(channel, hd, named);
            if (ldType == LDTYPE::FLDTYPE) return CreateFieldList(channel, hd, false, {}, named);
            if (ldType == LDTYPE::WLDTYPE) return CreateWaveList(channel, hd, named);
            ThrowDatabase(SNodeCode::UnknownNodeType);
        },
        Arg("KoChannel*", ChannelValue(channel)), Arg("KoInt32", ldType), Arg("KoInt64", hd));
}

KoInt64 KoSNode::Create(KoChannel* channel, KoInt32 ldType, KoInt64 hd) {
    return CreateNamed(channel, ldType, hd, nullptr);
}

// The cached copy is replaced only once the write was accepted, so after a refusal GetText goes on
// giving the old text.
bool KoSNode::PutText(KoString* value) {
    if (!PutString(TextSlot(GetNodeType()), value, SNodeCode::TextUtf16)) return false;
    text->Set(value);
    return true;
}

KoString* KoSNode::GetText() { return text; }

bool KoSNode::PutName(KoString* value) {
    if (!PutString(NameSlot(GetNodeType()), value, SNodeCode::TextUtf16)) return false;
    name->Set(value);
    return true;
}

KoString* KoSNode::GetName() { return name; }

void KoSNode::UpdateChangedDate(KoUInt32) {}

// Changes the record alone; a node object already open on this entry keeps its cached name.
bool KoSNode::PutName(KoChannel* channel, KoInt64 entry, KoString* name) {
    KoInt64 record = RecordOf(channel, entry);
    return EncodeSlot(channel, record, NameSlot(GetNodeTypeByLD(channel, record)), name,
                      SNodeCode::TextUtf16);
}

bool KoSNode::PutText(KoChannel* channel, KoInt64 entry, KoString* text) {
    KoInt64 record = RecordOf(channel, entry);
    return EncodeSlot(channel, record, TextSlot(GetNodeTypeByLD(channel, record)), text,
                      SNodeCode::TextUtf16);
}

void KoSNode::GetName(KoChannel* channel, KoInt64 entry, KoString* out) {
    korva::Traced(
        "KoSNode", "GetName", [&] { GetNameByLD(channel, RecordOf(channel, entry), out); },
        Arg("KoChannel*", ChannelValue(channel)), Arg("KoInt64", entry), Arg("KoString*", out));
}

void KoSNode::GetText(KoChannel* channel, KoInt64 entry, KoString* out) {
    korva::Traced(
        "KoSNode", "GetText",
        [&] {
            KoInt64 record = RecordOf(channel, entry);
            GetStringByLD(channel, record, TextSlot(GetNodeTypeByLD(channel, record)), out);
        },
        Arg("KoChannel*", ChannelValue(channel)), Arg("KoInt64", entry), Arg("KoString*", out));
}

void KoSNode::GetNameByLD(KoChannel* channel, KoInt64 record, KoString* out) {
    korva::Traced(
        "KoSNode", "GetNameByLD",
        [&] { GetStringByLD(channel, record, NameSlot(GetNodeTypeByLD(channel, record)), out); },
        Arg("KoChannel*", ChannelValue(channel)), Arg("KoInt64", record), Arg("KoString*", out));
}

KoInt32 KoSNode::GetNodeType() { return GetNodeTypeByLD(channel, Record()); }
KoInt32 KoSNode::GetNodeType(KoChannel* channel, KoInt64 entry) {
    return GetNodeTypeByLD(channel, RecordOf(channel, entry));
}
KoInt32 KoSNode::GetNodeTypeByLD(KoChannel* channel, KoInt64 record) {
    DataHold format(ReadFormat(channel, record));
    return Element(format.get(), SNodeCode::KindElement);
}

// For a content slot (3 and up) this leaves DATALEN alone, so a slot past the length gets a type
// without counting as in use. Typing slot 12 in an array that ends at element 8 adds 9 to 11 as
// zeros.
bool KoSNode::SetDataType(KoInt64 slot, KoInt32 type) {
    if (slot < 0) ThrowDatabase(SNodeCode::ArgumentOutOfRange);
    DataHold format(ReadFormat(channel, Record()));
    Cover(format.get(), slot);
    format->SetValueInt32(slot, type);
    return WriteFormat(channel, Record(), format.get());
}

KoInt32 KoSNode::GetDataType(KoInt64 slot) { return GetDataTypeByLD(channel, Record(), slot); }
KoInt32 KoSNode::GetDataType(KoChannel* channel, KoInt64 entry, KoInt64 slot) {
    return GetDataTypeByLD(channel, RecordOf(channel, entry), slot);
}
// A slot past the array's bytes gives 0, which StateType and GetDate turn into DataTypeException
// and DecodeSlot into UnknownStringEncoding.
KoInt32 KoSNode::GetDataTypeByLD(KoChannel* channel, KoInt64 record, KoInt64 slot) {
    if (slot < 0) ThrowDatabase(SNodeCode::ArgumentOutOfRange);
    DataHold format(ReadFormat(channel, record));
    return Element(format.get(), slot);
}

KoString* KoSNode::GetString(KoInt64 slot) {
    if (slot < 0) ThrowDatabase(SNodeCode::ArgumentOutOfRange);
    KoString* out = NewString();
    try {
        DecodeSlot(channel, Record(), slot, out);
    } catch (KoException*) {
        // The caller never receives the new string when decoding fails, so it is freed here before
        // the exception goes on.
        KoStringFactory::Recycle(&out);
        throw;
    }
    return out;
}

void KoSNode::GetString(KoChannel* channel, KoInt64 entry, KoInt64 slot, KoString* out) {
    GetStringByLD(channel, RecordOf(channel, entry), slot, out);
}

void KoSNode::GetStringByLD(KoChannel* channel, KoInt64 record, KoInt64 slot, KoString* out) {
    korva::Traced(
        "KoSNode", "GetStringByLD", [&] { DecodeSlot(channel, record, slot, out); },
        Arg("KoChannel*", ChannelValue(channel)), Arg("KoInt64", record), Arg("KoInt64", slot),
        Arg("KoString*", out));
}

// Decodes the whole text to measure it, so it throws for the same slots as GetString.
KoInt64 KoSNode::GetStringLength(KoInt64 slot) {
    if (slot < 0) ThrowPlain(KoExceptionCode::ArgumentOutOfRange);
    KoString* text = GetString(slot);
    KoInt64 length = text->GetLength();
    KoStringFactory::Recycle(&text);
    return length;
}

bool KoSNode::PutString(KoInt64 slot, KoString* text, KoInt64 encoding) {
    return EncodeSlot(channel, Record(), slot, text, encoding);
}
bool KoSNode::PutString(KoChannel* channel, KoInt64 entry, KoInt64 slot, KoString* text,
                        KoInt64 encoding) {
    if (slot < 0) ThrowDatabase(SNodeCode::ArgumentOutOfRange);
    return EncodeSlot(channel, RecordOf(channel, entry), slot, text, encoding);
}

bool KoSNode::PutData(KoInt64 slot, KoData* data) {
    return KoNodeLD::PutData(channel, Record(), slot, data) == 1;
}

KoData* KoSNode::GetData(KoInt64 slot) { return ReadContents(channel, Record(), slot); }

KoInt32 KoSNode::GetDataSize(KoUInt32 slot) {
    // A length the file states past 2 GiB has no int32: -1, as for a slot that cannot be
    // read, never its low bits.
    KoInt64 size = KoNodeLD::GetSize(channel, Record(), slot);
    return size > INT32_MAX ? -1 : static_cast<KoInt32>(size);
}

bool KoSNode::PutDateInt32(KoUInt32 slot) { return PutNow(channel, Record(), slot); }

KoDateTime* KoSNode::GetDate(KoUInt32 slot) {
    if (GetDataTypeByLD(channel, Record(), slot) != SNodeCode::ArrayInt32)
        ThrowDatabase(SNodeCode::DataTypeException);
    DataHold image(ReadContents(channel, Record(), slot));
    // A slot that was never written (the change date) is empty: its date is the one that
    // KoDateTime reads from an empty buffer, not null.
    return new KoDateTime(image.get());
}

// Starts an array of one word: element 0 is the count 1 and element 1 the value, which
// GetState(slot) reads. The type is recorded afterwards, and only if it is not ARRAYINT32 yet;
// DATALEN is not raised.
bool KoSNode::NewState(KoUInt32 slot, KoInt32 value) {
    if (!PutArray(channel, Record(), slot, {1, value})) return false;
    DataHold format(ReadFormat(channel, Record()));
    if (Element(format.get(), slot) == SNodeCode::ArrayInt32) return true;
    Cover(format.get(), slot);
    format->SetValueInt32(slot, SNodeCode::ArrayInt32);
    return WriteFormat(channel, Record(), format.get());
}

bool KoSNode::SetState(KoUInt32 slot, KoInt32 value) { return SetState(slot, value, 1); }

// Changes one word by reading the whole array, setting element i and writing the array back, which
// is why writers of one node must take turns.
bool KoSNode::SetState(KoUInt32 slot, KoInt32 value, KoInt32 i) {
    return korva::Traced(
        "KoSNode", "SetState",
        [&] {
            KoInt32 type = StateType(channel, Record(), slot);
            DataHold array(ReadStateArray(channel, Record(), slot, type));
            // An ARRAYDATA slot without a package yet starts from an empty array.
            if (type == SNodeCode::ArrayData && array->GetSize() < 4) array->NewSize(4, 0);
            KoNodeLD::PUT_ARRAYINT32(array.get(), i, value);
            return WriteStateArray(channel, Record(), slot, type, array.get());
        },
        Arg("KoUInt32", slot), Arg("KoInt32", value), Arg("KoInt32", i));
}

KoInt32 KoSNode::GetState(KoUInt32 slot) { return GetState(slot, 1); }

// State words start at 1; in an array made by NewState, i = 0 reads the count.
KoInt32 KoSNode::GetState(KoUInt32 slot, KoInt32 i) {
    return korva::Traced(
        "KoSNode", "GetState",
        [&] {
            KoInt32 type = StateType(channel, Record(), slot);
            DataHold array(ReadStateArray(channel, Record(), slot, type));
            return array->GetValueInt32(i);
        },
        Arg("KoUInt32", slot), Arg("KoInt32", i));
}

// Clears the caller's pointer whether or not the string is freed, so a result of GetName can be
// passed here just like one of GetString.
void KoSNode::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    if ((*text)->IsDisposable()) KoStringFactory::Recycle(text);
    *text = nullptr;
}

void KoSNode::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    KoDataFactory::Recycle(data);
}

void KoSNode::Recycle(KoDateTime** date) {
    if (!date || !*date) return KorvaAssert(false);
    delete *date;
    *date = nullptr;
}
