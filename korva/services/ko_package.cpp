/*
 * Keeps byte elements in three parallel collections, where one index gives an element's bytes, id
 * and type, and turns them into a single image and back. The public methods copy bytes on the way
 * in and on the way out, so the package alone owns and frees what it stores. Both classes
 * serialise through one Write and one Read, steered by an ImageForm that holds the field widths.
 * The collections and count must grow together, since Write takes the number of entries from count
 * and then indexes all three.
 */
#include "korva/services/ko_package.h"

#include "korva/core/ko_collection.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_exception.h"
#include "korva/korva.h"
#include "korva/korva_internal.h"

// Field widths and offsets of one image form.
struct KoPackage::ImageForm {
    const char* className;
    KoUInt64 field;      // bytes per header field
    KoUInt64 entry;      // bytes per entry
    KoUInt64 entryType;  // offset of the type within an entry; id, start, end follow
};

// The offset of the type places the other fields, each one field wide: in the 64-bit form type,
// id, start and end sit at 32, 40, 48 and 56 and fill the entry of 64; in the 32-bit form they sit
// at 0, 4, 8 and 12.
const KoPackage::ImageForm KoPackage::Form64{"KoPackage", 8, 64, 32};
const KoPackage::ImageForm KoPackage::Form32{"KoPackage32", 4, 16, 0};

namespace {

// Builds the value from single bytes, lowest first, so neither the host's byte order nor the
// alignment of p matters: with width 4 the bytes 34 12 00 00 give 0x1234. The caller must have
// checked that width bytes are there.
KoUInt64 ReadField(const KoByte* p, KoUInt64 width) {
    KoUInt64 v = 0;
    for (KoUInt64 i = 0; i < width; i++) v |= static_cast<KoUInt64>(p[i]) << (8 * i);
    return v;
}

// Bits above width are dropped: with width 4 an id of 0x100000002 is stored as 2. Write checks the
// total size beforehand, so offsets are not cut this way.
void WriteField(KoByte* p, KoUInt64 width, KoUInt64 v) {
    for (KoUInt64 i = 0; i < width; i++) p[i] = static_cast<KoByte>(v >> (8 * i));
}

KoData* AsData(KoUInt64 stored) { return reinterpret_cast<KoData*>(stored); }

KoUInt64 Stored(KoData* data) { return reinterpret_cast<KoUInt64>(data); }

KoInt64 SizeOf(KoData* data) { return data ? data->GetSize() : 0; }

[[noreturn]] void Fail(KoInt64 code) { throw KoExceptionFactory::CreateException(code); }

}  // namespace

const KoInt64 KoPackage::Type = 0x81ff100;
const KoInt64 KoPackage32::Type = 0x81ff100;

KoPackage::KoPackage()
    : elements(new KoCollection()), ids(new KoCollection()), types(new KoCollection()) {}

KoPackage::KoPackage(KoInt64 capacity) : KoPackage() {
    if (capacity < 1) {
        // The delegated constructor has run, so the destructor frees the collections.
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange),
                           "KoPackage", "KoPackage", korva::Arg("KoInt64", capacity));
    }
    // Each slot gets id 0, which SetElement does not change, so a later Add with id 0 finds a slot
    // and returns false.
    elements->NewLength(capacity, 0);
    ids->NewLength(capacity, 0);
    types->NewLength(capacity, 0);
    count = capacity;
}

KoPackage::~KoPackage() {
    for (KoInt64 i = 0; i < elements->Count(); i++) delete AsData(elements->GetElement(i));
    delete elements;
    delete ids;
    delete types;
}

KoInt64 KoPackage::GetType() const { return Type; }

KoInt64 KoPackage::IndexOfID(KoUInt64 id) { return ids->FindElement(id); }

KoData* KoPackage::CopyOf(KoInt64 index) {
    KoData* source = AsData(elements->GetElement(index));
    KoData* copy = KoDataFactory::CreateData();
    if (source) copy->Set(source);
    // A copy of the wrong size is how a failed Set shows. The pooled copy is given back before the
    // throw, as the caller never receives it. An empty slot counts as size 0 and yields an empty
    // copy, not null.
    if (copy->GetSize() != SizeOf(source)) {
        KoDataFactory::Recycle(&copy);
        Fail(korva::LastErrorCode());
    }
    return copy;
}

void KoPackage::Replace(KoInt64 index, KoData* element) {
    KoData* old = AsData(elements->GetElement(index));  // checks the index first
    // The new copy is complete before the slot changes and the old buffer goes last, so the slot
    // never points at freed memory and an exception from the copy leaves the old bytes in place.
    KoData* copy = element ? new KoData(element) : new KoData();
    elements->SetElement(index, Stored(copy));
    delete old;
}

bool KoPackage::Add(KoUInt64 id, KoData* element, KoUInt64 type) {
    if (IndexOfID(id) >= 0) return false;
    KoData* copy = element ? new KoData(element) : new KoData();
    elements->Push(Stored(copy));
    ids->Push(id);
    types->Push(type);
    count++;
    return true;
}

KoData* KoPackage::GetElement(KoUInt64 index) {
    return korva::Traced(
        "KoPackage", "GetElement", [&] { return CopyOf(static_cast<KoInt64>(index)); },
        korva::Arg("KoUInt64", index));
}

KoData* KoPackage::GetElementByID(KoUInt64 id) {
    KoInt64 index = IndexOfID(id);
    // Null means that the id is unknown; a known id whose slot is empty gives an empty copy
    // instead.
    if (index < 0) return nullptr;
    return korva::Traced(
        "KoPackage", "GetElementByID", [&] { return CopyOf(index); }, korva::Arg("KoUInt64", id));
}

void KoPackage::SetElement(KoUInt64 index, KoData* element) {
    korva::Traced(
        "KoPackage", "SetElement", [&] { Replace(static_cast<KoInt64>(index), element); },
        korva::Arg("KoUInt64", index));
}

void KoPackage::SetElementByID(KoUInt64 id, KoData* element) {
    KoInt64 index = IndexOfID(id);
    if (index < 0)
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange),
                           "KoPackage", "SetElementByID", korva::Arg("KoUInt64", id));
    // The index comes from ids, which runs parallel to elements, so it fits there too.
    Replace(index, element);
}

KoUInt64 KoPackage::GetElementTypeByID(KoUInt64 id) {
    KoInt64 index = IndexOfID(id);
    return index < 0 ? 0 : types->GetElement(index);
}

KoInt64 KoPackage::Count() { return count; }

void KoPackage::Recycle(KoData** element) {
    if (!element || !*element) {
        KorvaAssert(false);
        return;
    }
    if (!(*element)->IsDisposable()) {
        *element = nullptr;
        return;
    }
    KoDataFactory::Recycle(element);
}

void KoPackage::Write(const ImageForm& form, KoPackage* package, KoData* target) {
    if (!package || !target) Fail(KoExceptionCode::NullPointer);
    KoUInt64 n = static_cast<KoUInt64>(package->count);
    KoUInt64 header = form.field + form.entry * n;
    // One gap byte is counted per element, the first of them sitting between header and data. In
    // the 64-bit form two elements of 3 and 0 bytes give a header of 8 + 2 * 64 = 136 and a total
    // of 136 + 4 + 1 = 141.
    KoUInt64 total = header;
    for (KoUInt64 i = 0; i < n; i++)
        total += static_cast<KoUInt64>(SizeOf(AsData(package->elements->GetElement(i)))) + 1;
    // Offsets must fit the header fields.
    if (form.field < 8 && total > 0xFFFFFFFFu) Fail(KoExceptionCode::ArgumentOutOfRange);

    // The target is first touched here, so the refusals above leave its content as it was.
    target->NewSize(static_cast<KoInt64>(total));
    if (target->GetSize() != static_cast<KoInt64>(total)) Fail(korva::LastErrorCode());
    KoByte* out = target->GetPointer();
    // The loop below writes neither the reserved part of an entry nor the gap bytes; clearing
    // keeps old memory out of the image and makes them zero.
    korva::memClean(out, static_cast<KoInt64>(total));
    WriteField(out, form.field, n);
    // With the sizes 3 and 0 from above, the first element spans 137 to 140 and the second 141 to
    // 141. An empty last element thus starts exactly at the image's end, which Read must accept.
    KoUInt64 start = header + 1;
    for (KoUInt64 i = 0; i < n; i++) {
        KoData* element = AsData(package->elements->GetElement(i));
        KoUInt64 size = static_cast<KoUInt64>(SizeOf(element));
        KoByte* entry = out + form.field + form.entry * i + form.entryType;
        WriteField(entry, form.field, package->types->GetElement(i));
        WriteField(entry + form.field, form.field, package->ids->GetElement(i));
        WriteField(entry + 2 * form.field, form.field, start);
        WriteField(entry + 3 * form.field, form.field, start + size);
        if (size) korva::memCopy(out + start, element->GetPointer(), static_cast<KoInt64>(size));
        start += size + 1;
    }
}

void KoPackage::Read(const ImageForm& form, KoData* image, KoPackage* into) {
    if (!image) Fail(KoExceptionCode::NullPointer);
    const KoByte* bytes = image->GetPointer();
    KoUInt64 size = static_cast<KoUInt64>(image->GetSize());
    if (size < form.field) Fail(KoExceptionCode::StructuralFailure);
    // The count is checked against the room for its entries before it is multiplied.
    KoUInt64 n = ReadField(bytes, form.field);
    // Dividing avoids the overflow that a huge count would cause in a product. A 64-bit image of
    // 100 bytes has room for 92 / 64 = 1 entry, so a count of 2 is refused.
    if (n > (size - form.field) / form.entry) Fail(KoExceptionCode::StructuralFailure);
    KoUInt64 bound = form.field + form.entry * n;
    // The first pass checks every entry and the second builds, so a malformed image is refused
    // before any element is allocated.
    for (KoUInt64 i = 0; i < n; i++) {
        const KoByte* entry = bytes + form.field + form.entry * i + form.entryType;
        KoUInt64 start = ReadField(entry + 2 * form.field, form.field);
        KoUInt64 end = ReadField(entry + 3 * form.field, form.field);
        // The bound starts at the header's end and moves to each element's end, which keeps
        // elements in order and apart. Gap bytes are not demanded: a start equal to the bound
        // passes.
        if (start < bound || start > size || end < start || end > size)
            Fail(KoExceptionCode::StructuralFailure);
        bound = end;
    }
    for (KoUInt64 i = 0; i < n; i++) {
        const KoByte* entry = bytes + form.field + form.entry * i + form.entryType;
        KoUInt64 start = ReadField(entry + 2 * form.field, form.field);
        KoUInt64 end = ReadField(entry + 3 * form.field, form.field);
        // An empty element is an empty slot: a block for it would cost hundreds of bytes
        // for the image's few.
        KoData* element =
            end > start ? new KoData(bytes + start, static_cast<KoInt64>(end - start)) : nullptr;
        // The element is handed to the package before its size is checked, so that when the check
        // throws, BuildFrom's delete of the package frees it as well.
        into->elements->Push(Stored(element));
        into->ids->Push(ReadField(entry + form.field, form.field));
        into->types->Push(ReadField(entry, form.field));
        into->count++;
        if (SizeOf(element) != static_cast<KoInt64>(end - start)) Fail(korva::LastErrorCode());
    }
}

void KoPackage::Serialize(KoPackage* package, KoData* target) {
    korva::Traced("KoPackage", "Serialize", [&] { Write(Form64, package, target); });
}

namespace {

// Builds a package of kind P from an image; a failure deletes the half-built package and
// passes on with a frame that shows the image's first bytes only.
template <class P, class F>
P* BuildFrom(const char* className, KoData* image, F&& read) {
    // Declared outside the try so that the handler can delete it; it is still null if the
    // constructor threw, and deleting null does nothing.
    P* package = nullptr;
    try {
        package = new P();
        read(package);
        return package;
    } catch (KoException* e) {
        delete package;
        throw korva::Frame(e, className, "Deserialize",
                           korva::ArgBytes("KoData*", image ? image->GetPointer() : nullptr,
                                           image ? image->GetSize() : 0));
    }
}

}  // namespace

KoPackage* KoPackage::Deserialize(KoData* image) {
    return BuildFrom<KoPackage>("KoPackage", image, [&](KoPackage* p) { Read(Form64, image, p); });
}

void KoPackage::Recycle(KoPackage** package) {
    if (!package || !*package) {
        KorvaAssert(false);
        return;
    }
    delete *package;
    *package = nullptr;
}

void KoPackage32::Serialize(KoPackage32* package, KoData* target) {
    korva::Traced("KoPackage32", "Serialize", [&] { Write(Form32, package, target); });
}

KoPackage32* KoPackage32::Deserialize(KoData* image) {
    return BuildFrom<KoPackage32>("KoPackage32", image,
                                  [&](KoPackage32* p) { Read(Form32, image, p); });
}

void KoPackage32::Recycle(KoPackage32** package) {
    if (!package || !*package) {
        KorvaAssert(false);
        return;
    }
    delete *package;
    *package = nullptr;
}
