#pragma once
// Element packages: an ordered list of byte elements, each with a 64-bit id and type, that
// serialises into one byte image and is rebuilt from it. KoPackage writes 64-bit header
// fields (the name/value part of every remote call); KoPackage32 writes 32-bit ones. The
// image has no magic or checksum: a reader checks only that the count and every entry lie
// inside the image, in order and without overlap. One thread at a time per package.
//
// Image of KoPackage, little-endian, n elements: the count (8 bytes); n entries of 64
// bytes (32 reserved, type, id, start, end); a gap byte; the elements, one gap byte
// between each. KoPackage32: count (4), n entries of 16 (type, id, start, end), a gap
// byte, the elements; ids and types keep their low 32 bits.

#include "korva/core/ko_object.h"

class KoCollection;
class KoData;

class KORVA_API KoPackage : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ff100

    KoPackage();
    // capacity empty slots (id 0, type 0, no bytes) to be filled with SetElement; below 1
    // throws ArgumentOutOfRange (256).
    explicit KoPackage(KoInt64 capacity);
    ~KoPackage() override;
    KoPackage(const KoPackage&) = delete;
    KoPackage& operator=(const KoPackage&) = delete;
    KoInt64 GetType() const override;

    // Appends a copy of the element's bytes; false, and nothing changes, when the id is
    // already present. A null element adds an empty one.
    bool Add(KoUInt64 id, KoData* element, KoUInt64 type);
    // New pooled copies, given back with Recycle. An index out of range throws
    // MemoryInaccessible (1024); an id that no element has gives null.
    KoData* GetElement(KoUInt64 index);
    KoData* GetElementByID(KoUInt64 id);
    // Replace the bytes (id and type stay). An index out of range throws
    // MemoryInaccessible (1024), an unknown id ArgumentOutOfRange (256).
    void SetElement(KoUInt64 index, KoData* element);
    void SetElementByID(KoUInt64 id, KoData* element);
    KoUInt64 GetElementTypeByID(KoUInt64 id);  // 0 for an unknown id
    KoInt64 Count();
    // Gives back a copy from GetElement; a locked buffer is only forgotten.
    void Recycle(KoData** element);

    // Replaces the target's content with the image. A null argument throws NullPointer.
    static void Serialize(KoPackage* package, KoData* target);
    // A new package from an image; an image that breaks the rules throws StructuralFailure
    // (512). Freed with Recycle.
    static KoPackage* Deserialize(KoData* image);
    static void Recycle(KoPackage** package);

protected:
    struct ImageForm;
    static const ImageForm Form64;
    static const ImageForm Form32;
    static void Write(const ImageForm& form, KoPackage* package, KoData* target);
    static void Read(const ImageForm& form, KoData* image, KoPackage* into);

private:
    KoInt64 IndexOfID(KoUInt64 id);
    KoData* CopyOf(KoInt64 index);
    void Replace(KoInt64 index, KoData* element);

    KoCollection* elements;  // owned KoData pointers; 0 for an empty slot
    KoCollection* ids;
    KoCollection* types;
    KoInt64 count = 0;
};

// The same package with 32-bit header fields (the embedded database's node state records).
class KORVA_API KoPackage32 : public KoPackage {
public:
    static const KoInt64 Type;  // 0x81ff100, as KoPackage

    KoPackage32() = default;
    explicit KoPackage32(KoInt32 capacity) : KoPackage(capacity) {}
    using KoPackage::Recycle;

    // As KoPackage's; an image that would pass 4 GiB throws ArgumentOutOfRange (256).
    static void Serialize(KoPackage32* package, KoData* target);
    static KoPackage32* Deserialize(KoData* image);
    static void Recycle(KoPackage32** package);
};
