#pragma once
// Structured nodes: an entry and its record whose content slots follow a fixed layout.
// Slot 2 holds the format array, an int32 array: element LDFORMAT (1) the kind code,
// element DATALEN (2) the number of slots after slot 2 in use, and element k (k >= 3) the
// KoDataType code recorded for slot k. Then come the name, text, state and date slots of
// the kind, and the kind's own data slots.
//
// A damaged format array whose DATALEN is negative, or states more slots than the array
// and the record hold, counts the slots they hold; the next write puts that length back.
//
// KoSNode is the common class of the four kinds (text list, field list, bitmap list, wave
// list). An object caches the name and text it read when it was made; only its own
// PutName and PutText replace them.
//
// Errors throw a KoDatabaseException: UnknownNodeType (0x200) for a kind code that is none
// of the four, UnknownStringEncoding (0x300), DataTypeException (0x400) for a slot of the
// wrong recorded type; a negative slot throws ArgumentOutOfRange (256), and so does a
// slot written, or given a type, past INT32_MAX, the highest an int32 format array can
// name. Nothing has been written when these are thrown. Writes return true when the engine accepted
// every write and false when one was refused (write protection); the engine keeps the error code.
// None of the operations is atomic: callers serialise writers of one node. Create makes
// the record whole before it links the entry, in one step: other threads never meet a new
// node half made, and a refused write leaves it in no list.

#include "korva/db/ko_node_ld.h"
#include "korva/db/ko_node_pd.h"

class KoString;
class KoDateTime;

// Kind codes of structured nodes.
struct KORVA_API LDTYPE {
    static const KoInt32 LDTYPEVALUE;  // 0x1000000
    static const KoInt32 TLDTYPE;      // 0x1000100
    static const KoInt32 BLDTYPE;      // 0x1000200
    static const KoInt32 FLDTYPE;      // 0x1000300
    static const KoInt32 WLDTYPE;      // 0x1000400
};

// Slot numbers per kind; LDFORMAT and DATALEN are elements of the format array.
struct KORVA_API LDSLOTS {
    static const KoInt32 DATAFORMAT;  // 2
    static const KoInt32 LDFORMAT;    // 1
    static const KoInt32 DATALEN;     // 2
};
struct KORVA_API TLDTYPE : LDSLOTS {
    static const KoInt32 TEXT, NAME, STATE, CREATEDATE, CHANGEDATE;  // 3 .. 7
};
struct KORVA_API FLDTYPE : LDSLOTS {
    static const KoInt32 TEXT, NAME, STATE, CREATEDATE, CHANGEDATE;  // 3 .. 7
};
struct KORVA_API BLDTYPE : LDSLOTS {
    static const KoInt32 BMPDATA, BMPDATALEN, TBMPDATA, TBMPDATALEN, NAME, TEXT, STATE, INFO,
        CREATEDATE, CHANGEDATE;  // 3 .. 12
};
struct KORVA_API WLDTYPE : LDSLOTS {
    static const KoInt32 WAVWDATA, NAME, TEXT, STATE, CREATEDATE, CHANGEDATE;  // 3 .. 8
};
struct KORVA_API BLDSTATE {
    static const KoInt32 DEFAULT;  // 0
    static const KoInt32 EMPTY;    // 1
};

class KORVA_API KoSNode : public KoNodePD {
public:
    KoSNode(KoChannel* channel, KoInt64 entry);
    ~KoSNode() override;
    KoSNode(const KoSNode&) = delete;
    KoSNode& operator=(const KoSNode&) = delete;
    KoInt64 GetType() const override;  // LDTYPEVALUE, or the kind's code

    // A new structured node of kind ldType at the end of list head hd; its entry, or -1
    // when a write was refused. Another kind code throws UnknownNodeType.
    static KoInt64 Create(KoChannel* channel, KoInt32 ldType, KoInt64 hd);

    // Name and text: the slots of the node's kind, UTF-16LE. The getters return the cached
    // strings, owned by the node.
    virtual bool PutText(KoString* text);
    virtual KoString* GetText();
    virtual bool PutName(KoString* name);
    virtual KoString* GetName();
    virtual void UpdateChangedDate(KoUInt32 slot);  // does nothing: no change date is kept
    static bool PutName(KoChannel* channel, KoInt64 entry, KoString* name);
    static bool PutText(KoChannel* channel, KoInt64 entry, KoString* text);
    static void GetName(KoChannel* channel, KoInt64 entry, KoString* out);
    static void GetText(KoChannel* channel, KoInt64 entry, KoString* out);
    static void GetNameByLD(KoChannel* channel, KoInt64 record, KoString* out);

    // The kind code (format element 1); 0 when the format array is too short to hold it.
    KoInt32 GetNodeType();
    static KoInt32 GetNodeType(KoChannel* channel, KoInt64 entry);
    static KoInt32 GetNodeTypeByLD(KoChannel* channel, KoInt64 record);

    // Recorded types. Setting the type of a slot past the format array's count grows it.
    bool SetDataType(KoInt64 slot, KoInt32 type);
    KoInt32 GetDataType(KoInt64 slot);  // 0 past the format array's count
    static KoInt32 GetDataType(KoChannel* channel, KoInt64 entry, KoInt64 slot);
    static KoInt32 GetDataTypeByLD(KoChannel* channel, KoInt64 record, KoInt64 slot);

    // Text slots, decoded by the recorded type (TEXTGB2312 0x2010100 as narrow text,
    // TEXTUTF16LE 0x2010200). GetString gives a new string, freed with Recycle.
    KoString* GetString(KoInt64 slot);
    static void GetString(KoChannel* channel, KoInt64 entry, KoInt64 slot, KoString* out);
    static void GetStringByLD(KoChannel* channel, KoInt64 record, KoInt64 slot, KoString* out);
    KoInt64 GetStringLength(KoInt64 slot);  // in UTF-16 code units
    // Writes the text in encoding ANSI 0x2010100 or UTF16LE 0x2010200, records it as the
    // slot's type and raises DATALEN to slot - 2 when smaller.
    bool PutString(KoInt64 slot, KoString* text, KoInt64 encoding);
    static bool PutString(KoChannel* channel, KoInt64 entry, KoInt64 slot, KoString* text,
                          KoInt64 encoding);

    // Raw slot bytes; the format array is not touched.
    bool PutData(KoInt64 slot, KoData* data);
    KoData* GetData(KoInt64 slot);  // a new buffer, freed with Recycle
    // The slot's length; -1 past INT32_MAX bytes, which KoNodeLD::GetSize gives whole.
    KoInt32 GetDataSize(KoUInt32 slot);

    // Dates: the 32-byte form of a KoDateTime. GetDate gives a new KoDateTime (freed with
    // Recycle) read from the slot's bytes by KoDateTime(KoData*), so an empty slot gives
    // the count 0; a slot not recorded as ARRAYINT32 throws DataTypeException.
    bool PutDateInt32(KoUInt32 slot);
    KoDateTime* GetDate(KoUInt32 slot);

    // State words: word i of an ARRAYINT32 slot is array element i; of an ARRAYDATA slot,
    // element i of the int32 array kept as element 0 of a 32-bit package image. Other
    // types throw DataTypeException; a word the slot does not hold throws
    // MemoryInaccessible (1024) when read.
    bool NewState(KoUInt32 slot, KoInt32 value);
    bool SetState(KoUInt32 slot, KoInt32 value);
    bool SetState(KoUInt32 slot, KoInt32 value, KoInt32 i);
    KoInt32 GetState(KoUInt32 slot);
    KoInt32 GetState(KoUInt32 slot, KoInt32 i);
    void Changed() {}

    // Recycle(KoString**) leaves a node's own (locked) name and text alone.
    static void Recycle(KoString** text);
    static void Recycle(KoData** data);
    static void Recycle(KoDateTime** date);

protected:
    static KoInt64 Create(KoChannel* channel, KoData* format, KoInt64 hd);
    // The record's slot numbers of name and text for a kind; UnknownNodeType otherwise.
    static KoInt64 NameSlot(KoInt32 kind);
    static KoInt64 TextSlot(KoInt32 kind);
    KoInt64 Record() const;

    KoNodeLD* ld;
    KoNodePD* pd;
    KoString* name;
    KoString* text;
};
