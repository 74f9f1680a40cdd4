#pragma once
// Text list: a structured node holding an ordered list of strings. String i (from 1) is
// slot i + 7, UTF-16LE; the count is DATALEN - 5. Writes return true when every write was
// accepted.

#include "korva/db/ko_s_node.h"

class KORVA_API KoNodeTLD : public KoSNode {
public:
    KoNodeTLD(KoChannel* channel, KoInt64 entry) : KoSNode(channel, entry) {}
    KoInt64 GetType() const override;  // LDTYPE::TLDTYPE

    // A new text list at the end of list head hd, created now; -1 when refused.
    static KoInt64 Create(KoChannel* channel, KoInt64 hd);

    // Appends a string; its index, or -1 when a write was refused.
    KoInt64 AddString(KoString* text);
    using KoSNode::GetString;
    KoString* GetString(KoInt64 i);  // a new string; freed with Recycle
    // Writes string i; strings skipped on the way read as empty. i < 0, i past
    // INT32_MAX - 7 (slot INT32_MAX) or a null text throws ArgumentOutOfRange (256).
    bool PutString(KoInt64 i, KoString* text);
    KoInt32 Count();
    // Removes string i (the ones behind move down by one); i outside 1..Count throws
    // ArgumentOutOfRange (256).
    bool DeleteString(KoUInt32 i);
    // Moves string i by delta places, kept within 1..Count; i outside 1..Count throws
    // ArgumentOutOfRange (256).
    bool MoveString(KoInt32 i, KoInt32 delta);

    // GetDate of the slot; null when the slot is not recorded as a date. The change date
    // is never written: it is the date of an empty slot.
    KoDateTime* GetCreateDate();
    KoDateTime* GetChangeDate();
    using KoSNode::GetState;
    using KoSNode::SetState;
    KoInt32 GetState();
    KoInt32 GetState(KoInt32 i);
    bool SetState(KoInt32 v);
    bool SetState(KoInt32 v, KoInt32 i);
    using KoSNode::Changed;
    static void Changed(KoChannel*, KoInt64) {}
};
