#pragma once
// Typed handles on single nodes of an open database. A handle pairs a channel with the
// address of one node and holds nothing else: every read and write goes straight to the
// database, so two handles on one address always see the same node. A handle does not own
// its channel and is valid only while the channel is open; deleting it changes nothing in
// the file.
//
// Every operation exists as an instance method and as a static method that takes the
// channel and the address first. Reads pass the engine's result or exception on unchanged
// (with parameter checks on, reading a field of something that is not a fitting node throws
// a KoDatabaseException BAD_STRUCT). Operations that change links refuse a handle whose
// node is no longer linked into its list (a stale handle) and report a refused or failed
// write by their result; the engine keeps the error code (KoChannel::G_LE).

#include "korva/core/ko_object.h"

class KoChannel;

class KORVA_API KoNode : public KoObject {
public:
    KoNode(KoChannel* channel, KoInt64 address);
    ~KoNode() override;

    KoInt64 GetAddress() const { return address; }
    KoChannel* GetChannel() const { return channel; }

    // Neighbours in the node's list: 0 before the first and after the last node.
    KoInt64 GetPrev();
    static KoInt64 GetPrev(KoChannel* channel, KoInt64 address);
    KoInt64 GetNext();
    static KoInt64 GetNext(KoChannel* channel, KoInt64 address);

    // Moves within the node's own list: n < 0 moves -n places toward the front, n > 0
    // toward the end, stopping at either end. 0 when done, -1 for a stale handle or a
    // refused move.
    KoInt64 MoveUp(KoInt64 n);
    static KoInt64 MoveUp(KoChannel* channel, KoInt64 address, KoInt64 n);
    KoInt64 MoveDown(KoInt64 n);
    static KoInt64 MoveDown(KoChannel* channel, KoInt64 address, KoInt64 n);
    KoInt64 MoveFirst();
    static KoInt64 MoveFirst(KoChannel* channel, KoInt64 address);
    KoInt64 MoveLast();
    static KoInt64 MoveLast(KoChannel* channel, KoInt64 address);
    // Unlinks the node and appends it to list head hd: the node's address, or -1 for a
    // stale handle, an hd that is no list head, or a refused move.
    KoInt64 MoveTo(KoInt64 hd);
    static KoInt64 MoveTo(KoChannel* channel, KoInt64 address, KoInt64 hd);

    KoInt64 GetHDA();  // the list head of the node's list
    static KoInt64 GetHDA(KoChannel* channel, KoInt64 address);
    KoInt64 GetSN();  // 1-based position in its list
    static KoInt64 GetSN(KoChannel* channel, KoInt64 address);
    KoInt64 GetNodeType();  // the engine's kind code; ISNOTHING for no node
    static KoInt64 GetNodeType(KoChannel* channel, KoInt64 address);

    // True when the node is a data node still joined to both neighbours in its list (and,
    // for the second form, its list head is hd). Never throws.
    static bool IsLinked(KoChannel* channel, KoInt64 address);
    static bool IsLinked(KoChannel* channel, KoInt64 address, KoInt64 hd);

protected:
    KoInt64 address;
    KoChannel* channel;
};
