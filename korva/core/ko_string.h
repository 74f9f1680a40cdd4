#pragma once
// UTF-16LE text in a data block with a terminating zero unit. Sizes count bytes, lengths
// count UTF-16 code units; every length that goes with a text pointer counts bytes.
// Narrow text is UTF-8. A method ending in This changes the string; the same name without
// it returns a new factory string that the caller gives back with Recycle.

#include "korva/core/ko_object.h"

class KoStringCollection;

class KORVA_API KoString : public KoObject {
public:
    static const KoInt64 Type;  // 0x8130000

    KoString();
    KoString(const KoString& other);
    explicit KoString(KoString* other);
    KoString(const char* text);
    KoString(const char* text, KoInt64 bytes);
    KoString(const KoWChar* text);
    KoString(const KoWChar* text, KoInt64 bytes);
    explicit KoString(const KoDataBlock* block);
    KoString& operator=(const KoString& other);
    ~KoString() override;

    static void Recycle(KoString** text);
    static void Recycle(KoStringCollection** collection);

    KoInt64 GetSize() const;    // bytes, without the terminator
    KoInt64 GetLength() const;  // code units
    const KoWChar* GetPointer() const;
    KoDataBlock* GetStructPointer() const;
    // Code unit i; i equal to the length gives the terminator. Outside throws
    // ArgumentOutOfRange.
    KoWChar CharAt(KoInt64 i) const;
    bool Check() const;
    KoInt64 GetMemorySize() override;
    KoInt64 GetType() const override;

    // A failing Set throws and keeps the previous text.
    void Set(const char* text);
    void Set(const char* text, KoInt64 bytes);
    void Set(const KoWChar* text);
    void Set(const KoWChar* text, KoInt64 bytes);
    void Set(KoString* other);
    void Set(const KoDataBlock* block);
    void Clear();

    // Null or empty adds nothing; a string added to itself adds a copy of its old text.
    void Append(KoString* text);
    void Append(const char* text);
    void Append(const char* text, KoInt64 bytes);
    void Append(const KoWChar* text);
    void Append(const KoWChar* text, KoInt64 bytes);
    void Prepend(KoString* text);
    void Prepend(const char* text);
    void Prepend(const char* text, KoInt64 bytes);
    void Prepend(const KoWChar* text);
    void Prepend(const KoWChar* text, KoInt64 bytes);
    // Before code unit index (0 to GetLength); outside throws ArgumentOutOfRange.
    void Insert(KoInt64 index, KoString* text);
    void Insert(KoInt64 index, KoWChar unit);
    void Insert(KoInt64 index, const char* text);
    void Insert(KoInt64 index, const KoWChar* text);

    // Null gives false. Ignoring case folds the ASCII letters only.
    bool Equals(KoString* other) const;
    bool Equals(const KoWChar* text) const;
    bool Equals(const char* text) const;
    bool Equals(KoString* other, bool ignoreCase) const;
    bool Equals(const KoWChar* text, bool ignoreCase) const;
    bool Equals(const char* text, bool ignoreCase) const;

    void ToUpperThis();
    void ToLowerThis();
    KoString* ToUpper() const;
    KoString* ToLower() const;

private:
    // The core forms every overload adapts to: a text given as a pointer, a byte count and
    // its encoding (UTF-8 to convert or UTF-16LE to copy). They throw without a frame; the
    // public overload adds its own.
    void SetText(KoInt64 encoding, const void* bytes, KoInt64 n);
    // At a byte offset of the text, or Front to use the head-room.
    static constexpr KoInt64 Front = -1;
    void InsertText(KoInt64 at, KoInt64 encoding, const void* bytes, KoInt64 n);
    void SetBlock(const KoDataBlock* other);
    bool EqualUnits(const void* bytes, KoInt64 n, bool ignoreCase) const;
    void ChangeCase(bool upper);
    KoString* ChangedCopy(bool upper) const;
    void Terminate();

    KoDataBlock* block = nullptr;
};

// Length in code units of a zero-terminated UTF-16 text (0 for null).
KORVA_API KoInt64 KoWStrLen(const KoWChar* text);
