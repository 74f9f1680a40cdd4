#pragma once
// Growable byte buffer with 64 bytes of head-room for cheap prepends, growing in 512-byte
// steps, with typed element access by index in little-endian order.

#include "korva/core/ko_object.h"

class KoDataCollection;

class KORVA_API KoData : public KoObject {
public:
    static const KoInt64 Type;  // 0x2000000

    KoData();
    explicit KoData(KoInt64 size);  // zero bytes; a negative size throws ArgumentOutOfRange
    KoData(const void* bytes, KoInt64 len);
    explicit KoData(KoData* other);
    KoData(const KoData& other);
    explicit KoData(const KoDataBlock* block);  // a clone of another buffer's block
    KoData& operator=(const KoData& other);
    ~KoData() override;

    // Gives back a buffer made by KoDataFactory and nulls the pointer.
    static void Recycle(KoData** data);
    // Gives back every buffer of the collection, then the collection itself.
    static void Recycle(KoDataCollection** collection);

    KoByte* GetPointer() const;
    KoInt64 GetSize() const;
    KoInt64 GetOffset() const;
    KoDataBlock* GetStructPointer() const;
    KoInt64 GetStructSize() const;
    bool Check() const;
    KoInt64 GetMemorySize() override;
    KoInt64 GetType() const override;

    // Element i of width w at byte offset i * w; out of range throws MemoryInaccessible.
    KoUInt8 GetValueByte(KoInt64 i) const;
    KoInt16 GetValueInt16(KoInt64 i) const;
    KoUInt16 GetValueUInt16(KoInt64 i) const;
    KoInt32 GetValueInt32(KoInt64 i) const;
    KoUInt32 GetValueUInt32(KoInt64 i) const;
    KoInt64 GetValueInt64(KoInt64 i) const;
    KoUInt64 GetValueUInt64(KoInt64 i) const;
    double GetValueDouble(KoInt64 i) const;
    void SetValueByte(KoInt64 i, KoUInt8 v);
    void SetValueInt16(KoInt64 i, KoInt16 v);
    void SetValueUInt16(KoInt64 i, KoUInt16 v);
    void SetValueInt32(KoInt64 i, KoInt32 v);
    void SetValueUInt32(KoInt64 i, KoUInt32 v);
    void SetValueInt64(KoInt64 i, KoInt64 v);
    void SetValueUInt64(KoInt64 i, KoUInt64 v);
    void SetValueDouble(KoInt64 i, double v);

    // Same tag, size and bytes.
    bool Equals(KoData* other) const;
    bool Equals(const void* bytes, KoInt64 len) const;

    // Sizing and filling. NewSize and Set never throw: when memory runs out the buffer
    // keeps its old block and KoLastError is OutOfMemory.
    void NewSize(KoInt64 n);
    void NewSize(KoInt64 n, KoUInt8 fill);
    void SetOffset(KoInt64 n);
    virtual void Clear();
    void Fill(KoUInt8 b);
    void Fill(char b) { Fill(static_cast<KoUInt8>(b)); }
    void Fill(KoInt32 v);  // whole 4-byte units from a 4-aligned start; payloads over 4 bytes

    void Set(KoData* other);
    void Set(const KoDataBlock* block);
    void Set(const void* bytes, KoInt64 len);

    // Appending a buffer to itself appends a copy of its previous content.
    void Append(KoData* other);
    void Append(const KoData& other);
    void Append(const void* bytes, KoInt64 len);
    void Prepend(KoData* other);
    void Prepend(const KoData& other);
    void Prepend(const void* bytes, KoInt64 len);

    // Offsets of a pattern; FindNext steps past the last match and starts over after -1.
    KoInt64 Find(KoData* pattern);
    KoInt64 Find(const void* bytes, KoInt64 len);
    KoInt64 FindNext(KoData* pattern);

    // New factory buffers; the caller gives them back with Recycle.
    KoData* Replace(KoData* oldPattern, KoData* newPattern);
    KoData* Replace(const void* oldBytes, KoInt64 oldLen, const void* newBytes, KoInt64 newLen);
    // One new buffer per piece between separators, empty pieces included; the piece after
    // the last separator is always there. An empty or null separator gives one piece.
    KoDataCollection* Split(KoData* separator);

protected:
    KoDataBlock* block;
    KoInt64 findPosition = -1;

private:
    void Adopt(KoDataBlock* grown);
    void CheckElement(KoInt64 i, KoInt64 width) const;
};
