#pragma once
// UTF-16LE text in a data block with a terminating zero unit. Sizes count bytes, lengths
// count UTF-16 code units; every length that goes with a text pointer counts bytes.
// Narrow text is UTF-8. A method ending in This changes the string; the same name without
// it returns a new factory string that the caller gives back with Recycle.

#include "korva/core/ko_object.h"

class KoStringCollection;
class KoString;

namespace korva {
struct StringAccess;  // the library's in-place text sizing
}  // namespace korva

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

    // Searching. Positions count code units and a match begins on a unit boundary. A null
    // pattern finds nothing (-1, false); an empty one is found at the start. A start outside
    // 0..GetLength throws ArgumentOutOfRange. A narrow char that is not ASCII is no whole
    // character and finds nothing.
    KoInt64 IndexOf(KoString* pattern) const;
    KoInt64 IndexOf(const char* pattern) const;
    KoInt64 IndexOf(const KoWChar* pattern) const;
    KoInt64 IndexOf(KoWChar unit) const;
    KoInt64 IndexOf(char unit) const;
    KoInt64 IndexOf(KoInt64 start, KoString* pattern) const;
    KoInt64 IndexOf(KoInt64 start, const char* pattern) const;
    KoInt64 IndexOf(KoInt64 start, const KoWChar* pattern) const;
    KoInt64 IndexOf(KoInt64 start, KoWChar unit) const;
    KoInt64 IndexOf(KoInt64 start, char unit) const;
    bool Contains(KoString* pattern) const;
    bool Contains(const char* pattern) const;
    bool Contains(const KoWChar* pattern) const;
    bool Contains(KoWChar unit) const;
    bool Contains(char unit) const;

    // A null prefix or suffix matches; one longer than the text does not. Ignoring case
    // folds the ASCII letters only.
    bool StartsWith(KoString* prefix) const;
    bool StartsWith(const KoWChar* prefix) const;
    bool StartsWith(const char* prefix) const;
    bool StartsWith(KoString* prefix, bool ignoreCase) const;
    bool StartsWith(const KoWChar* prefix, bool ignoreCase) const;
    bool StartsWith(const char* prefix, bool ignoreCase) const;
    bool EndWith(KoString* suffix) const;
    bool EndWith(const KoWChar* suffix) const;
    bool EndWith(const char* suffix) const;
    bool EndWith(KoString* suffix, bool ignoreCase) const;
    bool EndWith(const KoWChar* suffix, bool ignoreCase) const;
    bool EndWith(const char* suffix, bool ignoreCase) const;

    // Every old replaced by with, left to right, without overlaps. A null or empty old
    // changes nothing; a null with removes the matches. Failures trace "Replace".
    KoString* Replace(KoString* old, KoString* with) const;
    KoString* Replace(const KoWChar* old, const KoWChar* with) const;
    KoString* Replace(const char* old, const char* with) const;
    void ReplaceThis(KoString* old, KoString* with);
    void ReplaceThis(const KoWChar* old, const KoWChar* with);
    void ReplaceThis(const char* old, const char* with);

    // len code units from start; outside the text throws ArgumentOutOfRange. The This form
    // moves the payload start and cuts, copying nothing.
    KoString* SubString(KoInt64 start, KoInt64 len) const;
    void SubStringThis(KoInt64 start, KoInt64 len);
    // Strips 0x0000 and 0x0009-0x000D and 0x0020 at both ends, no other white space. An
    // empty text leaves ArgumentOutOfRange in KoLastError (kept: callers may test it).
    KoString* Trim() const;
    void TrimThis();

    // The pieces between separators, empty ones included, the last always; given back with
    // Recycle(KoStringCollection**). A separator of 0, null or empty gives one piece.
    KoStringCollection* Split(KoWChar separator) const;
    KoStringCollection* Split(const char* separator) const;
    KoStringCollection* Split(const KoWChar* separator) const;
    KoStringCollection* Split(KoString* separator) const;
    KoStringCollection* Split(char separator) const = delete;

    // Number text, locale-free decimal. A uint64 is written as the signed number with its
    // bits (2^64 - 1 gives -1), as every number writer of the library does. Floats and
    // doubles: Append in automatic precision (at most 12 fraction digits), Prepend with 6
    // (float) or 12 (double) fraction digits, rounded half up.
    void Append(KoInt32 value);
    void Append(KoUInt32 value);
    void Append(KoInt64 value);
    void Append(KoUInt64 value);
    void Append(KoFloat value);
    void Append(KoDouble value);
    void Prepend(KoInt32 value);
    void Prepend(KoUInt32 value);
    void Prepend(KoInt64 value);
    void Prepend(KoUInt64 value);
    void Prepend(KoFloat value);
    void Prepend(KoDouble value);
    // A character or a flag is no number: s.Append('x') must not add "120".
    void Append(char) = delete;
    void Append(char16_t) = delete;
    void Append(char32_t) = delete;
    void Append(bool) = delete;
    void Prepend(char) = delete;
    void Prepend(char16_t) = delete;
    void Prepend(char32_t) = delete;
    void Prepend(bool) = delete;

    // Static tests. IsNumberic: "0x" and hex digits, or an optional "-" and any digits and
    // points (so "1.2.3", "." and "-" pass). Empty or null is false with ArgumentOutOfRange
    // in KoLastError.
    static bool IsNullOrEmpty(KoString* text);
    static bool IsNullOrWhiteSpace(KoString* text);
    static bool IsNumberic(KoString* text);

private:
    friend struct korva::StringAccess;

    // The core forms every overload adapts to: a text given as a pointer, a byte count and
    // its encoding (UTF-8 to convert or UTF-16LE to copy). They throw without a frame; the
    // public overload adds its own.
    void SetText(KoInt64 encoding, const void* bytes, KoInt64 n);
    // At a byte offset of the text, or Front to use the head-room.
    static constexpr KoInt64 Front = -1;
    // A number's text at the end or the front, traced with the value's bytes.
    void AddNumber(bool front, const char* type, const void* value, KoInt64 size,
                   const KoWChar* units, KoInt64 bytes);
    void InsertText(KoInt64 at, KoInt64 encoding, const void* bytes, KoInt64 n);
    void SetBlock(const KoDataBlock* other);
    bool EqualUnits(const void* bytes, KoInt64 n, bool ignoreCase) const;
    void ChangeCase(bool upper);
    KoString* ChangedCopy(bool upper) const;
    void Terminate();
    // Cores of the text operations, over byte offsets and sizes of UTF-16 text.
    KoString* CopyBytes(KoInt64 at, KoInt64 n) const;
    void CutThis(KoInt64 at, KoInt64 n);
    // This becomes source's text with the replacements; source may be this.
    void SetReplaced(const KoString& source, const void* old, KoInt64 oldBytes, const void* with,
                     KoInt64 withBytes);
    KoStringCollection* SplitBy(const void* separator, KoInt64 bytes) const;

    KoDataBlock* block = nullptr;
};

// Length in code units of a zero-terminated UTF-16 text (0 for null).
KORVA_API KoInt64 KoWStrLen(const KoWChar* text);
