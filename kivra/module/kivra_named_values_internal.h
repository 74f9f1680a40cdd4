#pragma once
// The device's named values: the two lists of names it announces (AP: its measurements,
// CP: its controls), in its order, since the index of a name is what the device functions
// take, and one exchange priority per name at the same index. Lookups ignore ASCII letter
// case and take the first match. Every access to the lists holds the module lock; reading
// them from the device holds none.
//
// A name whose bytes are no UTF-8 is kept with each such byte as the unit U+DC00 + byte, which
// no text written out can carry. It leaves the module (the status, every answer) in its
// form, "\xE9" as text for each such byte and for each backslash, and a lookup takes it back
// in any of the ways it may come: the name as listed, its form, or its bytes read as U+FFFD
// each (how such names were written before) while that names one value only.

#include <atomic>
#include <string>

#include "korva/core/ko_string.h"

class KoCollection;
class KoCriticalSection;
class KoSerialDevice;
class KoStringCollection;

// The device functions of named values (16-bit ids, written as signed numbers).
namespace kivra::function {
inline constexpr KoInt16 Status = -257;  // first word: bit 0x8 lists CP values, 0x4 AP values
inline constexpr KoInt16 ErrorNo = -273;
inline constexpr KoInt16 ClearError = -274;
inline constexpr KoInt16 APCount = -512;
inline constexpr KoInt16 APName = -513;
inline constexpr KoInt16 APValue = -514;
inline constexpr KoInt16 SetAPValue = -515;
inline constexpr KoInt16 CPCount = -768;
inline constexpr KoInt16 CPName = -769;
inline constexpr KoInt16 CPValue = -770;
inline constexpr KoInt16 SetCPValue = -771;
inline constexpr KoInt32 ListsCP = 0x8;
inline constexpr KoInt32 ListsAP = 0x4;
}  // namespace kivra::function

enum class KivraValueKind : KoInt32 { AP, CP };

// A name's index in its list (-1: not listed) and its priority (0 when not listed).
struct KivraValueSlot {
    KoInt64 index;
    KoInt32 priority;
};

class KivraNamedValues {
public:
    explicit KivraNamedValues(KoCriticalSection& moduleLock);
    ~KivraNamedValues();
    KivraNamedValues(const KivraNamedValues&) = delete;
    KivraNamedValues& operator=(const KivraNamedValues&) = delete;

    // Reads the names the device lists into the two collections: the status word, then for
    // each kind it lists the count and every name. An exchange failure is thrown on; the
    // collections keep what was read before it. Once stop is true no more names are read,
    // and the result is false.
    static bool Read(KoSerialDevice* link, KoStringCollection* ap, KoStringCollection* cp,
                     const std::atomic<bool>& stop);
    // A name's bytes as text: UTF-8 where they are, and each byte of what is not as the unit
    // U+DC00 plus the byte, so that names with different bytes never become one name.
    static void NameOf(const char* bytes, KoInt64 n, KoString* out);
    // The bytes NameOf reads a text from: UTF-8, with each unit U+DC80..U+DCFF as its byte.
    static std::string BytesOf(KoString* name);
    // The form a listed name leaves in: the name itself when it is valid UTF-8; otherwise each
    // byte that is no UTF-8, and each backslash, as "\x" and two capital hex digits.
    static void FormOf(KoString* name, KoString* out);
    // Replaces the lists (the collections are taken over). Each priority list is sized to
    // its new count, keeping the priorities of the first indexes, so a device that lists
    // its names in the same order keeps them.
    void Install(KoStringCollection* ap, KoStringCollection* cp);

    // The slot of the listed name a name given from outside means (see Match).
    KivraValueSlot Find(KivraValueKind kind, KoString* name);
    // Outside the list: MemoryInaccessible (1024).
    void SetPriority(KivraValueKind kind, KoInt64 index, KoInt32 priority);
    KoInt64 Count(KivraValueKind kind);

    // Searches the device's own list as Find does its copy: the count, then names from
    // index 0; -1 when none is meant. A name as listed costs 2 + i exchanges for the i-th
    // name; any other form reads the whole list.
    static KoInt64 Search(KoSerialDevice* link, KivraValueKind kind, KoString* name);

    // Which listed name a name given from outside means, the names offered in list order
    // (ASCII case ignored throughout): the first that equals it; else the first whose form
    // equals it; else, when it holds U+FFFD, the one name whose bytes that are no UTF-8 each
    // read as U+FFFD give it, unless two or more do.
    class Match {
    public:
        explicit Match(KoString* wanted);
        // True when the name equals the wanted one: the search ends there.
        bool Offer(KoInt64 index, KoString* listed);
        KoInt64 Result() const;

    private:
        KoString* wanted;
        bool replaced;  // wanted holds U+FFFD
        KoInt64 exact = -1, byForm = -1, byReplaced = -1;
        int replacedCount = 0;
    };

private:
    // The name at an index, as the device sends it (zero-terminated ANSI, at most 16
    // bytes), read with NameOf.
    static void ReadName(KoSerialDevice* link, KivraValueKind kind, KoInt32 index, KoString* out);
    static KoInt32 ReadCount(KoSerialDevice* link, KivraValueKind kind);

    KoCriticalSection& lock;  // the module lock; guards: the four lists
    KoStringCollection* apNames;
    KoStringCollection* cpNames;
    KoCollection* apPriorities;
    KoCollection* cpPriorities;
};
